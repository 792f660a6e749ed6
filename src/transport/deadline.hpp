#pragma once

#include <stdint.h>
#include <time.h>

namespace dravctl {

// One point on the monotonic clock that a whole wait runs against, so that
// signals and dropped datagrams cannot stretch it.
class Deadline {
    static constexpr int kMsPerSec = 1000;
    static constexpr uint32_t kNsPerMs = 1000000u;
    static constexpr long kNsPerSec = 1000000000L;

public:
    // The longest timeout that remaining_ms() counts down exactly.
    static constexpr int kMaxTimeoutMs = static_cast<int>(UINT32_MAX / kNsPerMs);

    explicit Deadline(int timeout_ms) {
        clock_gettime(CLOCK_MONOTONIC, &end_);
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
    // ever left, and every timeout of the library is far below the 4.29 s
    // that 32 bits of nanoseconds hold: the division stays a 32-bit one. A
    // 64-bit division would pull libgcc's division helper, over a kilobyte,
    // into the device's library.
    int remaining_ms() const {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        const long long left_ns = static_cast<long long>(end_.tv_sec - now.tv_sec) * kNsPerSec +
                                  (end_.tv_nsec - now.tv_nsec);
        if (left_ns <= 0) {
            return 0;
        }
        const uint32_t left = left_ns > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(left_ns);
        return static_cast<int>(left / kNsPerMs + (left % kNsPerMs != 0 ? 1u : 0u));
    }

private:
    timespec end_{};
};

}  // namespace dravctl
