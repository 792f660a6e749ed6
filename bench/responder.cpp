#include "responder.hpp"

#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "address.hpp"
#include "dravctl.h"

namespace bench {

namespace {

// Room for the largest request a benchmark makes (1 MiB of snooping data,
// 10 000 HA entries) and then some.
constexpr size_t kLargestDatagram = 4u << 20;
constexpr int kSocketBuffer = 16 << 20;

[[noreturn]] void fail(const char *what) {
    perror(what);
    exit(1);
}

}  // namespace

Responder::Responder(std::string name) : name_(std::move(name)), buffer_(kLargestDatagram) {
    for (const int protocol : {DRAV_NETLINK_PROTOCOL, DRAV_NETLINK_PROTOCOL_SNOOPING}) {
        const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            fail("responder: socket");
        }
        // A table reply is one datagram as long as the table; the forcing
        // option needs CAP_NET_ADMIN, without it take what the system allows.
        if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &kSocketBuffer, sizeof kSocketBuffer) != 0) {
            setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSocketBuffer, sizeof kSocketBuffer);
        }
        const standin::UnixAddress address = standin::module_address(name_.c_str(), protocol);
        if (bind(fd, address.raw(), address.length) != 0) {
            fail("responder: bind");
        }
        fds_.push_back(fd);
    }
    if (pipe2(stop_, O_CLOEXEC) != 0) {
        fail("responder: pipe");
    }
    thread_ = std::thread([this] { run(); });
}

Responder::~Responder() {
    const char stop = 0;
    (void)!write(stop_[1], &stop, 1);
    thread_.join();
    for (const int fd : fds_) {
        close(fd);
    }
    close(stop_[0]);
    close(stop_[1]);
}

void Responder::run() {
    pollfd waiting[3] = {{stop_[0], POLLIN, 0}, {fds_[0], POLLIN, 0}, {fds_[1], POLLIN, 0}};
    for (;;) {
        if (poll(waiting, 3, -1) < 0) {
            continue;
        }
        if (waiting[0].revents != 0) {
            return;
        }
        for (int i = 1; i < 3; ++i) {
            if ((waiting[i].revents & POLLIN) != 0) {
                answer(waiting[i].fd);
            }
        }
    }
}

void Responder::answer(int fd) {
    sockaddr_un client{};
    socklen_t client_len = sizeof client;
    const ssize_t received = recvfrom(fd, buffer_.data(), buffer_.size(), MSG_DONTWAIT,
                                      reinterpret_cast<sockaddr *>(&client), &client_len);
    if (received < static_cast<ssize_t>(sizeof(bridge_msg_header))) {
        return;
    }
    auto *header = reinterpret_cast<bridge_msg_header *>(buffer_.data());
    header->status = DRAV_STATUS_SUCCESS;
    header->bytes_returned = static_cast<uint32_t>(received) - DRAV_HEADER_SIZE;
    header->bytes_required = header->bytes_returned;
    sendto(fd, buffer_.data(), static_cast<size_t>(received), 0,
           reinterpret_cast<const sockaddr *>(&client), client_len);
}

}  // namespace bench
