// Many exchanges with a module that writes a number of its own into every
// reply, some answers late within the wait and a few never given, while
// signals keep interrupting the wait: every answer is taken for its own
// request, every request without one times out, and no wait outlasts the
// 2000 ms bound.
#include <pthread.h>
#include <signal.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "dravctl.h"
#include "standin_test.hpp"

namespace {

constexpr int kExchanges = 10000;
// Each costs a whole wait; a few are enough to show that the module is
// served after them.
constexpr int kUnanswered[] = {17, 2500, 2501, 6000, 9990};

void ignore_signal(int) {}

// Interrupts one thread with SIGUSR1 about every 200 microseconds until it
// is destroyed; the handler does not restart calls, so each one that waits
// fails with EINTR.
class SignalStorm {
public:
    explicit SignalStorm(pthread_t target) : target_(target) {
        struct sigaction action {};
        action.sa_handler = ignore_signal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;
        sigaction(SIGUSR1, &action, &previous_);
        thread_ = std::thread([this] {
            while (!stop_.load()) {
                pthread_kill(target_, SIGUSR1);
                sent_.fetch_add(1);
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
    }
    ~SignalStorm() {
        stop_.store(true);
        thread_.join();
        sigaction(SIGUSR1, &previous_, nullptr);
    }
    SignalStorm(const SignalStorm &) = delete;
    SignalStorm &operator=(const SignalStorm &) = delete;

    long sent() const {
        return sent_.load();
    }

private:
    pthread_t target_;
    struct sigaction previous_ {};
    std::atomic<bool> stop_{false};
    std::atomic<long> sent_{0};
    std::thread thread_;
};

bool unanswered(int i) {
    for (const int u : kUnanswered) {
        if (u == i) {
            return true;
        }
    }
    return false;
}

class LateReplyStorm : public StandinTest {};

TEST_F(LateReplyStorm, AModuleWithNumbersOfItsOwnIsServedThroughFaultsAndSignals) {
    const uint32_t statuses[] = {DRAV_STATUS_SUCCESS, DRAV_STATUS_NOT_SUPPORTED,
                                 DRAV_STATUS_SUCCESS, DRAV_STATUS_INVALID_PARAMETER,
                                 DRAV_STATUS_NOT_FOUND};
    uint32_t expected[kExchanges];
    for (int i = 0; i < kExchanges; ++i) {
        standin::Reply reply;
        reply.silent = unanswered(i);
        reply.seq = 1000u + static_cast<uint32_t>(i);  // the module's own counter
        reply.status = statuses[static_cast<unsigned>(i) * 7u % 5u];
        reply.delay_ms = i % 97 == 0 ? 1 + i % 13 : 0;  // late, within the wait
        expected[i] = reply.silent ? static_cast<uint32_t>(DRAV_STATUS_FAILURE) : reply.status;
        module->answer(reply);
    }

    int mismatches = 0;
    int timeouts = 0;
    long long longest_ms = 0;
    {
        const SignalStorm storm(pthread_self());
        for (int i = 0; i < kExchanges; ++i) {
            uint32_t frame[13];
            bridgeInitBuf(frame, sizeof frame, "br0");
            const ReplyWait wait;
            const uint32_t status = netlink_msg(DRAV_MSG_ATTACH, frame, 0, DRAV_NETLINK_PROTOCOL);
            const bool timed_out = dravctl_last_cause(nullptr) == DRAV_CAUSE_TIMEOUT;
            longest_ms = std::max(longest_ms, wait.elapsed_ms());
            timeouts += timed_out ? 1 : 0;
            if (status != expected[i] || timed_out != unanswered(i)) {
                if (++mismatches <= 10) {
                    ADD_FAILURE() << "exchange " << i << ": status " << status << ", expected "
                                  << expected[i] << (timed_out ? ", timed out" : "");
                }
            }
        }
        EXPECT_GT(storm.sent(), kExchanges / 10) << "the storm hardly blew";
    }
    EXPECT_EQ(mismatches, 0);
    EXPECT_EQ(timeouts, static_cast<int>(sizeof kUnanswered / sizeof kUnanswered[0]));
    EXPECT_LT(longest_ms, ReplyWait::kWaitMs + ReplyWait::kLateMs);
    EXPECT_EQ(module->frame_count(), static_cast<size_t>(kExchanges));
}

}  // namespace
