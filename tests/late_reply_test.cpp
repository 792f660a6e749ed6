// A reply that comes after its request has timed out is never taken for a
// later request's: against the scripted stand-in, which echoes the request's
// header (nlmsg_seq included) unless told to answer with a number of its
// choosing.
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

// The measured fault: the late success of an attach read by a delete of a
// key that is not there.
TEST_F(LateReply, OfTheFirstTimedOutRequestIsNotTakenByTheNext) {
    module->answer(late(DRAV_STATUS_SUCCESS));
    answer_status(DRAV_STATUS_NOT_FOUND);
    EXPECT_EQ(bridgeAttach("br0"), -1);
    EXPECT_EQ(cause(), static_cast<uint32_t>(DRAV_CAUSE_TIMEOUT));

    EXPECT_EQ(bridgeDelHATableEntries("br0", 0, kAddr, 0, 0), -1);
    EXPECT_EQ(cause(), static_cast<uint32_t>(DRAV_CAUSE_STATUS));

    const auto frames = module->frames();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].u32(8), 0u) << "before the first timeout the frame is as ever";
    EXPECT_NE(frames[1].u32(8), 0u) << "after it, the request is numbered";
}

// Late replies of numbered requests carry their numbers; each is dropped by
// the request that waits when it comes.
TEST_F(LateReply, OfANumberedRequestIsDroppedWithinTheSameWait) {
    module->answer(late(DRAV_STATUS_SUCCESS));
    module->answer(late(DRAV_STATUS_SUCCESS));
    answer_status(DRAV_STATUS_INVALID_PARAMETER);
    answer_status(DRAV_STATUS_SUCCESS);
    EXPECT_EQ(bridgeFlushHATable("br0"), -1);
    EXPECT_EQ(bridgeFlushHDTable("br0"), -1);
    EXPECT_EQ(cause(), static_cast<uint32_t>(DRAV_CAUSE_TIMEOUT));
    const ReplyWait wait;
    EXPECT_EQ(bridgeSetTcpSP("br0", 1), -1);
    EXPECT_TRUE(wait.ended_before_the_wait());
    EXPECT_EQ(cause(), static_cast<uint32_t>(DRAV_CAUSE_STATUS));
    EXPECT_EQ(bridgeSetTcpSP("br0", 2), 0);

    const auto frames = module->frames();
    ASSERT_EQ(frames.size(), 4u);
    for (size_t i = 2; i < frames.size(); ++i) {
        EXPECT_NE(frames[i].u32(8), 0u) << "frame " << i;
        EXPECT_NE(frames[i].u32(8), frames[i - 1].u32(8)) << "frame " << i;
    }
}

// A module that answers with 0 is taken at its word, but for the first
// answer after the first timeout, which may be the late reply of the request
// that timed out: that one is dropped, and its request times out in turn.
TEST_F(LateReply, WithNumberZeroIsTakenFromAModuleThatDoesNotEcho) {
    standin::Reply silent;
    silent.silent = true;
    module->answer(silent);
    standin::Reply plain;
    plain.seq = 0;
    plain.status = DRAV_STATUS_SUCCESS;
    module->answer(plain);
    plain.status = DRAV_STATUS_INVALID_PARAMETER;
    module->answer(plain);
    plain.status = DRAV_STATUS_SUCCESS;
    module->answer(plain);

    EXPECT_EQ(bridgeAttach("br0"), -1);
    const ReplyWait dropped;
    EXPECT_EQ(bridgeDetach("br0"), -1);
    EXPECT_TRUE(dropped.ended_after_the_wait());
    EXPECT_EQ(cause(), static_cast<uint32_t>(DRAV_CAUSE_TIMEOUT));
    const ReplyWait at_once;
    EXPECT_EQ(bridgeDetach("br0"), -1);
    EXPECT_TRUE(at_once.ended_before_the_wait());
    uint32_t status = 0;
    EXPECT_EQ(dravctl_last_cause(&status), static_cast<uint32_t>(DRAV_CAUSE_STATUS));
    EXPECT_EQ(status, static_cast<uint32_t>(DRAV_STATUS_INVALID_PARAMETER));
    EXPECT_EQ(bridgeDetach("br0"), 0);
}

// Once the module has echoed a number, an answer with 0 can only be the late
// reply of the request sent before numbering began.
TEST_F(LateReply, WithNumberZeroIsDroppedOnceTheModuleHasEchoed) {
    standin::Reply silent;
    silent.silent = true;
    module->answer(silent);
    answer_status(DRAV_STATUS_SUCCESS);
    standin::Reply zero;
    zero.seq = 0;
    module->answer(zero);
    EXPECT_EQ(bridgeAttach("br0"), -1);
    EXPECT_EQ(bridgeAttach("br0"), 0);
    const ReplyWait wait;
    EXPECT_EQ(bridgeAttach("br0"), -1);
    EXPECT_TRUE(wait.ended_after_the_wait());
    EXPECT_EQ(cause(), static_cast<uint32_t>(DRAV_CAUSE_TIMEOUT));
}

// A table read after a timeout gets its own entries, not the late reply's.
TEST_F(LateReply, IsNotTakenForALaterTableRead) {
    void *table = bridgeAllocTableBuf(2 * DRAV_HA_ENTRY_SIZE, "br0");
    ASSERT_NE(table, nullptr);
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
