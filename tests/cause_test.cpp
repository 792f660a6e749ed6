// dravctl_last_cause(): why the last request failed, against the scripted
// stand-in.
#include <dlfcn.h>
#include <errno.h>
#include <string.h>
#include <sys/socket.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "dravctl.h"
#include "standin_test.hpp"

namespace {

// Set while a test has the system refuse the receive-buffer option; the
// send-buffer option is granted as ever.
std::atomic<bool> refuse_receive_buffer{false};

}  // namespace

// Ahead of the redirect and libc in the program, as the library sees it.
extern "C" int setsockopt(int fd, int level, int option, const void *value, socklen_t length) {
    using next_fn = int (*)(int, int, int, const void *, socklen_t);
    // RTLD_NEXT finds the next definition of setsockopt behind this one in the search order; a
    // plain call by name would come straight back here and recurse. The static keeps the lookup to
    // the first call.
    static const auto next = reinterpret_cast<next_fn>(dlsym(RTLD_NEXT, "setsockopt"));
    // The match needs the flag, the level and the option together, so every other option goes on
    // to the next definition even while the flag is set. errno is set before the -1 because a
    // caller reads the reason from there.
    if (refuse_receive_buffer.load() && level == SOL_SOCKET && option == SO_RCVBUFFORCE) {
        errno = ENOBUFS;
        return -1;
    }
    return next(fd, level, option, value, length);
}

namespace {

// The 0x02 in the first byte marks a locally administered unicast address.
const uint8_t kAddr[6] = {0x02, 0, 0, 0, 0, 1};
// Ten characters, which fits below IFNAMSIZ (16), so a lookup fails for want of such an interface
// and not for the length of the name.
constexpr const char kNoSuchIf[] = "nosuch-if0";

struct Cause {
    uint32_t cause;
    uint32_t detail;
};

// The detail starts as 0xDEADBEEF, so a call that left it unwritten would fail the checks for 0, a
// status or an errno value.
Cause last() {
    Cause c{0, 0xDEADBEEFu};
    c.cause = dravctl_last_cause(&c.detail);
    return c;
}

class LastCause : public StandinTest {
protected:
    // A request that fails at the module first, so that a refusal is seen to
    // overwrite the cause rather than leave an older one.
    void fail_at_the_module() {
        // The answer has to be scripted before the request that consumes it. The ASSERT macros
        // below return from the function they stand in, which is why this helper returns void.
        answer_status(DRAV_STATUS_NOT_SUPPORTED);
        ASSERT_EQ(bridgeAttach("br0"), -1);
        ASSERT_EQ(last().cause, static_cast<uint32_t>(DRAV_CAUSE_STATUS));
    }
};

// One row of the refusal table. The label names the row in a failure message; the expected detail
// has no field because it is 0 for every row.
struct Refusal {
    const char *label;
    std::function<int()> call;
    uint32_t cause;
};

TEST_F(LastCause, RefusedRequestsSayWhyAndSendNothing) {
    // Static, like no_first below, so that the lambdas can use it without a capture. It is
    // allocated for a single HA entry, which the row with a count of 2 relies on.
    static void *table = bridgeAllocTableBuf(DRAV_HA_ENTRY_SIZE, "br0");
    static const ha_aggr_ifs no_first{{nullptr, nullptr, nullptr}, {0, 0, 0}};
    const Refusal refusals[] = {
        {"mode 2", [] { return bridgeSetBridgeMode("br0", 2); }, DRAV_CAUSE_ARGUMENT},
        {"couple without a name", [] { return bridgeSetCouple("br0", nullptr, "b", 1); },
         DRAV_CAUSE_ARGUMENT},
        {"path switch without a record", [] { return bridgeSetPathSwitchParam("br0", nullptr); },
         DRAV_CAUSE_ARGUMENT},
        {"advanced type 1540", [] { return bridgeSetPathSwitchAdvancedParam("br0", 1540, 1); },
         DRAV_CAUSE_ARGUMENT},
        {"snooping without data", [] { return bridgeSetSnoopingParam("br0", 1, nullptr, 4); },
         DRAV_CAUSE_ARGUMENT},
        {"interface setting on no interface", [] { return bridgeSetIFPath("br0", kNoSuchIf, 1); },
         DRAV_CAUSE_NO_INTERFACE},
        {"HA add without addr_3",
         [] { return bridgeAddHATableEntries("br0", 0, kAddr, kAddr, nullptr, 0, 0, "lo", 0, 0); },
         DRAV_CAUSE_ARGUMENT},
        {"HA add on no interface",
         [] {
             // All three addresses are given here, unlike in the row before, so the interface name
             // is what gets the call refused.
             return bridgeAddHATableEntries("br0", 0, kAddr, kAddr, kAddr, 0, 0, kNoSuchIf, 0, 0);
         },
         DRAV_CAUSE_NO_INTERFACE},
        {"HA set on no interface",
         [] { return bridgeSetHATableEntries("br0", 0, kAddr, kAddr, 0, 0, kNoSuchIf, 0, 0); },
         DRAV_CAUSE_NO_INTERFACE},
        {"HA aggr without a first name",
         [] { return bridgeSetHATableAggrEntry("br0", 0, kAddr, &no_first, 0, 0); },
         DRAV_CAUSE_ARGUMENT},
        {"HA delete without addr_2",
         [] { return bridgeDelHATableEntries("br0", 0, nullptr, 0, 0); }, DRAV_CAUSE_ARGUMENT},
        {"toggle without an entry", [] { return bridgeToggleLocalBit("br0", nullptr); },
         DRAV_CAUSE_ARGUMENT},
        {"HD add, second name on no interface",
         [] { return bridgeAddHDTableEntries("br0", kAddr, kAddr, "lo", kNoSuchIf, 0); },
         DRAV_CAUSE_NO_INTERFACE},
        {"HD delete without a MAC", [] { return bridgeDelHDTableEntriesByMAC("br0", nullptr); },
         DRAV_CAUSE_ARGUMENT},
        {"fdb delete without a name", [] { return bridgeDelFdbByName("br0", nullptr); },
         DRAV_CAUSE_ARGUMENT},
        {"table kind 9",
         [] {
             uint32_t count = 0;
             return bridgeTableAction(nullptr, 9, &count, table, DRAV_TABLE_GET);
         },
         DRAV_CAUSE_ARGUMENT},
        {"table buffer too small",
         [] {
             // Two entries asked for, while the buffer was allocated for one: the transfer is
             // refused before a frame goes out.
             uint32_t count = 2;
             return bridgeTableAction(nullptr, DRAV_TABLE_HA, &count, table, DRAV_TABLE_GET);
         },
         DRAV_CAUSE_ARGUMENT},
        {"exchange of a negative length",
         [] {
             uint32_t frame[13];
             bridgeInitBuf(frame, sizeof frame, "br0");
             // netlink_msg returns a status instead of -1, so its failure status is mapped to -1
             // to fit the check that the rows share.
             return netlink_msg(1, frame, -1, 25) == DRAV_STATUS_FAILURE ? -1 : 0;
         },
         DRAV_CAUSE_ARGUMENT},
    };
    for (const Refusal &r : refusals) {
        fail_at_the_module();
        // Counted after the failing attach, whose own frame must not be taken for one sent by the
        // refused call.
        const size_t frames = module->frame_count();
        testsys::CapturedOutput out(1);  // the table transfer's lines
        EXPECT_EQ(r.call(), -1) << r.label;
        out.finish();
        const Cause c = last();
        EXPECT_EQ(c.cause, r.cause) << r.label;
        // The attach before left DRAV_STATUS_NOT_SUPPORTED as the detail, so a 0 here shows that
        // the refusal replaced both values.
        EXPECT_EQ(c.detail, 0u) << r.label;
        EXPECT_EQ(module->frame_count(), frames) << r.label << ": something was sent";
    }
}

TEST_F(LastCause, IsTheModulesStatusAndASuccessClearsIt) {
    for (const uint32_t status : kFailureStatuses) {
        answer_status(status);
        EXPECT_EQ(bridgeSetTcpSP("br0", 1), -1);
        const Cause failed = last();
        EXPECT_EQ(failed.cause, static_cast<uint32_t>(DRAV_CAUSE_STATUS)) << status;
        EXPECT_EQ(failed.detail, status);

        EXPECT_EQ(bridgeSetTcpSP("br0", 1), 0);
        const Cause cleared = last();
        EXPECT_EQ(cleared.cause, static_cast<uint32_t>(DRAV_CAUSE_NONE));
        EXPECT_EQ(cleared.detail, 0u);
    }
    // A table transfer and the bare exchange record it the same way.
    void *table = bridgeAllocTableBuf(DRAV_HA_ENTRY_SIZE, "br0");
    ASSERT_NE(table, nullptr);
    answer_status(DRAV_STATUS_BUFFER_OVERFLOW);
    // One entry fits the buffer, so the transfer passes the local size check and the failure comes
    // from the module.
    uint32_t count = 1;
    testsys::CapturedOutput out(1);
    EXPECT_EQ(bridgeTableAction(nullptr, DRAV_TABLE_HA, &count, table, DRAV_TABLE_GET), -1);
    out.finish();
    EXPECT_EQ(last().detail, static_cast<uint32_t>(DRAV_STATUS_BUFFER_OVERFLOW));
    bridgeFreeTableBuf(table);
    answer_status(DRAV_STATUS_RESOURCES);
    uint32_t frame[13];
    bridgeInitBuf(frame, sizeof frame, "br0");
    // The bare exchange hands back the module's status itself, where the bridge calls return -1.
    EXPECT_EQ(netlink_msg(4, frame, 0, 25), static_cast<uint32_t>(DRAV_STATUS_RESOURCES));
    EXPECT_EQ(last().cause, static_cast<uint32_t>(DRAV_CAUSE_STATUS));
    EXPECT_EQ(last().detail, static_cast<uint32_t>(DRAV_STATUS_RESOURCES));
    // The detail pointer is optional.
    EXPECT_EQ(dravctl_last_cause(nullptr), static_cast<uint32_t>(DRAV_CAUSE_STATUS));
}

// A module's status 5 and a local failure give the same result; the cause
// tells them apart.
TEST_F(LastCause, TellsALocalFailureFromTheModulesFailureStatus) {
    answer_status(DRAV_STATUS_FAILURE);
    EXPECT_EQ(bridgeFlushHATable("br0"), -1);
    EXPECT_EQ(last().cause, static_cast<uint32_t>(DRAV_CAUSE_STATUS));

    // No netlink protocol 26 in the kernel: the module is not there.
    EXPECT_EQ(bridgeSetEventInfo("br0", 1, 600, 26), -1);
    const Cause no_module = last();
    EXPECT_EQ(no_module.cause, static_cast<uint32_t>(DRAV_CAUSE_SOCKET));
    // For a socket failure the detail holds the errno value, not a module status.
    EXPECT_EQ(no_module.detail, static_cast<uint32_t>(EPROTONOSUPPORT));

    standin::Reply short_reply;
    // A reply cut to 40 bytes is a receive failure without a system error behind it, hence the
    // detail of 0.
    short_reply.length = 40;
    module->answer(short_reply);
    EXPECT_EQ(bridgeFlushHATable("br0"), -1);
    EXPECT_EQ(last().cause, static_cast<uint32_t>(DRAV_CAUSE_RECEIVE));
    EXPECT_EQ(last().detail, 0u);
}

TEST_F(LastCause, IsATimeoutWhenNoReplyComes) {
    standin::Reply silent;
    silent.silent = true;
    module->answer(silent);
    // Constructed before the request, so that the wait it checks covers the whole call.
    const ReplyWait wait;
    EXPECT_EQ(bridgeAttach("br0"), -1);
    EXPECT_TRUE(wait.ended_after_the_wait());
    EXPECT_EQ(last().cause, static_cast<uint32_t>(DRAV_CAUSE_TIMEOUT));
    EXPECT_EQ(last().detail, 0u);
}

TEST_F(LastCause, IsTheRefusedBufferOptionWithoutCapNetAdmin) {
    for (const auto how :
         {testsys::Unprivileged::capability_dropped, testsys::Unprivileged::as_nobody}) {
        // Privileges are given up in a child, so this process keeps its own for the tests that
        // follow. The exit code tells what went wrong: 1 the attach did not fail, 2 the wrong
        // cause or detail, 3 the wrong line on standard error, 77 the privileges could not be
        // given up.
        const int code = testsys::run_in_child([how] {
            if (!testsys::become(how)) {
                return 77;
            }
            testsys::CapturedOutput err(2);
            if (bridgeAttach("br0") != -1) {
                return 1;
            }
            const std::string printed = err.finish();
            const Cause c = last();
            if (c.cause != DRAV_CAUSE_SNDBUF || c.detail != EPERM) {
                return 2;
            }
            // The library's own line is printed as before.
            return printed == "Setsockopt SO_SNDBUF: Operation not permitted\n" ? 0 : 3;
        });
        if (code == 77) {
            continue;  // no user nobody here
        }
        EXPECT_EQ(code, 0) << "child " << static_cast<int>(how);
    }
    EXPECT_EQ(module->frame_count(), 0u);
}

// A receive buffer that the system refuses after the send buffer was granted
// has a cause and a line of its own, and nothing goes out.
TEST_F(LastCause, IsTheReceiveBufferWhenOnlyThatIsRefused) {
    testsys::CapturedOutput err(2);
    refuse_receive_buffer.store(true);
    const int result = bridgeAttach("br0");
    // Cleared straight after the one call, before any check, so that later requests in this
    // process get their receive buffer again.
    refuse_receive_buffer.store(false);
    const std::string printed = err.finish();
    EXPECT_EQ(result, -1);
    const Cause c = last();
    EXPECT_EQ(c.cause, static_cast<uint32_t>(DRAV_CAUSE_RCVBUF));
    // ENOBUFS is the value the setsockopt above sets. It differs from the EPERM of a missing
    // capability, so the detail can be traced to this refusal.
    EXPECT_EQ(c.detail, static_cast<uint32_t>(ENOBUFS));
    EXPECT_EQ(printed, std::string("Setsockopt SO_RCVBUF: ") + strerror(ENOBUFS) + "\n");
    EXPECT_EQ(module->frame_count(), 0u);
}

}  // namespace
