// The fixture of every test that talks to the module: a scripted stand-in of
// its own, which the process's netlink sockets reach through the redirect.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "dravctl_numbers.h"
#include "scripted/scripted_module.hpp"
#include "system.hpp"
#include "wire.hpp"

// Times one request against the exchange's wait for a reply, which is a
// bound of 2000 ms: the only timing the tests check.
class ReplyWait {
public:
    static constexpr long long kWaitMs = DRAVCTL_REPLY_WAIT_MS;
    // How much later than the wait a request may end on a loaded machine or
    // under qemu, yet far below a second wait.
    static constexpr long long kLateMs = 600;

    long long elapsed_ms() const;
    // The request ended once the whole wait had passed, and not much later.
    ::testing::AssertionResult ended_after_the_wait() const;
    // The request ended without waiting out the wait.
    ::testing::AssertionResult ended_before_the_wait() const;

private:
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

// An answer that the module never sends.
inline standin::Reply silent() {
    standin::Reply reply;
    reply.silent = true;
    return reply;
}

// An answer carrying `status` under the number `seq`, whatever the request's.
inline standin::Reply with_seq(uint32_t seq, uint32_t status) {
    standin::Reply reply;
    reply.seq = seq;
    reply.status = status;
    return reply;
}

class StandinTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Scripts the module's next answer to carry `status`.
    void answer_status(uint32_t status);

    // Statuses other than success that every request must turn into -1.
    static constexpr uint32_t kFailureStatuses[] = {1, 3, 5, 6, 0x80000000u};

    // The one frame that reached the module; fails the test if there was not
    // exactly one.
    standin::Frame only_frame() const;

    // Creates the veth pair dvt0/dvt1 in the test's own network namespace
    // (once per process); false, with the reason in `why`, where it cannot.
    // Tests use REQUIRE_VETH_PAIR() rather than this.
    static bool make_veth_pair(std::string &why);

    std::unique_ptr<standin::ScriptedModule> module;
};

// Skips when the process may not force socket buffers: every exchange would
// fail then.
#define REQUIRE_NET_ADMIN()                                                                 \
    do {                                                                                    \
        if (!testsys::has_net_admin())                                                      \
            GTEST_SKIP() << "needs CAP_NET_ADMIN: every exchange forces its socket buffer " \
                            "sizes (run the tests as root)";                                \
    } while (0)

// Skips unless the interfaces dvt0 and dvt1 exist in the test's own network
// namespace, saying why they could not be made.
#define REQUIRE_VETH_PAIR()                                                  \
    do {                                                                     \
        std::string veth_why_;                                               \
        if (!make_veth_pair(veth_why_))                                      \
            GTEST_SKIP() << "needs interfaces dvt0 and dvt1: " << veth_why_; \
    } while (0)
