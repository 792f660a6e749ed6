// dravctl-standin: a stand-in for the kernel bridging module on a
// workstation. It answers every request with success and prints one line per
// request, so that programs using libdravctl can be tried without the module.
//
//   dravctl-standin [NAME]
//
// Run the program under test with the netlink redirect preloaded and
// DRAVCTL_STANDIN=NAME (default "demo"). Stops on SIGINT or SIGTERM.
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <exception>

#include "scripted/scripted_module.hpp"

namespace {

volatile sig_atomic_t stopping = 0;

void stop(int) { stopping = 1; }

void print_request(const standin::Frame &frame) {
    char bridge[16] = {};
    if (frame.bytes.size() >= 32) {
        memcpy(bridge, frame.bytes.data() + 16, sizeof bridge - 1);
    }
    printf("protocol %d: type %u, %zu bytes, bridge \"%s\", payload capacity %u\n", frame.protocol,
           frame.u16(4), frame.bytes.size(), bridge, frame.u32(32));
    fflush(stdout);
}

}  // namespace

int main(int argc, char **argv) {
    const char *name = argc > 1 ? argv[1] : "demo";
    struct sigaction action {};
    action.sa_handler = stop;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);

    try {
        standin::ScriptedModule module(name);
        module.observe(print_request);
        printf("dravctl-standin: serving \"%s\" on netlink protocols 25 and 27\n", name);
        fflush(stdout);
        while (!stopping) {
            pause();
        }
    } catch (const std::exception &failure) {
        fprintf(stderr, "dravctl-standin: %s\n", failure.what());
        return 1;
    }
    return 0;
}
