// Values at the ends of their widths and beyond 16 bits, through the
// library's entry requests: each 32-bit field of the frame carries the
// caller's number whole.
#include <net/if.h>
#include <stdint.h>

#include <string>

#include "dravctl.h"
#include "standin_test.hpp"

namespace {

const uint8_t kMac[6] = {0xFF, 0x80, 0x7F, 0x01, 0x00, 0xFE};
const uint8_t kId[6] = {0x80, 0, 0, 0, 0, 0x01};

class LibraryExtremes : public StandinTest, public ::testing::WithParamInterface<int32_t> {};

// The HD add's value, at offset 72 of its 76-byte frame.
TEST_P(LibraryExtremes, AnHdAddCarriesItsValueWhole) {
    const uint32_t lo = if_nametoindex("lo");
    ASSERT_NE(lo, 0u);
    EXPECT_EQ(bridgeAddHDTableEntries("br0", kMac, kId, "lo", "lo", GetParam()), 0);
    const wire::Bytes expected = wire::request(76, 769, "br0", 24)
                                     .raw(52, kMac, 6)
                                     .raw(58, kId, 6)
                                     .u32(64, lo)
                                     .u32(68, lo)
                                     .u32(72, static_cast<uint32_t>(GetParam()));
    EXPECT_TRUE(wire::same_bytes(expected, only_frame().bytes));
}

INSTANTIATE_TEST_SUITE_P(Values, LibraryExtremes,
                         ::testing::Values(INT32_MIN, INT32_MAX, 0x00010000, -65536, 0x00008000),
                         [](const ::testing::TestParamInfo<int32_t> &value) {
                             const int64_t v = value.param;
                             return (v < 0 ? "minus_" : "") + std::to_string(v < 0 ? -v : v);
                         });

}  // namespace
