// The netlink redirect: which sockets it takes over, and the setting that
// lets an ordinary user run against the stand-in.
#include <errno.h>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <functional>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "dravctl.h"
#include "address.hpp"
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

Opened through_the_redirect(int protocol) {
    return closing(socket(AF_NETLINK, SOCK_RAW, protocol));
}

// The same request straight to the kernel, past the redirect.
Opened from_the_kernel(int protocol) {
    return closing(static_cast<int>(syscall(SYS_socket, AF_NETLINK, SOCK_RAW, protocol)));
}

enum class Named { kModule, kModuleOf25Only, kNothingRunning, kUnset };

struct OpenCase {
    const char *what;
    Named named;
    int protocol;
    bool redirected;
};

std::ostream &operator<<(std::ostream &out, const OpenCase &c) { return out << c.what; }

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
        only_25 = std::make_unique<standin::ScriptedModule>(module->name() + "-25",
                                                            std::vector<int>{25});
        setenv(standin::kEnvironmentVariable, only_25->name().c_str(), 1);
        break;
    case Named::kNothingRunning:
        setenv(standin::kEnvironmentVariable, (module->name() + "-absent").c_str(), 1);
        break;
    case Named::kUnset:
        unsetenv(standin::kEnvironmentVariable);
        break;
    }
    const Opened opened = through_the_redirect(c.protocol);
    if (c.redirected) {
        EXPECT_EQ(opened, (Opened{AF_UNIX, 0}));
    } else {
        EXPECT_EQ(opened, from_the_kernel(c.protocol));
        EXPECT_NE(opened.family, AF_UNIX);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Protocols, Opening,
    ::testing::Values(
        OpenCase{"served 25", Named::kModule, 25, true},
        OpenCase{"served 27", Named::kModule, 27, true},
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
        for (auto *msg = reinterpret_cast<nlmsghdr *>(buffer.data()); NLMSG_OK(msg, left);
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

std::ostream &operator<<(std::ostream &out, const UnprivilegedCase &c) { return out << c.what; }

class Unprivileged : public StandinTest,
                     public ::testing::WithParamInterface<UnprivilegedCase> {};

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
        if (sendto(fd, frame.data(), 52, 0, reinterpret_cast<sockaddr *>(&kernel), sizeof kernel) != 52) {
            return false;
        }
        sockaddr_nl sender{};
        socklen_t sender_len = sizeof sender;
        return recvfrom(fd, frame.data(), 52, 0, reinterpret_cast<sockaddr *>(&sender), &sender_len) == 52 &&
               sender.nl_pid == 0;
    }
    static uint32_t port(int i) { return 0x40000000u + static_cast<uint32_t>(getpid()) * 16 + static_cast<uint32_t>(i); }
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
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < 80000 && files.rlim_max >= 80000) {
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
// path, belongs to whatever holds it now.
TEST_F(Descriptors, AReusedNumberIsNotRedirected) {
    struct Release {
        const char *how;
        std::function<void(int, int)> release;  // the redirected socket, the other descriptor
    };
    const Release releases[] = {
        {"close_range", [](int fd, int) { close_range(static_cast<unsigned>(fd), static_cast<unsigned>(fd), 0); }},
        {"dup2 over it", [](int fd, int other) { dup2(other, fd); }},
        {"dup3 over it", [](int fd, int other) { dup3(other, fd, 0); }},
    };
    for (const Release &release : releases) {
        SCOPED_TRACE(release.how);
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, pair), 0);
        const int redirected = socket(AF_NETLINK, SOCK_RAW, 25);
        ASSERT_GE(redirected, 0);
        release.release(redirected, pair[0]);
        if (fcntl(redirected, F_GETFD) < 0) {
            ASSERT_EQ(dup2(pair[0], redirected), redirected);  // the number, taken again
        }
        const size_t before = module->frame_count();
        ASSERT_EQ(sendto(redirected, "x", 1, 0, nullptr, 0), 1) << strerror(errno);
        char got = 0;
        EXPECT_EQ(recv(pair[1], &got, 1, MSG_DONTWAIT), 1) << "the data went to the pair's other end";
        EXPECT_EQ(module->frame_count(), before);
        close(redirected);
        close(pair[0]);
        close(pair[1]);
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
    EXPECT_EQ(sendto(second, request.data(), 52, 0, reinterpret_cast<sockaddr *>(&kernel), sizeof kernel), 52);
    pollfd reply{second, POLLIN, 0};
    ASSERT_EQ(poll(&reply, 1, 2000), 1) << "no reply";
    sockaddr_nl sender{};
    socklen_t sender_len = sizeof sender;
    EXPECT_EQ(recvfrom(second, request.data(), 52, 0, reinterpret_cast<sockaddr *>(&sender), &sender_len), 52);
    EXPECT_EQ(sender.nl_pid, 0u) << "from the module";
    EXPECT_EQ(module->frame_count(), 1u);
    close(second);
    close(fd);
}

}  // namespace
