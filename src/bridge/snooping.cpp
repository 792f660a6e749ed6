// Snooping parameters: a payload of the caller's length, handed over
// ready-made and sent on the snooping protocol.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "dravctl.h"
#include "../transport/cause.hpp"
#include "../transport/bound_now.hpp"
#include "../transport/frame.hpp"

namespace {

// Storage is taken in steps of 8 bytes, which also covers the up to three
// bytes that the exchange sends behind a payload whose length is not a
// multiple of 4.
constexpr uint64_t kStorageStep = 8;

// Frames up to this size are kept on the stack; a longer one would put a
// caller-chosen amount of data on the device's small stack.
constexpr uint32_t kStackStorage = 256;

// The bytes of storage for a frame with `payload_len` payload bytes, or 0
// where there are none to be had: when the size does not fit in 32 bits, or
// when the payload is longer than an exchange carries, so that no request
// could go out anyway.
constexpr uint32_t storage_size(uint32_t payload_len) {
    const uint64_t size =
        (uint64_t{DRAV_HEADER_SIZE} + payload_len + kStorageStep - 1) & ~(kStorageStep - 1);
    if (size > UINT32_MAX || payload_len > static_cast<uint32_t>(dravctl::kMaxPayloadLen)) {
        return 0;
    }
    return static_cast<uint32_t>(size);
}

static_assert(storage_size(0) == 56);
static_assert(storage_size(5) == 64);
static_assert(storage_size(100) == 152);
static_assert(storage_size(static_cast<uint32_t>(dravctl::kMaxPayloadLen)) >=
              dravctl::message_length(static_cast<uint32_t>(dravctl::kMaxPayloadLen)));
static_assert(storage_size(static_cast<uint32_t>(dravctl::kMaxPayloadLen) + 1) == 0);
static_assert(storage_size(UINT32_MAX - 59) == 0 && storage_size(UINT32_MAX) == 0);

// The storage of one frame, released when the request ends, whichever way.
// data() is null when the heap had none to give.
class FrameStorage {
public:
    explicit FrameStorage(uint32_t size)
        : data_(size <= sizeof stack_
                    ? stack_
                    : static_cast<unsigned char *>(dravctl::bound_now(malloc)(size))) {}
    ~FrameStorage() {
        if (data_ != stack_) {
            dravctl::bound_now(free)(data_);
        }
    }
    FrameStorage(const FrameStorage &) = delete;
    FrameStorage &operator=(const FrameStorage &) = delete;

    unsigned char *data() const {
        return data_;
    }

private:
    alignas(kStorageStep) unsigned char stack_[kStackStorage];
    unsigned char *data_;
};

int send_snooping(const char *bridge_name, int32_t msg_type, const void *snooping_data,
                  uint32_t snooping_len) {
    const uint32_t size = storage_size(snooping_len);
    if ((snooping_data == nullptr && snooping_len != 0) || size == 0) {
        return dravctl::refuse(DRAV_CAUSE_ARGUMENT);
    }
    const FrameStorage storage(size);
    unsigned char *frame = storage.data();
    if (frame == nullptr) {
        return dravctl::refuse(DRAV_CAUSE_NO_MEMORY);
    }
    // Each byte is written once: the header as bridgeInitBuf() makes it, the
    // caller's data behind it, and zero after that, up to the end of the
    // storage (the exchange sends the bytes up to the next multiple of 4
    // too). Zeroing the whole frame first would write the data's bytes
    // twice, which a payload of a megabyte pays for.
    const uint32_t frame_len = DRAV_HEADER_SIZE + snooping_len;
    dravctl::init_frame(frame, DRAV_HEADER_SIZE, bridge_name);
    reinterpret_cast<bridge_msg_header *>(frame)->payload_capacity = snooping_len;
    if (snooping_len != 0) {
        dravctl::bound_now(memcpy)(frame + DRAV_HEADER_SIZE, snooping_data, snooping_len);
    }
    dravctl::bound_now(memset)(frame + frame_len, 0, size - frame_len);
    return dravctl::send_frame(msg_type, frame, static_cast<int32_t>(snooping_len),
                               DRAV_NETLINK_PROTOCOL_SNOOPING);
}

}  // namespace

extern "C" DRAVCTL_API int bridgeSetSnoopingParam(const char *bridge_name, int32_t msg_type,
                                                  const void *snooping_data,
                                                  uint32_t snooping_len) {
    return send_snooping(bridge_name, msg_type, snooping_data, snooping_len);
}
