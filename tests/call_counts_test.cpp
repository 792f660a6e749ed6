// What one request asks of the system: the ten system calls of its exchange,
// the process id looked up once per process, and no heap for a request of a
// fixed size.
#include <fcntl.h>
#include <linux/netlink.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "call_counts.hpp"
#include "dravctl.h"
#include "standin_test.hpp"

namespace {

const std::string kExchange =
    "socket fcntl fcntl bind setsockopt setsockopt sendto poll recvfrom close";

const uint8_t kAddr[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
const uint8_t kPathSwitch[4] = {1, 2, 3, 4};
// An interface that every network namespace has.
constexpr const char kIf[] = "lo";

// Whether this process has made an exchange yet: its first one looks up the
// process id, every later one uses what it found.
bool exchanged_before = false;

class CallCounts : public StandinTest {
protected:
    void SetUp() override {
        StandinTest::SetUp();
        if (IsSkipped()) {
            return;
        }
        warm_up_the_redirect();
    }

    // The first call of each of the redirect's functions looks up the one it
    // forwards to; done here, outside the library, so that none of it shows
    // in a request's record.
    static void warm_up_the_redirect() {
        const int fd = socket(AF_NETLINK, SOCK_RAW, DRAV_NETLINK_PROTOCOL);
        ASSERT_GE(fd, 0);
        sockaddr_nl own{};
        own.nl_family = AF_NETLINK;
        own.nl_pid = 0x7FFFFFF1u;
        (void)bind(fd, reinterpret_cast<const sockaddr *>(&own), sizeof own);
        const int size = 4096;
        (void)setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        sockaddr_nl nobody = own;
        nobody.nl_pid = 0x7FFFFFF0u;  // no socket has this port id
        const char byte = 0;
        (void)sendto(fd, &byte, 1, 0, reinterpret_cast<const sockaddr *>(&nobody), sizeof nobody);
        char reply[1];
        (void)recvfrom(fd, reply, 1, MSG_DONTWAIT, nullptr, nullptr);
        close(fd);
    }

    // Records `call` and what this process's first exchange adds to it.
    static callcounts::Record record(const std::function<int()> &call,
                                     std::string &expected_calls) {
        const bool first = !exchanged_before;
        callcounts::Record r = callcounts::record(call);
        if (r.calls.find("socket") != std::string::npos) {
            exchanged_before = true;
        }
        expected_calls = first ? "getpid " + kExchange : kExchange;
        return r;
    }
};

struct RequestCase {
    const char *label;
    std::function<int()> call;
    bool fixed_size;  // builds its frame in its own storage
};

std::vector<RequestCase> request_cases() {
    static ha_entry entry{};
    static const ha_aggr_ifs aggr{{kIf, nullptr, nullptr}, {1, 0, 0}};
    static void *table = bridgeAllocTableBuf(2 * DRAV_HA_ENTRY_SIZE, "br0");
    static uint32_t frame[14];
    static const uint8_t snooping[5] = {1, 2, 3, 4, 5};
    return {
        {"attach", [] { return bridgeAttach("br0"); }, true},
        {"detach", [] { return bridgeDetach("br0"); }, true},
        {"bridge_mode", [] { return bridgeSetBridgeMode("br0", 1); }, true},
        {"tcpsp", [] { return bridgeSetTcpSP("br0", 1); }, true},
        {"followre", [] { return bridgeSetFollowRE("br0", 1); }, true},
        {"flood_limit", [] { return bridgeSetFloodLimit("br0", 1); }, true},
        {"couple", [] { return bridgeSetCouple("br0", "a", "b", 1); }, true},
        {"path_switch", [] { return bridgeSetPathSwitchParam("br0", kPathSwitch); }, true},
        {"path_switch_advanced",
         [] {
             return bridgeSetPathSwitchAdvancedParam("br0", DRAV_MSG_PATH_SWITCH_ADVANCED_LAST, 1);
         },
         true},
        {"end_marker_timeout", [] { return bridgeSetPathSwitchSwitchEndMarkerTimeout("br0", 1); },
         true},
        {"event_info",
         [] { return bridgeSetEventInfo("br0", 1, 3, DRAV_NETLINK_PROTOCOL_SNOOPING); }, true},
        {"if_group", [] { return bridgeSetIFGroup("br0", kIf, 1, 2); }, true},
        {"if_broadcast", [] { return bridgeSetIFBroadcast("br0", kIf, 1); }, true},
        {"if_type", [] { return bridgeSetIFType("br0", kIf, 1); }, true},
        {"if_compat", [] { return bridgeSetIFCompat("br0", kIf, 1); }, true},
        {"if_class", [] { return bridgeSetIFClass("br0", kIf, 1); }, true},
        {"if_path", [] { return bridgeSetIFPath("br0", kIf, 1); }, true},
        {"needha", [] { return bridgeSetNeedha("br0", kIf, 1); }, true},
        {"ha_add",
         [] { return bridgeAddHATableEntries("br0", 1, kAddr, kAddr, kAddr, 2, 3, kIf, 4, 5); },
         true},
        {"ha_set", [] { return bridgeSetHATableEntries("br0", 1, kAddr, kAddr, 2, 3, kIf, 4, 5); },
         true},
        {"ha_aggr", [] { return bridgeSetHATableAggrEntry("br0", 1, kAddr, &aggr, 4, 5); }, true},
        {"ha_delete", [] { return bridgeDelHATableEntries("br0", 1, kAddr, 4, 5); }, true},
        {"ha_toggle_local", [] { return bridgeToggleLocalBit("br0", &entry); }, true},
        {"ha_aging", [] { return bridgeSetHATableAgingParams("br0", 1); }, true},
        {"ha_flush", [] { return bridgeFlushHATable("br0"); }, true},
        {"hd_add", [] { return bridgeAddHDTableEntries("br0", kAddr, kAddr, kIf, kIf, 1); }, true},
        {"hd_set", [] { return bridgeSetHDTableEntries("br0", kAddr, kAddr, kIf, kIf); }, true},
        {"hd_delete_by_mac", [] { return bridgeDelHDTableEntriesByMAC("br0", kAddr); }, true},
        {"hd_delete_by_id", [] { return bridgeDelHDTableEntriesByID("br0", kAddr); }, true},
        {"hd_flush", [] { return bridgeFlushHDTable("br0"); }, true},
        {"fdb_delete_by_port", [] { return bridgeDelFdbByPort("br0", 1); }, true},
        {"fdb_delete_by_name", [] { return bridgeDelFdbByName("br0", "eth0"); }, true},
        {"fdb_hold_time", [] { return bridgeSetDravFdbHoldTime("br0", 1); }, true},
        // The caller's storage, or storage of the caller's length.
        {"netlink_msg",
         [] {
             bridgeInitBuf(frame, sizeof frame, "br0");
             return static_cast<int>(netlink_msg(DRAV_MSG_SET_TCPSP, frame, 4, 25));
         },
         false},
        {"table_read",
         [] {
             uint32_t count = 2;
             return bridgeTableAction(nullptr, DRAV_TABLE_HA, &count, table, DRAV_TABLE_GET);
         },
         false},
        {"snooping", [] { return bridgeSetSnoopingParam("br0", 13, snooping, sizeof snooping); },
         false},
    };
}

class RequestCalls : public CallCounts, public ::testing::WithParamInterface<size_t> {};

// Twice: the first exchange of the process may look up the process id, the
// second must not.
TEST_P(RequestCalls, MakeTheTenCallsOfOneExchangeAndTakeNoHeap) {
    const RequestCase c = request_cases()[GetParam()];
    for (int round = 1; round <= 2; ++round) {
        std::string expected;
        const callcounts::Record r = record(c.call, expected);
        EXPECT_EQ(r.result, 0) << "round " << round;
        EXPECT_EQ(r.calls, expected) << "round " << round;
        if (c.fixed_size) {
            EXPECT_EQ(r.heap_calls, 0u) << "round " << round;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Requests, RequestCalls,
                         ::testing::Range<size_t>(0, request_cases().size()), [](const auto &test) {
                             return std::string(request_cases()[test.param].label);
                         });

// A failed status and a reply that never comes end the same exchange, less
// the receive where nothing arrived.
TEST_F(CallCounts, FailedRequestsMakeTheSameCalls) {
    std::string expected;
    answer_status(DRAV_STATUS_NOT_FOUND);
    callcounts::Record r = record([] { return bridgeSetTcpSP("br0", 1); }, expected);
    EXPECT_EQ(r.result, -1);
    EXPECT_EQ(r.calls, expected);
    EXPECT_EQ(r.heap_calls, 0u);

    standin::Reply silent;
    silent.silent = true;
    module->answer(silent);
    r = record([] { return bridgeFlushHATable("br0"); }, expected);
    EXPECT_EQ(r.result, -1);
    EXPECT_EQ(r.calls, expected.substr(0, expected.find(" recvfrom")) + " close");
    EXPECT_EQ(r.heap_calls, 0u);
}

// A refused request touches no socket at all.
TEST_F(CallCounts, RefusedRequestsMakeNoCall) {
    const std::function<int()> refused[] = {
        [] { return bridgeSetBridgeMode("br0", 2); },
        [] { return bridgeSetIFType("br0", "nosuch-if", 1); },
        [] { return bridgeAddHDTableEntries("br0", nullptr, kAddr, kIf, kIf, 1); },
        [] { return bridgeSetPathSwitchAdvancedParam("br0", 1535, 1); },
    };
    for (size_t i = 0; i < sizeof refused / sizeof refused[0]; ++i) {
        std::string expected;
        const callcounts::Record r = record(refused[i], expected);
        EXPECT_EQ(r.result, -1) << "case " << i;
        EXPECT_EQ(r.calls, "") << "case " << i;
        EXPECT_EQ(r.heap_calls, 0u) << "case " << i;
    }
    EXPECT_EQ(module->frame_count(), 0u);
}

}  // namespace
