// The model in either byte order: a frame of the other order is turned into
// the host's before it is answered, and its reply back into the frame's.
#include <algorithm>

#include "model_internal.hpp"

namespace standin {

namespace {

template <typename Word>
void swap_at(uint8_t *bytes) {
    uint8_t *end = bytes + sizeof(Word);
    std::reverse(bytes, end);
}

void swap_header(uint8_t *frame) {
    swap_at<uint32_t>(frame + offsetof(bridge_msg_header, nlmsg_len));
    swap_at<uint16_t>(frame + offsetof(bridge_msg_header, nlmsg_type));
    swap_at<uint16_t>(frame + offsetof(bridge_msg_header, nlmsg_flags));
    swap_at<uint32_t>(frame + offsetof(bridge_msg_header, nlmsg_seq));
    swap_at<uint32_t>(frame + offsetof(bridge_msg_header, nlmsg_pid));
    for (const size_t at :
         {offsetof(bridge_msg_header, payload_capacity), offsetof(bridge_msg_header, reserved),
          offsetof(bridge_msg_header, status), offsetof(bridge_msg_header, bytes_returned),
          offsetof(bridge_msg_header, bytes_required)}) {
        swap_at<uint32_t>(frame + at);
    }
}

void swap_ha(uint8_t *e) {
    swap_at<int16_t>(e + offsetof(ha_entry, value_a));
    swap_at<uint16_t>(e + offsetof(ha_entry, value_b));
    swap_at<uint16_t>(e + offsetof(ha_entry, value_c));
    swap_at<int16_t>(e + offsetof(ha_entry, value_d));
    for (size_t i = 0; i < DRAV_HA_IF_SLOTS; ++i) {
        const size_t slot = offsetof(ha_entry, if_slots) + i * sizeof(ha_if_slot);
        swap_at<uint32_t>(e + slot + offsetof(ha_if_slot, if_index));
        swap_at<uint32_t>(e + slot + offsetof(ha_if_slot, if_value));
    }
    swap_at<int32_t>(e + offsetof(ha_entry, value_e));
}

void swap_hd(uint8_t *e) {
    swap_at<uint32_t>(e + offsetof(hd_entry, if_index_1));
    swap_at<uint32_t>(e + offsetof(hd_entry, if_index_2));
    swap_at<int32_t>(e + offsetof(hd_entry, entry_value));
}

void swap_words(uint8_t *bytes, size_t size) {
    for (size_t at = 0; at + sizeof(uint32_t) <= size; at += sizeof(uint32_t)) {
        swap_at<uint32_t>(bytes + at);
    }
}

// Swaps the numbers of a payload of `message` that the model reads; the
// bytes that it keeps as they came (the path-switch record, snooping
// payloads, the opaque kinds, a read's room) stay.
// Swaps the whole entries of table `kind` in `size` bytes: HA and HD entries
// have fields of their own; the other kinds' layouts are the module's.
void swap_entries(uint32_t kind, uint8_t *payload, size_t size) {
    if (kind == DRAV_TABLE_HA || kind == DRAV_TABLE_HA_SECONDARY) {
        for (size_t at = 0; at + sizeof(ha_entry) <= size; at += sizeof(ha_entry)) {
            swap_ha(payload + at);
        }
    } else if (kind == DRAV_TABLE_HD) {
        for (size_t at = 0; at + sizeof(hd_entry) <= size; at += sizeof(hd_entry)) {
            swap_hd(payload + at);
        }
    }
}

void swap_payload(const drav_wire_message &message, uint8_t *payload, size_t size) {
    switch (message.shape) {
    case DRAV_WIRE_SHAPE_WORD:
    case DRAV_WIRE_SHAPE_IF_SETTING:
        swap_words(payload, size);
        return;
    case DRAV_WIRE_SHAPE_COUPLE:
        if (size == sizeof(drav_wire_couple)) {
            swap_at<int32_t>(payload + offsetof(drav_wire_couple, value));
        }
        return;
    case DRAV_WIRE_SHAPE_HA_ENTRY:
    case DRAV_WIRE_SHAPE_HA_ENTRIES:
        swap_entries(DRAV_TABLE_HA, payload, size);
        return;
    case DRAV_WIRE_SHAPE_HD_ENTRY:
    case DRAV_WIRE_SHAPE_HD_ENTRIES:
        swap_entries(DRAV_TABLE_HD, payload, size);
        return;
    case DRAV_WIRE_SHAPE_FDB_DELETE:
        // The port, or the name's length.
        if (size == DRAV_WIRE_FDB_PORT_SIZE || size == sizeof(drav_wire_fdb_name)) {
            swap_at<uint32_t>(payload);
        }
        return;
    case DRAV_WIRE_SHAPE_HEADER_ONLY:
    case DRAV_WIRE_SHAPE_PATH_SWITCH:
    case DRAV_WIRE_SHAPE_TABLE_READ:
    case DRAV_WIRE_SHAPE_TABLE_WRITE:
    case DRAV_WIRE_SHAPE_SNOOPING:
    case DRAV_WIRE_SHAPE_COUNT:
        return;
    }
}

}  // namespace

Bytes swapped_frame(int protocol, const uint8_t *frame, size_t length) {
    Bytes copy(frame, frame + length);
    swap_header(copy.data());
    uint16_t type;
    memcpy(&type, copy.data() + offsetof(bridge_msg_header, nlmsg_type), sizeof type);
    if (const drav_wire_message *message = drav_wire_find_message(protocol, type)) {
        swap_payload(*message, copy.data() + kHeader, length - kHeader);
    }
    return copy;
}

void swap_reply(int protocol, Bytes &reply) {
    bridge_msg_header header;
    memcpy(&header, reply.data(), sizeof header);
    const drav_wire_message *message = drav_wire_find_message(protocol, header.nlmsg_type);
    if (message != nullptr && header.status == DRAV_STATUS_SUCCESS && reply.size() > kHeader) {
        const size_t size = reply.size() - kHeader;
        if (message->shape == DRAV_WIRE_SHAPE_TABLE_READ) {
            // The entries that the read wrote over the start of the
            // payload (the rest is the request's, as it came).
            swap_entries(message->kind, reply.data() + kHeader,
                         std::min<size_t>(header.bytes_returned, size));
        } else {
            swap_payload(*message, reply.data() + kHeader, size);
        }
    }
    swap_header(reply.data());
}

ByteOrder order_of(const uint8_t *frame, size_t length) {
    if (frame == nullptr || length < kHeader) {
        return ByteOrder::unknown;
    }
    const uint32_t declared = word_at(frame);
    if (declared == length) {
        return ByteOrder::host;
    }
    return __builtin_bswap32(declared) == length ? ByteOrder::swapped : ByteOrder::unknown;
}

const char *order_name(ByteOrder order) {
    constexpr uint16_t probe = 1;
    const bool little = *reinterpret_cast<const uint8_t *>(&probe) == 1;
    return (order == ByteOrder::swapped) == little ? "big-endian" : "little-endian";
}

Bytes in_host_order(int protocol, const uint8_t *frame, size_t length) {
    if (frame == nullptr) {
        return {};
    }
    if (order_of(frame, length) != ByteOrder::swapped) {
        return Bytes(frame, frame + length);
    }
    return swapped_frame(protocol, frame, length);
}

}  // namespace standin
