// The netlink redirect: which sockets it takes over, and the setting that
// lets an ordinary user run against the stand-in.
#include <errno.h>
#include <ifaddrs.h>
#include <linux/close_range.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <initializer_list>
#include <vector>

#include "dravctl.h"
#include "address.hpp"
#include "frame_file.hpp"
#include "standin_test.hpp"

namespace {

// The address family that a socket really has, past the redirect (which
// shows a redirected socket as a netlink one), or -1.
int family_of(int fd) {
    sockaddr_storage own{};
    socklen_t own_len = sizeof own;
    if (syscall(SYS_getsockname, fd, reinterpret_cast<sockaddr *>(&own), &own_len) != 0) {
        return -1;
    }
    return own.ss_family;
}

// What opening a netlink socket gave: the socket's family, or the error.
struct Opened {
    int family = -1;
    int error = 0;

    bool operator==(const Opened &) const = default;
};

std::ostream &operator<<(std::ostream &out, const Opened &o) {
    return o.error != 0 ? out << "error " << strerror(o.error) : out << "family " << o.family;
}

Opened closing(int fd) {
    Opened opened;
    if (fd < 0) {
        opened.error = errno;
        return opened;
    }
    opened.family = family_of(fd);
    close(fd);
    return opened;
}

Opened through_the_redirect(int protocol, int type) {
    return closing(socket(AF_NETLINK, type, protocol));
}

// The same request straight to the kernel, past the redirect.
Opened from_the_kernel(int protocol, int type) {
    return closing(static_cast<int>(syscall(SYS_socket, AF_NETLINK, type, protocol)));
}

enum class Named { kModule, kModuleOf25Only, kNothingRunning, kUnset };

struct OpenCase {
    const char *what;
    Named named;
    int protocol;
    bool redirected;
    int type = SOCK_RAW;
};

std::ostream &operator<<(std::ostream &out, const OpenCase &c) {
    return out << c.what;
}

class Opening : public StandinTest, public ::testing::WithParamInterface<OpenCase> {};

// A redirected socket is the stand-in's AF_UNIX one; any other is whatever
// the kernel makes of the request, success or error alike.
TEST_P(Opening, TakesOverExactlyTheProtocolsThatTheStandinServes) {
    const OpenCase c = GetParam();
    std::unique_ptr<standin::ScriptedModule> only_25;
    switch (c.named) {
    case Named::kModule:
        break;
    case Named::kModuleOf25Only:
        only_25 =
            std::make_unique<standin::ScriptedModule>(module->name() + "-25", std::vector<int>{25});
        setenv(standin::kEnvironmentVariable, only_25->name().c_str(), 1);
        break;
    case Named::kNothingRunning:
        setenv(standin::kEnvironmentVariable, (module->name() + "-absent").c_str(), 1);
        break;
    case Named::kUnset:
        unsetenv(standin::kEnvironmentVariable);
        break;
    }
    const Opened opened = through_the_redirect(c.protocol, c.type);
    if (c.redirected) {
        EXPECT_EQ(opened, (Opened{AF_UNIX, 0}));
    } else {
        EXPECT_EQ(opened, from_the_kernel(c.protocol, c.type));
        EXPECT_NE(opened.family, AF_UNIX);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Protocols, Opening,
    ::testing::Values(OpenCase{"served 25", Named::kModule, 25, true},
                      OpenCase{"served 27", Named::kModule, 27, true},
                      OpenCase{"served 25 as SOCK_DGRAM", Named::kModule, 25, true, SOCK_DGRAM},
                      OpenCase{"served 25 as SOCK_STREAM, which netlink refuses", Named::kModule,
                               25, false, SOCK_STREAM},
                      OpenCase{"route", Named::kModule, NETLINK_ROUTE, false},
                      OpenCase{"uevent", Named::kModule, NETLINK_KOBJECT_UEVENT, false},
                      OpenCase{"generic", Named::kModule, NETLINK_GENERIC, false},
                      OpenCase{"unknown to both 26", Named::kModule, 26, false},
                      OpenCase{"beyond the kernel's protocols", Named::kModule, 32, false},
                      OpenCase{"negative", Named::kModule, -1, false},
                      OpenCase{"27 where only 25 is served", Named::kModuleOf25Only, 27, false},
                      OpenCase{"25 where only 25 is served", Named::kModuleOf25Only, 25, true},
                      OpenCase{"no stand-in under the name", Named::kNothingRunning, 25, false},
                      OpenCase{"variable unset", Named::kUnset, 25, false}),
    [](const ::testing::TestParamInfo<OpenCase> &param) {
        std::string name = param.param.what;
        for (char &ch : name) {
            ch = isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
        }
        return name;
    });

// The names of the links that a route socket's dump lists, through the very
// socket(), bind(), sendto() and recvfrom() that the redirect replaces.
std::set<std::string> dump_links(int fd) {
    std::set<std::string> names;
    struct {
        nlmsghdr header;
        ifinfomsg info;
    } request{};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = RTM_GETLINK;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = 1;
    request.info.ifi_family = AF_UNSPEC;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (sendto(fd, &request, sizeof request, 0, reinterpret_cast<sockaddr *>(&kernel),
               sizeof kernel) != static_cast<ssize_t>(sizeof request)) {
        ADD_FAILURE() << "route dump request not sent: " << strerror(errno);
        return names;
    }
    std::vector<uint32_t> buffer(8192);
    for (;;) {
        sockaddr_nl sender{};
        socklen_t sender_len = sizeof sender;
        const ssize_t got = recvfrom(fd, buffer.data(), buffer.size() * 4, 0,
                                     reinterpret_cast<sockaddr *>(&sender), &sender_len);
        if (got <= 0) {
            ADD_FAILURE() << "route dump ended without NLMSG_DONE: " << strerror(errno);
            return names;
        }
        EXPECT_EQ(sender.nl_family, AF_NETLINK);
        EXPECT_EQ(sender.nl_pid, 0u) << "the dump comes from the kernel";
        int left = static_cast<int>(got);
        // NLMSG_OK spelled out: the macro compares an int with the unsigned
        // length, which clang warns about even from a system header.
        for (auto *msg = reinterpret_cast<nlmsghdr *>(buffer.data());
             left >= static_cast<int>(sizeof(nlmsghdr)) && msg->nlmsg_len >= sizeof(nlmsghdr) &&
             msg->nlmsg_len <= static_cast<unsigned>(left);
             msg = NLMSG_NEXT(msg, left)) {
            if (msg->nlmsg_type == NLMSG_DONE) {
                return names;
            }
            if (msg->nlmsg_type == NLMSG_ERROR) {
                ADD_FAILURE() << "the kernel refused the route dump";
                return names;
            }
            if (msg->nlmsg_type != RTM_NEWLINK) {
                continue;
            }
            auto *info = static_cast<ifinfomsg *>(NLMSG_DATA(msg));
            int attributes = static_cast<int>(IFLA_PAYLOAD(msg));
            for (auto *attr = IFLA_RTA(info); RTA_OK(attr, attributes);
                 attr = RTA_NEXT(attr, attributes)) {
                if (attr->rta_type == IFLA_IFNAME) {
                    names.insert(static_cast<const char *>(RTA_DATA(attr)));
                }
            }
        }
    }
}

class KernelNetlink : public StandinTest {};

// A program that reads the system's links over netlink while it also uses the
// library: both work in one process, on sockets open at the same time.
TEST_F(KernelNetlink, RouteSocketListsTheLinksBesideALibraryRequest) {
    const int route = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    ASSERT_GE(route, 0) << strerror(errno);
    sockaddr_nl any{};
    any.nl_family = AF_NETLINK;
    ASSERT_EQ(bind(route, reinterpret_cast<sockaddr *>(&any), sizeof any), 0) << strerror(errno);
    const int size = 1 << 16;
    EXPECT_EQ(setsockopt(route, SOL_SOCKET, SO_RCVBUF, &size, sizeof size), 0);

    std::vector<uint32_t> frame(13);
    bridgeInitBuf(frame.data(), 52, "br0");
    EXPECT_EQ(netlink_msg(4, frame.data(), 0, 25), 0u);
    EXPECT_EQ(module->frame_count(), 1u);

    const std::set<std::string> links = dump_links(route);
    EXPECT_EQ(links.count("lo"), 1u) << "links listed: " << links.size();
    close(route);

    EXPECT_EQ(bridgeAttach("br1"), 0);
    EXPECT_EQ(module->frame_count(), 2u);
}

TEST_F(KernelNetlink, GetifaddrsFindsLoopbackBesideALibraryRequest) {
    ifaddrs *list = nullptr;
    ASSERT_EQ(getifaddrs(&list), 0) << strerror(errno);
    bool loopback = false;
    for (const ifaddrs *entry = list; entry != nullptr; entry = entry->ifa_next) {
        loopback = loopback || strcmp(entry->ifa_name, "lo") == 0;
    }
    freeifaddrs(list);
    EXPECT_TRUE(loopback);
    EXPECT_EQ(bridgeAttach("br0"), 0);
    EXPECT_EQ(module->frame_count(), 1u);
}

// `ip` is a program of the build machine: it runs under the host's redirect
// only.
TEST_F(KernelNetlink, IpListsLinksUnderThePreloadedRedirect) {
#ifndef DRAVCTL_TEST_PRELOAD
    GTEST_SKIP() << "ip is a program of the build machine, which cannot preload this target's "
                    "redirect";
#else
    if (system("command -v ip >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "needs ip (iproute2)";
    }
    const std::string command = std::string("LD_PRELOAD='") + DRAVCTL_TEST_PRELOAD +
                                "' ASAN_OPTIONS=detect_leaks=0 " + standin::kEnvironmentVariable +
                                "=" + module->name() + " ip -br link 2>&1";
    FILE *pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string printed;
    char chunk[512];
    size_t got;
    while ((got = fread(chunk, 1, sizeof chunk, pipe)) > 0) {
        printed.append(chunk, got);
    }
    const int status = pclose(pipe);
    EXPECT_EQ(status, 0) << printed;
    EXPECT_TRUE(printed.rfind("lo ", 0) == 0 || printed.find("\nlo ") != std::string::npos)
        << printed;
    EXPECT_EQ(module->frame_count(), 0u);
#endif
}

using Way = testsys::Unprivileged;

struct UnprivilegedCase {
    const char *what;
    Way how;
    const char *setting;  // nullptr: unset
    bool passes;
};

std::ostream &operator<<(std::ostream &out, const UnprivilegedCase &c) {
    return out << c.what;
}

class Unprivileged : public StandinTest, public ::testing::WithParamInterface<UnprivilegedCase> {};

constexpr int kCouldNotDrop = 2;
constexpr int kOtherSocketPassed = 3;

// The forcing option on a socket that the redirect does not own; true when
// the kernel refused it as it refuses any process without CAP_NET_ADMIN.
bool refused(int fd) {
    const int size = 4096;
    const bool refused_it =
        setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) != 0 && errno == EPERM;
    close(fd);
    return refused_it;
}

TEST_P(Unprivileged, SettingLetsTheForcingBufferOptionsPassOnRedirectedSockets) {
    const UnprivilegedCase c = GetParam();
    if (c.how == Way::as_nobody && testsys::nobody_uid() == 0) {
        GTEST_SKIP() << "needs the user nobody";
    }
    testsys::CapturedOutput err(2);
    const int child_status = testsys::run_in_child([&c] {
        if (!testsys::become(c.how)) {
            return kCouldNotDrop;
        }
        if (c.setting != nullptr) {
            setenv(standin::kUnprivilegedVariable, c.setting, 1);
        }
        std::vector<uint32_t> frame(13);
        bridgeInitBuf(frame.data(), 52, "br0");
        const uint32_t status = netlink_msg(4, frame.data(), 0, 25);
        // The setting never reaches a socket that is not the stand-in's.
        if (!refused(socket(AF_UNIX, SOCK_DGRAM, 0)) ||
            !refused(socket(AF_NETLINK, SOCK_RAW, NETLINK_ROUTE))) {
            return kOtherSocketPassed;
        }
        return status == DRAV_STATUS_SUCCESS ? 0 : 1;
    });
    const std::string printed = err.finish();
    if (child_status == kCouldNotDrop) {
        GTEST_SKIP() << "could not give up CAP_NET_ADMIN";
    }
    EXPECT_NE(child_status, kOtherSocketPassed);
    if (c.passes) {
        EXPECT_EQ(child_status, 0);
        EXPECT_EQ(printed, "");
        EXPECT_EQ(module->frame_count(), 1u);
    } else {
        EXPECT_EQ(child_status, 1);
        EXPECT_EQ(printed, std::string("Setsockopt SO_SNDBUF: ") + strerror(EPERM) + "\n");
        EXPECT_EQ(module->frame_count(), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Settings, Unprivileged,
    ::testing::Values(
        UnprivilegedCase{"capability_dropped_unset", Way::capability_dropped, nullptr, false},
        UnprivilegedCase{"capability_dropped_0", Way::capability_dropped, "0", false},
        UnprivilegedCase{"capability_dropped_empty", Way::capability_dropped, "", false},
        UnprivilegedCase{"capability_dropped_1", Way::capability_dropped, "1", true},
        UnprivilegedCase{"nobody_unset", Way::as_nobody, nullptr, false},
        UnprivilegedCase{"nobody_1", Way::as_nobody, "1", true}),
    [](const ::testing::TestParamInfo<UnprivilegedCase> &param) { return param.param.what; });

// ---- descriptors -------------------------------------------------------------

class Descriptors : public StandinTest {
protected:
    // One exchange on `fd` as the library makes it: bound to `port`, a frame
    // to the kernel, the reply from it. True when the module answered.
    bool exchange(int fd, uint32_t port) {
        sockaddr_nl local{};
        local.nl_family = AF_NETLINK;
        local.nl_pid = port;
        if (bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0) {
            return false;
        }
        std::vector<uint32_t> frame(13);
        bridgeInitBuf(frame.data(), 52, "br0");
        frame[0] = 52;
        sockaddr_nl kernel{};
        kernel.nl_family = AF_NETLINK;
        if (sendto(fd, frame.data(), 52, 0, reinterpret_cast<sockaddr *>(&kernel), sizeof kernel) !=
            52) {
            return false;
        }
        sockaddr_nl sender{};
        socklen_t sender_len = sizeof sender;
        return recvfrom(fd, frame.data(), 52, 0, reinterpret_cast<sockaddr *>(&sender),
                        &sender_len) == 52 &&
               sender.nl_pid == 0;
    }
    static uint32_t port(int i) {
        return 0x40000000u + static_cast<uint32_t>(getpid()) * 16 + static_cast<uint32_t>(i);
    }
};

// A copy of a redirected socket works as the original, whatever its number.
TEST_F(Descriptors, ACopyOfARedirectedSocketIsRedirectedToo) {
    struct Copy {
        const char *how;
        std::function<int(int)> make;
    };
    const Copy copies[] = {
        {"dup", [](int fd) { return dup(fd); }},
        {"dup2", [](int fd) { return dup2(fd, 700); }},
        {"dup3", [](int fd) { return dup3(fd, 701, O_CLOEXEC); }},
        {"F_DUPFD", [](int fd) { return fcntl(fd, F_DUPFD, 702); }},
        {"F_DUPFD_CLOEXEC", [](int fd) { return fcntl(fd, F_DUPFD_CLOEXEC, 703); }},
        {"number 5000", [](int fd) { return dup2(fd, 5000); }},
        {"number 70000", [](int fd) { return dup2(fd, 70000); }},
    };
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < 80000 &&
        files.rlim_max >= 80000) {
        files.rlim_cur = 80000;
        setrlimit(RLIMIT_NOFILE, &files);
    }
    int i = 0;
    for (const Copy &copy : copies) {
        SCOPED_TRACE(copy.how);
        const int original = socket(AF_NETLINK, SOCK_RAW, 25);
        ASSERT_GE(original, 0);
        const int copied = copy.make(original);
        if (copied < 0 && errno == EBADF) {
            close(original);
            continue;  // a descriptor limit below the number: the others still count
        }
        ASSERT_GE(copied, 0) << strerror(errno);
        const size_t before = module->frame_count();
        EXPECT_TRUE(exchange(copied, port(i++)));
        EXPECT_EQ(module->frame_count(), before + 1);
        close(original);
        EXPECT_EQ(family_of(copied), AF_UNIX);
        close(copied);
    }
}

// A number that a redirected socket held, once closed or replaced by any
// path, belongs to whatever holds it now: a pipe or a file put there past
// the redirect (as open() or pipe() would take the number) reads and writes
// as itself.
TEST_F(Descriptors, AReusedNumberIsNotRedirected) {
    struct Release {
        const char *how;
        std::function<void(int, int)> release;  // the redirected socket, the other descriptor
    };
    const Release releases[] = {
        {"close_range",
         [](int fd, int) { close_range(static_cast<unsigned>(fd), static_cast<unsigned>(fd), 0); }},
        {"dup2 over it", [](int fd, int other) { dup2(other, fd); }},
        {"dup3 over it", [](int fd, int other) { dup3(other, fd, 0); }},
        {"fclose(fdopen())", [](int fd, int) { fclose(fdopen(fd, "r+")); }},
        {"the close system call", [](int fd, int) { syscall(SYS_close, fd); }},
        {"the close_range system call", [](int fd, int) { syscall(SYS_close_range, fd, fd, 0); }},
    };
    struct Other {
        const char *what;
        std::function<bool(int[2])> make;  // [0] read end, [1] write end
    };
    const Other others[] = {
        {"a pipe", [](int ends[2]) { return pipe(ends) == 0; }},
        {"a file",
         [](int ends[2]) {
             char path[] = "/tmp/dravctl-reused-XXXXXX";
             ends[1] = mkstemp(path);
             ends[0] = open(path, O_RDONLY);
             unlink(path);
             return ends[0] >= 0 && ends[1] >= 0;
         }},
    };
    for (const Other &other : others) {
        for (const Release &release : releases) {
            SCOPED_TRACE(std::string(release.how) + ", then " + other.what);
            int ends[2];
            ASSERT_TRUE(other.make(ends)) << strerror(errno);
            const int redirected = socket(AF_NETLINK, SOCK_RAW, 25);
            ASSERT_GE(redirected, 0);
            release.release(redirected, ends[1]);
            if (fcntl(redirected, F_GETFD) < 0) {
                // The number, taken again where the redirect does not see it.
                ASSERT_EQ(syscall(SYS_dup3, ends[1], redirected, 0), redirected);
            }
            const size_t before = module->frame_count();
            EXPECT_EQ(write(redirected, "x", 1), 1) << strerror(errno);
            char got = 0;
            EXPECT_EQ(read(ends[0], &got, 1), 1) << "the data went to the other descriptor";
            EXPECT_EQ(module->frame_count(), before);
            close(redirected);
            close(ends[0]);
            close(ends[1]);
        }
    }
}

// Each call that closes descriptors forgets at once the numbers it closed,
// both ends of its range included, and those alone: a closed number taken
// again past the redirect by a copy of the very socket it held (so that no
// check of what the number holds can tell) is a plain socket, the numbers
// beside it stay redirected, and close_range's close-on-exec, or a
// close_range that fails, closes and forgets nothing.
TEST_F(Descriptors, ClosingForgetsTheNumbersItClosedAndNoOthers) {
    // Four redirected sockets from here on, two on each side of the first
    // 4096 numbers' end: the marks come in blocks of as many.
    constexpr int kFirst = 4094;
    constexpr int kCount = 4;
    struct Closing {
        const char *how;
        std::function<void()> close;
        std::set<int> closed;  // from kFirst on
    };
    const Closing closings[] = {
        {"close", [] { close(kFirst + 1); }, {1}},
        {"close_range of one", [] { close_range(kFirst + 1, kFirst + 1, 0); }, {1}},
        {"close_range of two", [] { close_range(kFirst + 1, kFirst + 2, 0); }, {1, 2}},
        {"closefrom", [] { closefrom(kFirst + 2); }, {2, 3}},
        {"close_range with CLOSE_RANGE_CLOEXEC",
         [] { close_range(kFirst, kFirst + kCount - 1, CLOSE_RANGE_CLOEXEC); },
         {}},
        {"close_range refused for a flag it does not know",
         [] { EXPECT_NE(close_range(kFirst, kFirst + kCount - 1, 1u << 30), 0); },
         {}},
    };
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur <= kFirst + kCount &&
        files.rlim_max > kFirst + kCount) {
        files.rlim_cur = kFirst + kCount + 1;
        setrlimit(RLIMIT_NOFILE, &files);
    }
    if (getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur <= kFirst + kCount) {
        GTEST_SKIP() << "a descriptor limit of " << files.rlim_cur;
    }
    for (const Closing &closing : closings) {
        SCOPED_TRACE(closing.how);
        int copies[kCount];  // past the redirect: no marks of their own
        for (int i = 0; i < kCount; ++i) {
            const int fd = socket(AF_NETLINK, SOCK_RAW, 25);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(dup2(fd, kFirst + i), kFirst + i);
            close(fd);
            copies[i] = static_cast<int>(syscall(SYS_dup, kFirst + i));
            ASSERT_GE(copies[i], 0);
        }
        closing.close();
        for (int i = 0; i < kCount; ++i) {
            SCOPED_TRACE(kFirst + i);
            const bool closed = closing.closed.count(i) != 0;
            EXPECT_EQ(fcntl(kFirst + i, F_GETFD) < 0, closed);
            if (closed) {
                ASSERT_EQ(syscall(SYS_dup3, copies[i], kFirst + i, 0), kFirst + i);
            }
            sockaddr_storage own{};
            socklen_t own_len = sizeof own;
            ASSERT_EQ(getsockname(kFirst + i, reinterpret_cast<sockaddr *>(&own), &own_len), 0)
                << strerror(errno);
            EXPECT_EQ(own.ss_family, closed ? AF_UNIX : AF_NETLINK);
            close(kFirst + i);
            close(copies[i]);
        }
    }
}

// The points where the kernel's netlink socket answers in its own way.
TEST_F(Descriptors, AnEmptySendAndASecondBindAnswerAsTheKernelDoes) {
    const int fd = socket(AF_NETLINK, SOCK_RAW, 25);
    ASSERT_GE(fd, 0);
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    char frame[52] = {};
    EXPECT_EQ(sendto(fd, frame, 0, 0, reinterpret_cast<sockaddr *>(&kernel), sizeof kernel), -1);
    EXPECT_EQ(errno, ENODATA);
    EXPECT_EQ(module->frame_count(), 0u) << "nothing reached the module";

    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_pid = port(9);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local), 0);
    const int second = socket(AF_NETLINK, SOCK_RAW, 25);
    EXPECT_EQ(bind(second, reinterpret_cast<sockaddr *>(&local), sizeof local), -1);
    EXPECT_EQ(errno, EADDRINUSE);
    // As the library does, the second socket goes on unbound: its send gives
    // it an address of its own, and the reply comes back to it.
    std::vector<uint32_t> request(13);
    bridgeInitBuf(request.data(), 52, "br0");
    request[0] = 52;
    EXPECT_EQ(
        sendto(second, request.data(), 52, 0, reinterpret_cast<sockaddr *>(&kernel), sizeof kernel),
        52);
    pollfd reply{second, POLLIN, 0};
    ASSERT_EQ(poll(&reply, 1, 2000), 1) << "no reply";
    sockaddr_nl sender{};
    socklen_t sender_len = sizeof sender;
    EXPECT_EQ(
        recvfrom(second, request.data(), 52, 0, reinterpret_cast<sockaddr *>(&sender), &sender_len),
        52);
    EXPECT_EQ(sender.nl_pid, 0u) << "from the module";
    EXPECT_EQ(module->frame_count(), 1u);
    close(second);
    close(fd);
}

// ---- the kernel's answers -----------------------------------------------------

class AsTheKernel : public StandinTest {
protected:
    static uint32_t port(int i) {
        return 0x50000000u + static_cast<uint32_t>(getpid()) * 16 + static_cast<uint32_t>(i);
    }
    static bool bind_to(int fd, uint32_t port_id) {
        sockaddr_nl local{};
        local.nl_family = AF_NETLINK;
        local.nl_pid = port_id;
        return bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) == 0;
    }
    static std::vector<uint32_t> request() {
        std::vector<uint32_t> frame(13);
        bridgeInitBuf(frame.data(), 52, "br0");
        frame[0] = 52;
        return frame;
    }
    static bool readable(int fd) {
        pollfd ready{fd, POLLIN, 0};
        return poll(&ready, 1, 2000) == 1;
    }
};

// What a program can learn of a netlink socket without sending, step by step
// from its making to a second bind. Port ids are the socket's namespace's
// own, so they are recorded as what they are, not as numbers.
struct Identity {
    std::vector<int> options;  // SO_TYPE, SO_DOMAIN, SO_PROTOCOL, and a 1-byte SO_TYPE
    std::vector<long> names;   // per step: getsockname's length, family, port id kind
    std::vector<int> binds;    // per bind: 0 or errno
    int empty_send = 0;        // errno
    long empty_read = -1;

    bool operator==(const Identity &) const = default;
};

std::ostream &operator<<(std::ostream &out, const Identity &id) {
    auto list = [&out](const auto &values) {
        for (const auto v : values) {
            out << v << ' ';
        }
        out << "| ";
    };
    list(id.options);
    list(id.names);
    list(id.binds);
    return out << id.empty_send << ' ' << id.empty_read;
}

// 0 for port id 0, 1 for `expected`, 2 for the process id, 3 for a negative
// one (the kernel's choice when the process id is taken), 4 for anything else.
long port_kind(uint32_t pid, uint32_t expected) {
    if (pid == 0) {
        return 0;
    }
    if (pid == expected) {
        return 1;
    }
    if (pid == static_cast<uint32_t>(getpid())) {
        return 2;
    }
    return (pid & 0x80000000u) != 0 ? 3 : 4;
}

// `fd` and the two sockets of `others` are new, of one kind.
Identity identify(int fd, const int (&others)[2], int protocol, uint32_t chosen) {
    Identity id;
    for (const int option : {SO_TYPE, SO_DOMAIN, SO_PROTOCOL}) {
        int value = -1;
        socklen_t length = sizeof value;
        id.options.push_back(getsockopt(fd, SOL_SOCKET, option, &value, &length) == 0
                                 ? (option == SO_PROTOCOL ? value - protocol : value)
                                 : -errno);
        id.options.push_back(static_cast<int>(length));
    }
    unsigned char first = 0xff;
    socklen_t short_length = 1;
    id.options.push_back(getsockopt(fd, SOL_SOCKET, SO_TYPE, &first, &short_length));
    id.options.push_back(static_cast<int>(short_length));
    auto name = [&id](int socket, uint32_t expected) {
        sockaddr_nl own{};
        own.nl_pid = 0xdeadbeef;
        socklen_t length = sizeof own + 4;
        const int result = getsockname(socket, reinterpret_cast<sockaddr *>(&own), &length);
        id.names.insert(id.names.end(), {result, static_cast<long>(length), own.nl_family,
                                         port_kind(own.nl_pid, expected)});
    };
    auto bind_result = [](int socket, uint32_t port_id) {
        sockaddr_nl local{};
        local.nl_family = AF_NETLINK;
        local.nl_pid = port_id;
        return bind(socket, reinterpret_cast<sockaddr *>(&local), sizeof local) == 0 ? 0 : errno;
    };
    name(fd, chosen);
    id.binds.push_back(bind_result(fd, chosen));
    name(fd, chosen);
    id.binds.push_back(bind_result(fd, chosen));      // the same again: a no-op
    id.binds.push_back(bind_result(fd, chosen + 1));  // another: refused
    id.binds.push_back(bind_result(fd, 0));
    // Autobind: the process id while it is free, then a negative one.
    for (const int other : others) {
        id.binds.push_back(bind_result(other, 0));
        name(other, chosen);
    }
    char byte = 0;
    id.empty_send = send(fd, &byte, 0, 0) < 0 ? errno : 0;
    id.empty_read = static_cast<long>(read(fd, &byte, 0));
    return id;
}

// A kernel netlink socket that stands for a redirected one, past the
// redirect: user-to-user netlink where the system has it, else route (the
// only one that qemu-user passes on of the two).
int kernel_socket(int type, int *protocol) {
    for (const int candidate : {NETLINK_USERSOCK, NETLINK_ROUTE}) {
        const int fd = static_cast<int>(syscall(SYS_socket, AF_NETLINK, type, candidate));
        if (fd >= 0) {
            *protocol = candidate;
            return fd;
        }
    }
    return -1;
}

// A redirected socket of either type answers every question as a kernel
// netlink socket of the same type does (one of the kernel's own protocols
// stands for it), where the redirect used to show its AF_UNIX socket.
TEST_F(AsTheKernel, ASocketTellsWhatItIsAsAKernelSocketDoes) {
    for (const int type : {SOCK_RAW, SOCK_DGRAM}) {
        SCOPED_TRACE(type == SOCK_RAW ? "SOCK_RAW" : "SOCK_DGRAM");
        int protocol = -1;
        const int kernel = kernel_socket(type, &protocol);
        const int kernel_others[2] = {kernel_socket(type, &protocol),
                                      kernel_socket(type, &protocol)};
        ASSERT_GE(kernel, 0) << strerror(errno);
        ASSERT_GE(kernel_others[1], 0) << strerror(errno);
        const Identity reference = identify(kernel, kernel_others, protocol, port(type));
        for (const int fd : {kernel, kernel_others[0], kernel_others[1]}) {
            close(fd);
        }

        const int fd = socket(AF_NETLINK, type, 25);
        const int others[2] = {socket(AF_NETLINK, type, 25), socket(AF_NETLINK, type, 25)};
        ASSERT_EQ(family_of(fd), AF_UNIX) << "redirected";
        ASSERT_EQ(family_of(others[1]), AF_UNIX) << "redirected";
        const Identity redirected = identify(fd, others, 25, port(type));
        EXPECT_EQ(redirected, reference);
        EXPECT_EQ(redirected.options[0], type);
        EXPECT_EQ(redirected.options[2], AF_NETLINK);
        for (const int socket_fd : {fd, others[0], others[1]}) {
            close(socket_fd);
        }
    }
}

// A frame of `length` bytes that the module takes: a request's header, then
// bytes that show where each one went.
std::vector<uint8_t> request_of(size_t length) {
    std::vector<uint32_t> header(13);
    bridgeInitBuf(header.data(), 52, "br0");
    header[0] = static_cast<uint32_t>(length);
    std::vector<uint8_t> frame(length);
    memcpy(frame.data(), header.data(), 52);
    for (size_t i = 52; i < length; ++i) {
        frame[i] = static_cast<uint8_t>(i * 7 + i / 251);
    }
    return frame;
}

// One way to send a frame to the module, with no address or with nl_pid 0.
struct SendWay {
    const char *what;
    std::function<ssize_t(int, const std::vector<uint8_t> &)> send;
};

// One way to receive a frame into `into`; sets `sender` where the call
// tells it.
struct ReceiveWay {
    const char *what;
    std::function<ssize_t(int, std::vector<uint8_t> &into, std::optional<sockaddr_nl> &sender)>
        receive;
};

// The frame in two pieces, split off-centre.
std::vector<iovec> halves(const uint8_t *data, size_t length) {
    const size_t first = length / 3;
    return {iovec{const_cast<uint8_t *>(data), first},
            iovec{const_cast<uint8_t *>(data) + first, length - first}};
}

ssize_t send_message(int fd, const std::vector<uint8_t> &frame, const sockaddr_nl *to) {
    std::vector<iovec> pieces = halves(frame.data(), frame.size());
    msghdr message{};
    message.msg_name = const_cast<sockaddr_nl *>(to);
    message.msg_namelen = to == nullptr ? 0 : sizeof *to;
    message.msg_iov = pieces.data();
    message.msg_iovlen = pieces.size();
    return sendmsg(fd, &message, 0);
}

const SendWay kSendWays[] = {
    {"sendto with no address",
     [](int fd, const std::vector<uint8_t> &f) {
         return sendto(fd, f.data(), f.size(), 0, nullptr, 0);
     }},
    {"send", [](int fd, const std::vector<uint8_t> &f) { return send(fd, f.data(), f.size(), 0); }},
    {"write", [](int fd, const std::vector<uint8_t> &f) { return write(fd, f.data(), f.size()); }},
    {"writev in two pieces",
     [](int fd, const std::vector<uint8_t> &f) {
         const std::vector<iovec> pieces = halves(f.data(), f.size());
         return writev(fd, pieces.data(), static_cast<int>(pieces.size()));
     }},
    {"sendmsg in two pieces, no address",
     [](int fd, const std::vector<uint8_t> &f) { return send_message(fd, f, nullptr); }},
    {"sendmsg in two pieces to nl_pid 0",
     [](int fd, const std::vector<uint8_t> &f) {
         sockaddr_nl kernel{};
         kernel.nl_family = AF_NETLINK;
         return send_message(fd, f, &kernel);
     }},
};

const ReceiveWay kReceiveWays[] = {
    {"recvfrom",
     [](int fd, std::vector<uint8_t> &into, std::optional<sockaddr_nl> &sender) {
         sockaddr_nl from{};
         socklen_t length = sizeof from;
         const ssize_t got = recvfrom(fd, into.data(), into.size(), 0,
                                      reinterpret_cast<sockaddr *>(&from), &length);
         EXPECT_EQ(length, sizeof from);
         sender = from;
         return got;
     }},
    {"recv", [](int fd, std::vector<uint8_t> &into,
                std::optional<sockaddr_nl> &) { return recv(fd, into.data(), into.size(), 0); }},
    {"read", [](int fd, std::vector<uint8_t> &into,
                std::optional<sockaddr_nl> &) { return read(fd, into.data(), into.size()); }},
    {"readv in two pieces",
     [](int fd, std::vector<uint8_t> &into, std::optional<sockaddr_nl> &) {
         const std::vector<iovec> pieces = halves(into.data(), into.size());
         return readv(fd, pieces.data(), static_cast<int>(pieces.size()));
     }},
    {"recvmsg in two pieces",
     [](int fd, std::vector<uint8_t> &into, std::optional<sockaddr_nl> &sender) {
         std::vector<iovec> pieces = halves(into.data(), into.size());
         sockaddr_nl from{};
         char control[64];
         msghdr message{};
         message.msg_name = &from;
         message.msg_namelen = sizeof from;
         message.msg_iov = pieces.data();
         message.msg_iovlen = pieces.size();
         message.msg_control = control;
         message.msg_controllen = sizeof control;
         const ssize_t got = recvmsg(fd, &message, 0);
         EXPECT_EQ(message.msg_namelen, sizeof from);
         EXPECT_EQ(message.msg_controllen, 0u) << "no ancillary data";
         EXPECT_EQ(message.msg_flags, 0);
         sender = from;
         return got;
     }},
};

// Every way to send reaches the module, and every way to receive gets its
// answer whole from nl_pid 0.
TEST_F(AsTheKernel, EverySendAndReceiveCallExchangesWithTheModule) {
    const std::vector<uint8_t> frame = request_of(52);
    for (size_t w = 0; w < std::size(kSendWays); ++w) {
        const SendWay &sending = kSendWays[w];
        // Each receive way with one send way at least.
        static_assert(std::size(kSendWays) >= std::size(kReceiveWays));
        const ReceiveWay &receiving = kReceiveWays[w % std::size(kReceiveWays)];
        SCOPED_TRACE(std::string(sending.what) + ", then " + receiving.what);
        const int fd = socket(AF_NETLINK, SOCK_RAW, 25);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(bind_to(fd, port(static_cast<int>(w))));
        const size_t before = module->frame_count();
        EXPECT_EQ(sending.send(fd, frame), 52) << strerror(errno);
        ASSERT_TRUE(readable(fd)) << "no answer";
        ASSERT_EQ(module->frame_count(), before + 1);
        EXPECT_TRUE(module->frames().back().bytes == frame) << "the frame as it was sent";
        std::vector<uint8_t> reply(60, 0xee);
        std::optional<sockaddr_nl> sender;
        EXPECT_EQ(receiving.receive(fd, reply, sender), 52) << strerror(errno);
        EXPECT_EQ(reply[52], 0xee);
        ASSERT_EQ(frame.size(), 52u);
        EXPECT_TRUE(std::equal(frame.begin(), frame.end(), reply.begin()))
            << "the module echoes the request byte for byte, in its place";
        if (sender) {
            EXPECT_EQ(sender->nl_family, AF_NETLINK);
            EXPECT_EQ(sender->nl_pid, 0u);
        }
        close(fd);
    }
}

// A frame too long for a datagram, sent in pieces, reads whole by every way
// to receive, from the sender's port id.
TEST_F(AsTheKernel, EveryReceiveCallReadsAFrameThatTravelsInAFile) {
    const size_t length = size_t{1} << 20;
    const std::vector<uint8_t> frame = request_of(length);
    int i = 0;
    for (const ReceiveWay &receiving : kReceiveWays) {
        SCOPED_TRACE(receiving.what);
        const int a = socket(AF_NETLINK, SOCK_RAW, 25);
        const int b = socket(AF_NETLINK, SOCK_DGRAM, 25);
        const uint32_t a_port = port(i++);
        const uint32_t b_port = port(i++);
        ASSERT_TRUE(bind_to(a, a_port) && bind_to(b, b_port)) << strerror(errno);
        sockaddr_nl to{};
        to.nl_family = AF_NETLINK;
        to.nl_pid = b_port;
        ASSERT_EQ(send_message(a, frame, &to), static_cast<ssize_t>(length)) << strerror(errno);
        ASSERT_TRUE(readable(b));
        std::vector<uint8_t> into(length + 8, 0xee);
        std::optional<sockaddr_nl> sender;
        EXPECT_EQ(receiving.receive(b, into, sender), static_cast<ssize_t>(length))
            << strerror(errno);
        EXPECT_EQ(into[length], 0xee);
        into.resize(length);
        EXPECT_TRUE(into == frame);
        if (sender) {
            EXPECT_EQ(sender->nl_pid, a_port);
        }
        close(a);
        close(b);
    }
}

// A request longer than the module takes in one datagram reaches it whole in
// a file, and its echo, as long, comes back whole the same way.
TEST_F(AsTheKernel, AFrameTooLongForADatagramReachesTheModuleAndComesBackWhole) {
    const size_t length = size_t{12} << 20;
    const std::vector<uint8_t> frame = request_of(length);
    const int fd = socket(AF_NETLINK, SOCK_RAW, 25);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(bind_to(fd, port(0)));
    ASSERT_EQ(send(fd, frame.data(), frame.size(), 0), static_cast<ssize_t>(length))
        << strerror(errno);
    ASSERT_TRUE(readable(fd)) << "no answer";
    const standin::Frame got = only_frame();
    EXPECT_EQ(got.bytes.size(), length);
    EXPECT_TRUE(got.bytes == frame) << "the frame as it was sent";
    std::vector<uint8_t> reply(length + 8, 0xee);
    EXPECT_EQ(recv(fd, reply.data(), reply.size(), 0), static_cast<ssize_t>(length))
        << strerror(errno);
    EXPECT_EQ(reply[length], 0xee);
    reply.resize(length);
    EXPECT_TRUE(reply == frame) << "the module echoes the request";
    close(fd);
}

// What a receiver learns of a frame cut short: first peeked, then read with
// MSG_TRUNC, then nothing left.
struct CutShort {
    ssize_t peeked = 0;
    int peek_flags = 0;
    bool from_sender = false;
    socklen_t name_length = 0;
    ssize_t truncated = 0;
    int truncated_flags = 0;
    bool first_bytes = false;
    int left = 0;  // errno of one more receive

    bool operator==(const CutShort &) const = default;
};

std::ostream &operator<<(std::ostream &out, const CutShort &c) {
    return out << c.peeked << ' ' << c.peek_flags << ' ' << c.from_sender << ' ' << c.name_length
               << ' ' << c.truncated << ' ' << c.truncated_flags << ' ' << c.first_bytes << ' '
               << c.left;
}

CutShort cut_short(int sender, uint32_t sender_port, int receiver, uint32_t receiver_port,
                   size_t length) {
    CutShort cut;
    const std::vector<uint8_t> frame = request_of(length);
    sockaddr_nl to{};
    to.nl_family = AF_NETLINK;
    to.nl_pid = receiver_port;
    if (send_message(sender, frame, &to) != static_cast<ssize_t>(length)) {
        ADD_FAILURE() << "not sent: " << strerror(errno);
        return cut;
    }
    auto receive = [&](int flags, ssize_t &got, int &message_flags) {
        uint8_t into[16] = {};
        iovec pieces[] = {{into, 10}, {into + 10, 6}};
        sockaddr_nl from{};
        msghdr message{};
        message.msg_name = &from;
        message.msg_namelen = sizeof from;
        message.msg_iov = pieces;
        message.msg_iovlen = 2;
        got = recvmsg(receiver, &message, flags);
        message_flags = message.msg_flags;
        cut.from_sender = from.nl_family == AF_NETLINK && from.nl_pid == sender_port;
        cut.name_length = message.msg_namelen;
        cut.first_bytes = memcmp(into, frame.data(), sizeof into) == 0;
    };
    pollfd ready{receiver, POLLIN, 0};
    if (poll(&ready, 1, 2000) != 1) {
        ADD_FAILURE() << "nothing arrived";
        return cut;
    }
    receive(MSG_PEEK, cut.peeked, cut.peek_flags);
    receive(MSG_TRUNC, cut.truncated, cut.truncated_flags);
    char byte;
    cut.left = recv(receiver, &byte, 1, MSG_DONTWAIT) < 0 ? errno : 0;
    return cut;
}

// A frame cut to the receiver's room reads as the kernel cuts it, peeked or
// read, in a datagram or in a file; the sender is its port id. The kernel's
// answer is compared where the system has user-to-user netlink (qemu-user
// has not).
TEST_F(AsTheKernel, AFrameCutShortReadsAsTheKernelCutsIt) {
    auto pair = [](auto make, uint32_t a_port, uint32_t b_port, size_t length) {
        const int a = make();
        const int b = make();
        EXPECT_TRUE(bind_to(a, a_port) && bind_to(b, b_port)) << strerror(errno);
        const CutShort cut = cut_short(a, a_port, b, b_port, length);
        close(a);
        close(b);
        return cut;
    };
    const auto kernels = [] {
        return static_cast<int>(syscall(SYS_socket, AF_NETLINK, SOCK_RAW, NETLINK_USERSOCK));
    };
    const auto redirected = [] { return socket(AF_NETLINK, SOCK_RAW, 25); };
    // Peeked: the first 16 bytes, cut; then read with MSG_TRUNC: the whole
    // length, cut; then nothing is left.
    const CutShort reference{16, MSG_TRUNC, true, sizeof(sockaddr_nl), 52, MSG_TRUNC, true, EAGAIN};
    if (const int probe = kernels(); probe >= 0) {
        close(probe);
        EXPECT_EQ(pair(kernels, port(1), port(2), 52), reference) << "the kernel's own answer";
    }
    EXPECT_EQ(pair(redirected, port(1), port(2), 52), reference);
    // A frame longer than a datagram, which the kernel would refuse to send.
    CutShort in_a_file = reference;
    in_a_file.truncated = size_t{1} << 20;
    EXPECT_EQ(pair(redirected, port(3), port(4), size_t{1} << 20), in_a_file);
}

// Sends that the kernel refuses, it refuses in its own order.
TEST_F(AsTheKernel, ABadSendIsRefusedAsTheKernelRefusesIt) {
    const int fd = socket(AF_NETLINK, SOCK_RAW, 25);
    ASSERT_GE(fd, 0);
    char frame[52] = {};
    sockaddr_un unix_address{};
    unix_address.sun_family = AF_UNIX;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    struct Bad {
        const char *what;
        const void *to;
        socklen_t to_length;
        size_t length;
        int error;
    };
    const Bad bads[] = {
        {"an AF_UNIX address", &unix_address, sizeof unix_address, sizeof frame, EINVAL},
        {"a short netlink address", &kernel, sizeof kernel - 1, sizeof frame, EINVAL},
        {"no bytes, with a bad address too", &unix_address, sizeof unix_address, 0, ENODATA},
    };
    for (const Bad &bad : bads) {
        SCOPED_TRACE(bad.what);
        iovec piece{frame, bad.length};
        msghdr message{};
        message.msg_name = const_cast<void *>(bad.to);
        message.msg_namelen = bad.to_length;
        message.msg_iov = &piece;
        message.msg_iovlen = 1;
        EXPECT_EQ(sendmsg(fd, &message, 0), -1);
        EXPECT_EQ(errno, bad.error);
        EXPECT_EQ(
            sendto(fd, frame, bad.length, 0, static_cast<const sockaddr *>(bad.to), bad.to_length),
            -1);
        EXPECT_EQ(errno, bad.error);
    }
    EXPECT_EQ(module->frame_count(), 0u);
    close(fd);
}

// ---- frames in files from strangers -------------------------------------------

class FramesInFiles : public StandinTest {
protected:
    static uint32_t port(int i) {
        return 0x60000000u + static_cast<uint32_t>(getpid()) * 16 + static_cast<uint32_t>(i);
    }

    // What make() returns where the system has no such descriptor.
    static constexpr int kNoSuchKind = -2;

    // A descriptor of one kind that holds a frame the module would take;
    // `keep` holds what must stay open beside it (a pipe's write end, so
    // that a read past its bytes would wait).
    struct Kind {
        const char *what;
        bool shared_memory;
        std::function<int(int *keep)> make;
    };
    static std::vector<uint8_t> frame() {
        std::vector<uint8_t> bytes(DRAV_HEADER_SIZE);
        bridgeInitBuf(bytes.data(), DRAV_HEADER_SIZE, "br0");
        const uint32_t length = DRAV_HEADER_SIZE;
        memcpy(bytes.data(), &length, sizeof length);
        return bytes;
    }
    static int filled(int fd) {
        const std::vector<uint8_t> bytes = frame();
        return fd >= 0 &&
                       write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size())
                   ? fd
                   : -1;
    }
    static std::vector<Kind> kinds() {
        return {
            {"a pipe", false,
             [](int *keep) {
                 int ends[2];
                 if (pipe(ends) != 0) {
                     return -1;
                 }
                 *keep = ends[1];
                 filled(ends[1]);
                 return ends[0];
             }},
            {"a FIFO", false,
             [](int *) {
                 char path[] = "/tmp/dravctl-fifo-XXXXXX";
                 const int made = mkstemp(path);
                 close(made);
                 unlink(path);
                 if (mkfifo(path, 0600) != 0) {
                     return -1;
                 }
                 const int fd = filled(open(path, O_RDWR));
                 unlink(path);
                 return fd;
             }},
            // Shared memory too, but no file: its read may wait as a pipe's.
            {"a FIFO on shared memory", false,
             [](int *) {
                 char path[] = "/dev/shm/dravctl-fifo-XXXXXX";
                 const int made = mkstemp(path);
                 if (made < 0) {
                     return kNoSuchKind;
                 }
                 close(made);
                 unlink(path);
                 if (mkfifo(path, 0600) != 0) {
                     return kNoSuchKind;
                 }
                 const int fd = filled(open(path, O_RDWR));
                 unlink(path);
                 return fd;
             }},
            {"a file on disk", false,
             [](int *) {
                 char path[] = "/tmp/dravctl-frame-XXXXXX";
                 const int fd = filled(mkstemp(path));
                 unlink(path);
                 return fd;
             }},
            {"a memfd", true, [](int *) { return filled(memfd_create("frame", MFD_CLOEXEC)); }},
        };
    }

    // A datagram socket of the system, past the redirect; bound to the port
    // address of `bound_port` unless that is 0.
    int stranger(uint32_t bound_port) const {
        const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd >= 0 && bound_port != 0) {
            const standin::UnixAddress own =
                standin::port_address(module->name().c_str(), bound_port);
            if (bind(fd, own.raw(), own.length) != 0) {
                close(fd);
                return -1;
            }
        }
        return fd;
    }

    // Closes what a case opened; -1 stands for what it did not.
    static void close_opened(std::initializer_list<int> fds) {
        for (const int fd : fds) {
            if (fd >= 0) {
                close(fd);
            }
        }
    }

    static bool send_file(int from, const standin::UnixAddress &to, int file) {
        return standin::send_with_file(from, standin::kFrameInFile, standin::kFrameInFileLength,
                                       file, 0, to.raw(), to.length) >= 0;
    }
};

// Only shared memory is read as a frame by the stand-in; anything else is
// refused at once, and the stand-in goes on serving.
TEST_F(FramesInFiles, TheStandinReadsOnlySharedMemory) {
    int i = 0;
    for (const Kind &kind : kinds()) {
        SCOPED_TRACE(kind.what);
        int keep = -1;
        const int file = kind.make(&keep);
        if (file == kNoSuchKind) {
            continue;
        }
        ASSERT_GE(file, 0) << strerror(errno);
        const int from = stranger(port(i++));
        ASSERT_GE(from, 0) << strerror(errno);
        const size_t before = module->frame_count();
        ASSERT_TRUE(send_file(from, standin::module_address(module->name().c_str(), 25), file))
            << strerror(errno);
        const ReplyWait wait;
        EXPECT_EQ(bridgeAttach("br0"), 0);
        EXPECT_TRUE(wait.ended_before_the_wait());
        EXPECT_EQ(module->frame_count(), before + (kind.shared_memory ? 2 : 1));
        close_opened({file, keep, from});
    }
}

// A descriptor that reaches a waiting request's port from anyone but the
// stand-in, of any kind, leaves the request its own answer, in time.
TEST_F(FramesInFiles, AStrangersDescriptorLeavesTheWaitingRequestItsAnswer) {
    int i = 0;
    for (const bool from_a_port : {false, true}) {
        for (const Kind &kind : kinds()) {
            SCOPED_TRACE(std::string(kind.what) +
                         (from_a_port ? " from a port" : " from elsewhere"));
            int keep = -1;
            const int file = kind.make(&keep);
            if (file == kNoSuchKind) {
                continue;
            }
            ASSERT_GE(file, 0) << strerror(errno);
            const int from = stranger(from_a_port ? port(i++) : 0);
            ASSERT_GE(from, 0) << strerror(errno);
            const standin::UnixAddress client =
                standin::port_address(module->name().c_str(), static_cast<uint32_t>(getpid()));
            bool sent = false;
            module->observe([&](const standin::Frame &) { sent = send_file(from, client, file); });
            standin::Reply reply;
            reply.status = DRAV_STATUS_INVALID_PARAMETER;
            reply.delay_ms = 50;
            module->answer(reply);
            const ReplyWait wait;
            EXPECT_EQ(bridgeAttach("br0"), -1);
            EXPECT_TRUE(wait.ended_before_the_wait());
            module->observe(nullptr);
            EXPECT_TRUE(sent) << strerror(errno);
            uint32_t status = 0;
            EXPECT_EQ(dravctl_last_cause(&status), static_cast<uint32_t>(DRAV_CAUSE_STATUS));
            EXPECT_EQ(status, static_cast<uint32_t>(DRAV_STATUS_INVALID_PARAMETER));
            close_opened({file, keep, from});
        }
    }
}

// A redirected socket takes a frame in a file from a redirected peer (a port
// address) only, and never one that is not shared memory.
TEST_F(FramesInFiles, ASocketTakesFilesOnlyFromPeersAndOnlySharedMemory) {
    const int fd = socket(AF_NETLINK, SOCK_RAW, 25);
    ASSERT_GE(fd, 0);
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_pid = port(14);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local), 0);
    const standin::UnixAddress to = standin::port_address(module->name().c_str(), port(14));
    int i = 0;
    for (const bool from_a_port : {false, true}) {
        for (const Kind &kind : kinds()) {
            SCOPED_TRACE(std::string(kind.what) +
                         (from_a_port ? " from a port" : " from elsewhere"));
            int keep = -1;
            const int file = kind.make(&keep);
            if (file == kNoSuchKind) {
                continue;
            }
            const int from = stranger(from_a_port ? port(i++) : 0);
            ASSERT_TRUE(file >= 0 && from >= 0) << strerror(errno);
            ASSERT_TRUE(send_file(from, to, file)) << strerror(errno);
            std::vector<uint8_t> into(DRAV_HEADER_SIZE + 4, 0xee);
            const ssize_t got = recv(fd, into.data(), into.size(), MSG_DONTWAIT);
            if (from_a_port && kind.shared_memory) {
                EXPECT_EQ(got, static_cast<ssize_t>(DRAV_HEADER_SIZE)) << strerror(errno);
                into.resize(DRAV_HEADER_SIZE);
                EXPECT_TRUE(into == frame());
            } else {
                EXPECT_EQ(got, -1);
                EXPECT_EQ(errno, EAGAIN);
            }
            close_opened({file, keep, from});
        }
    }
    close(fd);
}

// A dropped descriptor takes nothing else with it: the datagram behind it
// is read, and peeked at, as it came.
TEST_F(FramesInFiles, ADroppedDescriptorLeavesTheNextDatagramQueued) {
    const int fd = socket(AF_NETLINK, SOCK_RAW, 25);
    ASSERT_GE(fd, 0);
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_pid = port(15);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local), 0);
    const standin::UnixAddress to = standin::port_address(module->name().c_str(), port(15));
    const int from = stranger(0);
    ASSERT_GE(from, 0);
    for (const int flags : {0, static_cast<int>(MSG_PEEK)}) {
        SCOPED_TRACE(flags == 0 ? "read" : "peeked");
        int ends[2];
        ASSERT_EQ(pipe(ends), 0);
        ASSERT_TRUE(send_file(from, to, ends[0]));
        ASSERT_EQ(sendto(from, "next", 4, 0, to.raw(), to.length), 4);
        char got[8] = {};
        ASSERT_EQ(recv(fd, got, sizeof got, flags | MSG_DONTWAIT), 4) << strerror(errno);
        EXPECT_EQ(std::string(got, 4), "next");
        if (flags == MSG_PEEK) {
            ASSERT_EQ(recv(fd, got, sizeof got, MSG_DONTWAIT), 4) << "the peeked one, still queued";
        }
        EXPECT_EQ(recv(fd, got, sizeof got, MSG_DONTWAIT), -1);
        close(ends[0]);
        close(ends[1]);
    }
    close(from);
    close(fd);
}

// ---- answers that a socket never read ------------------------------------------

class ClosedSockets : public StandinTest {
protected:
    // More than a datagram socket's queue holds (10): the stand-in keeps the
    // rest of the replies for the socket.
    static constexpr int kUnread = 16;

    static int bound(uint32_t port_id) {
        const int fd = socket(AF_NETLINK, SOCK_RAW, 25);
        sockaddr_nl local{};
        local.nl_family = AF_NETLINK;
        local.nl_pid = port_id;
        if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0) {
            close(fd);
            return -1;
        }
        return fd;
    }
    static bool request(int fd) {
        std::vector<uint32_t> frame(13);
        bridgeInitBuf(frame.data(), 52, "br9");
        frame[0] = 52;
        sockaddr_nl kernel{};
        kernel.nl_family = AF_NETLINK;
        return sendto(fd, frame.data(), 52, 0, reinterpret_cast<sockaddr *>(&kernel),
                      sizeof kernel) == 52;
    }
    // The status of the next reply on `fd`; -1 for none within the wait.
    static long reply_status(int fd) {
        pollfd waiting{fd, POLLIN, 0};
        bridge_msg_header reply{};
        if (poll(&waiting, 1, static_cast<int>(ReplyWait::kWaitMs)) != 1 ||
            recv(fd, &reply, sizeof reply, MSG_DONTWAIT) != static_cast<ssize_t>(sizeof reply)) {
            return -1;
        }
        return static_cast<long>(reply.status);
    }
    void refuse_next(int count) {
        for (int i = 0; i < count; ++i) {
            answer_status(DRAV_STATUS_NOT_FOUND);
        }
    }
};

// A socket that sent requests and closed without reading their replies,
// some of which the stand-in still held for it, leaves the next socket of
// its port id nothing of them.
TEST_F(ClosedSockets, TakeTheirUnreadAnswersAlong) {
    const uint32_t pid = static_cast<uint32_t>(getpid());
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE(round);
        refuse_next(kUnread + 1);
        answer_status(DRAV_STATUS_SUCCESS);
        const int fd = bound(pid);
        ASSERT_GE(fd, 0) << strerror(errno);
        for (int i = 0; i < kUnread; ++i) {
            ASSERT_TRUE(request(fd)) << strerror(errno);
        }
        // Answered in turn: once this one is, so are the unread ones.
        const int fence = bound(pid ^ 0x20000000u);
        ASSERT_GE(fence, 0) << strerror(errno);
        ASSERT_TRUE(request(fence));
        EXPECT_EQ(reply_status(fence), DRAV_STATUS_NOT_FOUND);
        close(fence);
        close(fd);
        EXPECT_EQ(bridgeSetBridgeMode("br0", round % 2), 0);
        EXPECT_EQ(dravctl_last_cause(nullptr), static_cast<uint32_t>(DRAV_CAUSE_NONE));
    }
}

// Two sockets of one process open at once: each gets its own replies, the
// library's socket while the other has a full queue and more held for it.
TEST_F(ClosedSockets, TwoOpenSocketsEachGetTheirOwnAnswers) {
    const int other = bound(static_cast<uint32_t>(getpid()) ^ 0x20000000u);
    ASSERT_GE(other, 0) << strerror(errno);
    refuse_next(kUnread);
    answer_status(DRAV_STATUS_SUCCESS);
    for (int i = 0; i < kUnread; ++i) {
        ASSERT_TRUE(request(other)) << strerror(errno);
    }
    EXPECT_EQ(bridgeSetBridgeMode("br0", 1), 0);
    EXPECT_EQ(reply_status(other), DRAV_STATUS_NOT_FOUND);
    close(other);
}

}  // namespace
