// dravctl-standin: a model of the kernel bridging module for workstations.
//
//   dravctl-standin [--trace] [--load FILE] [--faults FILE] [--pcap FILE] [--peer-pid PID] NAME
//                                  serve until SIGINT or SIGTERM
//   dravctl-standin --dump NAME    print the state of the one serving NAME
//   dravctl-standin --stop NAME    stop the one serving NAME
//   dravctl-standin run [--load STATE] [--faults FILE] [--trace FILE] [--pcap FILE]
//                       [--dump-to FILE] -- PROGRAM [ARGS...]
//                                  run PROGRAM against a model of its own
//                                  (tool/run_command.hpp)
//   dravctl-standin --fault NAME add RULE... | list [--json] | del ID | clear
//                                  change or list the fault rules of NAME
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
// whole packet, says so on standard error, and serving goes on. Neither a
// trace nor a capture reader that does not keep up holds up serving: what
// does not fit their queues is lost and counted. Every output that fails (a
// full disk, /dev/full) is said on standard error, and the exit status is
// then 1.
// --faults reads fault rules, one a line ('#' begins a comment), that make
// the model fail on demand (faults/rule.hpp has the grammar:
// "MESSAGE [bridge NAME] [nth N | every N | after N] [times K]
// [chance P [seed S]] ACTION", ACTION one of status STATUS, no-reply,
// lost-reply, delay MS, short BYTES); a bad line refuses the start, naming
// the line and the word (exit 2). --fault changes them while the model
// serves: add prints the new rule's id, list prints each rule with how often
// it acted (--json: a list of objects with id, rule and hits), del and clear
// remove rules. A bad rule exits 2 and adds nothing; only the model's own
// user or root may change its rules (exit 1 for others). The trace names the
// rule that acted on a request; the capture holds what was sent.
// --peer-pid serves only the frames that process PID sends, the relay
// daemon's behind a kernel's relay module (kernel/relayd), which relays only
// senders with CAP_NET_ADMIN: another process that sends straight to the
// stand-in's addresses gets no answer and changes nothing. --dump still
// answers anyone.
#include <errno.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "faults/rules_file.hpp"
#include "server/server.hpp"
#include "tool/run_command.hpp"
#if DRAVCTL_STANDIN_CAPTURE
#include "capture/pcap_writer.hpp"
#endif
#if DRAVCTL_STANDIN_REPLAY
#include "replay/capture_command.hpp"
#endif

namespace {

standin::Server *serving = nullptr;

// Set by an output (trace, capture) whose write failed: the exit status is 1.
std::atomic<bool> output_failed{false};

void stop(int) {
    if (serving != nullptr) {
        serving->stop();
    }
}

int usage() {
    fprintf(stderr,
            "usage: dravctl-standin [--trace] [--load FILE] [--faults FILE] [--pcap FILE] "
            "[--peer-pid PID] NAME\n"
            "       dravctl-standin --dump NAME\n"
            "       dravctl-standin --stop NAME\n"
            "       dravctl-standin run [--load STATE] [--faults FILE] [--trace FILE] "
            "[--pcap FILE] [--dump-to FILE] -- PROGRAM [ARGS...]\n"
            "       dravctl-standin --fault NAME add RULE... | list [--json] | del ID | clear\n"
            "         RULE: MESSAGE [bridge NAME] [nth N | every N | after N] [times K]\n"
            "               [chance P [seed S]] ACTION\n"
            "         ACTION: status STATUS | no-reply | lost-reply | delay MS | short BYTES\n"
            "       dravctl-standin --compare CAPTURE [--load STATE] [--json]\n"
            "       dravctl-standin --replay CAPTURE [--load STATE] [--trace] [--timing] "
            "[--strict] [--fallback-model] NAME\n");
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
    if (!written || fflush(stdout) != 0) {
        fprintf(stderr, "dravctl-standin: --dump: standard output: %s\n", strerror(errno));
        return 1;
    }
    return 0;
}

// --fault NAME COMMAND...: one command to the running model, its answer
// printed; a list as lines, or as the JSON itself with --json.
int fault_command(int argc, char **argv, int first) {
    const std::string name = argv[first];
    std::vector<std::string> words(argv + first + 1, argv + argc);
    bool json = false;
    if (words.size() == 2 && words[0] == "list" && words[1] == "--json") {
        json = true;
        words.pop_back();
    }
    std::string why;
    const std::optional<standin::faults::CommandAnswer> answer =
        standin::send_fault_command(name, words, why);
    if (!answer) {
        fprintf(stderr, "dravctl-standin: --fault %s: %s\n", name.c_str(), why.c_str());
        return 1;
    }
    if (answer->exit_status != standin::faults::kDone) {
        fprintf(stderr, "dravctl-standin: --fault %s: %s\n", name.c_str(), answer->text.c_str());
        return answer->exit_status;
    }
    if (!words.empty() && words[0] == "list" && !json) {
        const nlohmann::json list = nlohmann::json::parse(answer->text, nullptr, false);
        if (!list.is_array()) {
            fprintf(stderr, "dravctl-standin: --fault %s: the list came garbled\n", name.c_str());
            return 1;
        }
        for (const nlohmann::json &rule : list) {
            printf("%llu: %s (hits %llu%s)\n", rule.value("id", 0ULL),
                   rule.value("rule", std::string()).c_str(), rule.value("hits", 0ULL),
                   rule.value("spent", false) ? ", spent" : "");
        }
    } else if (!answer->text.empty()) {
        printf("%s\n", answer->text.c_str());
    }
    return fflush(stdout) == 0 ? 0 : 1;
}

#if DRAVCTL_STANDIN_CAPTURE
// What the capture's writer tells: packets lost to a reader that lags, and
// the end of a capture whose write failed.
standin::capture::PcapWriter::Hooks capture_hooks(const char *path) {
    return {[path](unsigned long long lost) {
                fprintf(stderr,
                        "dravctl-standin: --pcap %s: %llu packet%s lost: the reader did not keep "
                        "up\n",
                        path, lost, lost == 1 ? "" : "s");
            },
            [path](int error) {
                // A reader that went away, or that took nothing once serving
                // ended, chose to end the capture.
                if (error == EAGAIN) {
                    fprintf(stderr,
                            "dravctl-standin: --pcap %s: the reader took nothing at the end; "
                            "the capture ends there\n",
                            path);
                    return;
                }
                if (error != EPIPE) {
                    output_failed = true;
                }
                fprintf(stderr,
                        "dravctl-standin: --pcap %s: %s; the capture ends there, serving goes on\n",
                        path, strerror(error));
            }};
}

// Every frame that the server takes in and every reply that it sends, to
// the capture's queue.
standin::Tap capture_to(standin::capture::PcapWriter &writer) {
    return [&writer](standin::Direction direction, int protocol, const uint8_t *bytes,
                     size_t length) {
        writer.write(direction == standin::Direction::in ? standin::capture::Direction::to_module
                                                         : standin::capture::Direction::from_module,
                     protocol, bytes, length);
    };
}
#endif

}  // namespace

static int serve(int argc, char **argv) {
#if DRAVCTL_STANDIN_REPLAY
    // A capture read back: compared with the model (--compare CAPTURE) or
    // served as the module's answers (--replay CAPTURE NAME).
    if (standin::replay::is_capture_command(argc, argv)) {
        return standin::replay::run_capture_command(argc, argv);
    }
#endif
    // --fault NAME takes the rest of the line as its command.
    if (argc >= 3 && strcmp(argv[1], "--fault") == 0) {
        return argc >= 4 ? fault_command(argc, argv, 2) : usage();
    }
    bool trace = false;
    const char *load = nullptr;
    const char *faults_file = nullptr;
    const char *pcap = nullptr;
    const char *dump_name = nullptr;
    const char *name = nullptr;
    long peer_pid = 0;
    for (int i = 1; i < argc; ++i) {
        const char *arg = argv[i];
        if (strcmp(arg, "--trace") == 0) {
            trace = true;
        } else if (strcmp(arg, "--load") == 0 && i + 1 < argc) {
            load = argv[++i];
        } else if (strcmp(arg, "--faults") == 0 && i + 1 < argc) {
            faults_file = argv[++i];
        } else if (strcmp(arg, "--pcap") == 0 && i + 1 < argc) {
            pcap = argv[++i];
        } else if (strcmp(arg, "--peer-pid") == 0 && i + 1 < argc) {
            char *end = nullptr;
            // A long of 32 bits saturates at INT_MAX: ERANGE tells it.
            errno = 0;
            peer_pid = strtol(argv[++i], &end, 10);
            if (*end != '\0' || errno == ERANGE || peer_pid <= 0 || peer_pid > INT_MAX) {
                return usage();
            }
        } else if (strcmp(arg, "--dump") == 0 && i + 1 < argc) {
            dump_name = argv[++i];
        } else if (arg[0] == '-' || name != nullptr) {
            return usage();
        } else {
            name = arg;
        }
    }
    if (dump_name != nullptr) {
        return (trace || load != nullptr || faults_file != nullptr || pcap != nullptr ||
                peer_pid != 0 || name != nullptr)
                   ? usage()
                   : dump(dump_name);
    }
    if (name == nullptr || name[0] == '\0') {
        return usage();
    }

    // The rules are read before anything is bound, so that a bad file
    // refuses the start with its own exit status.
    std::vector<standin::faults::Rule> rules;
    if (faults_file != nullptr) {
        try {
            rules = standin::faults::read_rules_file(faults_file);
        } catch (const standin::faults::BadRulesFile &failure) {
            fprintf(stderr, "dravctl-standin: %s\n", failure.what());
            return 2;
        } catch (const std::exception &failure) {
            fprintf(stderr, "dravctl-standin: %s\n", failure.what());
            return 1;
        }
    }
    try {
        standin::ServerOptions options;
        options.trace_fd = trace ? STDOUT_FILENO : -1;
        options.trace_failed = [](int error) {
            output_failed = true;
            fprintf(stderr,
                    "dravctl-standin: --trace: standard output: %s; the trace ends there, "
                    "serving goes on\n",
                    strerror(error));
        };
        options.peer_pid = static_cast<pid_t>(peer_pid);
#if DRAVCTL_STANDIN_CAPTURE
        std::unique_ptr<standin::capture::PcapWriter> writer;
        if (pcap != nullptr) {
            writer = std::make_unique<standin::capture::PcapWriter>(pcap, capture_hooks(pcap));
            options.tap = capture_to(*writer);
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
        for (standin::faults::Rule &rule : rules) {
            server.faults().add(std::move(rule));
        }
        serving = &server;
        struct sigaction action {};
        action.sa_handler = stop;
        sigaction(SIGINT, &action, nullptr);
        sigaction(SIGTERM, &action, nullptr);
        if (!standin::tool::tell_serving()) {
            fprintf(stderr, "dravctl-standin: serving \"%s\" on netlink protocols 25 and 27\n",
                    name);
        }
        server.run();
        serving = nullptr;
        // The trace and the capture end with the server and the writer: what
        // waits is written first, and a failure then still counts.
    } catch (const std::exception &failure) {
        fprintf(stderr, "dravctl-standin: %s\n", failure.what());
        return 1;
    }
    return output_failed ? 1 : 0;
}

int main(int argc, char **argv) {
    if (argc > 1 && strcmp(argv[1], "run") == 0) {
        return standin::tool::run_command(argc - 1, argv + 1, serve);
    }
    if (argc > 1 && strcmp(argv[1], "--stop") == 0) {
        return argc == 3 ? standin::tool::stop_command(argv[2]) : usage();
    }
    return serve(argc, argv);
}
