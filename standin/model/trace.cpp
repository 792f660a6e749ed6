#include "trace.hpp"

#include <net/if.h>
#include <stdio.h>
#include <string.h>

#include <initializer_list>

#include "model_internal.hpp"

namespace standin {

namespace {

std::string format(const char *pattern, auto... values) {
    char text[512];
    snprintf(text, sizeof text, pattern, values...);
    return text;
}

// Appends rather than prepends: GCC 12 warns falsely on "literal" + string.
std::string cat(std::initializer_list<std::string> parts) {
    std::string text;
    for (const std::string &part : parts) {
        text.append(part);
    }
    return text;
}

std::string mac(const uint8_t *a) {
    return format("%02x:%02x:%02x:%02x:%02x:%02x", a[0], a[1], a[2], a[3], a[4], a[5]);
}

// Printable characters as they are, any other byte as \xNN.
std::string quoted(const char *field, size_t size) {
    std::string text = "\"";
    for (size_t i = 0; i < size && field[i] != '\0'; ++i) {
        const auto c = static_cast<unsigned char>(field[i]);
        text += (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') ? std::string(1, field[i])
                                                                 : format("\\x%02x", c);
    }
    return text + "\"";
}

std::string interface(uint32_t index) {
    char name[IF_NAMESIZE] = {};
    if (index != 0 && if_indextoname(index, name) != nullptr) {
        return format("%u(%s)", index, name);
    }
    return format("%u", index);
}

std::string ha_fields(const ha_entry &e) {
    std::string text = format(
        "value_a=%d addr_2=%s addr_1=%s addr_3=%s value_b=%u value_c=%u "
        "value_d=%d value_e=%d",
        e.value_a, mac(e.addr_2).c_str(), mac(e.addr_1).c_str(), mac(e.addr_3).c_str(), e.value_b,
        e.value_c, e.value_d, e.value_e);
    for (size_t i = 0; i < DRAV_HA_IF_SLOTS; ++i) {
        if (e.if_slots[i].if_index != 0 || e.if_slots[i].if_value != 0) {
            text += format(" slot%zu=%s/%u", i, interface(e.if_slots[i].if_index).c_str(),
                           e.if_slots[i].if_value);
        }
    }
    return text + format(" flags=0x%02x", e.entry_flags);
}

std::string hd_fields(const hd_entry &e) {
    return format("mac_addr=%s id=%s if_index_1=%s if_index_2=%s entry_value=%d",
                  mac(e.mac_addr).c_str(), mac(e.id).c_str(), interface(e.if_index_1).c_str(),
                  interface(e.if_index_2).c_str(), e.entry_value);
}

// What an HA set asks for, by drav_wire_ha_set_kind.
constexpr const char *kHaSetKinds[] = {"set", "aggr", "delete"};

std::string payload_fields(const drav_wire_message &message, uint16_t type, const uint8_t *payload,
                           size_t size) {
    switch (message.shape) {
    case DRAV_WIRE_SHAPE_HEADER_ONLY:
        return size == 0 ? "" : format(" payload=%zu bytes", size);
    case DRAV_WIRE_SHAPE_WORD:
        if (size != 4)
            break;
        return format(" value=%d", static_cast<int32_t>(word_at(payload)));
    case DRAV_WIRE_SHAPE_PATH_SWITCH:
        if (size != DRAV_WIRE_PATH_SWITCH_SIZE)
            break;
        return format(" record=%02x%02x%02x%02x", payload[0], payload[1], payload[2], payload[3]);
    case DRAV_WIRE_SHAPE_COUPLE: {
        if (size != sizeof(drav_wire_couple))
            break;
        const auto couple = record_at<drav_wire_couple>(payload);
        return cat({" name_1=", quoted(couple.name_1, sizeof couple.name_1),
                    " name_2=", quoted(couple.name_2, sizeof couple.name_2),
                    format(" value=%d", couple.value)});
    }
    case DRAV_WIRE_SHAPE_IF_SETTING: {
        const drav_wire_if_setting *setting = drav_wire_find_if_setting(type);
        if (size != sizeof(if_settings) || setting == nullptr)
            break;
        std::string text = cat({" if_index=", interface(word_at(payload))});
        for (size_t i = setting->first_field; i < setting->first_field + setting->fields; ++i) {
            text += format(" %s=%d", drav_wire_if_fields[i].name,
                           static_cast<int32_t>(word_at(payload + DRAV_WIRE_IF_FIELD_OFFSET(i))));
        }
        return text;
    }
    case DRAV_WIRE_SHAPE_HA_ENTRY:
    case DRAV_WIRE_SHAPE_HA_ENTRIES: {
        if (size % sizeof(ha_entry) != 0 || size == 0) {
            return format(" entries=%zu", size / sizeof(ha_entry)) +
                   (size % sizeof(ha_entry) ? format(" payload=%zu bytes", size) : "");
        }
        ha_entry e;
        memcpy(&e, payload, sizeof e);
        std::string what;
        if (type == DRAV_MSG_HA_SET) {
            what = std::string(kHaSetKinds[drav_wire_ha_set_kind_of(payload)]) + " ";
        }
        const std::string text = cat({" ", what, ha_fields(e)});
        return size > sizeof e ? format(" entries=%zu first:", size / sizeof e) + text : text;
    }
    case DRAV_WIRE_SHAPE_HD_ENTRY:
    case DRAV_WIRE_SHAPE_HD_ENTRIES: {
        if (size % sizeof(hd_entry) != 0 || size == 0) {
            return format(" entries=%zu", size / sizeof(hd_entry)) +
                   (size % sizeof(hd_entry) ? format(" payload=%zu bytes", size) : "");
        }
        hd_entry e;
        memcpy(&e, payload, sizeof e);
        if (type == DRAV_MSG_HD_DEL_BY_MAC)
            return cat({" mac_addr=", mac(e.mac_addr)});
        if (type == DRAV_MSG_HD_DEL_BY_ID)
            return cat({" id=", mac(e.id)});
        const std::string text = cat({" ", hd_fields(e)});
        return size > sizeof e ? format(" entries=%zu first:", size / sizeof e) + text : text;
    }
    case DRAV_WIRE_SHAPE_TABLE_READ:
        return format(" room=%zu entries", size / entry_size(message.kind));
    case DRAV_WIRE_SHAPE_TABLE_WRITE:
        return format(" entries=%zu", size / entry_size(message.kind));
    case DRAV_WIRE_SHAPE_FDB_DELETE:
        if (size == DRAV_WIRE_FDB_PORT_SIZE)
            return format(" port=%d", static_cast<int32_t>(word_at(payload)));
        if (size == sizeof(drav_wire_fdb_name)) {
            const auto named = record_at<drav_wire_fdb_name>(payload);
            return cat({" name=", quoted(named.name, sizeof named.name),
                        format(" name_len=%u", named.name_len)});
        }
        break;
    case DRAV_WIRE_SHAPE_SNOOPING:
        return format(" type=%u payload=%zu bytes", type, size);
    case DRAV_WIRE_SHAPE_COUNT:
        break;
    }
    return format(" payload=%zu bytes", size);
}

// "-> 25 NAME bridge" or "<- 27 NAME bridge"; the name of an unknown type
// is UNKNOWN_TYPE_N.
std::string opening(const char *arrow, int protocol, const uint8_t *frame, size_t length,
                    const drav_wire_message **message, uint16_t *type) {
    bridge_msg_header header;
    memcpy(&header, frame, sizeof header);
    *type = header.nlmsg_type;
    *message = drav_wire_find_message(protocol, header.nlmsg_type);
    const std::string name =
        *message != nullptr ? (*message)->name : format("UNKNOWN_TYPE_%u", header.nlmsg_type);
    std::string text = format("%s %d ", arrow, protocol) + name + " " +
                       quoted(header.bridge_name, sizeof header.bridge_name);
    if (header.nlmsg_len != length) {
        text += format(" nlmsg_len=%u of %zu bytes", header.nlmsg_len, length);
    }
    return text;
}

}  // namespace

std::string quoted_name(const char *field, size_t size) {
    return quoted(field, size);
}

std::string describe_request(int protocol, const uint8_t *frame, size_t length) {
    if (frame == nullptr || length < kHeader) {
        return format("-> %d dropped: %zu bytes, shorter than the %zu-byte header", protocol,
                      length, kHeader);
    }
    const drav_wire_message *message = nullptr;
    uint16_t type = 0;
    std::string text = opening("->", protocol, frame, length, &message, &type);
    if (message != nullptr) {
        text += payload_fields(*message, type, frame + kHeader, length - kHeader);
    } else {
        text += format(" payload=%zu bytes", length - kHeader);
    }
    return text;
}

std::string describe_reply(int protocol, const uint8_t *frame, size_t length) {
    if (frame == nullptr || length < kHeader) {
        return format("<- %d %zu bytes", protocol, length);
    }
    const drav_wire_message *message = nullptr;
    uint16_t type = 0;
    std::string text = opening("<-", protocol, frame, length, &message, &type);
    bridge_msg_header header;
    memcpy(&header, frame, sizeof header);
    text += std::string(" ") + drav_wire_status_name(header.status);
    if (message != nullptr && message->shape == DRAV_WIRE_SHAPE_TABLE_READ) {
        text += format(" bytes_returned=%u bytes_required=%u", header.bytes_returned,
                       header.bytes_required);
    }
    return text;
}

}  // namespace standin
