#pragma once

#include <stdint.h>
#include <time.h>

#include "bound_now.hpp"

namespace dravctl {

// One point on the monotonic clock that a whole wait runs against, so that
// signals and dropped datagrams cannot stretch it.
class Deadline {
    static constexpr int kMsPerSec = 1000;
    static constexpr uint32_t kNsPerMs = 1000000u;
    static constexpr long kNsPerSec = 1000000000L;

public:
    explicit Deadline(int timeout_ms) {
        bound_now(clock_gettime)(CLOCK_MONOTONIC, &end_);
        end_.tv_sec += timeout_ms / kMsPerSec;
        end_.tv_nsec += static_cast<long>(timeout_ms % kMsPerSec) * static_cast<long>(kNsPerMs);
        if (end_.tv_nsec >= kNsPerSec) {
            end_.tv_sec += 1;
            end_.tv_nsec -= kNsPerSec;
        }
    }

    // Milliseconds left, rounded up so that a wait never ends early; 0 once
    // the deadline has passed.
    //
    // The monotonic clock never goes back, so no more than the timeout is
    // ever left: the seconds times 1000 fit an int, and the nanoseconds of
    // less than a second take a 32-bit division. A 64-bit division would
    // pull libgcc's division helper, over a kilobyte, into the device's
    // library.
    int remaining_ms() const {
        timespec now{};
        bound_now(clock_gettime)(CLOCK_MONOTONIC, &now);
        long seconds = static_cast<long>(end_.tv_sec - now.tv_sec);
        long ns = end_.tv_nsec - now.tv_nsec;
        if (ns < 0) {
            ns += kNsPerSec;
            seconds -= 1;
        }
        if (seconds < 0) {
            return 0;
        }
        const uint32_t ms = (static_cast<uint32_t>(ns) + kNsPerMs - 1) / kNsPerMs;
        return static_cast<int>(seconds) * kMsPerSec + static_cast<int>(ms);
    }

private:
    timespec end_{};
};

}  // namespace dravctl
