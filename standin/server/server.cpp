/*
 * Serves a model to clients: frames on the module addresses are answered through the endpoint, and
 * control requests (a state dump or a fault command) on an address beside them. A frame goes past
 * the tap, the trace and the fault rules to the responder or the model, and a rule that acted may
 * then drop, cut or hold back the reply. Held replies wait in a map sorted by due time, with one
 * timer set for the earliest. The mutex guards the model alone, since other threads may read or
 * load it. The functions at the end are the asking side of the control address.
 */
#include "server.hpp"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

#include "address.hpp"
#include "frame_file.hpp"
#include "model/trace.hpp"
#include "wire_description.h"

namespace standin {

// The server binds this address and ask_control() sends to it, so both sides have to build it here
// to meet.
UnixAddress control_address(const std::string &name) {
    return abstract_address(name.c_str(), "control", 0);
}

namespace {

// A file that holds the model's state as JSON, positioned at its start;
// none if none can be had.
Descriptor state_file(const Model &model) {
    Descriptor fd(memfd_create("dravctl-standin-state", MFD_CLOEXEC));
    if (!fd) {
        // Without a memfd, an unnamed temporary file serves as well, as the receiver needs only a
        // descriptor it can read.
        FILE *file = tmpfile();
        if (file == nullptr) {
            return fd;
        }
        // Closing the stream closes its own descriptor, and the duplicate keeps the file alive
        // after that.
        fd.reset(dup(fileno(file)));
        fclose(file);
        if (!fd) {
            return fd;
        }
    }
    // The stream gets a duplicate, because fclose() below closes what it was given while `fd` has
    // to stay open for the caller.
    Descriptor writer_fd(dup(fd.get()));
    FILE *writer = writer_fd ? fdopen(writer_fd.get(), "w") : nullptr;
    if (writer == nullptr) {
        return Descriptor();
    }
    writer_fd.release();  // the stream closes it
    const bool written = model.write_json(writer);
    // fclose() stands first so that the stream is closed even when the model failed to write. Its
    // result counts too: buffered text may reach the file only here, and a full disk would show
    // only now.
    if (fclose(writer) != 0 || !written) {
        return Descriptor();
    }
    // Duplicates share one file offset, so writing has left `fd` at the end of the text. The
    // offset also travels with a descriptor that is sent, so without this the receiver would read
    // nothing.
    lseek(fd.get(), 0, SEEK_SET);
    return fd;
}

// The clock has to be the one that the timer was created with, as held replies are due at absolute
// times on it.
int64_t now_ns() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
}

// The trace's line for the rule that acted on a request.
std::string fault_line(const faults::Acted &acted) {
    std::string line = "!! fault " + std::to_string(acted.id) + " \"" + acted.text + "\": ";
    switch (acted.action.kind) {
    case faults::ActionKind::status:
        return line + "not carried out, answered " + drav_wire_status_name(acted.action.value);
    case faults::ActionKind::no_reply:
        return line + "not carried out, not answered";
    case faults::ActionKind::lost_reply:
        return line + "carried out, not answered";
    case faults::ActionKind::delay:
        return line + "carried out, answered " + std::to_string(acted.action.value) + " ms later";
    case faults::ActionKind::short_reply:
        return line + "carried out, the answer cut to " + std::to_string(acted.action.value) +
               " bytes";
    }
    return line;
}

// A trace line of a frame in the other byte order says so.
std::string with_order(std::string line, ByteOrder order) {
    if (order == ByteOrder::swapped) {
        line += std::string(" byte_order=") + order_name(order);
    }
    return line;
}

}  // namespace

// Members are initialized in the order the class declares them: the options come before the trace
// and the endpoint that read them, and the endpoint before the control socket. `name` has been
// moved from by then, which is why the control address is built from endpoint_.name().
Server::Server(std::string name, Model model, ServerOptions options)
    : options_(std::move(options)),
      model_(std::move(model)),
      trace_(options_.trace_fd >= 0
                 ? std::make_unique<TraceLines>(options_.trace_fd, options_.trace_failed)
                 : nullptr),
      endpoint_(
          std::move(name), options_.protocols,
          [this](const ReceivedFrame &request) { return answer(request); }, options_.peer_pid),
      // Last, so that a control request that is answered means that every
      // module address is served. Its senders' credentials tell who may
      // change the fault rules.
      control_(bound_datagram_socket(control_address(endpoint_.name()), endpoint_.name(), true)),
      owner_(geteuid()),
      timer_(timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC)) {
    if (!timer_) {
        throw std::runtime_error(std::string("timerfd: ") + strerror(errno));
    }
    // Both handlers run on the serving thread, in turn with answer(), so the held replies need no
    // lock.
    endpoint_.watch(control_.get(), [this] { answer_control(); });
    endpoint_.watch(timer_.get(), [this] { send_held(); });
    // The model's answers go with the socket that asked, as a module's do.
    endpoint_.answer_only_open_senders();
}

nlohmann::json Server::state() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return model_.to_json();
}

void Server::load(const nlohmann::json &state) {
    const std::lock_guard<std::mutex> lock(mutex_);
    model_.load(state);
}

// Tap and trace see the request before any rule is asked, so a request that a rule drops is still
// recorded. What is returned is sent at once; nothing means that no reply goes out now.
std::optional<ReplyBytes> Server::answer(const ReceivedFrame &request) {
    const int protocol = request.protocol;
    const uint8_t *frame = request.frame;
    const size_t length = request.length;
    if (options_.tap) {
        options_.tap(Direction::in, protocol, frame, length);
    }
    const ByteOrder order = order_of(frame, length);
    if (trace_) {
        // The converted copy is for the trace line only. The rules and the model get the frame as
        // it came.
        const Bytes host = in_host_order(protocol, frame, length);
        std::string line = with_order(describe_request(protocol, host.data(), host.size()), order);
        if (length < request.received) {
            line += " (cut from " + std::to_string(request.received) + " bytes)";
        }
        trace_->add(std::move(line));
    }
    const std::optional<faults::Acted> acted = faults_.decide(protocol, frame, length);
    if (acted && trace_) {
        trace_->add(fault_line(*acted));
    }
    std::optional<Bytes> reply;
    // A rule that stops the request here leaves the model untouched. For a kind other than
    // `status` the reply stays empty, and the function ends without one.
    if (acted && !acted->action.carried_out()) {
        if (acted->action.kind == faults::ActionKind::status) {
            reply = status_reply(protocol, frame, length, acted->action.value);
        }
    } else {
        // The lock is held while the responder runs, so a responder must use the Model it is
        // handed: calling state() or load() of this server from it would lock the same mutex
        // twice.
        const std::lock_guard<std::mutex> lock(mutex_);
        reply = options_.respond ? options_.respond(request, model_)
                                 : model_.reply_to(protocol, frame, length);
    }
    if (acted && acted->action.carried_out()) {
        reply = act(*acted, request, std::move(reply));
    }
    if (!reply) {
        return std::nullopt;
    }
    note_reply(protocol, *reply, order);
    // The result only points at the bytes, so they are kept in a member that outlives this call.
    reply_ = std::move(*reply);
    return ReplyBytes{reply_.data(), reply_.size()};
}

// Runs after the model has carried the request out, so a lost, late or cut reply leaves the model
// changed all the same.
std::optional<Bytes> Server::act(const faults::Acted &acted, const ReceivedFrame &request,
                                 std::optional<Bytes> reply) {
    if (!reply) {
        return reply;  // the model itself dropped it
    }
    switch (acted.action.kind) {
    case faults::ActionKind::lost_reply:
        return std::nullopt;
    case faults::ActionKind::short_reply:
        // A rule can only shorten: with a limit of 16 a reply of 36 bytes becomes 16, while with a
        // limit of 100 it stays 36, where a plain resize would pad it with zeros.
        reply->resize(std::min<size_t>(reply->size(), acted.action.value));
        return reply;
    case faults::ActionKind::delay:
        if (request.peer.answerable()) {
            // Milliseconds become nanoseconds in 64 bits: 250 ms adds 250000000. Replies due at
            // the same instant keep the order in which they were put in.
            held_.emplace(now_ns() + int64_t{acted.action.value} * 1000000,
                          Held{request.protocol, std::move(*reply), request.peer});
            // The new reply may be due before the one the timer was set for.
            arm_timer();
        }
        return std::nullopt;
    default:
        return reply;
    }
}

// Sets the timer to the earliest held reply, in place of any earlier setting. With nothing held,
// `when` stays zero and that disarms it.
void Server::arm_timer() {
    itimerspec when{};
    if (!held_.empty()) {
        // An absolute time at least a nanosecond away: zero would disarm.
        const int64_t due = std::max(held_.begin()->first, int64_t{1});
        // A due time of 5250000000 ns splits into 5 s and 250000000 ns.
        when.it_value.tv_sec = static_cast<time_t>(due / 1000000000);
        when.it_value.tv_nsec = static_cast<long>(due % 1000000000);
    }
    timerfd_settime(timer_.get(), TFD_TIMER_ABSTIME, &when, nullptr);
}

void Server::send_held() {
    // Reading the count makes the timer unreadable again; otherwise the endpoint would be woken
    // for it without end. The timer does not block, so a wakeup with nothing to read does no harm.
    uint64_t expirations;
    (void)!read(timer_.get(), &expirations, sizeof expirations);
    // The time is taken once for the whole loop. A reply that falls due meanwhile is left to
    // arm_timer(), whose absolute time then lies in the past and fires at once.
    const int64_t now = now_ns();
    while (!held_.empty() && held_.begin()->first <= now) {
        const Held &due = held_.begin()->second;
        // `due` refers into the map, so the entry may be erased only after it was sent.
        send_later(due.protocol, due.reply, due.client);
        held_.erase(held_.begin());
    }
    arm_timer();
}

void Server::note_reply(int protocol, const Bytes &reply, ByteOrder order) {
    if (options_.tap) {
        options_.tap(Direction::out, protocol, reply.data(), reply.size());
    }
    if (trace_) {
        const Bytes host = in_host_order(protocol, reply.data(), reply.size());
        trace_->add(with_order(describe_reply(protocol, host.data(), host.size()), order));
    }
}

// A late reply is tapped and traced here, when it goes out, as answer() returned nothing for it at
// the time. The byte order is read from the reply itself, since the request is gone.
void Server::send_later(int protocol, const Bytes &reply, const Peer &client) {
    note_reply(protocol, reply, order_of(reply.data(), reply.size()));
    endpoint_.send_later(protocol, ReplyBytes{reply.data(), reply.size()}, client);
}

void Server::answer_control() {
    sockaddr_un client{};
    std::vector<char> request(faults::kLongestCommand);
    alignas(cmsghdr) char control_bytes[CMSG_SPACE(sizeof(ucred))] = {};
    iovec data{request.data(), request.size()};
    msghdr message{};
    message.msg_name = &client;
    message.msg_namelen = sizeof client;
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control_bytes;
    message.msg_controllen = sizeof control_bytes;
    const ssize_t received = recvmsg(control_.get(), &message, MSG_DONTWAIT);
    const socklen_t client_len = message.msg_namelen;
    // An address no longer than its family field belongs to a sender that is not bound, so there
    // is nowhere to answer. A request cut to the buffer is dropped rather than half understood.
    if (received < 0 || client_len <= sizeof(sa_family_t) || (message.msg_flags & MSG_TRUNC) != 0) {
        return;
    }
    const auto *client_address = reinterpret_cast<const sockaddr *>(&client);
    if (const std::optional<std::vector<std::string>> words =
            faults::decode_command(request.data(), static_cast<size_t>(received))) {
        // Stays empty when no credentials came with the message, so that carry_out() can tell an
        // unknown sender from a known one.
        std::optional<uid_t> uid;
        for (cmsghdr *c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS) {
                ucred sender{};
                memcpy(&sender, CMSG_DATA(c), sizeof sender);
                uid = sender.uid;
            }
        }
        try {
            const std::string answer =
                faults::encode_answer(faults::carry_out(faults_, *words, uid, owner_));
            sendto(control_.get(), answer.data(), answer.size(), MSG_DONTWAIT, client_address,
                   client_len);
        } catch (...) {
            // out of memory: the command goes unanswered, and the sender says so
        }
        return;
    }
    // Length and bytes both have to match, without a closing zero: exactly the four bytes of
    // "dump".
    if (received != static_cast<ssize_t>(strlen(kDumpRequest)) ||
        memcmp(request.data(), kDumpRequest, strlen(kDumpRequest)) != 0) {
        return;
    }
    Descriptor file;
    try {
        // Keeps a load() on another thread from changing the model halfway through the file.
        const std::lock_guard<std::mutex> lock(mutex_);
        file = state_file(model_);
    } catch (...) {
        return;
    }
    if (file) {
        send_with_file(control_.get(), kDumpAnswer, strlen(kDumpAnswer), file.get(), MSG_DONTWAIT,
                       client_address, client_len);
    }
}

namespace {

// A socket bound to an address of its own that has sent `request` to the
// control address of NAME; none, with the reason in `why`, when it cannot.
Descriptor ask_control(const std::string &name, const std::string &request, std::string &why) {
    if (!name_fits(name.c_str())) {
        why = "the name \"" + name + "\" is longer than " + std::to_string(kMaxNameLength) +
              " characters: no stand-in serves it";
        return Descriptor();
    }
    Descriptor fd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd) {
        why = std::string("socket: ") + strerror(errno);
        return Descriptor();
    }
    sockaddr_un any{};
    any.sun_family = AF_UNIX;
    // Binding with the family alone makes Linux pick a free abstract address. The socket needs
    // one, as answer_control() drops requests from senders without an address.
    if (bind(fd.get(), reinterpret_cast<const sockaddr *>(&any), sizeof(sa_family_t)) != 0) {
        why = std::string("bind: ") + strerror(errno);
        return Descriptor();
    }
    const UnixAddress control = control_address(name);
    if (sendto(fd.get(), request.data(), request.size(), 0, control.raw(), control.length) < 0) {
        why = errno == ECONNREFUSED || errno == ENOENT ? "no stand-in serves \"" + name + "\""
                                                       : std::string("send: ") + strerror(errno);
        return Descriptor();
    }
    return fd;
}

// Waits up to `timeout_ms` for an answer on `fd`.
bool answered(int fd, int timeout_ms) {
    pollfd waiting{fd, POLLIN, 0};
    int ready;
    do {
        // A signal that interrupts the wait is not taken for a missing answer.
        ready = poll(&waiting, 1, timeout_ms);
    } while (ready < 0 && errno == EINTR);
    return ready > 0;
}

}  // namespace

Descriptor fetch_state_file(const std::string &name, std::string &why, int timeout_ms) {
    const Descriptor fd = ask_control(name, kDumpRequest, why);
    if (!fd) {
        return Descriptor();
    }
    if (!answered(fd.get(), timeout_ms)) {
        why = "the stand-in \"" + name + "\" did not answer";
        return Descriptor();
    }
    char answer[16] = {};
    char control_bytes[CMSG_SPACE(sizeof(int))] = {};
    iovec data{answer, sizeof answer};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control_bytes;
    message.msg_controllen = sizeof control_bytes;
    if (recvmsg(fd.get(), &message, MSG_CMSG_CLOEXEC) <= 0) {
        why = "the stand-in \"" + name + "\" sent no state";
        return Descriptor();
    }
    Descriptor file(carried_file(message));
    if (!file) {
        why = "the stand-in \"" + name + "\" sent no state";
    }
    return file;
}

std::optional<std::string> fetch_state(const std::string &name, std::string &why, int timeout_ms) {
    // The file arrives positioned at its start, so it can be read straight through.
    const Descriptor file = fetch_state_file(name, why, timeout_ms);
    if (!file) {
        return std::nullopt;
    }
    std::string text;
    char chunk[65536];
    ssize_t got;
    while ((got = read(file.get(), chunk, sizeof chunk)) > 0) {
        text.append(chunk, static_cast<size_t>(got));
    }
    return text;
}

std::optional<faults::CommandAnswer> send_fault_command(const std::string &name,
                                                        const std::vector<std::string> &words,
                                                        std::string &why, int timeout_ms) {
    const std::string request = faults::encode_command(words);
    // Checked before sending, because the server's buffer has this same size and it drops a longer
    // command without a word; the caller would only see a timeout.
    if (request.size() > faults::kLongestCommand) {
        why = "the command is longer than " + std::to_string(faults::kLongestCommand) + " bytes";
        return std::nullopt;
    }
    const Descriptor fd = ask_control(name, request, why);
    if (!fd) {
        return std::nullopt;
    }
    if (!answered(fd.get(), timeout_ms)) {
        why = "the stand-in \"" + name + "\" did not answer (one older than fault rules?)";
        return std::nullopt;
    }
    // A list of many rules is a long answer: as long as the socket takes.
    std::vector<char> answer(1 << 20);
    // With MSG_TRUNC the call returns the datagram's full length even when it did not fit, so an
    // answer above 1048576 bytes is refused below instead of being decoded from a part.
    const ssize_t got = recv(fd.get(), answer.data(), answer.size(), MSG_TRUNC);
    std::optional<faults::CommandAnswer> decoded;
    if (got > 0 && static_cast<size_t>(got) <= answer.size()) {
        decoded = faults::decode_answer(answer.data(), static_cast<size_t>(got));
    }
    if (!decoded) {
        why = "the stand-in \"" + name + "\" sent no answer that it could read";
    }
    return decoded;
}

Model load_state_file(const char *path) {
    FILE *file = fopen(path, "r");
    if (file == nullptr) {
        throw std::runtime_error(std::string("cannot read ") + path + ": " + strerror(errno));
    }
    Model model;
    try {
        model.load_text(file);
    } catch (const std::exception &failure) {
        // The stream has no owner that closes it, so it is closed here before the error goes on
        // with the path put in front.
        fclose(file);
        throw std::runtime_error(std::string(path) + ": " + failure.what());
    }
    fclose(file);
    return model;
}

}  // namespace standin
