#include "trace.hpp"

#include <net/if.h>
#include <stdio.h>
#include <string.h>

#include <initializer_list>

#include "messages.hpp"
#include "model.hpp"

namespace standin {

namespace {

constexpr size_t kHeader = DRAV_HEADER_SIZE;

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

uint32_t word(const uint8_t *bytes) {
    uint32_t value;
    memcpy(&value, bytes, sizeof value);
    return value;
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

constexpr const char *kIfFieldNames[] = {"group_1", "group_2",  "broadcast", "if_type",
                                         "compat",  "if_class", "path",      "needha"};

std::string payload_fields(const Message &message, uint16_t type, const uint8_t *payload,
                           size_t size) {
    switch (message.shape) {
    case Shape::header_only:
        return size == 0 ? "" : format(" payload=%zu bytes", size);
    case Shape::word:
        if (size != 4)
            break;
        if (type == DRAV_MSG_PATH_SWITCH) {
            return format(" record=%02x%02x%02x%02x", payload[0], payload[1], payload[2],
                          payload[3]);
        }
        return format(" value=%d", static_cast<int32_t>(word(payload)));
    case Shape::couple:
        if (size != 36)
            break;
        return cat({" name_1=", quoted(reinterpret_cast<const char *>(payload), 16),
                    " name_2=", quoted(reinterpret_cast<const char *>(payload) + 16, 16),
                    format(" value=%d", static_cast<int32_t>(word(payload + 32)))});
    case Shape::if_setting: {
        if (size != sizeof(if_settings))
            break;
        const size_t first = type == DRAV_MSG_SET_IF_GROUP ? 0 : type - DRAV_MSG_SET_IF_GROUP + 1u;
        std::string text = cat({" if_index=", interface(word(payload))});
        for (size_t i = first; i < first + (type == DRAV_MSG_SET_IF_GROUP ? 2u : 1u); ++i) {
            text +=
                format(" %s=%d", kIfFieldNames[i], static_cast<int32_t>(word(payload + 4 + 4 * i)));
        }
        return text;
    }
    case Shape::ha_entry:
    case Shape::ha_entries: {
        if (size % sizeof(ha_entry) != 0 || size == 0) {
            return format(" entries=%zu", size / sizeof(ha_entry)) +
                   (size % sizeof(ha_entry) ? format(" payload=%zu bytes", size) : "");
        }
        ha_entry e;
        memcpy(&e, payload, sizeof e);
        std::string what;
        if (type == DRAV_MSG_HA_SET) {
            what = std::string(ha_set_kind(e)) + " ";
        }
        const std::string text = cat({" ", what, ha_fields(e)});
        return size > sizeof e ? format(" entries=%zu first:", size / sizeof e) + text : text;
    }
    case Shape::hd_entry:
    case Shape::hd_entries: {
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
    case Shape::read:
        return format(" room=%zu entries", size / kEntrySize[message.kind]);
    case Shape::write_block:
        return format(" entries=%zu", size / kEntrySize[message.kind]);
    case Shape::fdb_delete:
        if (size == 4)
            return format(" port=%d", static_cast<int32_t>(word(payload)));
        if (size == 20) {
            return cat({" name=", quoted(reinterpret_cast<const char *>(payload) + 4, 16),
                        format(" name_len=%u", word(payload))});
        }
        break;
    case Shape::payload:
        return format(" type=%u payload=%zu bytes", type, size);
    }
    return format(" payload=%zu bytes", size);
}

// "-> 25 NAME bridge" or "<- 27 NAME bridge"; the name of an unknown type
// is UNKNOWN_TYPE_N.
std::string opening(const char *arrow, int protocol, const uint8_t *frame, size_t length,
                    const Message **message, uint16_t *type) {
    bridge_msg_header header;
    memcpy(&header, frame, sizeof header);
    *type = header.nlmsg_type;
    *message = find_message(protocol, header.nlmsg_type);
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

std::string describe_request(int protocol, const uint8_t *frame, size_t length) {
    if (frame == nullptr || length < kHeader) {
        return format("-> %d dropped: %zu bytes, shorter than the %zu-byte header", protocol,
                      length, kHeader);
    }
    const Message *message = nullptr;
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
    const Message *message = nullptr;
    uint16_t type = 0;
    std::string text = opening("<-", protocol, frame, length, &message, &type);
    bridge_msg_header header;
    memcpy(&header, frame, sizeof header);
    text += std::string(" ") + status_name(header.status);
    if (message != nullptr && message->shape == Shape::read) {
        text += format(" bytes_returned=%u bytes_required=%u", header.bytes_returned,
                       header.bytes_required);
    }
    return text;
}

}  // namespace standin
