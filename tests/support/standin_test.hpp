// The fixture of every test that talks to the module: a scripted stand-in of
// its own, which the process's netlink sockets reach through the redirect.
#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "scripted/scripted_module.hpp"
#include "system.hpp"
#include "wire.hpp"

class StandinTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // The one frame that reached the module; fails the test if there was not
    // exactly one.
    standin::Frame only_frame() const;

    // Skips the test unless it may create interfaces; the pair dvt0/dvt1 then
    // exists. Returns false when the test has been skipped.
    bool with_veth_pair();

    std::unique_ptr<standin::ScriptedModule> module;
};

// Skips when the process may not force socket buffers: every exchange would
// fail then.
#define REQUIRE_NET_ADMIN()                                                               \
    do {                                                                                  \
        if (!testsys::has_net_admin())                                                    \
            GTEST_SKIP() << "needs CAP_NET_ADMIN: every exchange forces its socket buffer " \
                            "sizes (run the tests as root)";                              \
    } while (0)
