// Serves a Model on the abstract addresses that the netlink redirect sends to
// (see address.hpp) through a DatagramEndpoint, and answers control requests
// on "dravctl-standin/NAME/control/0" between frames. How requests are taken
// and replies sent, never waiting on a peer, is the endpoint's (see
// endpoint/datagram_endpoint.hpp). Its trace goes through a queue of its own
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

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "descriptor.hpp"
#include "endpoint/datagram_endpoint.hpp"
#include "faults/rule_commands.hpp"
#include "faults/rule_list.hpp"
#include "model/model.hpp"
#include "server/trace_lines.hpp"

namespace standin {

enum class Direction { in, out };

// Called on the serving thread for every datagram received on a module
// address and every reply sent (also one that the client did not take).
using Tap = std::function<void(Direction, int protocol, const uint8_t *bytes, size_t length)>;

// Answers a request in the model's place (a replay of a capture), with the
// model at hand to answer it or not; nothing means no reply.
using Responder = std::function<std::optional<Bytes>(const ReceivedFrame &, Model &)>;

struct ServerOptions {
    std::vector<int> protocols = {DRAV_NETLINK_PROTOCOL, DRAV_NETLINK_PROTOCOL_SNOOPING};
    int trace_fd = -1;                // one line per request and reply, see TraceLines; -1: none
    TraceLines::Failed trace_failed;  // told, on the trace's thread, of a write that failed
    Tap tap;
    pid_t peer_pid = 0;  // serve only this process's frames, see DatagramEndpoint; 0: anyone's
    Responder respond;   // unset: the model answers
};

// The control request that asks for the state (the other, a fault command,
// is faults/rule_commands.hpp's); the answer is a datagram
// "state" carrying a descriptor (SCM_RIGHTS) of a file that holds the JSON,
// written entry by entry.
inline constexpr char kDumpRequest[] = "dump";
inline constexpr char kDumpAnswer[] = "state";

class Server {
public:
    // Binds every address; throws std::runtime_error when one is taken or
    // the name does not fit an address.
    Server(std::string name, Model model = {}, ServerOptions options = {});
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;

    const std::string &name() const {
        return endpoint_.name();
    }

    // Serves until stop(). Never throws.
    void run() noexcept {
        endpoint_.run();
    }
    // Ends run(); safe to call from a signal handler and from any thread.
    void stop() noexcept {
        endpoint_.stop();
    }

    // Calls `on_readable` on the serving thread whenever `fd` has something
    // to read (DatagramEndpoint::watch()); call before run().
    void watch(int fd, std::function<void()> on_readable) {
        endpoint_.watch(fd, std::move(on_readable));
    }
    // Sends a reply that the responder held back to the request of
    // `protocol` that came from `client`, traced and tapped as any other;
    // call on the serving thread.
    void send_later(int protocol, const Bytes &reply, const Peer &client);

    // The model's state at this moment, between two frames.
    nlohmann::json state() const;
    void load(const nlohmann::json &state);

    // The fault rules that act on the requests (faults/rule_list.hpp); the
    // control address changes them at run time for the model's own user.
    faults::RuleList &faults() {
        return faults_;
    }

private:
    friend class BackgroundServer;  // serves the endpoint on its own thread

    // A reply that a rule holds back until `due` (CLOCK_MONOTONIC, ns).
    struct Held {
        int protocol;
        Bytes reply;
        Peer client;
    };

    std::optional<ReplyBytes> answer(const ReceivedFrame &request);
    // What a rule makes of the model's answer; none: nothing goes out now.
    std::optional<Bytes> act(const faults::Acted &acted, const ReceivedFrame &request,
                             std::optional<Bytes> reply);
    void answer_control();
    void note_reply(int protocol, const Bytes &reply, ByteOrder order);
    void arm_timer();
    void send_held();

    ServerOptions options_;
    mutable std::mutex mutex_;  // guards model_
    Model model_;
    Bytes reply_;  // the last reply, until the next request
    std::unique_ptr<TraceLines> trace_;
    DatagramEndpoint endpoint_;
    Descriptor control_;
    faults::RuleList faults_;
    uid_t owner_;  // who may change the rules, besides root
    Descriptor timer_;
    std::multimap<int64_t, Held> held_;  // by when each is due
};

// A Server that runs on a thread of its own from construction to destruction.
class BackgroundServer {
public:
    explicit BackgroundServer(std::string name, Model model = {}, ServerOptions options = {})
        : server_(std::move(name), std::move(model), std::move(options)),
          serving_(server_.endpoint_) {}

    Server &server() {
        return server_;
    }

private:
    Server server_;
    ServingThread serving_;  // stops and joins before the server goes
};

// A model loaded from the state file at `path` (what --dump prints);
// throws std::runtime_error naming the file and what is wrong with it.
Model load_state_file(const char *path);

// Where the stand-in NAME takes --dump, --fault and --stop requests.
UnixAddress control_address(const std::string &name);

// Asks the stand-in NAME for its state over its control address. Returns
// the file that holds the JSON text, positioned at its start, or none with
// the reason in `why`.
Descriptor fetch_state_file(const std::string &name, std::string &why, int timeout_ms = 2000);

// The same, as the JSON text.
std::optional<std::string> fetch_state(const std::string &name, std::string &why,
                                       int timeout_ms = 2000);

// Sends a fault command (faults/rule_commands.hpp) to the stand-in NAME over
// its control address; its answer, or none with the reason in `why`.
std::optional<faults::CommandAnswer> send_fault_command(const std::string &name,
                                                        const std::vector<std::string> &words,
                                                        std::string &why, int timeout_ms = 2000);

}  // namespace standin
