#pragma once

#include <time.h>

namespace dravctl {

// One point on the monotonic clock that a whole wait runs against, so that
// signals and dropped datagrams cannot stretch it.
class Deadline {
public:
    explicit Deadline(int timeout_ms) {
        clock_gettime(CLOCK_MONOTONIC, &end_);
        end_.tv_sec += timeout_ms / kMsPerSec;
        end_.tv_nsec += static_cast<long>(timeout_ms % kMsPerSec) * kNsPerMs;
        if (end_.tv_nsec >= kNsPerSec) {
            end_.tv_sec += 1;
            end_.tv_nsec -= kNsPerSec;
        }
    }

    // Milliseconds left, rounded up so that a wait never ends early; 0 once
    // the deadline has passed.
    int remaining_ms() const {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        const long long left_ns = static_cast<long long>(end_.tv_sec - now.tv_sec) * kNsPerSec +
                                  (end_.tv_nsec - now.tv_nsec);
        if (left_ns <= 0) {
            return 0;
        }
        return static_cast<int>((left_ns + kNsPerMs - 1) / kNsPerMs);
    }

private:
    static constexpr int kMsPerSec = 1000;
    static constexpr long kNsPerMs = 1000000L;
    static constexpr long kNsPerSec = 1000000000L;

    timespec end_{};
};

}  // namespace dravctl
