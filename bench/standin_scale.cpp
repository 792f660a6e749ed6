// What the stand-in holds up to: requests per second from many client
// processes at once (against the stand-in and against a trivial responder
// on the same transport), 64 processes of 1000 adds each, the cost of an add
// in a full table against one in an empty table, and the time and memory of
// a dump and a load of a full state. Run it with tools/run-bench.sh; the
// README's "Benchmarks" section holds its results.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "address.hpp"
#include "children.hpp"
#include "descriptor.hpp"
#include "dravctl.h"
#include "responder.hpp"
#include "server/server.hpp"

// posix_spawn takes the child's environment as an argument, so spawn() below passes this on
// unchanged.
extern char **environ;

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The process id keeps parallel runs apart and the counter keeps calls within one run apart,
// whatever `what` is: the third call in process 412, with "adds", gives "bench-adds-412-2". The
// counter is a plain int, so call this from one thread only.
std::string fresh_name(const char *what) {
    static int made = 0;
    return std::string("bench-") + what + "-" + std::to_string(getpid()) + "-" +
           std::to_string(made++);
}

// The library of this process and of its children talks to the stand-in
// named `name`, and bridge br0 is attached there, while this lives.
class AttachedTo {
public:
    // The variable has to be set before bridgeAttach, whose request must reach the named server.
    // That server must already be up, so declare it before this object; it is then also destroyed
    // after it.
    explicit AttachedTo(const std::string &name) {
        setenv(standin::kEnvironmentVariable, name.c_str(), 1);
        bridgeAttach("br0");
    }
    // No detach request is sent; the attached state belongs to a server that the benchmark creates
    // under a fresh name and drops itself.
    ~AttachedTo() {
        unsetenv(standin::kEnvironmentVariable);
    }
    // A copy's destructor would unset the variable while the first object still relies on it.
    AttachedTo(const AttachedTo &) = delete;
    AttachedTo &operator=(const AttachedTo &) = delete;
};

// The cast keeps the low eight bits after the shift: for 0x1234, shift 8 gives 0x12 and shift 0
// gives 0x34.
uint8_t byte_of(unsigned value, unsigned shift) {
    return static_cast<uint8_t>(value >> shift);
}

// Client c fills two bytes of the address and add number i three, so different pairs give
// different addresses while c is below 65536 and i below 2^24: c = 3, i = 1000 gives
// 02:00:03:00:03:e8. Returns the library's result, 0 on success.
int add(unsigned c, unsigned i) {
    const uint8_t addr[6] = {0x02,           byte_of(c, 8), byte_of(c, 0),
                             byte_of(i, 16), byte_of(i, 8), byte_of(i, 0)};
    return bridgeAddHATableEntries("br0", 1, addr, addr, addr, 1, 2, "lo", 3, 4);
}

// ---- requests per second ---------------------------------------------------------

constexpr int kRequestsPerClient = 2000;

void requests_per_second(benchmark::State &state, bool model) {
    const int clients = static_cast<int>(state.range(0));
    const std::string name = fresh_name(model ? "standin" : "responder");
    // Just one of the two is created. Both are declared ahead of `attached`, so the answering side
    // outlives the environment setting.
    std::unique_ptr<standin::BackgroundServer> served;
    std::unique_ptr<bench::Responder> responder;
    if (model) {
        served = std::make_unique<standin::BackgroundServer>(name);
    } else {
        responder = std::make_unique<bench::Responder>(name);
    }
    const AttachedTo attached(name);
    unsigned failed = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        // The timed span is this whole call, so what it spends on starting and collecting the
        // children counts as well. Each child returns its own number of failed requests.
        failed += testsys::failures_in_children(static_cast<unsigned>(clients), [](unsigned) {
            unsigned f = 0;
            for (int i = 0; i < kRequestsPerClient; ++i) {
                f += bridgeSetTcpSP("br0", i) != 0;
            }
            return f;
        });
        state.SetIterationTime(seconds_since(start));
    }
    // kIsRate divides the total by the measured time, here the sum of the manual iteration times.
    // With 16 clients and 3 iterations the total is 16 * 2000 * 3 = 96000 requests.
    state.counters["requests/s"] = benchmark::Counter(
        static_cast<double>(clients) * kRequestsPerClient * static_cast<double>(state.iterations()),
        benchmark::Counter::kIsRate);
    state.counters["failed"] = failed;
}

void BM_RequestsPerSecondStandin(benchmark::State &state) {
    requests_per_second(state, true);
}
void BM_RequestsPerSecondResponder(benchmark::State &state) {
    requests_per_second(state, false);
}
// UseManualTime makes the library use the value given to SetIterationTime, which leaves the
// server's setup out of the result.
BENCHMARK(BM_RequestsPerSecondStandin)
    ->Name("load/standin")
    ->ArgName("clients")
    ->Arg(1)
    ->Arg(4)
    ->Arg(16)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RequestsPerSecondResponder)
    ->Name("load/responder")
    ->ArgName("clients")
    ->Arg(1)
    ->Arg(4)
    ->Arg(16)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

// 64 processes of 1000 adds each: none may fail, and the table holds them all.
void BM_SixtyFourClients(benchmark::State &state) {
    unsigned failed = 0;
    size_t stored = 0;
    for (auto _ : state) {
        // A new server in each iteration starts with an empty table, and its setup stays outside
        // the timed span.
        const std::string name = fresh_name("64");
        standin::BackgroundServer served(name);
        const AttachedTo attached(name);
        const auto start = Clock::now();
        failed += testsys::failures_in_children(64, [](unsigned c) {
            unsigned f = 0;
            for (unsigned i = 0; i < 1000; ++i) {
                f += add(c, i) != 0;
            }
            return f;
        });
        state.SetIterationTime(seconds_since(start));
        // Read after the children are done and while the server still lives. add() gives each
        // client its own addresses, so 64 * 1000 = 64000 different entries were sent.
        stored = served.server().state()["bridges"]["br0"]["ha"].size();
    }
    state.counters["failed"] = failed;
    state.counters["stored"] = static_cast<double>(stored);
    state.counters["requests/s"] = benchmark::Counter(
        64000.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SixtyFourClients)
    ->Name("load/standin/64x1000")
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// ---- an add in a full table --------------------------------------------------------

// 65536 single adds through the library, the first 4096 timed against the
// last 4096.
void BM_AddCostAsTheTableFills(benchmark::State &state) {
    double first = 0;
    double last = 0;
    for (auto _ : state) {
        const std::string name = fresh_name("adds");
        standin::BackgroundServer served(name);
        const AttachedTo attached(name);
        const auto start = Clock::now();
        // The checks in the loop come before the add. At i = 4096 the adds 0 to 4095 are done and
        // `first` covers them; at i = 61440 the mark moves, so `last` covers 61440 to 65535, again
        // 4096 adds.
        auto mark = start;
        for (unsigned i = 0; i < 65536; ++i) {
            if (i == 4096) {
                first = seconds_since(mark);
            } else if (i == 65536 - 4096) {
                mark = Clock::now();
            }
            add(0, i);
        }
        last = seconds_since(mark);
        state.SetIterationTime(seconds_since(start));
    }
    // Seconds for 4096 adds become microseconds for one: 0.08192 s gives 20.
    state.counters["first_4096_us_per_add"] = first / 4096 * 1e6;
    state.counters["last_4096_us_per_add"] = last / 4096 * 1e6;
    // A value near 1 means that an add costs about the same however full the table is.
    state.counters["last/first"] = last / first;
}
BENCHMARK(BM_AddCostAsTheTableFills)
    ->Name("scale/65536_adds")
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// ---- dump and load of a full state -------------------------------------------------

// Peak resident memory of a process, from /proc, in MB.
double peak_mb(pid_t pid) {
    const std::string path = "/proc/" + std::to_string(pid) + "/status";
    FILE *status = fopen(path.c_str(), "r");
    // The process may be gone already; -1 stands for no reading, and callers drop it by keeping
    // the larger of two values.
    if (status == nullptr) {
        return -1;
    }
    char line[256];
    long kb = -1;
    while (fgets(line, sizeof line, status) != nullptr) {
        if (strncmp(line, "VmHWM:", 6) == 0) {
            // strtol skips the blanks after the colon and stops at the unit, so a line with 2048
            // kB gives 2048, returned as 2 MB.
            kb = strtol(line + 6, nullptr, 10);
        }
    }
    fclose(status);
    return kb < 0 ? -1 : static_cast<double>(kb) / 1024;
}

// posix_spawn rather than fork: a copy of this large process would count
// towards the child's memory and cost time of its own.
pid_t spawn(const std::vector<std::string> &args, int out_fd, int err_fd) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The two negative values differ: without out_fd the child shares this process's standard
    // output, without err_fd its standard error goes to /dev/null.
    if (out_fd >= 0) {
        posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
    }
    if (err_fd >= 0) {
        posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
    } else {
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    }
    // The pointers refer to the strings in `args`, which stay alive through the call; the list
    // must end with a null pointer.
    std::vector<char *> argv;
    for (const std::string &arg : args) {
        argv.push_back(const_cast<char *>(arg.c_str()));
    }
    argv.push_back(nullptr);
    pid_t child = -1;
    // argv[0] is used as a path, with no search through PATH. Failure is reported by the return
    // value.
    if (posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
        child = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    return child;
}

// Runs --dump NAME to `out_fd`; its exit status, time and peak memory (its
// high-water mark, read while it runs).
struct Dumped {
    int status;
    double seconds;
    double peak_mb;
};

Dumped dump(const std::string &name, int out_fd) {
    const auto start = Clock::now();
    const pid_t child = spawn({DRAVCTL_STANDIN_TOOL, "--dump", name}, out_fd, -1);
    double peak = 0;
    int status = 0;
    // WNOHANG gives 0 while the child runs, so the loop samples its peak about every 500
    // microseconds. Once waitpid has collected the child its /proc entry is gone, and the time can
    // run over by about one sleep.
    while (waitpid(child, &status, WNOHANG) == 0) {
        const double now = peak_mb(child);
        peak = now > peak ? now : peak;
        usleep(500);
    }
    // A child ended by a signal has no exit status and is given as -1, which callers see as a
    // failure like any nonzero status.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, seconds_since(start), peak};
}

// A state of 65536 HA and 65536 HD entries, written as --dump writes it.
std::string full_state_file() {
    standin::Model model;
    const auto send = [&model](uint16_t type, const std::vector<uint8_t> &payload) {
        std::vector<uint8_t> frame(DRAV_HEADER_SIZE + payload.size());
        bridgeInitBuf(frame.data(), static_cast<uint32_t>(frame.size()), "br0");
        auto *header = reinterpret_cast<bridge_msg_header *>(frame.data());
        header->nlmsg_len = static_cast<uint32_t>(frame.size());
        header->nlmsg_type = type;
        if (!payload.empty()) {
            memcpy(frame.data() + DRAV_HEADER_SIZE, payload.data(), payload.size());
        }
        model.reply_to(DRAV_NETLINK_PROTOCOL, frame.data(), frame.size());
    };
    send(DRAV_MSG_ATTACH, {});
    std::vector<ha_entry> ha(65536);
    std::vector<hd_entry> hd(65536);
    for (unsigned i = 0; i < 65536; ++i) {
        const uint8_t addr[6] = {0x02, 0, 0, byte_of(i, 16), byte_of(i, 8), byte_of(i, 0)};
        ha[i].value_a = static_cast<int16_t>(i);
        memcpy(ha[i].addr_1, addr, 6);
        memcpy(ha[i].addr_2, addr, 6);
        ha[i].if_slots[0].if_index = 1;
        ha[i].value_e = static_cast<int32_t>(i);
        memcpy(hd[i].mac_addr, addr, 6);
        memcpy(hd[i].id, addr, 6);
        hd[i].if_index_1 = 1;
        hd[i].entry_value = static_cast<int32_t>(i);
    }
    std::vector<uint8_t> bytes(ha.size() * sizeof(ha_entry));
    memcpy(bytes.data(), ha.data(), bytes.size());
    send(DRAV_MSG_HA_ADD, bytes);
    bytes.resize(hd.size() * sizeof(hd_entry));
    memcpy(bytes.data(), hd.data(), bytes.size());
    send(DRAV_MSG_HD_ADD, bytes);
    char path[] = "/tmp/dravctl-full-state-XXXXXX";
    const int fd = mkstemp(path);
    FILE *file = fdopen(fd, "w");
    model.write_json(file);
    fclose(file);
    return path;
}

void BM_FullState(benchmark::State &state) {
    // Built once, before the loop, so that making the state is not part of the measured time.
    const std::string path = full_state_file();
    double load_s = 0;
    double standin_mb = 0;
    Dumped dumped{};
    for (auto _ : state) {
        const std::string name = fresh_name("state");
        int ends[2];
        if (pipe(ends) != 0) {
            state.SkipWithError("pipe");
            break;
        }
        const standin::Descriptor said(ends[0]);
        standin::Descriptor writer(ends[1]);
        const auto start = Clock::now();
        const pid_t standin = spawn({DRAVCTL_STANDIN_TOOL, "--load", path, name}, -1, writer.get());
        // The child has its own copy of the write end. With this one left open, the read below
        // would never see end of file if the child exited before saying anything.
        writer.reset();
        // It says that it serves once the whole file is in.
        std::string text;
        char chunk[512];
        ssize_t got;
        // The text is collected across reads because the word may arrive in two pieces, such as
        // "ser" and "ving".
        while (text.find("serving") == std::string::npos &&
               (got = read(said.get(), chunk, sizeof chunk)) > 0) {
            text.append(chunk, static_cast<size_t>(got));
        }
        load_s = seconds_since(start);
        const double loaded_mb = peak_mb(standin);
        // The temporary descriptor lives until the end of this full expression, so it stays open
        // for the whole dump.
        dumped = dump(name, standin::Descriptor(open("/dev/null", O_WRONLY)).get());
        const double after_dump_mb = peak_mb(standin);
        // The kernel's high-water mark does not fall as memory is freed, so the second reading
        // normally decides; the first counts if the second failed with -1.
        standin_mb = loaded_mb > after_dump_mb ? loaded_mb : after_dump_mb;
        kill(standin, SIGTERM);
        // Waiting collects the child, so it has ended before the next iteration or the end of the
        // benchmark.
        waitpid(standin, nullptr, 0);
        if (dumped.status != 0) {
            state.SkipWithError("the dump failed");
        }
        // Only the load and the dump count, not the memory readings or the shutdown.
        state.SetIterationTime(load_s + dumped.seconds);
    }
    unlink(path.c_str());
    state.counters["load_s"] = load_s;
    state.counters["dump_s"] = dumped.seconds;
    state.counters["standin_peak_MB"] = standin_mb;
    state.counters["dump_peak_MB"] = dumped.peak_mb;
}
BENCHMARK(BM_FullState)
    ->Name("scale/full_state_load_and_dump")
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

// Expands to a main() that runs the benchmarks registered by the BENCHMARK lines above.
BENCHMARK_MAIN();
