// The snooping request: a payload of the caller's length, on protocol 27.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "dravctl.h"
#include "standin_test.hpp"

namespace {

constexpr int32_t kSnoopingType = 0x2345;

// The frame as sent: the header with the length as payload_capacity, the
// caller's bytes, and zeros up to the next multiple of 4.
wire::Bytes snooping_frame(const std::vector<uint8_t> &data) {
    const size_t sent = (wire::kHeader + data.size() + 3) / 4 * 4;
    wire::Bytes frame =
        wire::request(sent, kSnoopingType, "br0", static_cast<uint32_t>(data.size()));
    if (!data.empty()) {
        frame.raw(wire::kHeader, data.data(), data.size());
    }
    return frame;
}

class SnoopingLengths : public StandinTest, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(SnoopingLengths, SendTheCallersBytesOnProtocol27) {
    const std::vector<uint8_t> data = wire::pattern(GetParam());
    // With a length of 0 the data is not read: null must do.
    const void *source = data.empty() ? nullptr : data.data();
    EXPECT_EQ(bridgeSetSnoopingParam("br0", kSnoopingType, source, GetParam()), 0);
    const standin::Frame sent = only_frame();
    EXPECT_EQ(sent.protocol, 27);
    EXPECT_TRUE(wire::same_bytes(snooping_frame(data), sent.bytes));
}

TEST_P(SnoopingLengths, NonZeroStatusGivesMinusOne) {
    const std::vector<uint8_t> data = wire::pattern(GetParam());
    standin::Reply reply;
    reply.status = DRAV_STATUS_BUFFER_OVERFLOW;
    module->answer(reply);
    EXPECT_EQ(bridgeSetSnoopingParam("br0", kSnoopingType, data.data(), GetParam()), -1);
    EXPECT_EQ(module->frame_count(), 1u);
}

// 204 and 205 lie on either side of the size at which the frame moves from
// the stack to the heap; 5, 205 and the large one end between multiples of 4.
INSTANTIATE_TEST_SUITE_P(Lengths, SnoopingLengths,
                         ::testing::Values(0u, 5u, 100u, 204u, 205u, (1u << 20) + 3));

// Lengths whose frame does not fit in 32 bits (the frame, its rounding up to
// 4, its storage rounded up to 8), or that no exchange can carry.
class SnoopingTooLong : public StandinTest, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(SnoopingTooLong, IsRefusedBeforeTheDataIsReadOrAnythingSent) {
    const uint8_t data[1] = {0x55};
    EXPECT_EQ(bridgeSetSnoopingParam("br0", kSnoopingType, data, GetParam()), -1);
    EXPECT_EQ(module->frame_count(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Lengths, SnoopingTooLong,
                         ::testing::Values(UINT32_MAX, UINT32_MAX - 51, UINT32_MAX - 54,
                                           UINT32_MAX - 58, 0x80000000u,
                                           static_cast<uint32_t>(INT32_MAX) - 54));

class Snooping : public StandinTest {};

// Leaves `size` bytes of 0xA5 on the stack below the caller's frame.
__attribute__((noinline)) void dirty_stack(size_t size) {
    volatile uint8_t bytes[4096];
    for (size_t i = 0; i < size && i < sizeof bytes; ++i) {
        bytes[i] = 0xA5;
    }
}

// The bytes behind the caller's data go out as zero whatever the frame's
// storage held before: the stack for a short payload, a heap block for a
// long one (the block that a free just gave back, where the allocator
// reuses it).
TEST_F(Snooping, PaddingIsZeroWhateverTheStorageHeld) {
    for (const uint32_t length : {5u, 205u}) {
        const std::vector<uint8_t> data = wire::pattern(length);
        const size_t storage = (wire::kHeader + length + 7) / 8 * 8;
        void *dirty = malloc(storage);
        ASSERT_NE(dirty, nullptr);
        memset(dirty, 0xA5, storage);
        free(dirty);
        dirty_stack(4096);
        EXPECT_EQ(bridgeSetSnoopingParam("br0", kSnoopingType, data.data(), length), 0);
        EXPECT_TRUE(wire::same_bytes(snooping_frame(data), module->frames().back().bytes))
            << length << " bytes";
    }
}

TEST_F(Snooping, NullDataWithALengthIsRefusedBeforeSending) {
    EXPECT_EQ(bridgeSetSnoopingParam("br0", kSnoopingType, nullptr, 1), -1);
    EXPECT_EQ(bridgeSetSnoopingParam("br0", kSnoopingType, nullptr, 1u << 20), -1);
    EXPECT_EQ(module->frame_count(), 0u);
}

}  // namespace
