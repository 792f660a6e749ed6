// A reply that the server sends later (as a replay with --timing does) to a
// frame of the other byte order: traced in that order and said to be, as a
// reply sent at once is.
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "address.hpp"
#include "dravctl.h"
#include "server/server.hpp"
#include "wire.hpp"

namespace {

// The frame as a processor of the other byte order writes it: a header
// alone, so that only the header's numbers are turned.
std::vector<uint8_t> attach_in_other_order() {
    std::vector<uint8_t> f = wire::frame(DRAV_MSG_ATTACH, {});
    // The eight 32-bit words of the header. The bridge name at bytes 16 to 31 is text and has no
    // order.
    for (const size_t at : {0u, 8u, 12u, 32u, 36u, 40u, 44u, 48u}) {
        std::reverse(f.begin() + static_cast<long>(at), f.begin() + static_cast<long>(at + 4));
    }
    std::reverse(f.begin() + 4, f.begin() + 6);
    std::reverse(f.begin() + 6, f.begin() + 8);
    return f;
}

// The trace's lines as they come, until `count` of them or 10 s.
std::vector<std::string> trace_lines(int fd, size_t count) {
    std::string text;
    std::vector<std::string> lines;
    // Up to 100 polls of 100 ms bound the wait; a pass that reads data counts as one too.
    for (int waits = 0; lines.size() < count && waits < 100; ++waits) {
        pollfd waiting{fd, POLLIN, 0};
        if (poll(&waiting, 1, 100) <= 0) {
            continue;
        }
        char chunk[512];
        const ssize_t got = read(fd, chunk, sizeof chunk);
        if (got <= 0) {
            break;
        }
        text.append(chunk, static_cast<size_t>(got));
        size_t end;
        // A read may end inside a line; what follows the last newline stays in text for the next
        // read.
        while ((end = text.find('\n')) != std::string::npos) {
            lines.push_back(text.substr(0, end));
            text.erase(0, end + 1);
        }
    }
    return lines;
}

// The go pipe parts the request from its reply: respond keeps the reply in held and returns none,
// and a byte on the pipe makes the server's watch send it.
TEST(ServerLater, AReplySentLaterToAFrameOfTheOtherOrderIsTracedInIt) {
    int trace[2];
    int go[2];
    ASSERT_EQ(pipe(trace), 0);
    ASSERT_EQ(pipe(go), 0);
    struct Held {
        int protocol;
        standin::Bytes reply;
        standin::Peer client;
    };
    std::optional<Held> held;
    standin::ServerOptions options;
    options.trace_fd = trace[1];
    options.respond = [&held](const standin::ReceivedFrame &request, standin::Model &model) {
        std::optional<standin::Bytes> reply =
            model.reply_to(request.protocol, request.frame, request.length);
        if (reply) {
            held = Held{request.protocol, *reply, request.peer};
        }
        return std::optional<standin::Bytes>();
    };
    // The process id keeps test processes that run side by side from claiming the same abstract
    // address.
    const std::string name = "later-" + std::to_string(getpid());
    std::optional<standin::Server> server;
    server.emplace(name, standin::Model{}, options);
    server->watch(go[0], [&] {
        // The byte is taken out, or the pipe would stay readable and the watch could fire again.
        char byte;
        (void)!read(go[0], &byte, 1);
        if (held) {
            server->send_later(held->protocol, held->reply, held->client);
        }
    });
    std::thread serving([&] { server->run(); });

    const int client = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(client, 0);
    // The client needs an address of its own, or there would be nowhere to send the reply.
    const standin::UnixAddress own = standin::abstract_address(name.c_str(), "client", 1);
    ASSERT_EQ(bind(client, own.raw(), own.length), 0);
    const std::vector<uint8_t> request = attach_in_other_order();
    const standin::UnixAddress module = standin::module_address(name.c_str(), 25);
    ASSERT_EQ(sendto(client, request.data(), request.size(), 0, module.raw(), module.length),
              static_cast<ssize_t>(request.size()));
    const std::vector<std::string> before = trace_lines(trace[0], 1);
    ASSERT_EQ(write(go[1], "x", 1), 1);

    // Larger than the 52 bytes expected, so that a reply too long shows in the length recv
    // returns.
    uint8_t reply[64] = {};
    pollfd waiting{client, POLLIN, 0};
    ASSERT_EQ(poll(&waiting, 1, 10000), 1);
    EXPECT_EQ(recv(client, reply, sizeof reply, 0), static_cast<ssize_t>(request.size()));
    // 52 is 34 00 00 00 on a little-endian host, so the request and its reply start with 00 00 00
    // 34 there.
    EXPECT_EQ(memcmp(reply, request.data(), 4), 0) << "the length word in the request's order";
    const std::vector<std::string> after = trace_lines(trace[0], 1);

    // run() has to have returned before the server is destroyed, and the descriptors it uses are
    // closed after that.
    server->stop();
    serving.join();
    server.reset();
    for (const int fd : {client, trace[0], trace[1], go[0], go[1]}) {
        close(fd);
    }
    // The order named is the frame's, the opposite of the host's.
    const std::string order = wire::big_endian_host() ? "little-endian" : "big-endian";
    ASSERT_EQ(before.size(), 1u);
    EXPECT_EQ(before[0], "-> 25 ATTACH \"br0\" byte_order=" + order);
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0], "<- 25 ATTACH \"br0\" DRAV_STATUS_SUCCESS byte_order=" + order);
}

}  // namespace
