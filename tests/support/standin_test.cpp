/*
 * Gives a test a scripted module of its own before the body runs and removes it afterwards,
 * handing over the module's name through an environment variable. A test then queues answers on
 * the module and reads back the frames it received. The timing checks need no module: they measure
 * from the moment a ReplyWait was constructed.
 */
#include "standin_test.hpp"

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>

#include "address.hpp"

namespace {

std::atomic<int> modules_made{0};

}  // namespace

void StandinTest::SetUp() {
    REQUIRE_NET_ADMIN();
    char name[48];
    // The process id keeps test processes apart, the counter the tests within one: process 812
    // makes t812-0, then t812-1.
    snprintf(name, sizeof name, "t%d-%d", static_cast<int>(getpid()), modules_made.fetch_add(1));
    module = std::make_unique<standin::ScriptedModule>(name);
    setenv(standin::kEnvironmentVariable, name, 1);
}

void StandinTest::TearDown() {
    unsetenv(standin::kEnvironmentVariable);
    module.reset();
}

void StandinTest::answer_status(uint32_t status) {
    standin::Reply reply;
    reply.status = status;
    module->answer(reply);
}

standin::Frame StandinTest::only_frame() const {
    const auto frames = module->frames();
    EXPECT_EQ(frames.size(), 1u) << "frames that reached the module";
    return frames.empty() ? standin::Frame{} : frames.back();
}

bool StandinTest::make_veth_pair(std::string &why) {
    // Only success is remembered, so after a failure the next caller tries again.
    static bool made = false;
    if (made) {
        return true;
    }
    if (!testsys::create_veth("dvt0", "dvt1", why)) {
        return false;
    }
    made = true;
    return true;
}

long long ReplyWait::elapsed_ms() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start_)
        .count();
}

::testing::AssertionResult ReplyWait::ended_after_the_wait() const {
    const long long waited = elapsed_ms();
    // The upper end is excluded: 2000 to 2599 ms pass, 2600 fails.
    if (waited >= kWaitMs && waited < kWaitMs + kLateMs) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "ended after " << waited << " ms, expected " << kWaitMs
                                         << " ms to " << kWaitMs + kLateMs << " ms";
}

::testing::AssertionResult ReplyWait::ended_before_the_wait() const {
    const long long waited = elapsed_ms();
    if (waited < kWaitMs) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "ended after " << waited << " ms, which is the wait";
}
