#include "server.hpp"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

#include "address.hpp"
#include "frame_file.hpp"
#include "model/trace.hpp"

namespace standin {

namespace {

constexpr const char kControlRole[] = "control";

UnixAddress control_address(const std::string &name) {
    return abstract_address(name.c_str(), kControlRole, 0);
}

// A file that holds the model's state as JSON, positioned at its start;
// none if none can be had.
Descriptor state_file(const Model &model) {
    Descriptor fd(memfd_create("dravctl-standin-state", MFD_CLOEXEC));
    if (!fd) {
        FILE *file = tmpfile();
        if (file == nullptr) {
            return fd;
        }
        fd.reset(dup(fileno(file)));
        fclose(file);
        if (!fd) {
            return fd;
        }
    }
    Descriptor writer_fd(dup(fd.get()));
    FILE *writer = writer_fd ? fdopen(writer_fd.get(), "w") : nullptr;
    if (writer == nullptr) {
        return Descriptor();
    }
    writer_fd.release();  // the stream closes it
    const bool written = model.write_json(writer);
    if (fclose(writer) != 0 || !written) {
        return Descriptor();
    }
    lseek(fd.get(), 0, SEEK_SET);
    return fd;
}

// A trace line of a frame in the other byte order says so.
std::string with_order(std::string line, ByteOrder order) {
    if (order == ByteOrder::swapped) {
        line += std::string(" byte_order=") + order_name(order);
    }
    return line;
}

}  // namespace

Server::Server(std::string name, Model model, ServerOptions options)
    : options_(std::move(options)),
      model_(std::move(model)),
      trace_(options_.trace_fd >= 0
                 ? std::make_unique<TraceLines>(options_.trace_fd, options_.trace_failed)
                 : nullptr),
      endpoint_(
          std::move(name), options_.protocols,
          [this](const Request &request) { return answer(request); }, options_.peer_pid),
      // Last, so that a control request that is answered means that every
      // module address is served.
      control_(bound_datagram_socket(control_address(endpoint_.name()), endpoint_.name())) {
    endpoint_.watch(control_.get(), [this] { answer_control(); });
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

std::optional<ReplyBytes> Server::answer(const Request &request) {
    const int protocol = request.protocol;
    const uint8_t *frame = request.frame;
    const size_t length = request.length;
    if (options_.tap) {
        options_.tap(Direction::in, protocol, frame, length);
    }
    const ByteOrder order = order_of(frame, length);
    if (trace_) {
        const Bytes host = in_host_order(protocol, frame, length);
        std::string line = with_order(describe_request(protocol, host.data(), host.size()), order);
        if (length < request.received) {
            line += " (cut from " + std::to_string(request.received) + " bytes)";
        }
        trace_->add(std::move(line));
    }
    std::optional<Bytes> reply;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        reply = options_.respond ? options_.respond(request, model_)
                                 : model_.reply_to(protocol, frame, length);
    }
    if (!reply) {
        return std::nullopt;
    }
    note_reply(protocol, *reply, order);
    reply_ = std::move(*reply);
    return ReplyBytes{reply_.data(), reply_.size()};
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

void Server::send_later(int protocol, const Bytes &reply, const Peer &client) {
    note_reply(protocol, reply, order_of(reply.data(), reply.size()));
    endpoint_.send_later(protocol, ReplyBytes{reply.data(), reply.size()}, client);
}

void Server::answer_control() {
    sockaddr_un client{};
    socklen_t client_len = sizeof client;
    char request[16] = {};
    const ssize_t received = recvfrom(control_.get(), request, sizeof request, MSG_DONTWAIT,
                                      reinterpret_cast<sockaddr *>(&client), &client_len);
    if (received != static_cast<ssize_t>(strlen(kDumpRequest)) ||
        memcmp(request, kDumpRequest, strlen(kDumpRequest)) != 0 ||
        client_len <= sizeof(sa_family_t)) {
        return;
    }
    Descriptor file;
    try {
        const std::lock_guard<std::mutex> lock(mutex_);
        file = state_file(model_);
    } catch (...) {
        return;
    }
    if (file) {
        send_with_file(control_.get(), kDumpAnswer, strlen(kDumpAnswer), file.get(), MSG_DONTWAIT,
                       reinterpret_cast<const sockaddr *>(&client), client_len);
    }
}

Descriptor fetch_state_file(const std::string &name, std::string &why, int timeout_ms) {
    if (!name_fits(name.c_str())) {
        why = "the name \"" + name + "\" is longer than " + std::to_string(kMaxNameLength) +
              " characters: no stand-in serves it";
        return Descriptor();
    }
    const Descriptor fd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd) {
        why = std::string("socket: ") + strerror(errno);
        return Descriptor();
    }
    sockaddr_un any{};
    any.sun_family = AF_UNIX;
    if (bind(fd.get(), reinterpret_cast<const sockaddr *>(&any), sizeof(sa_family_t)) != 0) {
        why = std::string("bind: ") + strerror(errno);
        return Descriptor();
    }
    const UnixAddress control = control_address(name);
    if (sendto(fd.get(), kDumpRequest, strlen(kDumpRequest), 0, control.raw(), control.length) <
        0) {
        why = errno == ECONNREFUSED || errno == ENOENT ? "no stand-in serves \"" + name + "\""
                                                       : std::string("send: ") + strerror(errno);
        return Descriptor();
    }
    pollfd waiting{fd.get(), POLLIN, 0};
    int ready;
    do {
        ready = poll(&waiting, 1, timeout_ms);
    } while (ready < 0 && errno == EINTR);
    if (ready <= 0) {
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

Model load_state_file(const char *path) {
    FILE *file = fopen(path, "r");
    if (file == nullptr) {
        throw std::runtime_error(std::string("cannot read ") + path + ": " + strerror(errno));
    }
    Model model;
    try {
        model.load_text(file);
    } catch (const std::exception &failure) {
        fclose(file);
        throw std::runtime_error(std::string(path) + ": " + failure.what());
    }
    fclose(file);
    return model;
}

}  // namespace standin
