// A reply that comes after its request has timed out is not taken for a
// later request's where the module echoes the header, and a module that
// does not echo it is served all the same: against the scripted stand-in,
// which echoes the request's header (nlmsg_seq included) unless told to
// answer with a number of its choosing.
#include <ctype.h>

#include <string>

#include "dravctl.h"
#include "standin_test.hpp"

namespace {

const uint8_t kAddr[6] = {0x02, 0, 0, 0, 0, 1};

// Answers after the request has given up: the module carries it out late,
// while the next request of the process waits.
standin::Reply late(uint32_t status) {
    standin::Reply reply;
    reply.status = status;
    reply.delay_ms = ReplyWait::kWaitMs + 300;
    return reply;
}

uint32_t cause() {
    return dravctl_last_cause(nullptr);
}

class LateReply : public StandinTest {};

// The late reply of the first request that timed out went out with 0, as a
// module that does not echo answers: the next request takes it. Its own
// reply, late in turn, carries its number and is dropped by the request
// after it, which gets its own answer at once.
TEST_F(LateReply, OfTheFirstTimedOutRequestReachesOnlyTheNext) {
    module->answer(late(DRAV_STATUS_SUCCESS));
    standin::Reply own;  // echoed, and late for the request after it
    own.status = DRAV_STATUS_NOT_FOUND;
    own.delay_ms = 200;
    module->answer(own);
    answer_status(DRAV_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(bridgeAttach("br0"), -1);
    EXPECT_EQ(cause(), static_cast<uint32_t>(DRAV_CAUSE_TIMEOUT));
    EXPECT_EQ(bridgeDelHATableEntries("br0", 0, kAddr, 0, 0), 0) << "took the late success";

    const ReplyWait wait;
    EXPECT_EQ(bridgeFlushHATable("br0"), -1);
    EXPECT_TRUE(wait.ended_before_the_wait());
    uint32_t status = 0;
    EXPECT_EQ(dravctl_last_cause(&status), static_cast<uint32_t>(DRAV_CAUSE_STATUS));
    EXPECT_EQ(status, static_cast<uint32_t>(DRAV_STATUS_INVALID_PARAMETER))
        << "took the delete's late reply";

    const auto frames = module->frames();
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0].u32(8), 0u) << "before the first timeout the frame is as ever";
    EXPECT_NE(frames[1].u32(8), 0u) << "after it, the request is numbered";
    EXPECT_NE(frames[2].u32(8), frames[1].u32(8));
}

// Once the module has echoed a number, the late reply of a numbered request
// is dropped by the request that waits when it comes, and so is a reply
// with 0 (which only the request before numbering began can have).
TEST_F(LateReply, OfAnEchoingModuleIsDroppedWithinTheSameWait) {
    module->answer(silent());
    answer_status(DRAV_STATUS_SUCCESS);
    module->answer(late(DRAV_STATUS_SUCCESS));
    answer_status(DRAV_STATUS_INVALID_PARAMETER);
    standin::Reply zero = with_seq(0, DRAV_STATUS_SUCCESS);
    module->answer(zero);
    answer_status(DRAV_STATUS_SUCCESS);
    EXPECT_EQ(bridgeFlushHATable("br0"), -1);
    EXPECT_EQ(bridgeFlushHATable("br0"), 0) << "echoed its number";
    EXPECT_EQ(bridgeFlushHDTable("br0"), -1);
    EXPECT_EQ(cause(), static_cast<uint32_t>(DRAV_CAUSE_TIMEOUT));
    const ReplyWait wait;
    EXPECT_EQ(bridgeSetTcpSP("br0", 1), -1);
    EXPECT_TRUE(wait.ended_before_the_wait());
    EXPECT_EQ(cause(), static_cast<uint32_t>(DRAV_CAUSE_STATUS));
    const ReplyWait dropped;
    EXPECT_EQ(bridgeSetTcpSP("br0", 2), -1);
    EXPECT_TRUE(dropped.ended_after_the_wait());
    EXPECT_EQ(bridgeSetTcpSP("br0", 3), 0);

    const auto frames = module->frames();
    ASSERT_EQ(frames.size(), 6u);
    for (size_t i = 2; i < frames.size(); ++i) {
        EXPECT_NE(frames[i].u32(8), 0u) << "frame " << i;
        EXPECT_NE(frames[i].u32(8), frames[i - 1].u32(8)) << "frame " << i;
    }
}

// A reply that comes more than one request late is dropped too: the module
// stalls on one request while the next times out as well, and their replies
// reach the request after both.
TEST_F(LateReply, OfAnEchoingModuleIsDroppedTwoRequestsLater) {
    module->answer(silent());
    answer_status(DRAV_STATUS_SUCCESS);
    standin::Reply stalled = late(DRAV_STATUS_SUCCESS);
    stalled.delay_ms = 2 * ReplyWait::kWaitMs + 300;
    module->answer(stalled);
    answer_status(DRAV_STATUS_NOT_FOUND);
    answer_status(DRAV_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(bridgeFlushHATable("br0"), -1);
    EXPECT_EQ(bridgeFlushHATable("br0"), 0) << "echoed its number";
    EXPECT_EQ(bridgeFlushHDTable("br0"), -1);
    EXPECT_EQ(bridgeFlushHDTable("br0"), -1);
    EXPECT_EQ(cause(), static_cast<uint32_t>(DRAV_CAUSE_TIMEOUT));
    EXPECT_EQ(bridgeSetTcpSP("br0", 1), -1);
    uint32_t status = 0;
    EXPECT_EQ(dravctl_last_cause(&status), static_cast<uint32_t>(DRAV_CAUSE_STATUS));
    EXPECT_EQ(status, static_cast<uint32_t>(DRAV_STATUS_INVALID_PARAMETER));
}

// However many requests time out in a row, the late replies of every one of
// them are dropped: the module stalls on the first of nine while the rest
// time out behind it, then answers them all while a detach waits, which
// must get its own refusal rather than the success of the request nine
// numbers back.
TEST_F(LateReply, OfAnEchoingModuleIsDroppedAfterAnyNumberOfTimeouts) {
    constexpr int kTimedOut = 9;
    module->answer(silent());
    answer_status(DRAV_STATUS_SUCCESS);
    standin::Reply stalled = late(DRAV_STATUS_SUCCESS);
    stalled.delay_ms = kTimedOut * ReplyWait::kWaitMs + 300;
    module->answer(stalled);
    for (int i = 1; i < kTimedOut; ++i) {
        answer_status(DRAV_STATUS_SUCCESS);
    }
    answer_status(DRAV_STATUS_NOT_FOUND);
    EXPECT_EQ(bridgeFlushHATable("br0"), -1);
    EXPECT_EQ(bridgeFlushHATable("br0"), 0) << "echoed its number";
    for (int i = 0; i < kTimedOut; ++i) {
        EXPECT_EQ(bridgeFlushHDTable("br0"), -1) << "request " << i;
        EXPECT_EQ(cause(), static_cast<uint32_t>(DRAV_CAUSE_TIMEOUT)) << "request " << i;
    }
    EXPECT_EQ(bridgeDetach("nosuch"), -1) << "took a late success";
    uint32_t status = 0;
    EXPECT_EQ(dravctl_last_cause(&status), static_cast<uint32_t>(DRAV_CAUSE_STATUS));
    EXPECT_EQ(status, static_cast<uint32_t>(DRAV_STATUS_NOT_FOUND));
    EXPECT_EQ(module->frame_count(), static_cast<size_t>(kTimedOut + 3));
}

// What a module that does not echo the header writes into nlmsg_seq; each
// is taken at its word after a timeout, and after another.
struct NonEcho {
    const char *what;
    uint32_t (*seq)(int i);
};

const NonEcho kNonEchoes[] = {
    {"zero", [](int) { return 0u; }},
    {"a constant", [](int) { return 7u; }},
    {"a counter of its own", [](int i) { return static_cast<uint32_t>(i + 1); }},
    {"random numbers",
     [](int i) { return (static_cast<uint32_t>(i) + 1u) * 2654435761u ^ 0x5bd1e995u; }},
};

void PrintTo(const NonEcho &kind, std::ostream *out) {
    *out << kind.what;
}

class NonEchoingModule : public StandinTest, public ::testing::WithParamInterface<NonEcho> {};

TEST_P(NonEchoingModule, HasEveryAnswerTakenAfterTimeouts) {
    const uint32_t statuses[] = {DRAV_STATUS_SUCCESS, DRAV_STATUS_NOT_FOUND, DRAV_STATUS_SUCCESS,
                                 DRAV_STATUS_INVALID_PARAMETER};
    int i = 0;
    for (int round = 0; round < 2; ++round) {
        module->answer(silent());
        for (const uint32_t status : statuses) {
            module->answer(with_seq(GetParam().seq(i++), status));
        }
    }
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        EXPECT_EQ(bridgeAttach("br0"), -1);
        EXPECT_EQ(cause(), static_cast<uint32_t>(DRAV_CAUSE_TIMEOUT));
        for (const uint32_t status : statuses) {
            const ReplyWait wait;
            uint32_t frame[13];
            bridgeInitBuf(frame, sizeof frame, "br0");
            EXPECT_EQ(netlink_msg(DRAV_MSG_ATTACH, frame, 0, DRAV_NETLINK_PROTOCOL), status);
            EXPECT_TRUE(wait.ended_before_the_wait());
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, NonEchoingModule, ::testing::ValuesIn(kNonEchoes),
                         [](const ::testing::TestParamInfo<NonEcho> &kind) {
                             std::string name;
                             for (const char *c = kind.param.what; *c != '\0'; ++c) {
                                 if (isalnum(static_cast<unsigned char>(*c))) {
                                     name += *c;
                                 }
                             }
                             return name;
                         });

// A table read after a timeout gets its own entries, not the late reply's,
// from a module that has echoed a number.
TEST_F(LateReply, IsNotTakenForALaterTableRead) {
    void *table = bridgeAllocTableBuf(2 * DRAV_HA_ENTRY_SIZE, "br0");
    ASSERT_NE(table, nullptr);
    module->answer(silent());
    answer_status(DRAV_STATUS_SUCCESS);
    EXPECT_EQ(bridgeAttach("br0"), -1);
    EXPECT_EQ(bridgeAttach("br0"), 0);
    module->answer(late(DRAV_STATUS_SUCCESS));
    standin::Reply entries;
    entries.bytes_returned = DRAV_HA_ENTRY_SIZE;
    entries.payload.assign(DRAV_HA_ENTRY_SIZE, 0x5A);
    module->answer(entries);

    testsys::CapturedOutput out(1);
    uint32_t count = 2;
    EXPECT_EQ(bridgeTableAction(nullptr, DRAV_TABLE_HA, &count, table, DRAV_TABLE_GET), -1);
    count = 2;
    EXPECT_EQ(bridgeTableAction(nullptr, DRAV_TABLE_HA, &count, table, DRAV_TABLE_GET), 0);
    out.finish();
    EXPECT_EQ(count, 1u);
    const auto *bytes = static_cast<const uint8_t *>(table);
    for (size_t i = 0; i < DRAV_HA_ENTRY_SIZE; ++i) {
        ASSERT_EQ(bytes[i], 0x5A) << "entry byte " << i;
    }
    bridgeFreeTableBuf(table);
}

}  // namespace
