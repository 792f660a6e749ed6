// Frames that travel in a file beside a datagram, for the redirect and the
// stand-in alike (the protocol is in address.hpp).
#pragma once

#include <errno.h>
#include <linux/magic.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include "address.hpp"
#include "descriptor.hpp"

namespace standin {

// Whether a failed send of one datagram may pass as a frame in a file: the
// system refused the datagram for its length.
inline bool too_long_for_a_datagram(int error) {
    return error == EMSGSIZE || error == ENOBUFS;
}

// The sendmsg that carries the file's datagram. The redirect passes the
// system's own, past its wrapper and any preload ahead of it.
using sendmsg_fn = ssize_t (*)(int, const msghdr *, int);

// Sends the datagram `data` to `to` with the descriptor `file` passed beside
// it (SCM_RIGHTS), through `send`; the caller keeps and closes `file`.
inline ssize_t send_with_file(int fd, const char *data, size_t data_length, int file, int flags,
                              const sockaddr *to, socklen_t to_len, sendmsg_fn send = ::sendmsg) {
    char control[CMSG_SPACE(sizeof(int))] = {};
    iovec piece{const_cast<char *>(data), data_length};
    msghdr message{};
    message.msg_name = const_cast<sockaddr *>(to);
    message.msg_namelen = to_len;
    message.msg_iov = &piece;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr *rights = CMSG_FIRSTHDR(&message);
    rights->cmsg_level = SOL_SOCKET;
    rights->cmsg_type = SCM_RIGHTS;
    rights->cmsg_len = CMSG_LEN(sizeof(int));
    memcpy(CMSG_DATA(rights), &file, sizeof file);
    return send(fd, &message, flags);
}

// Sends `frame` to `to` in a new memfd behind kFrameInFile, through `send`.
// Returns `length` on success, -1 with errno otherwise; the file is the
// receiver's alone once the datagram is queued.
inline ssize_t send_frame_in_file(int fd, const void *frame, size_t length, int flags,
                                  const sockaddr *to, socklen_t to_len,
                                  sendmsg_fn send = ::sendmsg) {
    Descriptor file(memfd_create("dravctl-frame", MFD_CLOEXEC));
    if (!file) {
        return -1;
    }
    size_t written = 0;
    while (written < length) {
        const ssize_t n =
            write(file.get(), static_cast<const uint8_t *>(frame) + written, length - written);
        if (n <= 0) {
            const int error = n < 0 ? errno : ENOSPC;
            file.reset();
            errno = error;
            return -1;
        }
        written += static_cast<size_t>(n);
    }
    const ssize_t sent =
        send_with_file(fd, kFrameInFile, kFrameInFileLength, file.get(), flags, to, to_len, send);
    const int error = errno;
    file.reset();
    if (sent < 0) {
        errno = error;
        return -1;
    }
    return static_cast<ssize_t>(length);
}

// The descriptor that a received message carries, -1 for none; any further
// descriptors are closed.
inline int carried_file(msghdr &message) {
    int file = -1;
    for (cmsghdr *c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) {
            continue;
        }
        const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < count; ++i) {
            int one;
            memcpy(&one, CMSG_DATA(c) + i * sizeof(int), sizeof one);
            if (file < 0) {
                file = one;
            } else {
                close(one);
            }
        }
    }
    return file;
}

// Whether `file` may be read as a frame: a regular file of shared memory,
// as a memfd is. Any other (a pipe, a FIFO, a file of a disk or of a FUSE
// server) is refused before a byte is read, for a read of it may block for
// as long as its writer likes; a read of shared memory never waits, and
// the reader bounds its length.
inline bool frame_file_kind(int file) {
    struct stat status {};
    struct statfs filesystem {};
    if (fstat(file, &status) != 0 || !S_ISREG(status.st_mode) || fstatfs(file, &filesystem) != 0) {
        return false;
    }
    // memfds live on the shared-memory file system, MFD_HUGETLB ones on
    // hugetlbfs.
    const auto magic = static_cast<unsigned long>(filesystem.f_type);
    return magic == TMPFS_MAGIC || magic == HUGETLBFS_MAGIC;
}

// The length of the frame in `file`, or -1.
inline ssize_t file_length(int file) {
    struct stat status {};
    if (fstat(file, &status) != 0 || status.st_size < 0) {
        return -1;
    }
    return static_cast<ssize_t>(status.st_size);
}

// Reads up to `room` bytes of the frame in `file` from its start; the number
// read, or -1.
inline ssize_t read_frame_file(int file, void *into, size_t room) {
    size_t got = 0;
    while (got < room) {
        const ssize_t n =
            pread(file, static_cast<uint8_t *>(into) + got, room - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return got > 0 ? static_cast<ssize_t>(got) : -1;
        }
        if (n == 0) {
            break;
        }
        got += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(got);
}

}  // namespace standin
