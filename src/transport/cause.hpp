// Why the last request of the process failed: the record behind
// dravctl_last_cause().
#pragma once

#include <stdint.h>

#include "dravctl.h"

namespace dravctl {

// `detail` means something only for the causes from DRAV_CAUSE_SOCKET on;
// dravctl_last_cause() reports 0 for the others, so that a refusal costs
// the device one store rather than two.
struct Cause {
    uint32_t cause;   // one of DRAV_CAUSE_*
    uint32_t detail;  // errno or the module's status
};

// One record per process. Requests of a process are serialised by their
// callers (one exchange at a time), so the record of the last one stays put
// until the caller reads it.
extern Cause last_cause;

// Records a request that ends before anything is sent; returns -1, the
// request's result.
inline int refuse(uint32_t cause) {
    last_cause.cause = cause;
    return -1;
}

// Records a local failure of the exchange with the errno of the call that
// failed; returns DRAV_STATUS_FAILURE, the exchange's result.
uint32_t local_failure(uint32_t cause);

}  // namespace dravctl
