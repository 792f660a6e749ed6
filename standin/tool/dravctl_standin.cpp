// dravctl-standin: a model of the kernel bridging module for workstations.
//
//   dravctl-standin [--trace] [--load FILE] [--pcap FILE] NAME
//                                  serve until SIGINT or SIGTERM
//   dravctl-standin --dump NAME    print the state of the one serving NAME
//   dravctl-standin --compare CAPTURE [--load STATE] [--json]
//   dravctl-standin --replay CAPTURE [--timing] [--strict] [--fallback-model] NAME
//                                  read a capture back (replay/capture_command.hpp)
//
// Run the program under test with the netlink redirect preloaded and
// DRAVCTL_STANDIN=NAME. --trace prints one line per request and per reply on
// standard output; a reader that does not keep up loses lines (the trace
// says how many), one that goes away ends the trace, and neither holds up
// serving. --dump prints the whole state as JSON, in the format that --load
// reads; it fails (exit 1) while nothing serves NAME, so scripts wait for a
// stand-in by retrying it. --load refuses a state with a key it does not
// know or a key given twice, by the key's path (exit 1). --pcap writes every
// frame received and every reply sent to a capture file (LINKTYPE_NETLINK,
// as an nlmon interface records them), complete at every moment;
// the dissector that the build writes (wireshark/dravctl.lua in the build
// tree) decodes it. A file that cannot be written fails the
// start (exit 1); a write that fails later ends the capture at the last
// whole packet, says so on standard error, and serving goes on.
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <exception>
#include <memory>
#include <string>

#include "server/server.hpp"
#if DRAVCTL_STANDIN_CAPTURE
#include "capture/pcap_writer.hpp"
#endif
#if DRAVCTL_STANDIN_REPLAY
#include "replay/capture_command.hpp"
#endif

namespace {

standin::Server *serving = nullptr;

void stop(int) {
    if (serving != nullptr) {
        serving->stop();
    }
}

int usage() {
    fprintf(stderr,
            "usage: dravctl-standin [--trace] [--load FILE] [--pcap FILE] NAME\n"
            "       dravctl-standin --dump NAME\n");
    return 2;
}

// Copies the state from the stand-in's file to standard output a piece at a
// time, so that a full state never stands in memory whole.
int dump(const std::string &name) {
    std::string why;
    const standin::Descriptor file = standin::fetch_state_file(name, why);
    if (!file) {
        fprintf(stderr, "dravctl-standin: %s\n", why.c_str());
        return 1;
    }
    char chunk[1 << 16];
    ssize_t got;
    bool written = true;
    while (written && (got = read(file.get(), chunk, sizeof chunk)) > 0) {
        written = fwrite(chunk, 1, static_cast<size_t>(got), stdout) == static_cast<size_t>(got);
    }
    return written && fflush(stdout) == 0 ? 0 : 1;
}

#if DRAVCTL_STANDIN_CAPTURE
// Every frame that the server takes in and every reply that it sends, in
// the file; the writer flushes each one.
// A write that fails is said at once, and only once: the capture ends there.
standin::Tap capture_to(standin::capture::PcapWriter &writer, const char *path) {
    return [&writer, path, said = false](standin::Direction direction, int protocol,
                                         const uint8_t *bytes, size_t length) mutable {
        if (!writer.write(direction == standin::Direction::in
                              ? standin::capture::Direction::to_module
                              : standin::capture::Direction::from_module,
                          protocol, bytes, length) &&
            !said) {
            said = true;
            fprintf(stderr,
                    "dravctl-standin: --pcap %s: %s; the capture ends there, serving goes on\n",
                    path, writer.failure().c_str());
        }
    };
}
#endif

}  // namespace

int main(int argc, char **argv) {
#if DRAVCTL_STANDIN_REPLAY
    // A capture read back: compared with the model (--compare CAPTURE) or
    // served as the module's answers (--replay CAPTURE NAME).
    if (standin::replay::is_capture_command(argc, argv)) {
        return standin::replay::run_capture_command(argc, argv);
    }
#endif
    bool trace = false;
    const char *load = nullptr;
    const char *pcap = nullptr;
    const char *dump_name = nullptr;
    const char *name = nullptr;
    for (int i = 1; i < argc; ++i) {
        const char *arg = argv[i];
        if (strcmp(arg, "--trace") == 0) {
            trace = true;
        } else if (strcmp(arg, "--load") == 0 && i + 1 < argc) {
            load = argv[++i];
        } else if (strcmp(arg, "--pcap") == 0 && i + 1 < argc) {
            pcap = argv[++i];
        } else if (strcmp(arg, "--dump") == 0 && i + 1 < argc) {
            dump_name = argv[++i];
        } else if (arg[0] == '-' || name != nullptr) {
            return usage();
        } else {
            name = arg;
        }
    }
    if (dump_name != nullptr) {
        return (trace || load != nullptr || pcap != nullptr || name != nullptr) ? usage()
                                                                                : dump(dump_name);
    }
    if (name == nullptr || name[0] == '\0') {
        return usage();
    }

    try {
        standin::ServerOptions options;
        options.trace_fd = trace ? STDOUT_FILENO : -1;
#if DRAVCTL_STANDIN_CAPTURE
        std::unique_ptr<standin::capture::PcapWriter> writer;
        if (pcap != nullptr) {
            writer = std::make_unique<standin::capture::PcapWriter>(pcap);
            options.tap = capture_to(*writer, pcap);
        }
#else
        if (pcap != nullptr) {
            throw std::runtime_error("--pcap: this dravctl-standin is built without libpcap");
        }
#endif
        // A trace or capture reader that goes away is no reason to stop.
        signal(SIGPIPE, SIG_IGN);
        standin::Server server(
            name, load != nullptr ? standin::load_state_file(load) : standin::Model{}, options);
        serving = &server;
        struct sigaction action {};
        action.sa_handler = stop;
        sigaction(SIGINT, &action, nullptr);
        sigaction(SIGTERM, &action, nullptr);
        fprintf(stderr, "dravctl-standin: serving \"%s\" on netlink protocols 25 and 27\n", name);
        server.run();
        serving = nullptr;
    } catch (const std::exception &failure) {
        fprintf(stderr, "dravctl-standin: %s\n", failure.what());
        return 1;
    }
    return 0;
}
