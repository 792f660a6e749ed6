// Per-interface settings: seven setters over one record and one request path.
#include <stddef.h>
#include <string.h>

#include "dravctl.h"
#include "../transport/cause.hpp"
#include "../transport/interface_index.hpp"
#include "../transport/request.hpp"
#include "wire_description.h"

namespace {

// How one setter fills the record, built from the wire description's rows
// at compile time: the words from field `first` on take the caller's values,
// `fields` of them, each brought to 0 or 1 if `flag`. Indexed by message type
// from DRAV_MSG_SET_IF_GROUP on; three bytes a row.
struct IfSettingRequest {
    uint8_t first;
    uint8_t fields;
    uint8_t flag;
};

constexpr uint32_t kMaxFields = 2;

constexpr IfSettingRequest kIfSettingRequests[] = {
#define DRAV_IF_SETTING_ROW(type, first, fields, flag) {first, fields, flag},
    DRAV_WIRE_IF_SETTINGS(DRAV_IF_SETTING_ROW)
#undef DRAV_IF_SETTING_ROW
};

// Every row lies in the record behind if_index (the description checks that
// the rows stand in the order of the message types, so that the row of a
// type is found by subtraction).
constexpr bool rows_are_sound() {
#define DRAV_IF_SETTING_CHECK(msg_type, first, fields, flag)                                 \
    if ((fields) == 0 || (fields) > kMaxFields ||                                            \
        DRAV_WIRE_IF_FIELD_OFFSET((first) + (fields)) > sizeof(if_settings) || (flag) > 1) { \
        return false;                                                                        \
    }
    DRAV_WIRE_IF_SETTINGS(DRAV_IF_SETTING_CHECK)
#undef DRAV_IF_SETTING_CHECK
    return true;
}
static_assert(rows_are_sound());
static_assert(sizeof kIfSettingRequests / sizeof kIfSettingRequests[0] ==
              DRAV_WIRE_IF_SETTING_COUNT);
static_assert(offsetof(if_settings, group_1) == DRAV_WIRE_IF_FIELD_OFFSET(0));

int send_if_setting(const char *bridge_name, const char *if_name, int32_t msg_type, int32_t value,
                    int32_t second_value) {
    const uint32_t if_index = dravctl::interface_index(if_name);
    if (if_index == 0) {
        return dravctl::refuse(DRAV_CAUSE_NO_INTERFACE);
    }
    const IfSettingRequest &row = kIfSettingRequests[msg_type - DRAV_MSG_SET_IF_GROUP];
    const int32_t values[kMaxFields] = {value, second_value};

    dravctl::Request<if_settings> request(bridge_name);
    request.payload().if_index = if_index;
    auto *record = reinterpret_cast<unsigned char *>(&request.payload());
    for (uint32_t i = 0; i < row.fields; ++i) {
        const uint32_t word =
            row.flag != 0 ? (values[i] != 0 ? 1u : 0u) : static_cast<uint32_t>(values[i]);
        memcpy(record + DRAV_WIRE_IF_FIELD_OFFSET(row.first + i), &word, sizeof word);
    }
    return request.send(msg_type);
}

// The setters of one field. Four arguments travel in registers, so each
// setter's call of this one is a plain jump; a fifth would give every setter
// a stack frame of its own.
__attribute__((noinline)) int send_one_field(const char *bridge_name, const char *if_name,
                                             int32_t msg_type, int32_t value) {
    return send_if_setting(bridge_name, if_name, msg_type, value, 0);
}

}  // namespace

extern "C" DRAVCTL_API int bridgeSetIFGroup(const char *bridge_name, const char *if_name,
                                            int32_t group_1, int32_t group_2) {
    return send_if_setting(bridge_name, if_name, DRAV_MSG_SET_IF_GROUP, group_1, group_2);
}

extern "C" DRAVCTL_API int bridgeSetIFBroadcast(const char *bridge_name, const char *if_name,
                                                int32_t broadcast) {
    return send_one_field(bridge_name, if_name, DRAV_MSG_SET_IF_BROADCAST, broadcast);
}

extern "C" DRAVCTL_API int bridgeSetIFType(const char *bridge_name, const char *if_name,
                                           int32_t if_type) {
    return send_one_field(bridge_name, if_name, DRAV_MSG_SET_IF_TYPE, if_type);
}

extern "C" DRAVCTL_API int bridgeSetIFCompat(const char *bridge_name, const char *if_name,
                                             int32_t compat) {
    return send_one_field(bridge_name, if_name, DRAV_MSG_SET_IF_COMPAT, compat);
}

extern "C" DRAVCTL_API int bridgeSetIFClass(const char *bridge_name, const char *if_name,
                                            int32_t if_class) {
    return send_one_field(bridge_name, if_name, DRAV_MSG_SET_IF_CLASS, if_class);
}

extern "C" DRAVCTL_API int bridgeSetIFPath(const char *bridge_name, const char *if_name,
                                           int32_t path) {
    return send_one_field(bridge_name, if_name, DRAV_MSG_SET_IF_PATH, path);
}

extern "C" DRAVCTL_API int bridgeSetNeedha(const char *bridge_name, const char *if_name,
                                           int32_t needha) {
    return send_one_field(bridge_name, if_name, DRAV_MSG_SET_IF_NEEDHA, needha);
}
