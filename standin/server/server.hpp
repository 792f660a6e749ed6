// Serves a Model on the abstract addresses that the netlink redirect sends to
// (see address.hpp), and answers control requests on
// "dravctl-standin/NAME/control/0" between frames. Each wake-up takes every
// datagram that is waiting, the protocols in turn, so that a busy client
// keeps no other waiting for long; frames may come in a datagram or in a
// file beside one, in either byte order.
//
// The server never waits on a peer: replies go out with MSG_DONTWAIT. A
// client whose queue is full (net.unix.max_dgram_qlen datagrams) gets its
// further replies later, as they fit: they wait for it as a netlink socket's
// receive buffer holds them, up to the receive buffer that the client's
// socket has, each counted with the kernel's cost of a message; beyond that
// a reply is lost, as the kernel drops it. The buffer comes from the
// kernel's socket diagnostics (peer_queue.hpp); without them (under
// qemu-user) such a reply is lost. A client that is gone loses its replies,
// which is no error of the server's. Its trace goes through a queue of its own
// (TraceLines), so a trace reader cannot hold it up either.
//
// In a test:
//     standin::BackgroundServer served("t1");       // serves on a thread
//     setenv("DRAVCTL_STANDIN", "t1", 1);
//     ... library calls ...
//     nlohmann::json state = served.server().state();
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/un.h>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "model/model.hpp"
#include "server/trace_lines.hpp"

namespace standin {

enum class Direction { in, out };

// Called on the serving thread for every datagram received on a module
// address and every reply sent (also one that the client did not take).
using Tap = std::function<void(Direction, int protocol, const uint8_t *bytes, size_t length)>;

struct ServerOptions {
    std::vector<int> protocols = {DRAV_NETLINK_PROTOCOL, DRAV_NETLINK_PROTOCOL_SNOOPING};
    int trace_fd = -1;  // one line per request and reply, see TraceLines; -1: none
    Tap tap;
};

// The control request that asks for the state; the answer is a datagram
// "state" carrying a descriptor (SCM_RIGHTS) of a file that holds the JSON,
// written entry by entry.
inline constexpr char kDumpRequest[] = "dump";
inline constexpr char kDumpAnswer[] = "state";

class Server {
public:
    // Binds every address; throws std::runtime_error when one is taken or
    // the name does not fit an address.
    Server(std::string name, Model model = {}, ServerOptions options = {});
    ~Server();
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;

    const std::string &name() const {
        return name_;
    }

    // Serves until stop(). Never throws.
    void run() noexcept;
    // Ends run(); safe to call from a signal handler and from any thread.
    void stop() noexcept;

    // The model's state at this moment, between two frames.
    nlohmann::json state() const;
    void load(const nlohmann::json &state);

private:
    struct Served {
        int protocol;
        int fd;
    };

    // Replies for a client whose queue was full, in order, and a socket
    // connected to it that polls writable once its queue has room.
    struct Backlog {
        size_t served;  // index into served_
        sockaddr_un client;
        socklen_t client_len;
        std::deque<Bytes> replies;
        size_t bytes = 0;
        size_t room = 0;  // what its receive buffer holds beyond its queue
        int probe = -1;
    };

    // Takes one datagram; false when none was waiting.
    bool serve_one(const Served &served);
    void send_reply(const Served &served, Bytes reply, const sockaddr_un &client,
                    socklen_t client_len);
    // Sends what waits for the client; true once nothing does.
    bool flush(Backlog &backlog);
    void answer(const Served &served, const uint8_t *frame, size_t length, size_t received,
                const sockaddr_un &client, socklen_t client_len);
    void answer_control();

    std::string name_;
    ServerOptions options_;
    mutable std::mutex mutex_;  // guards model_
    Model model_;
    std::vector<Served> served_;
    int control_fd_ = -1;
    int stop_pipe_[2] = {-1, -1};
    std::vector<uint8_t> buffer_;
    std::vector<uint8_t> file_frame_;  // a frame that came in a file
    std::vector<Backlog> backlogs_;
    std::unique_ptr<TraceLines> trace_;
};

// A Server that runs on a thread of its own from construction to destruction.
class BackgroundServer {
public:
    explicit BackgroundServer(std::string name, Model model = {}, ServerOptions options = {});
    ~BackgroundServer();
    BackgroundServer(const BackgroundServer &) = delete;
    BackgroundServer &operator=(const BackgroundServer &) = delete;

    Server &server() {
        return server_;
    }

private:
    Server server_;
    std::thread thread_;
};

// Asks the stand-in NAME for its state over its control address. Returns
// a descriptor of the file that holds the JSON text, positioned at its
// start, or -1 with the reason in `why`.
int fetch_state_file(const std::string &name, std::string &why, int timeout_ms = 2000);

// The same, as the JSON text.
std::optional<std::string> fetch_state(const std::string &name, std::string &why,
                                       int timeout_ms = 2000);

}  // namespace standin
