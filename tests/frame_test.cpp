// Frame preparation and the status names: no exchange involved.
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dravctl.h"
#include "wire.hpp"

namespace {

// Checks how bridgeInitBuf lays out a frame and what the status name table holds, using plain
// memory only. The parameterized test feeds it one bridge name per case and compares the whole
// frame, with guard bytes behind it. The other InitBuf tests vary the frame length, down to one
// too short for a header, and pass a null frame. The storage starts out as garbage in these tests,
// so a byte that was not cleared is noticed.
struct NameCase {
    const char *label;
    const char *bridge;    // passed to bridgeInitBuf
    std::string expected;  // what the 16-byte field holds, before its zeros
};

class InitBufName : public ::testing::TestWithParam<NameCase> {};

TEST_P(InitBufName, FillsTheNameFieldAndNothingElse) {
    const NameCase &c = GetParam();
    // Storage full of garbage, with guard bytes behind the frame.
    std::vector<uint8_t> storage(56 + 8, 0xA5);
    bridgeInitBuf(storage.data(), 56, c.bridge);

    wire::Bytes expected(56);
    // Only the name at offset 16 and the capacity at 32 (56 - 52 = 4) are set; the other bytes are
    // expected to be zero, which shows the garbage is gone.
    expected.text(16, c.expected).u32(32, 4);
    EXPECT_TRUE(
        wire::same_bytes(expected, std::vector<uint8_t>(storage.begin(), storage.begin() + 56)));
    for (size_t i = 56; i < storage.size(); ++i) {
        EXPECT_EQ(storage[i], 0xA5) << "byte " << i << " behind the frame was written";
    }
}

// Null and empty give the same zero field. Fifteen characters fit, and from sixteen on the name is
// cut so that the last byte of the field stays zero.
INSTANTIATE_TEST_SUITE_P(
    Names, InitBufName,
    ::testing::Values(NameCase{"null", nullptr, ""}, NameCase{"empty", "", ""},
                      NameCase{"short", "br0", "br0"},
                      NameCase{"fifteen", "abcdefghijklmno", "abcdefghijklmno"},
                      NameCase{"sixteen", "abcdefghijklmnop", "abcdefghijklmno"},
                      NameCase{"long", "abcdefghijklmnopqrstuvwxyz", "abcdefghijklmno"}),
    [](const auto &test) { return std::string(test.param.label); });

TEST(InitBuf, PayloadCapacityIsFrameLengthLessHeader) {
    for (const uint32_t frame_len : {52u, 56u, 88u, 152u, 4096u}) {
        std::vector<uint8_t> storage(frame_len, 0xFF);
        bridgeInitBuf(storage.data(), frame_len, "br0");
        bridge_msg_header header;
        // Copied out, since the storage is a plain byte vector and not a header object.
        memcpy(&header, storage.data(), sizeof header);
        EXPECT_EQ(header.payload_capacity, frame_len - 52) << frame_len;
        for (size_t i = 52; i < frame_len; ++i) {
            ASSERT_EQ(storage[i], 0) << "payload byte " << i << " of " << frame_len;
        }
    }
}

TEST(InitBuf, ShortFrameOnlyZeroesItsBytes) {
    std::vector<uint8_t> storage(52, 0x77);
    // 20 bytes would reach four bytes into the name field at 16, yet even those must be zero:
    // without room for a whole header no field is filled in.
    bridgeInitBuf(storage.data(), 20, "br0");
    for (size_t i = 0; i < 20; ++i) {
        EXPECT_EQ(storage[i], 0) << i;
    }
    for (size_t i = 20; i < 52; ++i) {
        EXPECT_EQ(storage[i], 0x77) << i;
    }
}

// There is nothing to compare; the test passes if the call returns.
TEST(InitBuf, NullFrameIsIgnored) {
    bridgeInitBuf(nullptr, 52, "br0");
}

TEST(StatusNames, NameEveryCode) {
    // The position in this list is the status code, so the order matters.
    const char *const names[] = {"DRAV_STATUS_SUCCESS",         "DRAV_STATUS_NOT_SUPPORTED",
                                 "DRAV_STATUS_RESOURCES",       "DRAV_STATUS_INVALID_PARAMETER",
                                 "DRAV_STATUS_BUFFER_OVERFLOW", "DRAV_STATUS_FAILURE",
                                 "DRAV_STATUS_NOT_FOUND"};
    static_assert(sizeof dravctl_status_debug / sizeof dravctl_status_debug[0] == 7);
    for (int code = 0; code < DRAV_STATUS_COUNT; ++code) {
        EXPECT_STREQ(dravctl_status_debug[code], names[code]) << code;
    }
    // Pinned as numbers, because a status arrives from the module as a plain number.
    EXPECT_EQ(DRAV_STATUS_FAILURE, 5);
    EXPECT_EQ(DRAV_STATUS_NOT_FOUND, 6);
}

}  // namespace
