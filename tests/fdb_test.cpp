// Forwarding-database requests: the bytes on the wire and the trace lines.
#include <unistd.h>

#include <chrono>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "dravctl.h"
#include "standin_test.hpp"

namespace {

// Checks the calls that delete forwarding-database entries by port or by name and the call that
// sets the hold time. request_cases pairs each call with its exact frame and trace text, and
// FdbRequests runs every case by index, first against a module that accepts and then against
// failure statuses. FdbTrace repeats the deletes with a silent module, so that a second thread can
// look at standard output while the request is still waiting. The Fdb tests compare the two delete
// frames with each other and check that a null name is refused.
constexpr size_t kNameLenAt = 52;
// The name follows its 4-byte length, 52 + 4 = 56, and has 16 bytes, which ends the frame at 72.
constexpr size_t kNameAt = 56;

wire::Bytes by_port(uint32_t port) {
    return wire::request(56, 1026, "br0", 4).u32(52, port);
}

// Takes the name as it goes out, already cut, because the length word counts the bytes sent and
// not those passed in. The frame stays 72 bytes for a name of any length: "eth0" gives length 4,
// and the rest of its field is zero.
wire::Bytes by_name(const std::string &sent) {
    return wire::request(72, 1026, "br0", 20)
        .u32(kNameLenAt, static_cast<uint32_t>(sent.size()))
        .text(kNameAt, sent);
}

// An empty trace means that the call must print nothing.
struct RequestCase {
    const char *label;
    std::function<int()> call;
    wire::Bytes expected;
    std::string trace;
};

// A name is cut to 15 characters, and the cut form appears both in the frame and in the trace.
// Deletes by name print the same "by_port" prefix as deletes by port. A port of -1 goes out as
// 0xFFFFFFFF but is printed signed.
std::vector<RequestCase> request_cases() {
    return {
        {"port_3", [] { return bridgeDelFdbByPort("br0", 3); }, by_port(3),
         "BRIDGE_del_fdb_by_port: 3\n"},
        {"port_minus_1", [] { return bridgeDelFdbByPort("br0", -1); }, by_port(0xFFFFFFFFu),
         "BRIDGE_del_fdb_by_port: -1\n"},
        {"name", [] { return bridgeDelFdbByName("br0", "eth0"); }, by_name("eth0"),
         "BRIDGE_del_fdb_by_port: eth0\n"},
        {"empty_name", [] { return bridgeDelFdbByName("br0", ""); }, by_name(""),
         "BRIDGE_del_fdb_by_port: \n"},
        {"name_of_15", [] { return bridgeDelFdbByName("br0", "fifteen-chars-x"); },
         by_name("fifteen-chars-x"), "BRIDGE_del_fdb_by_port: fifteen-chars-x\n"},
        {"name_of_16", [] { return bridgeDelFdbByName("br0", "sixteen-chars-xy"); },
         by_name("sixteen-chars-x"), "BRIDGE_del_fdb_by_port: sixteen-chars-x\n"},
        {"name_of_40",
         [] { return bridgeDelFdbByName("br0", "a-name-of-forty-characters-for-the-fdb!"); },
         by_name("a-name-of-forty"), "BRIDGE_del_fdb_by_port: a-name-of-forty\n"},
        {"hold_time", [] { return bridgeSetDravFdbHoldTime("br0", 300); },
         wire::request(56, 1025, "br0", 4).u32(52, 300), ""},
        {"hold_time_minus_1", [] { return bridgeSetDravFdbHoldTime("br0", -1); },
         wire::request(56, 1025, "br0", 4).u32(52, 0xFFFFFFFFu), ""},
    };
}

class FdbRequests : public StandinTest, public ::testing::WithParamInterface<size_t> {};

TEST_P(FdbRequests, PrintTheirTraceAndSendOneExactFrameOnProtocol25) {
    const RequestCase c = request_cases()[GetParam()];
    testsys::CapturedOutput out(1);
    const int result = c.call();
    // The capture ends before the first expectation is evaluated, so a failure message from gtest
    // does not end up in the captured text.
    EXPECT_EQ(out.finish(), c.trace);
    EXPECT_EQ(result, 0);
    const standin::Frame sent = only_frame();
    EXPECT_EQ(sent.protocol, 25);
    EXPECT_TRUE(wire::same_bytes(c.expected, sent.bytes));
}

TEST_P(FdbRequests, NonZeroStatusGivesMinusOneAfterTheTrace) {
    const RequestCase c = request_cases()[GetParam()];
    for (const uint32_t status : kFailureStatuses) {
        answer_status(status);
        testsys::CapturedOutput out(1);
        EXPECT_EQ(c.call(), -1) << "status " << status;
        // The trace is the same whatever the module answers, as it is printed before the status is
        // known.
        EXPECT_EQ(out.finish(), c.trace) << "status " << status;
    }
}

// The end of the range is exclusive and taken from the list, so a case added to request_cases runs
// without a change here. Labels become test names and have to be unique, made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Requests, FdbRequests, ::testing::Range<size_t>(0, request_cases().size()),
                         [](const auto &test) {
                             return std::string(request_cases()[test.param].label);
                         });

// What has reached the captured descriptor, without flushing anything.
std::string written_so_far() {
    std::string text(256, '\0');
    // pread leaves the file offset alone, so the writer's position does not move. It needs
    // descriptor 1 to be a seekable file, which holds only while the output is captured. An error
    // gives -1 and so an empty string.
    const ssize_t got = pread(1, text.data(), text.size(), 0);
    text.resize(got > 0 ? static_cast<size_t>(got) : 0);
    return text;
}

struct DeleteCall {
    const char *label;
    std::function<int()> call;
    std::string trace;
};

// gtest finds this by its name and uses it in messages; otherwise it would print the raw bytes of
// the parameter.
void PrintTo(const DeleteCall &c, std::ostream *os) {
    *os << c.label;
}

class FdbTrace : public StandinTest, public ::testing::WithParamInterface<DeleteCall> {};

// The module stays silent, so the request is still waiting for its reply
// when the watcher looks: by then the line must be on the descriptor, not in
// a stdio buffer.
TEST_P(FdbTrace, IsOnStandardOutputWhileTheExchangeWaits) {
    standin::Reply silent;
    silent.silent = true;
    module->answer(silent);
    testsys::CapturedOutput out(1);
    // Stays in place if no frame arrives, so the failed comparison tells that apart from a missing
    // trace line.
    std::string seen = "(no frame reached the module)";
    // Runs beside the call, which blocks this thread until the wait is over. The ten-second limit
    // lets join return even if nothing is ever sent.
    std::thread watcher([&] {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (module->frame_count() == 0 && std::chrono::steady_clock::now() < give_up) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (module->frame_count() != 0) {
            seen = written_so_far();
        }
    });
    const int result = GetParam().call();
    // Joined before seen is read, since the watcher writes it, and before the capture ends, since
    // the watcher reads the captured descriptor.
    watcher.join();
    out.finish();
    EXPECT_EQ(result, -1);
    EXPECT_EQ(seen, GetParam().trace);
}

INSTANTIATE_TEST_SUITE_P(
    Deletes, FdbTrace,
    ::testing::Values(DeleteCall{"by_port", [] { return bridgeDelFdbByPort("br0", 3); },
                                 "BRIDGE_del_fdb_by_port: 3\n"},
                      DeleteCall{"by_name", [] { return bridgeDelFdbByName("br0", "eth0"); },
                                 "BRIDGE_del_fdb_by_port: eth0\n"}),
    [](const auto &test) { return std::string(test.param.label); });

class Fdb : public StandinTest {};

TEST_F(Fdb, DeletesByPortAndByNameDifferOnlyInLength) {
    testsys::CapturedOutput out(1);
    // Port 0 and an empty name both put zero in the word at offset 52, so the remaining bytes can
    // be compared directly.
    ASSERT_EQ(bridgeDelFdbByPort("br0", 0), 0);
    ASSERT_EQ(bridgeDelFdbByName("br0", ""), 0);
    out.finish();
    auto frames = module->frames();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].bytes.size(), 56u);
    EXPECT_EQ(frames[1].bytes.size(), 72u);
    // Without their lengths (nlmsg_len, payload_capacity) and the payload
    // bytes that only the longer one has, the two frames are the same.
    for (auto &frame : frames) {
        // Offset 0 holds 56 against 72, offset 32 holds 4 against 20.
        for (const size_t length_field : {size_t{0}, size_t{32}}) {
            for (size_t i = 0; i < 4; ++i) {
                frame.bytes[length_field + i] = 0;
            }
        }
        frame.bytes.resize(56);
    }
    EXPECT_TRUE(wire::same_bytes(frames[0].bytes, frames[1].bytes));
}

// A null name is refused: nothing to print, nothing sent.
TEST_F(Fdb, NullNameIsRefusedSilently) {
    testsys::CapturedOutput out(1);
    // The refusal has to come before the trace, because printing would need the name.
    EXPECT_EQ(bridgeDelFdbByName("br0", nullptr), -1);
    EXPECT_EQ(out.finish(), "");
    EXPECT_EQ(module->frame_count(), 0u);
}

}  // namespace
