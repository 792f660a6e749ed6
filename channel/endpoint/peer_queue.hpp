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

// Connects `probe` (an AF_UNIX datagram socket of the caller's) to the
// socket bound to `address` now, which it so names for as long as it stays
// connected, whoever binds the address later. False, with connect()'s
// errno, when no socket is bound there (ECONNREFUSED) or it takes no
// connection; the probe then names no one that matters.
bool connect_probe(int probe, const sockaddr_un &address, socklen_t length);

// Whether the socket that `probe` (connect_probe()) reached is still open: false
// once it has closed, true while it is open or when the kernel's socket
// diagnostics do not say (under qemu-user).
bool probed_socket_open(int probe);

}  // namespace standin
