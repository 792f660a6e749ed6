// What a bridge is known by: its name in a frame and the keys of its tables.
#include <algorithm>

#include "model_internal.hpp"

namespace standin {

std::string bridge_name_of(const uint8_t *frame, size_t length) {
    if (frame == nullptr || length < kHeader) {
        return {};
    }
    return field_text(
        reinterpret_cast<const char *>(frame) + offsetof(bridge_msg_header, bridge_name),
        DRAV_BRIDGE_NAME_SIZE);
}

bool valid_interface_name(const std::string &name) {
    // The length must stay below the field size, which leaves room for a terminating zero. Bytes
    // of 0x80 and up fail the range test whether char is signed or not.
    return !name.empty() && name.size() < DRAV_BRIDGE_NAME_SIZE && name != "." && name != ".." &&
           std::all_of(name.begin(), name.end(),
                       [](char c) { return c > 0x20 && c < 0x7F && c != '/' && c != ':'; });
}

// Packs value_a first and the address bytes below it: a value_a of 1 followed by the byte 0x02
// gives 0x102.
uint64_t ha_key(const ha_entry &entry) {
    uint64_t key = static_cast<uint16_t>(entry.value_a);
    for (const uint8_t byte : entry.addr_2) {
        key = key << 8 | byte;
    }
    return key;
}

// Only mac_addr counts, so entries that differ just in their interface fields share one key.
uint64_t hd_key(const hd_entry &entry) {
    uint64_t key = 0;
    for (const uint8_t byte : entry.mac_addr) {
        key = key << 8 | byte;
    }
    return key;
}

}  // namespace standin
