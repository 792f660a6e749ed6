// The cost of a request: each request through the library against a bare
// exchange written here, the same ten system calls with the same sizes and
// nothing else, both answered by the same in-process responder through the
// netlink redirect. The "library" and "bare" benchmarks give the time and
// rate of each side; the "ratio" benchmarks interleave the two sides and
// give what the library adds as the ratio of their medians, which the
// summary after the table holds against the bounds the library must keep.
#include <fcntl.h>
#include <linux/netlink.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "address.hpp"
#include "children.hpp"
#include "descriptor.hpp"
#include "dravctl.h"
#include "responder.hpp"

namespace {

constexpr const char kBridge[] = "br0";
// The library's wait, which a reply ends at once.
constexpr int kReplyWaitMs = DRAVCTL_REPLY_WAIT_MS;
constexpr int32_t kSnoopingType = DRAV_MSG_SET_TABLE_KIND_5;
constexpr uint32_t kHaAdds = 10000;

uint32_t process_id = 0;

// One exchange exactly as the library makes it, on a frame that is ready:
// socket, fcntl twice, bind, setsockopt twice, sendto, poll, recvfrom, close.
uint32_t bare_exchange(void *frame, uint32_t length, int protocol) {
    const standin::Descriptor socket_fd(socket(AF_NETLINK, SOCK_RAW, protocol));
    const int fd = socket_fd.get();
    const int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_pid = process_id;
    bind(fd, reinterpret_cast<const sockaddr *>(&local), sizeof local);
    const int size = static_cast<int>(length);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size);
    setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    sendto(fd, frame, length, 0, reinterpret_cast<const sockaddr *>(&kernel), sizeof kernel);
    pollfd waiting{fd, POLLIN, 0};
    poll(&waiting, 1, kReplyWaitMs);
    sockaddr_nl sender{};
    socklen_t sender_len = sizeof sender;
    const ssize_t received = recvfrom(fd, frame, length, MSG_WAITALL,
                                      reinterpret_cast<sockaddr *>(&sender), &sender_len);
    if (received < static_cast<ssize_t>(sizeof(bridge_msg_header))) {
        return DRAV_STATUS_FAILURE;
    }
    return static_cast<const bridge_msg_header *>(frame)->status;
}

// A request frame as the library would send it, made once, outside the
// measured loop.
class BareFrame {
public:
    BareFrame(uint32_t payload_len, int32_t msg_type)
        : length_((DRAV_HEADER_SIZE + payload_len + 3u) & ~3u), words_(length_ / 4, 0x5A5A5A5Au) {
        bridgeInitBuf(words_.data(), DRAV_HEADER_SIZE + payload_len, kBridge);
        auto *header = reinterpret_cast<bridge_msg_header *>(words_.data());
        header->nlmsg_len = length_;
        header->nlmsg_type = static_cast<uint16_t>(msg_type);
        header->nlmsg_pid = process_id;
    }
    void *data() {
        return words_.data();
    }
    uint32_t length() const {
        return length_;
    }

private:
    uint32_t length_;
    std::vector<uint32_t> words_;
};

bool failed(benchmark::State &state, bool bad, const char *what) {
    if (bad) {
        state.SkipWithError(what);
    }
    return bad;
}

// ---- a fixed-size request ------------------------------------------------

void fixed_size_library(benchmark::State &state) {
    for (auto _ : state) {
        if (failed(state, bridgeSetTcpSP(kBridge, 1) != 0, "bridgeSetTcpSP failed")) {
            break;
        }
    }
}

void fixed_size_bare(benchmark::State &state) {
    BareFrame frame(sizeof(uint32_t), DRAV_MSG_SET_TCPSP);
    for (auto _ : state) {
        if (failed(state, bare_exchange(frame.data(), frame.length(), DRAV_NETLINK_PROTOCOL) != 0,
                   "bare exchange failed")) {
            break;
        }
    }
}

// ---- a whole-table read of HA entries ---------------------------------

void table_read_library(benchmark::State &state) {
    const auto entries = static_cast<uint32_t>(state.range(0));
    void *table = bridgeAllocTableBuf(entries * DRAV_HA_ENTRY_SIZE, kBridge);
    if (failed(state, table == nullptr, "no table buffer")) {
        return;
    }
    for (auto _ : state) {
        uint32_t count = entries;
        if (failed(state,
                   bridgeTableAction(nullptr, DRAV_TABLE_HA, &count, table, DRAV_TABLE_GET) != 0 ||
                       count != entries,
                   "table read failed")) {
            break;
        }
    }
    bridgeFreeTableBuf(table);
    state.SetBytesProcessed(state.iterations() * entries * DRAV_HA_ENTRY_SIZE);
}

void table_read_bare(benchmark::State &state) {
    const auto entries = static_cast<uint32_t>(state.range(0));
    BareFrame frame(entries * DRAV_HA_ENTRY_SIZE, DRAV_MSG_HA_GET_TABLE);
    for (auto _ : state) {
        if (failed(state, bare_exchange(frame.data(), frame.length(), DRAV_NETLINK_PROTOCOL) != 0,
                   "bare exchange failed")) {
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * entries * DRAV_HA_ENTRY_SIZE);
}

// ---- the snooping request -------------------------------------------------

void snooping_library(benchmark::State &state) {
    const auto size = static_cast<uint32_t>(state.range(0));
    const std::vector<uint8_t> data(size, 0xA5);
    for (auto _ : state) {
        if (failed(state, bridgeSetSnoopingParam(kBridge, kSnoopingType, data.data(), size) != 0,
                   "bridgeSetSnoopingParam failed")) {
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * size);
}

void snooping_bare(benchmark::State &state) {
    const auto size = static_cast<uint32_t>(state.range(0));
    BareFrame frame(size, kSnoopingType);
    for (auto _ : state) {
        if (failed(state,
                   bare_exchange(frame.data(), frame.length(), DRAV_NETLINK_PROTOCOL_SNOOPING) != 0,
                   "bare exchange failed")) {
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * size);
}

// ---- 10 000 HA adds ---------------------------------------------------

// The entry of add number i: every add has an addr_2 of its own.
struct HaAdd {
    uint8_t addr_1[DRAV_HA_ADDR_SIZE] = {0x02, 0, 0, 0, 0, 1};
    uint8_t addr_2[DRAV_HA_ADDR_SIZE] = {0x02, 0, 0, 0, 0, 0};
    uint8_t addr_3[DRAV_HA_ADDR_SIZE] = {0x02, 0, 0, 0, 0, 3};

    explicit HaAdd(uint32_t i) {
        addr_2[3] = static_cast<uint8_t>(i >> 16);
        addr_2[4] = static_cast<uint8_t>(i >> 8);
        addr_2[5] = static_cast<uint8_t>(i);
    }
};

constexpr const char kHaIf[] = "lo";  // an interface that every machine has

// 10 000 HA adds from C, one bridgeAddHATableEntries() each: what a batch of
// 10 000 adds asks of the library.
bool ha_adds_from_c() {
    for (uint32_t i = 0; i < kHaAdds; ++i) {
        const HaAdd add(i);
        if (bridgeAddHATableEntries(kBridge, 1, add.addr_1, add.addr_2, add.addr_3, 2, 3, kHaIf, 4,
                                    5) != 0) {
            return false;
        }
    }
    return true;
}

// The same adds from C in a process of its own, as the tool makes them: each
// exchange then crosses between two processes, as the tool's do, and what is
// left between the two is the tool's own work.
bool ha_adds_from_c_child() {
    return testsys::run_in_child([] { return ha_adds_from_c() ? 0 : 1; }) == 0;
}

void ha_adds_c(benchmark::State &state) {
    for (auto _ : state) {
        if (failed(state, !ha_adds_from_c_child(), "bridgeAddHATableEntries failed")) {
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * kHaAdds);
}

#if defined(DRAVCTL_TOOL)
// The same adds as a batch file for `dravctl -batch`, which the tool runs
// with the redirect preloaded, so that its requests reach the responder too.
class HaAddBatch {
public:
    HaAddBatch() {
        char path[] = "/tmp/dravctl-bench-XXXXXX";
        const int fd = mkstemp(path);
        FILE *file = fd < 0 ? nullptr : fdopen(fd, "w");
        if (file == nullptr) {
            perror("dravctl_bench: batch file");
            exit(1);
        }
        path_ = path;
        for (uint32_t i = 0; i < kHaAdds; ++i) {
            const HaAdd add(i);
            const uint8_t *a1 = add.addr_1, *a2 = add.addr_2, *a3 = add.addr_3;
            fprintf(file,
                    "ha add %s dev %s value-a 1 addr-1 %02x:%02x:%02x:%02x:%02x:%02x "
                    "addr-2 %02x:%02x:%02x:%02x:%02x:%02x addr-3 %02x:%02x:%02x:%02x:%02x:%02x "
                    "value-b 2 value-c 3 value-d 4 value-e 5\n",
                    kBridge, kHaIf, a1[0], a1[1], a1[2], a1[3], a1[4], a1[5], a2[0], a2[1], a2[2],
                    a2[3], a2[4], a2[5], a3[0], a3[1], a3[2], a3[3], a3[4], a3[5]);
        }
        fclose(file);
        // The child of a threaded process only execs: its environment is
        // made here.
        environment_.push_back("LD_PRELOAD=" DRAVCTL_REDIRECT);
        for (char **variable = environ; *variable != nullptr; ++variable) {
            if (strncmp(*variable, "LD_PRELOAD=", 11) != 0) {
                environment_.push_back(*variable);
            }
        }
    }
    ~HaAddBatch() {
        unlink(path_.c_str());
    }
    HaAddBatch(const HaAddBatch &) = delete;
    HaAddBatch &operator=(const HaAddBatch &) = delete;

    // Runs the tool on the file; true when it exits with 0.
    bool run() const {
        std::vector<char *> argv = {const_cast<char *>("dravctl"), const_cast<char *>("-batch"),
                                    const_cast<char *>(path_.c_str()), nullptr};
        std::vector<char *> envp;
        for (const std::string &variable : environment_) {
            envp.push_back(const_cast<char *>(variable.c_str()));
        }
        envp.push_back(nullptr);
        return testsys::run_in_child([&] {
                   const int null = open("/dev/null", O_WRONLY);
                   dup2(null, 1);
                   execve(DRAVCTL_TOOL, argv.data(), envp.data());
                   return 127;
               }) == 0;
    }

private:
    std::string path_;
    std::vector<std::string> environment_;
};

void ha_adds_tool(benchmark::State &state) {
    const HaAddBatch batch;
    for (auto _ : state) {
        if (failed(state, !batch.run(), "dravctl -batch failed")) {
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * kHaAdds);
}
#endif

// ---- the ratios -----------------------------------------------------------

// Library and bare exchange, one after the other in every iteration and in
// turns first, each timed on its own: both see the same machine, and the
// medians of the two series leave out the odd preempted exchange.
class Paired {
public:
    explicit Paired(benchmark::State &state) {
        library_.reserve(static_cast<size_t>(state.max_iterations));
        bare_.reserve(static_cast<size_t>(state.max_iterations));
    }

    template <typename Library, typename Bare>
    bool run(Library library, Bare bare) {
        const bool library_first = (library_.size() % 2) == 0;
        bool ok = true;
        for (int turn = 0; turn < 2; ++turn) {
            const bool is_library = (turn == 0) == library_first;
            const auto start = Clock::now();
            ok = (is_library ? library() : bare()) && ok;
            const double ns =
                std::chrono::duration<double, std::nano>(Clock::now() - start).count();
            (is_library ? library_ : bare_).push_back(ns);
        }
        return ok;
    }

    // The medians of both sides and their ratio; for a request that carries
    // `bytes`, also the bytes per second of each side at its median.
    void report(benchmark::State &state, double bytes = 0, const std::string &first = "library",
                const std::string &second = "bare") {
        const double library = median(library_);
        const double bare = median(bare_);
        state.counters[first + "_us"] = library / 1000;
        state.counters[second + "_us"] = bare / 1000;
        if (bytes > 0 && library > 0 && bare > 0) {
            state.counters[first + "_B/s"] = bytes * 1e9 / library;
            state.counters[second + "_B/s"] = bytes * 1e9 / bare;
        }
        state.counters["ratio"] = bare > 0 ? library / bare : 0;
    }

private:
    using Clock = std::chrono::steady_clock;

    static double median(std::vector<double> &times) {
        if (times.empty()) {
            return 0;
        }
        const auto middle = times.begin() + static_cast<std::ptrdiff_t>(times.size() / 2);
        std::nth_element(times.begin(), middle, times.end());
        return *middle;
    }

    std::vector<double> library_;
    std::vector<double> bare_;
};

void ratio_fixed_size(benchmark::State &state) {
    BareFrame frame(sizeof(uint32_t), DRAV_MSG_SET_TCPSP);
    Paired paired(state);
    for (auto _ : state) {
        const bool ok = paired.run([] { return bridgeSetTcpSP(kBridge, 1) == 0; },
                                   [&] {
                                       return bare_exchange(frame.data(), frame.length(),
                                                            DRAV_NETLINK_PROTOCOL) == 0;
                                   });
        if (failed(state, !ok, "exchange failed")) {
            break;
        }
    }
    paired.report(state);
}

void ratio_table_read(benchmark::State &state) {
    const auto entries = static_cast<uint32_t>(state.range(0));
    void *table = bridgeAllocTableBuf(entries * DRAV_HA_ENTRY_SIZE, kBridge);
    BareFrame frame(entries * DRAV_HA_ENTRY_SIZE, DRAV_MSG_HA_GET_TABLE);
    if (failed(state, table == nullptr, "no table buffer")) {
        return;
    }
    Paired paired(state);
    for (auto _ : state) {
        const bool ok = paired.run(
            [&] {
                uint32_t count = entries;
                return bridgeTableAction(nullptr, DRAV_TABLE_HA, &count, table, DRAV_TABLE_GET) ==
                           0 &&
                       count == entries;
            },
            [&] {
                return bare_exchange(frame.data(), frame.length(), DRAV_NETLINK_PROTOCOL) == 0;
            });
        if (failed(state, !ok, "exchange failed")) {
            break;
        }
    }
    bridgeFreeTableBuf(table);
    paired.report(state, static_cast<double>(entries) * DRAV_HA_ENTRY_SIZE);
}

void ratio_snooping(benchmark::State &state) {
    const auto size = static_cast<uint32_t>(state.range(0));
    const std::vector<uint8_t> data(size, 0xA5);
    BareFrame frame(size, kSnoopingType);
    Paired paired(state);
    for (auto _ : state) {
        const bool ok = paired.run(
            [&] { return bridgeSetSnoopingParam(kBridge, kSnoopingType, data.data(), size) == 0; },
            [&] {
                return bare_exchange(frame.data(), frame.length(),
                                     DRAV_NETLINK_PROTOCOL_SNOOPING) == 0;
            });
        if (failed(state, !ok, "exchange failed")) {
            break;
        }
    }
    paired.report(state, size);
}

#if defined(DRAVCTL_TOOL)
// The tool's batch against the same adds from C.
void ratio_ha_adds(benchmark::State &state) {
    const HaAddBatch batch;
    Paired paired(state);
    for (auto _ : state) {
        if (failed(state, !paired.run([&] { return batch.run(); }, ha_adds_from_c_child),
                   "HA adds failed")) {
            break;
        }
    }
    paired.report(state, 0, "dravctl_batch", "c");
}
#endif

struct Bound {
    const char *family;  // benchmarks "ratio/<family>...": the longest family that matches
    double most;         // 0: reported, not bounded
};

constexpr Bound kBounds[] = {
    {"fixed_size", 1.05},       {"table_read", 1.1}, {"snooping", 0},
    {"snooping/1048576", 1.12},  // a megabyte of the caller's data, copied once behind the header
    {"ha_adds", 1.03},           // dravctl -batch / the same calls from C
};

// Passes every run on to the console and keeps the ratio of each paired
// benchmark, for the summary after the table.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    RatioReporter() : ConsoleReporter(OO_Tabular) {}

    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &run : runs) {
            const auto ratio = run.counters.find("ratio");
            if (!run.error_occurred && run.run_type == Run::RT_Iteration &&
                ratio != run.counters.end()) {
                const std::string &args = run.run_name.args;
                ratios_.push_back(
                    {run.run_name.function_name + (args.empty() ? "" : "/" + args), ratio->second});
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

    // Prints every ratio with its bound; returns false when one is above.
    bool print_ratios() const {
        bool kept = true;
#if defined(DRAVCTL_TOOL)
        printf(
            "\nlibrary / bare (for ha_adds: dravctl -batch / C), medians of interleaved "
            "runs:\n");
#else
        printf("\nlibrary / bare, medians of interleaved runs:\n");
#endif
        for (const auto &[name, ratio] : ratios_) {
            double most = 0;
            size_t matched = 0;
            for (const Bound &bound : kBounds) {
                const std::string family = std::string("ratio/") + bound.family;
                if (family.size() > matched &&
                    (name == family || name.rfind(family + "/", 0) == 0)) {
                    most = bound.most;
                    matched = family.size();
                }
            }
            printf("  %-28s %6.3f", name.c_str() + strlen("ratio/"), ratio);
            if (most > 0) {
                printf("  (at most %.2f)%s", most, ratio > most ? "  ABOVE THE BOUND" : "");
                kept = kept && ratio <= most;
            }
            printf("\n");
        }
        return kept;
    }

private:
    std::vector<std::pair<std::string, double>> ratios_;
};

void register_benchmarks() {
    using benchmark::RegisterBenchmark;
    const auto us = benchmark::kMicrosecond;
    RegisterBenchmark("fixed_size/library", fixed_size_library)->UseRealTime()->Unit(us);
    RegisterBenchmark("fixed_size/bare", fixed_size_bare)->UseRealTime()->Unit(us);
    for (const int64_t entries : {1, 100, 10000}) {
        RegisterBenchmark("table_read/library", table_read_library)
            ->Arg(entries)
            ->UseRealTime()
            ->Unit(us);
        RegisterBenchmark("table_read/bare", table_read_bare)
            ->Arg(entries)
            ->UseRealTime()
            ->Unit(us);
    }
    for (const int64_t size : {5, 64 << 10, 1 << 20}) {
        RegisterBenchmark("snooping/library", snooping_library)->Arg(size)->UseRealTime()->Unit(us);
        RegisterBenchmark("snooping/bare", snooping_bare)->Arg(size)->UseRealTime()->Unit(us);
    }
    RegisterBenchmark("ha_adds/c", ha_adds_c)
        ->Arg(kHaAdds)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
#if defined(DRAVCTL_TOOL)
    RegisterBenchmark("ha_adds/dravctl_batch", ha_adds_tool)
        ->Arg(kHaAdds)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
#endif

    constexpr double kPairedSeconds = 2;
    RegisterBenchmark("ratio/fixed_size", ratio_fixed_size)->MinTime(kPairedSeconds)->Unit(us);
    for (const int64_t entries : {1, 100, 10000}) {
        RegisterBenchmark("ratio/table_read", ratio_table_read)
            ->Arg(entries)
            ->MinTime(kPairedSeconds)
            ->Unit(us);
    }
    for (const int64_t size : {5, 64 << 10, 1 << 20}) {
        RegisterBenchmark("ratio/snooping", ratio_snooping)
            ->Arg(size)
            ->MinTime(kPairedSeconds)
            ->Unit(us);
    }
#if defined(DRAVCTL_TOOL)
    RegisterBenchmark("ratio/ha_adds", ratio_ha_adds)
        ->Arg(kHaAdds)
        ->MinTime(5)
        ->Unit(benchmark::kMillisecond);
#endif
}

}  // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 2;
    }

    process_id = static_cast<uint32_t>(getpid());
    const std::string name = "bench-" + std::to_string(process_id);
    setenv(standin::kEnvironmentVariable, name.c_str(), 1);
    bench::Responder responder(name);

    if (bridgeSetTcpSP(kBridge, 1) != 0) {
        fprintf(stderr,
                "dravctl_bench: a request to the responder failed; every exchange forces its "
                "socket buffer sizes, which needs CAP_NET_ADMIN (run as root, or set "
                "DRAVCTL_STANDIN_UNPRIVILEGED=1 to let the redirect fall back to the plain "
                "options)\n");
        return 1;
    }

    register_benchmarks();
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const bool kept = reporter.print_ratios();
    benchmark::Shutdown();
    return kept ? 0 : 1;
}
