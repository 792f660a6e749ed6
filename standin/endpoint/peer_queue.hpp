// What an AF_UNIX datagram socket of this network namespace holds in its
// receive queue and the receive buffer it was given, as the kernel's socket
// diagnostics (sock_diag) report them. The stand-in asks when a client's
// queue is full, to keep the client's replies as a netlink socket's receive
// buffer would.
#pragma once

#include <stdint.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <optional>

namespace standin {

struct PeerQueue {
    uint32_t receive_buffer;  // bytes, as the kernel counts them (SO_RCVBUF)
    uint32_t queued;          // datagrams waiting to be read
    uint32_t inode;           // the socket's own: another socket bound later has another
};

// The queue of the socket bound to `address`; nothing when the kernel does
// not say (no such socket, or no socket diagnostics).
std::optional<PeerQueue> peer_queue(const sockaddr_un &address, socklen_t length);

}  // namespace standin
