// Bridge-wide parameters: the bytes on the wire, the path-switch type range,
// the couple names and the caller's protocol of the event-info request.
#include <stdint.h>
#include <string.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dravctl.h"
#include "standin_test.hpp"

namespace {

// A global of exactly four bytes: the sanitizer reports a read behind it.
const uint8_t kPathSwitchRecord[4] = {0x01, 0x02, 0x03, 0x04};

struct RequestCase {
    const char *label;
    std::function<int()> call;
    int protocol;
    wire::Bytes expected;
};

wire::Bytes word_frame(uint16_t type, uint32_t value) {
    return wire::request(56, type, "br0", 4).u32(wire::kHeader, value);
}

std::vector<RequestCase> request_cases() {
    return {
        {"tcpsp", [] { return bridgeSetTcpSP("br0", -1); }, 25, word_frame(2, 0xFFFFFFFFu)},
        {"followre", [] { return bridgeSetFollowRE("br0", -1); }, 25, word_frame(6, 0xFFFFFFFFu)},
        {"flood_limit", [] { return bridgeSetFloodLimit("br0", -1); }, 25,
         word_frame(7, 0xFFFFFFFFu)},
        {"tcpsp_bits", [] { return bridgeSetTcpSP("br0", 0x01020304); }, 25,
         word_frame(2, 0x01020304u)},
        {"couple", [] { return bridgeSetCouple("br0", "eth0", "wlan0", 42); }, 25,
         wire::request(88, 8, "br0", 36).text(52, "eth0").text(68, "wlan0").u32(84, 42)},
        {"couple_negative", [] { return bridgeSetCouple("br0", "a", "b", INT32_MIN); }, 25,
         wire::request(88, 8, "br0", 36).text(52, "a").text(68, "b").u32(84, 0x80000000u)},
        {"path_switch", [] { return bridgeSetPathSwitchParam("br0", kPathSwitchRecord); }, 25,
         wire::request(56, 1280, "br0", 4).raw(52, {0x01, 0x02, 0x03, 0x04})},
        {"advanced_1536", [] { return bridgeSetPathSwitchAdvancedParam("br0", 1536, -1); }, 25,
         word_frame(1536, 0xFFFFFFFFu)},
        {"advanced_1539", [] { return bridgeSetPathSwitchAdvancedParam("br0", 1539, 77); }, 25,
         word_frame(1539, 77)},
        {"end_marker_timeout", [] { return bridgeSetPathSwitchSwitchEndMarkerTimeout("br0", 30); },
         25, word_frame(1536, 30)},
        {"event_info_27", [] { return bridgeSetEventInfo("br0", 7, 3, 27); }, 27, word_frame(3, 7)},
        // Neither the type nor the protocol is checked; the exchange keeps the
        // type's low 16 bits.
        {"event_info_25", [] { return bridgeSetEventInfo("br0", -2, 0x10003, 25); }, 25,
         word_frame(3, 0xFFFFFFFEu)},
    };
}

class BridgeParamRequests : public StandinTest, public ::testing::WithParamInterface<size_t> {};

TEST_P(BridgeParamRequests, SendOneExactFrame) {
    const RequestCase c = request_cases()[GetParam()];
    EXPECT_EQ(c.call(), 0);
    const standin::Frame sent = only_frame();
    EXPECT_EQ(sent.protocol, c.protocol);
    EXPECT_TRUE(wire::same_bytes(c.expected, sent.bytes));
}

TEST_P(BridgeParamRequests, NonZeroStatusGivesMinusOne) {
    const RequestCase c = request_cases()[GetParam()];
    for (const uint32_t status : kFailureStatuses) {
        answer_status(status);
        EXPECT_EQ(c.call(), -1) << "status " << status;
    }
}

INSTANTIATE_TEST_SUITE_P(Requests, BridgeParamRequests,
                         ::testing::Range<size_t>(0, request_cases().size()), [](const auto &test) {
                             return std::string(request_cases()[test.param].label);
                         });

class BridgeParams : public StandinTest {};

TEST_F(BridgeParams, AdvancedPathSwitchSendsEveryTypeOfItsRange) {
    for (int32_t type = 1536; type <= 1539; ++type) {
        EXPECT_EQ(bridgeSetPathSwitchAdvancedParam("br0", type, type), 0) << type;
    }
    const auto frames = module->frames();
    ASSERT_EQ(frames.size(), 4u);
    for (size_t i = 0; i < frames.size(); ++i) {
        const uint32_t type = 1536 + static_cast<uint32_t>(i);
        EXPECT_TRUE(
            wire::same_bytes(word_frame(static_cast<uint16_t>(type), type), frames[i].bytes));
    }
}

// 67072 and -64000 have the low 16 bits of 1536: the check is on the whole
// number, not on what the exchange keeps of it.
TEST_F(BridgeParams, AdvancedPathSwitchOutsideItsRangeIsRefusedBeforeSending) {
    for (const int32_t type : {1535, 1540, 67072, -64000, 0, INT32_MIN}) {
        EXPECT_EQ(bridgeSetPathSwitchAdvancedParam("br0", type, 1), -1) << type;
    }
    EXPECT_EQ(module->frame_count(), 0u);
}

TEST_F(BridgeParams, EndMarkerTimeoutIsTheAdvancedRequestOfType1536) {
    ASSERT_EQ(bridgeSetPathSwitchSwitchEndMarkerTimeout("br-lan", 30), 0);
    ASSERT_EQ(bridgeSetPathSwitchAdvancedParam("br-lan", 1536, 30), 0);
    const auto frames = module->frames();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].protocol, frames[1].protocol);
    EXPECT_TRUE(wire::same_bytes(frames[1].bytes, frames[0].bytes));
}

TEST_F(BridgeParams, EventInfoOnAProtocolThatNothingServesFails) {
    EXPECT_EQ(bridgeSetEventInfo("br0", 7, 3, 30), -1);
    EXPECT_EQ(module->frame_count(), 0u);
}

// Each name fills its 16-byte field up to its terminating zero byte, at most
// 16 bytes of it; the same name goes into both fields.
struct CoupleNameCase {
    const char *label;
    std::string name;
    std::string field;  // the 16 bytes expected, without the zero padding
};

class CoupleNames : public StandinTest, public ::testing::WithParamInterface<CoupleNameCase> {};

TEST_P(CoupleNames, FillTheirFieldsUpToSixteenBytes) {
    const CoupleNameCase c = GetParam();
    // Exactly as long as the name with its zero byte, so that a read past it
    // shows under the address sanitizer.
    std::vector<char> name(c.name.begin(), c.name.end());
    name.push_back('\0');
    ASSERT_EQ(bridgeSetCouple("br0", name.data(), name.data(), 5), 0);
    const wire::Bytes expected =
        wire::request(88, 8, "br0", 36).text(52, c.field).text(68, c.field).u32(84, 5);
    EXPECT_TRUE(wire::same_bytes(expected, only_frame().bytes));
}

INSTANTIATE_TEST_SUITE_P(
    Lengths, CoupleNames,
    ::testing::Values(CoupleNameCase{"empty", "", ""}, CoupleNameCase{"four", "eth0", "eth0"},
                      CoupleNameCase{"fifteen", "abcdefghijklmno", "abcdefghijklmno"},
                      CoupleNameCase{"sixteen", "abcdefghijklmnop", "abcdefghijklmnop"},
                      CoupleNameCase{"twenty", "abcdefghijklmnopqrst", "abcdefghijklmnop"}),
    [](const auto &test) { return std::string(test.param.label); });

TEST_F(BridgeParams, CoupleNameOfSixteenBytesWithoutTerminatorIsNotReadPast) {
    // Heap blocks of exactly 16 bytes: the sanitizer reports any byte read
    // behind them.
    const auto first = std::make_unique<char[]>(16);
    const auto second = std::make_unique<char[]>(16);
    memcpy(first.get(), "0123456789abcdef", 16);
    memcpy(second.get(), "fedcba9876543210", 16);
    ASSERT_EQ(bridgeSetCouple("br0", first.get(), second.get(), 1), 0);
    const wire::Bytes expected = wire::request(88, 8, "br0", 36)
                                     .text(52, "0123456789abcdef")
                                     .text(68, "fedcba9876543210")
                                     .u32(84, 1);
    EXPECT_TRUE(wire::same_bytes(expected, only_frame().bytes));
}

TEST_F(BridgeParams, NullNamesAndNullRecordAreRefusedBeforeSending) {
    EXPECT_EQ(bridgeSetCouple("br0", nullptr, "b", 1), -1);
    EXPECT_EQ(bridgeSetCouple("br0", "a", nullptr, 1), -1);
    EXPECT_EQ(bridgeSetCouple("br0", nullptr, nullptr, 1), -1);
    EXPECT_EQ(bridgeSetPathSwitchParam("br0", nullptr), -1);
    EXPECT_EQ(module->frame_count(), 0u);
}

}  // namespace
