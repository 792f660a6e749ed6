// Who a datagram on a redirected netlink socket comes from, as a receive
// reports it: a redirected peer by its own port id, and any other sender by
// an id that neither the stand-in (0, the kernel's) nor a process can have:
// one with the top bit set, among the ids that the kernel gives sockets of
// its own choosing.
#include <linux/netlink.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "address.hpp"
#include "standin_test.hpp"

namespace {

class RedirectSenders : public StandinTest {
protected:
    uint32_t port(int i) const {
        return 0x50000000u + static_cast<uint32_t>(getpid()) * 8 + static_cast<uint32_t>(i);
    }
};

TEST_F(RedirectSenders, EachSenderHasTheIdOfWhatItIs) {
    const int fd = socket(AF_NETLINK, SOCK_RAW, 25);
    ASSERT_GE(fd, 0);
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_pid = port(0);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local), 0);
    const standin::UnixAddress to = standin::port_address(module->name().c_str(), port(0));

    // Plain datagram sockets past the redirect, bound as each case says.
    struct Sender {
        const char *what;
        std::function<bool(int)> bind_it;
        std::function<bool(uint32_t)> id_ok;
    };
    const std::string name = module->name();
    const Sender senders[] = {
        {"an unbound socket", [](int) { return true; },
         [](uint32_t id) { return id != 0 && (id & 0x80000000u) != 0; }},
        {"a socket of another name",
         [&](int s) {
             const standin::UnixAddress other =
                 standin::abstract_address((name + "-other").c_str(), "port", 7);
             return bind(s, other.raw(), other.length) == 0;
         },
         [](uint32_t id) { return id != 0 && (id & 0x80000000u) != 0; }},
        {"a socket at the port address of 0, which no port is",
         [&](int s) {
             const standin::UnixAddress zero = standin::port_address(name.c_str(), 0);
             return bind(s, zero.raw(), zero.length) == 0;
         },
         [](uint32_t id) { return id != 0 && (id & 0x80000000u) != 0; }},
        {"a peer's port",
         [&](int s) {
             const standin::UnixAddress peer = standin::port_address(name.c_str(), port(1));
             return bind(s, peer.raw(), peer.length) == 0;
         },
         [this](uint32_t id) { return id == port(1); }},
    };
    for (const Sender &sender : senders) {
        SCOPED_TRACE(sender.what);
        const int s = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(s, 0);
        ASSERT_TRUE(sender.bind_it(s)) << strerror(errno);
        const uint8_t byte = 0x5a;
        ASSERT_EQ(sendto(s, &byte, 1, 0, to.raw(), to.length), 1) << strerror(errno);
        uint8_t into[4] = {};
        sockaddr_nl from{};
        socklen_t from_len = sizeof from;
        ASSERT_EQ(recvfrom(fd, into, sizeof into, MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&from),
                           &from_len),
                  1)
            << strerror(errno);
        EXPECT_EQ(from.nl_family, AF_NETLINK);
        EXPECT_TRUE(sender.id_ok(from.nl_pid)) << "id " << from.nl_pid;
        close(s);
    }
    close(fd);
}

}  // namespace
