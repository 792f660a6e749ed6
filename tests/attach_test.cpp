// Attach, detach and mode: the bytes on the wire.
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "dravctl.h"
#include "standin_test.hpp"

namespace {

// A call held back until the test runs it, beside the whole frame it must put on the wire. Holding
// it as a function lets one case be sent several times, under a different answer each time.
struct RequestCase {
    const char *label;
    std::function<int()> call;
    wire::Bytes expected;
};

// A frame without payload is the bare 52-byte header; a mode adds one 32-bit word at offset 52,
// which makes 56. A null bridge name is not refused but goes out as an empty one. A long name is
// cut to 15 characters, so the 16-byte name field still ends in a zero byte.
std::vector<RequestCase> request_cases() {
    return {
        {"attach", [] { return bridgeAttach("br0"); }, wire::request(52, 4, "br0", 0)},
        {"detach", [] { return bridgeDetach("br0"); }, wire::request(52, 5, "br0", 0)},
        {"mode0", [] { return bridgeSetBridgeMode("br0", 0); },
         wire::request(56, 1, "br0", 4).u32(52, 0)},
        {"mode1", [] { return bridgeSetBridgeMode("br-lan", 1); },
         wire::request(56, 1, "br-lan", 4).u32(52, 1)},
        {"null_name", [] { return bridgeAttach(nullptr); }, wire::request(52, 4, "", 0)},
        {"long_name", [] { return bridgeDetach("a-bridge-name-longer-than-15"); },
         wire::request(52, 5, "a-bridge-name-l", 0)},
    };
}

// The parameter is an index into request_cases(), which each test builds anew.
class AttachRequests : public StandinTest, public ::testing::WithParamInterface<size_t> {};

TEST_P(AttachRequests, SendOneExactFrameOnProtocol25) {
    const RequestCase c = request_cases()[GetParam()];
    EXPECT_EQ(c.call(), 0);
    const standin::Frame sent = only_frame();
    EXPECT_EQ(sent.protocol, 25);
    EXPECT_TRUE(wire::same_bytes(c.expected, sent.bytes));
}

TEST_P(AttachRequests, NonZeroStatusGivesMinusOne) {
    const RequestCase c = request_cases()[GetParam()];
    // The answer is replaced before each call, so one case meets every failure status in turn.
    for (const uint32_t status : kFailureStatuses) {
        answer_status(status);
        EXPECT_EQ(c.call(), -1) << "status " << status;
    }
}

// The label becomes the end of the test's name, so labels must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Requests, AttachRequests,
                         ::testing::Range<size_t>(0, request_cases().size()), [](const auto &test) {
                             return std::string(request_cases()[test.param].label);
                         });

class Attach : public StandinTest {};

TEST_F(Attach, AttachAndDetachDifferOnlyInMessageType) {
    ASSERT_EQ(bridgeAttach("br0"), 0);
    ASSERT_EQ(bridgeDetach("br0"), 0);
    const auto frames = module->frames();
    ASSERT_EQ(frames.size(), 2u);
    std::vector<uint8_t> attach = frames[0].bytes;
    std::vector<uint8_t> detach = frames[1].bytes;
    EXPECT_EQ(frames[0].u16(4), 4);
    EXPECT_EQ(frames[1].u16(4), 5);
    // The type fills bytes 4 and 5. With both cleared in both frames everything else must match,
    // the process id included, since one process sent the two.
    attach[4] = attach[5] = detach[4] = detach[5] = 0;
    EXPECT_TRUE(wire::same_bytes(attach, detach));
}

TEST_F(Attach, ModeOtherThanZeroOrOneIsRefusedBeforeAnySocket) {
    // dup returns the lowest free descriptor number. Getting the same number after the refused
    // calls shows that none of them left a descriptor open.
    const int before = dup(0);
    close(before);
    // 0x100 has a zero low byte, so a check of that byte alone would let it through as mode 0.
    for (const uint32_t mode : {2u, 3u, 0x100u, 0xFFFFFFFFu}) {
        EXPECT_EQ(bridgeSetBridgeMode("br0", mode), -1) << mode;
    }
    EXPECT_EQ(module->frame_count(), 0u);
    const int after = dup(0);
    close(after);
    EXPECT_EQ(after, before);
}

// The same frames as literal bytes, as the device sends them (big-endian)
// and as a little-endian host does; the process id at offset 12 is masked.
TEST_F(Attach, LiteralFramesInTheHostsByteOrder) {
    // Length 0x38 is 56, the type 1 is at offset 4, the name at 16, the payload length 4 at 32 and
    // the mode 1 at 52.
    const std::vector<uint8_t> mode_big = {
        0x00, 0x00, 0x00, 0x38, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0,    0,
        0,    0,    'b',  'r',  '0',  0,    0,    0,    0,    0,    0,    0,    0,    0,
        0,    0,    0,    0,    0x00, 0x00, 0x00, 0x04, 0,    0,    0,    0,    0,    0,
        0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0x00, 0x00, 0x00, 0x01};
    const std::vector<uint8_t> mode_little = {
        0x38, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0,    0,
        0,    0,    'b',  'r',  '0',  0,    0,    0,    0,    0,    0,    0,    0,    0,
        0,    0,    0,    0,    0x04, 0x00, 0x00, 0x00, 0,    0,    0,    0,    0,    0,
        0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0x01, 0x00, 0x00, 0x00};
    // Length 0x34 is 52 and the type is 4; the payload length at offset 32 is zero and nothing
    // follows the header.
    const std::vector<uint8_t> attach_big = {
        0x00, 0x00, 0x00, 0x34, 0x00, 0x04, 0x00, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 'w', 'a',
        'n',  0,    0,    0,    0,    0,    0,    0,    0, 0, 0, 0, 0, 0, 0, 0, 0,   0,
        0,    0,    0,    0,    0,    0,    0,    0,    0, 0, 0, 0, 0, 0, 0, 0};
    const std::vector<uint8_t> attach_little = {
        0x34, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 'w', 'a',
        'n',  0,    0,    0,    0,    0,    0,    0,    0, 0, 0, 0, 0, 0, 0, 0, 0,   0,
        0,    0,    0,    0,    0,    0,    0,    0,    0, 0, 0, 0, 0, 0, 0, 0};

    ASSERT_EQ(bridgeSetBridgeMode("br0", 1), 0);
    ASSERT_EQ(bridgeAttach("wan"), 0);
    auto frames = module->frames();
    ASSERT_EQ(frames.size(), 2u);
    for (auto &frame : frames) {
        // Stops the test before the masking below could write past the end of a short frame.
        ASSERT_GE(frame.bytes.size(), 16u);
        for (size_t i = 12; i < 16; ++i) {
            frame.bytes[i] = 0;
        }
    }
    const bool big = wire::big_endian_host();
    EXPECT_TRUE(wire::same_bytes(big ? mode_big : mode_little, frames[0].bytes));
    EXPECT_TRUE(wire::same_bytes(big ? attach_big : attach_little, frames[1].bytes));
}

// The calls that a silent module leaves waiting, one test each.
const std::function<int()> kTimeoutCalls[] = {
    [] { return bridgeAttach("br0"); },
    [] { return bridgeDetach("br0"); },
    [] { return bridgeSetBridgeMode("br0", 1); },
};

class AttachTimeout : public StandinTest, public ::testing::WithParamInterface<size_t> {};

TEST_P(AttachTimeout, SilentModuleGivesMinusOneAfterTwoSeconds) {
    standin::Reply reply;
    reply.silent = true;
    // The silence must be set up before the call, or the module would answer it.
    module->answer(reply);
    const ReplyWait wait;
    EXPECT_EQ(kTimeoutCalls[GetParam()](), -1);
    EXPECT_TRUE(wait.ended_after_the_wait());
}

// Without a name function the tests are numbered by index: 0 is attach, 1 detach and 2 the mode.
INSTANTIATE_TEST_SUITE_P(Functions, AttachTimeout,
                         ::testing::Range<size_t>(0, std::size(kTimeoutCalls)));

}  // namespace
