// Coupling two names of the bridge with a value.
#include <stddef.h>
#include <string.h>

#include "dravctl.h"
#include "../transport/cause.hpp"
#include "../transport/request.hpp"

namespace {

// The name fields are as wide as the header's bridge_name, but they may be
// filled to the last byte: a 16-character name goes out without a zero byte.
struct CouplePayload {
    char couple_name_1[DRAV_BRIDGE_NAME_SIZE];
    char couple_name_2[DRAV_BRIDGE_NAME_SIZE];
    int32_t couple_value;
};

static_assert(sizeof(CouplePayload) == 36);
static_assert(offsetof(CouplePayload, couple_name_1) == 0);
static_assert(offsetof(CouplePayload, couple_name_2) == 16);
static_assert(offsetof(CouplePayload, couple_value) == 32);

// strnlen stops at the field's width, so a caller's unterminated 16-byte
// array is never read past its end.
void copy_name(char (&field)[DRAV_BRIDGE_NAME_SIZE], const char *name) {
    memcpy(field, name, strnlen(name, sizeof field));
}

}  // namespace

extern "C" DRAVCTL_API int bridgeSetCouple(const char *bridge_name, const char *couple_name_1,
                                           const char *couple_name_2, int32_t couple_value) {
    if (couple_name_1 == nullptr || couple_name_2 == nullptr) {
        return dravctl::refuse(DRAV_CAUSE_ARGUMENT);
    }
    dravctl::Request<CouplePayload> request(bridge_name);
    copy_name(request.payload().couple_name_1, couple_name_1);
    copy_name(request.payload().couple_name_2, couple_name_2);
    request.payload().couple_value = couple_value;
    return request.send(DRAV_MSG_SET_COUPLE);
}
