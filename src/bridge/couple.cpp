// Coupling two names of the bridge with a value.
#include "dravctl.h"
#include "../transport/cause.hpp"
#include "../transport/frame.hpp"
#include "../transport/request.hpp"
#include "wire_description.h"

extern "C" DRAVCTL_API int bridgeSetCouple(const char *bridge_name, const char *couple_name_1,
                                           const char *couple_name_2, int32_t couple_value) {
    if (couple_name_1 == nullptr || couple_name_2 == nullptr) {
        return dravctl::refuse(DRAV_CAUSE_ARGUMENT);
    }
    dravctl::Request<drav_wire_couple> request(bridge_name);
    drav_wire_couple &payload = request.payload();
    // The name fields may be filled to the last byte: a 16-character name
    // goes out without a zero byte, and a caller's unterminated 16-byte array
    // is never read past its end.
    dravctl::copy_name(payload.name_1, couple_name_1, sizeof payload.name_1);
    dravctl::copy_name(payload.name_2, couple_name_2, sizeof payload.name_2);
    payload.value = couple_value;
    return request.send(DRAV_MSG_SET_COUPLE);
}
