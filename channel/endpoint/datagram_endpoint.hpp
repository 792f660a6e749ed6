// The module's side of the addresses that the netlink redirect sends to
// (address.hpp): one datagram socket bound to the module address of each
// protocol, a loop that takes every request waiting and hands it to a
// handler, and the sending of the handler's reply. What answers differs
// (the model, a test's script, a benchmark's echo); this is the part that
// stays the same.
//
// Each wake-up takes every datagram that is waiting, the protocols in turn,
// so that a busy client keeps no other waiting for long. Frames may come in
// a datagram or in a file beside one (frame_file.hpp) and replies go out the
// same way when they are too long for a datagram.
//
// The endpoint never waits on a peer: replies go out with MSG_DONTWAIT. A
// client whose queue is full (net.unix.max_dgram_qlen datagrams) gets its
// further replies later, as they fit: they wait for it as a netlink socket's
// receive buffer holds them, up to the receive buffer that the client's
// socket has, each counted with the kernel's cost of a message; beyond that
// a reply is lost, as the kernel drops it. The buffer comes from the
// kernel's socket diagnostics (endpoint/peer_queue.hpp); without them (under
// qemu-user) such a reply is lost. A client that is gone loses its replies,
// as a netlink socket's queue goes with it: one that closed while replies
// waited for it, even when a new socket has bound its address since; and,
// for a responder that asks for it (the model, answer_only_open_senders()),
// one that closed while the handler worked on its request.
//
// A responder of a new kind writes only its handler:
//     standin::DatagramEndpoint endpoint(
//         "t1", {DRAV_NETLINK_PROTOCOL},
//         [](standin::ReceivedFrame &request) -> std::optional<standin::ReplyBytes> {
//             return standin::ReplyBytes{request.frame, request.length};  // an echo
//         });
//     standin::ServingThread serving(endpoint);  // serves until it goes
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "address.hpp"
#include "descriptor.hpp"

namespace standin {

// The sender of a request, whom its reply goes to.
struct Peer {
    sockaddr_un address{};
    socklen_t length = 0;

    // A socket that never bound an address has none to be answered at.
    bool answerable() const {
        return length > sizeof(sa_family_t);
    }
    bool operator==(const Peer &other) const;
};

// One request as it reached a module address.
struct ReceivedFrame {
    int protocol;
    // The frame, in the endpoint's buffer until the handler returns; the
    // handler may change it and answer with these same bytes.
    uint8_t *frame;
    size_t length;
    // What the sender sent: more than `length` when the frame was longer
    // than the endpoint takes and was cut.
    size_t received;
    const Peer &peer;
};

// The reply's bytes. They belong to the handler (or are the request's own)
// and need only stay as they are until the handler is called again.
struct ReplyBytes {
    const uint8_t *data;
    size_t size;
};

// Called on the serving thread for every request; nothing means no reply.
// What it throws leaves that request unanswered.
using FrameHandler = std::function<std::optional<ReplyBytes>(ReceivedFrame &)>;

// The largest datagram taken whole; a longer one is cut to this and then
// given to the handler with `received` saying how long it was.
inline constexpr size_t kLargestDatagram = DRAVCTL_LARGEST_DATAGRAM;

// A datagram socket, non-blocking, whose buffers hold the largest tables and
// snooping payloads as single datagrams. Throws std::runtime_error.
Descriptor datagram_socket();

// A datagram_socket() bound to `address`; throws std::runtime_error, naming
// the stand-in `name` when another serves the address already. With
// `pass_credentials`, each datagram received says who sent it (SO_PASSCRED,
// set before the address is bound, so that no datagram comes without).
Descriptor bound_datagram_socket(const UnixAddress &address, const std::string &name,
                                 bool pass_credentials = false);

class DatagramEndpoint {
public:
    // Binds the module address of every protocol for the stand-in `name`;
    // throws std::runtime_error when the name does not fit an address or an
    // address is taken. With `only_from`, serves only frames sent by that
    // process (a relay daemon that checks its own senders' privilege), as
    // the kernel names the sender of each datagram; another process's frames
    // are dropped unanswered. A process can claim another's pid only with
    // CAP_SYS_ADMIN.
    DatagramEndpoint(std::string name, std::vector<int> protocols, FrameHandler handler,
                     pid_t only_from = 0);
    DatagramEndpoint(const DatagramEndpoint &) = delete;
    DatagramEndpoint &operator=(const DatagramEndpoint &) = delete;

    const std::string &name() const {
        return name_;
    }

    // `on_readable` is called on the serving thread whenever `fd` (owned by
    // the caller, and outliving run()) has something to read, ahead of the
    // requests of that wake-up. Call before run().
    void watch(int fd, std::function<void()> on_readable);

    // From now on an answer that took the handler 5 ms or more goes out
    // only while the socket that asked is still open (as the socket
    // diagnostics tell; without them it goes out), so that it never reaches
    // another socket bound to the address since, as a netlink socket's
    // answers go with it. A responder that plays a module whose late
    // answers reach the port id's next socket does without. Call before
    // run(); throws std::runtime_error when it cannot have the socket that
    // it probes senders with.
    void answer_only_open_senders();

    // Sends a reply that a handler held back (an answer given late) to
    // `client` on `protocol`'s address, as a reply that the handler returns
    // goes; call on the serving thread (from a watch()).
    void send_later(int protocol, ReplyBytes reply, const Peer &client);

    // Serves until stop(). Never throws.
    void run() noexcept;
    // Ends run(); safe to call from a signal handler and from any thread.
    void stop() noexcept;

private:
    struct Served {
        int protocol;
        Descriptor socket;
    };
    struct Watched {
        int fd;
        std::function<void()> on_readable;
    };
    // Replies for a client whose queue was full, in order, and a socket
    // connected to it that polls writable once its queue has room.
    struct Backlog {
        size_t served;  // index into served_
        Peer client;
        std::deque<std::vector<uint8_t>> replies;
        size_t bytes = 0;
        size_t room = 0;     // what its receive buffer holds beyond its queue
        uint32_t inode = 0;  // the client's socket; its replies go with it
        Descriptor probe;
    };

    // Takes one datagram; false when none was waiting.
    bool serve_one(const Served &served);
    // Whether the sender of a received message may be served.
    bool accepted(msghdr &message) const;
    void answer(const Served &served, uint8_t *frame, size_t length, size_t received,
                const Peer &peer);
    void send_reply(const Served &served, ReplyBytes reply, const Peer &client);
    // Sends what waits for the client; true once nothing does.
    bool flush(Backlog &backlog);
    // Whether the client's socket is the one that the replies waited for.
    static bool still_there(const Backlog &backlog);

    std::string name_;
    FrameHandler handler_;
    std::vector<Served> served_;
    std::vector<Watched> watched_;
    Descriptor stop_read_;
    Descriptor stop_write_;
    std::vector<uint8_t> buffer_;
    std::vector<uint8_t> file_frame_;  // a frame that came in a file
    std::vector<Backlog> backlogs_;
    pid_t accepted_pid_ = 0;  // 0: every sender
    bool only_open_senders_ = false;
    Descriptor probe_;  // connected to the sender of the request being answered
};

// Runs an endpoint on a thread of its own from construction to destruction.
class ServingThread {
public:
    explicit ServingThread(DatagramEndpoint &endpoint)
        : endpoint_(endpoint), thread_([this] { endpoint_.run(); }) {}
    ~ServingThread() {
        endpoint_.stop();
        thread_.join();
    }
    ServingThread(const ServingThread &) = delete;
    ServingThread &operator=(const ServingThread &) = delete;

private:
    DatagramEndpoint &endpoint_;
    std::thread thread_;
};

}  // namespace standin
