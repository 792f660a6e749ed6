// Test main: each test process gets a network namespace of its own where it
// may, so that the interfaces it creates and the stand-in's addresses stay
// its own.
#include <fcntl.h>
#include <string.h>

#include <gtest/gtest.h>

#include "system.hpp"

int main(int argc, char **argv) {
    bool listing = false;
    for (int i = 1; i < argc; ++i) {
        listing = listing || strcmp(argv[i], "--gtest_list_tests") == 0;
    }
    if (!listing) {
        testsys::enter_own_network_namespace();
    }
    // Some tests move descriptor 0 aside and back; a run without standard
    // input (as CI has) gets /dev/null there instead.
    if (fcntl(0, F_GETFD) == -1) {
        open("/dev/null", O_RDONLY);
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
