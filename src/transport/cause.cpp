// The cause of the last failed request, kept for dravctl_last_cause().
#include "cause.hpp"

#include <errno.h>

namespace dravctl {

Cause last_cause;

uint32_t local_failure(uint32_t cause) {
    last_cause = {cause, static_cast<uint32_t>(errno)};
    return DRAV_STATUS_FAILURE;
}

}  // namespace dravctl

extern "C" DRAVCTL_API uint32_t dravctl_last_cause(uint32_t *detail) {
    const dravctl::Cause last = dravctl::last_cause;
    if (detail != nullptr) {
        *detail = last.cause >= DRAV_CAUSE_SOCKET ? last.detail : 0;
    }
    return last.cause;
}
