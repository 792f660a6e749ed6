// Per-interface settings: seven setters over one record and one request path.
#include <stddef.h>
#include <string.h>

#include "dravctl.h"
#include "../transport/cause.hpp"
#include "../transport/interface_index.hpp"
#include "../transport/request.hpp"

namespace {

enum class IfSetting : uint8_t { group, broadcast, type, compat, if_class, path, needha, count };

// How one setter fills the record: the words from `offset` on take the
// caller's values, `words` of them, each brought to 0 or 1 if `flag`.
struct IfSettingRequest {
    int32_t msg_type;
    size_t offset;
    size_t words;
    bool flag;
};

constexpr size_t kMaxWords = 2;

constexpr IfSettingRequest kIfSettingRequests[] = {
    /* group */ {DRAV_MSG_SET_IF_GROUP, offsetof(if_settings, group_1), 2, false},
    /* broadcast */ {DRAV_MSG_SET_IF_BROADCAST, offsetof(if_settings, broadcast), 1, true},
    /* type */ {DRAV_MSG_SET_IF_TYPE, offsetof(if_settings, if_type), 1, false},
    /* compat */ {DRAV_MSG_SET_IF_COMPAT, offsetof(if_settings, compat), 1, false},
    /* if_class */ {DRAV_MSG_SET_IF_CLASS, offsetof(if_settings, if_class), 1, false},
    /* path */ {DRAV_MSG_SET_IF_PATH, offsetof(if_settings, path), 1, false},
    /* needha */ {DRAV_MSG_SET_IF_NEEDHA, offsetof(if_settings, needha), 1, true},
};

static_assert(sizeof kIfSettingRequests / sizeof kIfSettingRequests[0] ==
              static_cast<size_t>(IfSetting::count));
static_assert(offsetof(if_settings, group_2) == offsetof(if_settings, group_1) + sizeof(int32_t));

// Every row lies in the record behind if_index, in the order of the message
// types, so that a row put under the wrong enumerator does not compile.
constexpr bool rows_are_sound() {
    for (size_t i = 0; i < static_cast<size_t>(IfSetting::count); ++i) {
        const IfSettingRequest &row = kIfSettingRequests[i];
        if (row.msg_type != DRAV_MSG_SET_IF_GROUP + static_cast<int32_t>(i) ||
            row.offset < sizeof(uint32_t) || row.words == 0 || row.words > kMaxWords ||
            row.offset + row.words * sizeof(uint32_t) > sizeof(if_settings)) {
            return false;
        }
    }
    return true;
}
static_assert(rows_are_sound());

int send_if_setting(const char *bridge_name, const char *if_name, IfSetting setting, int32_t value,
                    int32_t second_value = 0) {
    const uint32_t if_index = dravctl::interface_index(if_name);
    if (if_index == 0) {
        return dravctl::refuse(DRAV_CAUSE_NO_INTERFACE);
    }
    const IfSettingRequest &row = kIfSettingRequests[static_cast<size_t>(setting)];
    const int32_t values[kMaxWords] = {value, second_value};

    dravctl::Request<if_settings> request(bridge_name);
    request.payload().if_index = if_index;
    auto *record = reinterpret_cast<unsigned char *>(&request.payload());
    for (size_t i = 0; i < row.words; ++i) {
        const uint32_t word =
            row.flag ? (values[i] != 0 ? 1u : 0u) : static_cast<uint32_t>(values[i]);
        memcpy(record + row.offset + i * sizeof word, &word, sizeof word);
    }
    return request.send(row.msg_type);
}

}  // namespace

extern "C" DRAVCTL_API int bridgeSetIFGroup(const char *bridge_name, const char *if_name,
                                            int32_t group_1, int32_t group_2) {
    return send_if_setting(bridge_name, if_name, IfSetting::group, group_1, group_2);
}

extern "C" DRAVCTL_API int bridgeSetIFBroadcast(const char *bridge_name, const char *if_name,
                                                int32_t broadcast) {
    return send_if_setting(bridge_name, if_name, IfSetting::broadcast, broadcast);
}

extern "C" DRAVCTL_API int bridgeSetIFType(const char *bridge_name, const char *if_name,
                                           int32_t if_type) {
    return send_if_setting(bridge_name, if_name, IfSetting::type, if_type);
}

extern "C" DRAVCTL_API int bridgeSetIFCompat(const char *bridge_name, const char *if_name,
                                             int32_t compat) {
    return send_if_setting(bridge_name, if_name, IfSetting::compat, compat);
}

extern "C" DRAVCTL_API int bridgeSetIFClass(const char *bridge_name, const char *if_name,
                                            int32_t if_class) {
    return send_if_setting(bridge_name, if_name, IfSetting::if_class, if_class);
}

extern "C" DRAVCTL_API int bridgeSetIFPath(const char *bridge_name, const char *if_name,
                                           int32_t path) {
    return send_if_setting(bridge_name, if_name, IfSetting::path, path);
}

extern "C" DRAVCTL_API int bridgeSetNeedha(const char *bridge_name, const char *if_name,
                                           int32_t needha) {
    return send_if_setting(bridge_name, if_name, IfSetting::needha, needha);
}
