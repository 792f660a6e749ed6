// What the exchange's rule against late replies makes of a module by what it
// answered before: many answers before its first timeout, and the numbers of
// the requests just sent, as far back as the rule looks and one further.
#include <stdint.h>

#include "dravctl.h"
#include "standin_test.hpp"

namespace {

class LateReplyHistory : public StandinTest {};

uint32_t cause() {
    return dravctl_last_cause(nullptr);
}

// A module that answers with 0 in nlmsg_seq has answered the same way as one
// that echoes, as long as the requests went out with 0. Its many answers
// before the first timeout say nothing about whether it echoes: after the
// timeout, its answers with 0 are taken, every one, without a wait.
TEST_F(LateReplyHistory, ManyAnswersBeforeTheFirstTimeoutDoNotMakeAModuleAnEchoingOne) {
    constexpr int kBefore = 40;
    for (int i = 0; i < kBefore; ++i) {
        module->answer(with_seq(0, DRAV_STATUS_SUCCESS));
    }
    module->answer(silent());
    const uint32_t after[] = {DRAV_STATUS_SUCCESS, DRAV_STATUS_NOT_FOUND, DRAV_STATUS_SUCCESS};
    for (const uint32_t status : after) {
        module->answer(with_seq(0, status));
    }
    for (int i = 0; i < kBefore; ++i) {
        ASSERT_EQ(bridgeSetTcpSP("br0", i), 0) << "answer " << i;
    }
    EXPECT_EQ(bridgeSetTcpSP("br0", -1), -1);
    EXPECT_EQ(cause(), static_cast<uint32_t>(DRAV_CAUSE_TIMEOUT));
    for (const uint32_t status : after) {
        const ReplyWait wait;
        uint32_t frame[14];
        bridgeInitBuf(frame, sizeof frame, "br0");
        EXPECT_EQ(netlink_msg(DRAV_MSG_SET_TCPSP, frame, 4, DRAV_NETLINK_PROTOCOL), status);
        EXPECT_TRUE(wait.ended_before_the_wait());
    }
}

// How far back a reply's number is known as another request's: a reply that
// carries the number of a request `back` requests before the one waiting.
struct Distance {
    int back;
    bool dropped;
};

class LateReplyDistance : public StandinTest, public ::testing::WithParamInterface<Distance> {};

void PrintTo(const Distance &d, std::ostream *out) {
    *out << d.back << " back";
}

// After a timeout and a run of echoed answers, the answer to the next
// request carries an earlier request's number. The number of the request
// answered last is dropped, and the request waits out its whole wait; those
// answered before it cannot be late any more: the module's own number, and
// taken.
TEST_P(LateReplyDistance, OfAnEarlierRequestsNumber) {
    constexpr int kEchoed = 10;
    module->answer(silent());
    for (int i = 0; i < kEchoed; ++i) {
        answer_status(DRAV_STATUS_SUCCESS);
    }
    EXPECT_EQ(bridgeFlushHATable("br0"), -1);
    for (int i = 0; i < kEchoed; ++i) {
        ASSERT_EQ(bridgeSetFloodLimit("br0", i), 0) << "echoed answer " << i;
    }
    const auto frames = module->frames();
    ASSERT_EQ(frames.size(), static_cast<size_t>(kEchoed + 1));
    // The request about to go out is number kEchoed + 1 of the frames.
    const size_t earlier = static_cast<size_t>(kEchoed + 1 - GetParam().back);
    const uint32_t seq = frames[earlier].u32(8);
    ASSERT_NE(seq, 0u) << "a numbered request";
    module->answer(with_seq(seq, DRAV_STATUS_NOT_FOUND));

    const ReplyWait wait;
    EXPECT_EQ(bridgeSetFloodLimit("br0", 99), -1);
    if (GetParam().dropped) {
        EXPECT_EQ(cause(), static_cast<uint32_t>(DRAV_CAUSE_TIMEOUT));
        EXPECT_TRUE(wait.ended_after_the_wait());
    } else {
        uint32_t status = 0;
        EXPECT_EQ(dravctl_last_cause(&status), static_cast<uint32_t>(DRAV_CAUSE_STATUS));
        EXPECT_EQ(status, static_cast<uint32_t>(DRAV_STATUS_NOT_FOUND));
        EXPECT_TRUE(wait.ended_before_the_wait());
    }
}

INSTANTIATE_TEST_SUITE_P(Back, LateReplyDistance,
                         ::testing::Values(Distance{1, true}, Distance{2, false},
                                           Distance{8, false}, Distance{9, false}),
                         [](const ::testing::TestParamInfo<Distance> &d) {
                             return std::to_string(d.param.back);
                         });

}  // namespace
