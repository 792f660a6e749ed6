/*
 * Asks the kernel's socket diagnostics about AF_UNIX sockets, opening a netlink socket for each
 * question and closing it on return. One query dumps the sockets and matches them by bound name;
 * the other fetches a single socket by inode and reads who its peer is. The second serves the
 * probe pair: connect_probe() must succeed first, and probed_socket_open() then judges the peer
 * from the probe's own record. The only state between calls is that connection, held by the
 * caller's probe. When the kernel gives no usable answer, the result is "unknown", never "closed".
 */
#include "peer_queue.hpp"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <stddef.h>
#include <string.h>
#include <errno.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "descriptor.hpp"

namespace standin {

// Goes through a dump because the diagnostics look up a single socket by inode, not by name, so
// the cost grows with the number of AF_UNIX sockets.
std::optional<PeerQueue> peer_queue(const sockaddr_un &address, socklen_t length) {
    // The bytes of the name alone: with sun_path at offset 2, a length of 5 leaves 3, and the bare
    // family of an unbound sender leaves 0. The comparison keeps the subtraction from wrapping.
    const size_t name_length =
        length > offsetof(sockaddr_un, sun_path) ? length - offsetof(sockaddr_un, sun_path) : 0;
    if (name_length == 0) {
        return std::nullopt;
    }
    const Descriptor diag(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!diag) {
        return std::nullopt;
    }
    // The kernel answers at once; a dump that stalls all the same ends here.
    const timeval patience{1, 0};
    setsockopt(diag.get(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    struct {
        nlmsghdr header;
        unix_diag_req request;
    } ask{};
    ask.header.nlmsg_len = sizeof ask;
    ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    ask.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    ask.request.sdiag_family = AF_UNIX;
    // Every state bit is set, so the dump filters out no socket for its state.
    ask.request.udiag_states = ~0u;
    ask.request.udiag_show = UDIAG_SHOW_NAME | UDIAG_SHOW_RQLEN | UDIAG_SHOW_MEMINFO;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (sendto(diag.get(), &ask, sizeof ask, 0, reinterpret_cast<const sockaddr *>(&kernel),
               sizeof kernel) != static_cast<ssize_t>(sizeof ask)) {
        return std::nullopt;
    }
    std::optional<PeerQueue> found;
    // 32 KiB, held as uint32_t so that the message headers read in place are aligned.
    std::vector<uint32_t> buffer(8192);
    for (;;) {
        const ssize_t got = recv(diag.get(), buffer.data(), buffer.size() * sizeof(uint32_t), 0);
        // The timeout also ends here, with whatever match was already read.
        if (got <= 0) {
            return found;
        }
        // The messages of one datagram, each checked against what is left.
        size_t left = static_cast<size_t>(got);
        // A length below the header's would let the walk stand still, so it ends the loop. Steps
        // round up to 4 bytes: a last message of 61 bytes without padding steps 64, and the min
        // takes `left` to 0 instead of wrapping it.
        for (auto *message = reinterpret_cast<nlmsghdr *>(buffer.data());
             left >= sizeof(nlmsghdr) && message->nlmsg_len >= sizeof(nlmsghdr) &&
             message->nlmsg_len <= left;
             left -= std::min<size_t>(left, NLMSG_ALIGN(message->nlmsg_len)),
                  message = reinterpret_cast<nlmsghdr *>(reinterpret_cast<uint8_t *>(message) +
                                                         NLMSG_ALIGN(message->nlmsg_len))) {
            if (message->nlmsg_type == NLMSG_DONE || message->nlmsg_type == NLMSG_ERROR) {
                return found;
            }
            if (message->nlmsg_len < NLMSG_LENGTH(sizeof(unix_diag_msg))) {
                continue;
            }
            const auto *socket_info = static_cast<const unix_diag_msg *>(NLMSG_DATA(message));
            // Signed, because RTA_NEXT may take it below zero when the last attribute lacks its
            // padding; RTA_OK then stops.
            int attributes =
                static_cast<int>(message->nlmsg_len - NLMSG_LENGTH(sizeof *socket_info));
            bool same = false;
            // Filled before it is known whether the name matches, so the attributes may come in
            // any order; one that is absent leaves its 0.
            PeerQueue queue{0, 0, socket_info->udiag_ino};
            for (auto *attribute = reinterpret_cast<const rtattr *>(socket_info + 1);
                 RTA_OK(attribute, attributes); attribute = RTA_NEXT(attribute, attributes)) {
                const size_t size = RTA_PAYLOAD(attribute);
                const void *data = RTA_DATA(attribute);
                if (attribute->rta_type == UNIX_DIAG_NAME) {
                    // Compared by length and bytes, not as a string, since an abstract name starts
                    // with a zero byte.
                    same = size == name_length && memcmp(data, address.sun_path, size) == 0;
                } else if (attribute->rta_type == UNIX_DIAG_RQLEN &&
                           size >= sizeof(unix_diag_rqlen)) {
                    unix_diag_rqlen rqlen;
                    memcpy(&rqlen, data, sizeof rqlen);
                    queue.queued = rqlen.udiag_rqueue;
                } else if (attribute->rta_type == UNIX_DIAG_MEMINFO &&
                           size >= (SK_MEMINFO_RCVBUF + 1) * sizeof(uint32_t)) {
                    // The attribute is an array of 32-bit values; the receive buffer is at index
                    // 1, so at least 8 bytes must be there and the copy starts at byte 4.
                    memcpy(
                        &queue.receive_buffer,
                        static_cast<const uint8_t *>(data) + SK_MEMINFO_RCVBUF * sizeof(uint32_t),
                        sizeof queue.receive_buffer);
                }
            }
            if (same) {
                found = queue;  // read on to the end of the dump
            }
        }
    }
}

namespace {

// What the socket diagnostics say of the AF_UNIX socket whose inode is
// `inode`: 1 and its peer's inode (0 for no peer, or one that has closed)
// when it is open, 0 when there is no such socket, -1 when the kernel does
// not say.
int socket_by_inode(uint32_t inode, uint32_t &peer) {
    const Descriptor diag(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!diag) {
        return -1;
    }
    const timeval patience{1, 0};
    setsockopt(diag.get(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    struct {
        nlmsghdr header;
        unix_diag_req request;
    } ask{};
    ask.header.nlmsg_len = sizeof ask;
    ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    // Without NLM_F_DUMP the kernel answers for the one inode, so a single recv() is enough.
    ask.header.nlmsg_flags = NLM_F_REQUEST;
    ask.request.sdiag_family = AF_UNIX;
    ask.request.udiag_ino = inode;
    ask.request.udiag_show = UDIAG_SHOW_PEER;
    ask.request.udiag_cookie[0] = ask.request.udiag_cookie[1] = ~0u;  // any cookie
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (sendto(diag.get(), &ask, sizeof ask, 0, reinterpret_cast<const sockaddr *>(&kernel),
               sizeof kernel) != static_cast<ssize_t>(sizeof ask)) {
        return -1;
    }
    alignas(nlmsghdr) uint8_t answer[1024];
    const ssize_t got = recv(diag.get(), answer, sizeof answer, 0);
    const auto *message = reinterpret_cast<const nlmsghdr *>(answer);
    // The cast keeps the comparison signed: a failed recv() gives -1, which must count as too
    // short.
    if (got < static_cast<ssize_t>(sizeof(nlmsghdr)) ||
        message->nlmsg_len > static_cast<size_t>(got)) {
        return -1;
    }
    // Only ENOENT proves that the socket is gone; any other error leaves the question open.
    if (message->nlmsg_type == NLMSG_ERROR) {
        const auto *error = static_cast<const nlmsgerr *>(NLMSG_DATA(message));
        return message->nlmsg_len >= NLMSG_LENGTH(sizeof *error) && error->error == -ENOENT ? 0
                                                                                            : -1;
    }
    if (message->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
        message->nlmsg_len < NLMSG_LENGTH(sizeof(unix_diag_msg))) {
        return -1;
    }
    const auto *socket_info = static_cast<const unix_diag_msg *>(NLMSG_DATA(message));
    int attributes = static_cast<int>(message->nlmsg_len - NLMSG_LENGTH(sizeof *socket_info));
    // Written only on the way to returning 1; without a peer attribute it stays 0.
    peer = 0;
    for (auto *attribute = reinterpret_cast<const rtattr *>(socket_info + 1);
         RTA_OK(attribute, attributes); attribute = RTA_NEXT(attribute, attributes)) {
        if (attribute->rta_type == UNIX_DIAG_PEER && RTA_PAYLOAD(attribute) >= sizeof peer) {
            memcpy(&peer, RTA_DATA(attribute), sizeof peer);
        }
    }
    return 1;
}

}  // namespace

bool connect_probe(int probe, const sockaddr_un &address, socklen_t length) {
    return connect(probe, reinterpret_cast<const sockaddr *>(&address), length) == 0;
}

bool probed_socket_open(int probe) {
    // A socket that has closed is no one's: the probe's peer then has no
    // inode to show (0), though the probe still points at it.
    struct stat own {};
    uint32_t peer = 0;
    // The probe's inode from fstat() is the number the diagnostics know it by. A peer inode of 612
    // gives true and 0 gives false; a failed fstat() or lookup gives true.
    return fstat(probe, &own) != 0 ||
           socket_by_inode(static_cast<uint32_t>(own.st_ino), peer) != 1 || peer != 0;
}

}  // namespace standin
