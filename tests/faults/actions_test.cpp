// Each fault action as a program meets it through the redirect: the
// library's result, its cause, what the model then holds, what the trace
// says and what went out (what a capture records), for each of a few
// selectors; a delayed answer while another client is served, and a late
// answer that meets the next request of the same process.
#include <net/if.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "address.hpp"
#include "dravctl.h"
#include "faults/rule.hpp"
#include "server/server.hpp"
#include "standin_test.hpp"
#include "system.hpp"

namespace {

using nlohmann::json;

const uint8_t kA1[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
const uint8_t kA2[6] = {0x02, 0xA1, 0xB2, 0xC3, 0xD4, 0xE5};
const uint8_t kB2[6] = {0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F};

// One HA add on br0 by the key addr_2.
int add_ha(const uint8_t *addr_2) {
    return bridgeAddHATableEntries("br0", 1, kA1, addr_2, kA1, 2, 3, "lo", 4, 5);
}

using testsys::words_of;

size_t count_of(const std::string &text, const std::string &part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

// A model served in-process with its trace in a file and every reply that
// goes out recorded (what --pcap is given).
class FaultTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Forced socket buffers are the redirect's to grant for a user
        // without CAP_NET_ADMIN; with it, this changes nothing.
        setenv(standin::kUnprivilegedVariable, "1", 1);
        FILE *trace = tmpfile();
        ASSERT_NE(trace, nullptr);
        trace_fd_ = dup(fileno(trace));
        fclose(trace);
        standin::ServerOptions options;
        options.trace_fd = trace_fd_;
        options.tap = [this](standin::Direction direction, int, const uint8_t *, size_t length) {
            if (direction == standin::Direction::out) {
                const std::lock_guard<std::mutex> lock(sent_mutex_);
                sent_.push_back(length);
            }
        };
        static int made = 0;
        name_ = "f";
        name_ += std::to_string(getpid());
        name_ += '-';
        name_ += std::to_string(made++);
        served_ = std::make_unique<standin::BackgroundServer>(name_, standin::Model{}, options);
        setenv(standin::kEnvironmentVariable, name_.c_str(), 1);
        ASSERT_EQ(bridgeAttach("br0"), 0);
        sent_.clear();
    }
    void TearDown() override {
        unsetenv(standin::kEnvironmentVariable);
        served_.reset();
        if (trace_fd_ >= 0) {
            close(trace_fd_);
        }
    }

    uint64_t add_rule(const std::string &text) {
        std::string why;
        std::optional<standin::faults::Rule> rule =
            standin::faults::parse_rule(words_of(text), why);
        EXPECT_TRUE(rule) << why;
        return rule ? served_->server().faults().add(std::move(*rule)) : 0;
    }
    json bridge() {
        return served_->server().state()["bridges"]["br0"];
    }
    // The trace once every line is written: the server is gone then.
    std::string finished_trace() {
        served_.reset();
        return testsys::file_contents(trace_fd_);
    }
    std::vector<size_t> sent() {
        const std::lock_guard<std::mutex> lock(sent_mutex_);
        return sent_;
    }

    std::string name_;
    std::unique_ptr<standin::BackgroundServer> served_;
    int trace_fd_ = -1;
    std::mutex sent_mutex_;
    std::vector<size_t> sent_;
};

enum class Timing { prompt, whole_wait, after_500 };

struct ActionCase {
    const char *action;
    int result;
    uint32_t cause;
    uint32_t detail;
    bool stored;  // the model carried the request out
    Timing timing;
    long long sent_bytes;  // the faulted request's answer as it went out; -1: none
};

constexpr size_t kHaAddReply = DRAV_HEADER_SIZE + sizeof(ha_entry);

const ActionCase kActions[] = {
    {"status RESOURCES", -1, DRAV_CAUSE_STATUS, DRAV_STATUS_RESOURCES, false, Timing::prompt,
     DRAV_HEADER_SIZE},
    {"status 2147483648", -1, DRAV_CAUSE_STATUS, 0x80000000u, false, Timing::prompt,
     DRAV_HEADER_SIZE},
    // A module that says yes and does nothing.
    {"status SUCCESS", 0, DRAV_CAUSE_NONE, 0, false, Timing::prompt, DRAV_HEADER_SIZE},
    {"no-reply", -1, DRAV_CAUSE_TIMEOUT, 0, false, Timing::whole_wait, -1},
    {"lost-reply", -1, DRAV_CAUSE_TIMEOUT, 0, true, Timing::whole_wait, -1},
    {"delay 500", 0, DRAV_CAUSE_NONE, 0, true, Timing::after_500, kHaAddReply},
    {"short 8", -1, DRAV_CAUSE_RECEIVE, 0, true, Timing::prompt, 8},
};

// A selector, and the request sent before the faulted one that it must
// leave alone.
struct Selector {
    const char *words;
    bool warm_up;
};

const Selector kSelectors[] = {
    {"HA_ADD times 1", false},
    {"25:513 bridge br0 nth 1", false},
    {"any bridge br0 after 1 times 1", true},
};

void PrintTo(const ActionCase &c, std::ostream *out) {
    *out << c.action;
}
void PrintTo(const Selector &selector, std::ostream *out) {
    *out << selector.words;
}

class FaultActions : public FaultTest,
                     public ::testing::WithParamInterface<std::tuple<ActionCase, Selector>> {};

TEST_P(FaultActions, GiveTheLibrarysDocumentedResult) {
    const auto &[c, selector] = GetParam();
    static_assert(DRAV_MSG_HA_ADD == 513);
    const std::string rule = std::string(selector.words) + " " + c.action;
    ASSERT_EQ(add_rule(rule), 1u);
    if (selector.warm_up) {
        EXPECT_EQ(bridgeSetTcpSP("br0", 7), 0) << "counted, not acted on";
    }

    const ReplyWait wait;
    EXPECT_EQ(add_ha(kA2), c.result);
    const long long took = wait.elapsed_ms();
    uint32_t detail = 12345;
    EXPECT_EQ(dravctl_last_cause(&detail), c.cause);
    EXPECT_EQ(detail, c.detail);
    switch (c.timing) {
    case Timing::prompt:
        EXPECT_TRUE(wait.ended_before_the_wait());
        break;
    case Timing::whole_wait:
        EXPECT_TRUE(wait.ended_after_the_wait());
        break;
    case Timing::after_500:
        EXPECT_GE(took, 500);
        EXPECT_TRUE(wait.ended_before_the_wait());
        break;
    }
    EXPECT_EQ(bridge()["ha"].size(), c.stored ? 1u : 0u) << bridge().dump();

    // The rule is spent: the next add is the model's alone.
    EXPECT_EQ(add_ha(kB2), 0);
    EXPECT_EQ(bridge()["ha"].size(), c.stored ? 2u : 1u);
    if (selector.warm_up) {
        EXPECT_EQ(bridge()["tcp_sp"], 7);
    }

    std::vector<size_t> expected;
    if (selector.warm_up) {
        expected.push_back(DRAV_HEADER_SIZE + 4);
    }
    if (c.sent_bytes >= 0) {
        expected.push_back(static_cast<size_t>(c.sent_bytes));
    }
    expected.push_back(kHaAddReply);
    EXPECT_EQ(sent(), expected) << "what went out, as a capture records it";

    // The trace names the rule, and has a line for each answer sent: the
    // attach's, the warm-up's, the faulted request's and the next add's.
    const std::string trace = finished_trace();
    EXPECT_EQ(count_of(trace, "!! fault 1 \"" + rule + "\": "), 1u) << trace;
    EXPECT_EQ(count_of(trace, "\n<- 25 "), 1 + selector.warm_up + (c.sent_bytes >= 0) + 1u)
        << trace;
}

std::string case_name(const ::testing::TestParamInfo<FaultActions::ParamType> &info) {
    std::string name = std::string(std::get<0>(info.param).action) + "_by_" +
                       std::to_string(info.index % std::size(kSelectors));
    for (char &c : name) {
        c = isalnum(static_cast<unsigned char>(c)) ? c : '_';
    }
    return name;
}

INSTANTIATE_TEST_SUITE_P(EachActionBySelector, FaultActions,
                         ::testing::Combine(::testing::ValuesIn(kActions),
                                            ::testing::ValuesIn(kSelectors)),
                         case_name);

TEST_F(FaultTest, ADelayedAnswerHoldsUpNoOtherClient) {
    add_rule("HA_ADD delay 900");
    // The delayed request in a process of its own; its exit status says
    // whether it succeeded, and no sooner than the delay.
    std::thread delayed_client([] {
        const int status = testsys::run_in_child([] {
            const ReplyWait wait;
            const int result = add_ha(kA2);
            return result == 0 && wait.elapsed_ms() >= 900 && wait.ended_before_the_wait() ? 0 : 1;
        });
        EXPECT_EQ(status, 0);
    });
    // Meanwhile this process is served at once, a request after another.
    usleep(200 * 1000);
    const ReplyWait wait;
    for (int value = 1; value <= 3; ++value) {
        EXPECT_EQ(bridgeSetTcpSP("br0", value), 0);
    }
    EXPECT_LT(wait.elapsed_ms(), 400) << "served while the delay ran";
    EXPECT_EQ(bridge()["ha"].size(), 1u) << "carried out at once, answered later";
    delayed_client.join();
    EXPECT_EQ(bridge()["ha"].size(), 1u);
}

TEST_F(FaultTest, AnAnswerPastTheWaitMeetsTheNextRequestWhichGetsItsOwn) {
    // The library tells a late answer by its number once the module has
    // echoed one, which it does from the request after a first timeout.
    add_rule("SET_FLOOD_LIMIT nth 1 no-reply");
    EXPECT_EQ(bridgeSetFloodLimit("br0", 1), -1);
    EXPECT_EQ(bridgeSetFloodLimit("br0", 2), 0);
    // A refusal (no such entry), held past the wait; the next request's
    // own answer comes after it.
    add_rule("HA_SET delay 2600");
    add_rule("SET_TCPSP delay 1000");
    const ReplyWait first;
    EXPECT_EQ(bridgeSetHATableEntries("br0", 9, kA1, kB2, 0, 0, "lo", 0, 0), -1);
    EXPECT_EQ(dravctl_last_cause(nullptr), DRAV_CAUSE_TIMEOUT);
    EXPECT_TRUE(first.ended_after_the_wait());

    const ReplyWait second;
    EXPECT_EQ(bridgeSetTcpSP("br0", 5), 0) << "took the late refusal for its own answer";
    EXPECT_GE(second.elapsed_ms(), 1000);
    EXPECT_EQ(bridge()["tcp_sp"], 5);
    const std::string trace = finished_trace();
    const size_t late = trace.find("<- 25 HA_SET \"br0\" DRAV_STATUS_NOT_FOUND");
    const size_t own = trace.find("<- 25 SET_TCPSP \"br0\" DRAV_STATUS_SUCCESS");
    ASSERT_NE(late, std::string::npos) << trace;
    EXPECT_LT(late, own) << "the late answer went out during the next request\n" << trace;
}

TEST_F(FaultTest, ARuleForOneBridgeLeavesTheOthersAlone) {
    ASSERT_EQ(bridgeAttach("br1"), 0);
    add_rule("any bridge br1 status NOT_SUPPORTED");
    EXPECT_EQ(bridgeSetTcpSP("br1", 3), -1);
    uint32_t detail = 0;
    EXPECT_EQ(dravctl_last_cause(&detail), DRAV_CAUSE_STATUS);
    EXPECT_EQ(detail, DRAV_STATUS_NOT_SUPPORTED);
    EXPECT_EQ(bridgeSetTcpSP("br0", 3), 0);
    const json state = served_->server().state()["bridges"];
    EXPECT_EQ(state["br0"]["tcp_sp"], 3);
    EXPECT_FALSE(state["br1"].contains("tcp_sp")) << state.dump();
}

TEST_F(FaultTest, ARefusalOfAFrameInTheOtherByteOrderIsInThatOrder) {
    // A program of the other byte order (a big-endian one under qemu-user)
    // sends its frame straight to the model's address.
    add_rule("SET_TCPSP bridge br0 status RESOURCES");
    bridge_msg_header header{};
    header.nlmsg_len = __builtin_bswap32(DRAV_HEADER_SIZE + 4);
    header.nlmsg_type = __builtin_bswap16(DRAV_MSG_SET_TCPSP);
    header.nlmsg_seq = __builtin_bswap32(77);
    memcpy(header.bridge_name, "br0", 3);
    std::vector<uint8_t> frame(DRAV_HEADER_SIZE + 4, 0);
    memcpy(frame.data(), &header, sizeof header);
    frame[DRAV_HEADER_SIZE + 3] = 9;  // a value; refused, it is never read

    const standin::Descriptor fd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un any{};
    any.sun_family = AF_UNIX;
    ASSERT_EQ(bind(fd.get(), reinterpret_cast<const sockaddr *>(&any), sizeof(sa_family_t)), 0);
    const standin::UnixAddress module = standin::module_address(name_.c_str(), 25);
    ASSERT_EQ(sendto(fd.get(), frame.data(), frame.size(), 0, module.raw(), module.length),
              static_cast<ssize_t>(frame.size()));
    pollfd waiting{fd.get(), POLLIN, 0};
    ASSERT_EQ(poll(&waiting, 1, 2000), 1);
    std::vector<uint8_t> reply(256);
    reply.resize(
        static_cast<size_t>(std::max<ssize_t>(recv(fd.get(), reply.data(), reply.size(), 0), 0)));
    ASSERT_EQ(reply.size(), DRAV_HEADER_SIZE);
    bridge_msg_header answer;
    memcpy(&answer, reply.data(), sizeof answer);
    EXPECT_EQ(__builtin_bswap32(answer.nlmsg_len), DRAV_HEADER_SIZE);
    EXPECT_EQ(__builtin_bswap16(answer.nlmsg_type), DRAV_MSG_SET_TCPSP);
    EXPECT_EQ(__builtin_bswap32(answer.nlmsg_seq), 77u);
    EXPECT_EQ(__builtin_bswap32(answer.status), DRAV_STATUS_RESOURCES);
    EXPECT_FALSE(bridge().contains("tcp_sp")) << bridge().dump();
}

}  // namespace
