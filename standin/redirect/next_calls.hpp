// The definitions that the redirect's own come before: the C library's (or
// a preload's after this one), looked up once each by name. Every call that
// the redirect passes on, and every system call it makes on a redirected
// socket's AF_UNIX socket, goes through these, never through its own
// definitions again.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <dlfcn.h>

namespace redirect {

using socket_fn = int (*)(int, int, int);
using bind_fn = int (*)(int, const sockaddr *, socklen_t);
using connect_fn = int (*)(int, const sockaddr *, socklen_t);
using sendmsg_fn = ssize_t (*)(int, const msghdr *, int);
using recvmsg_fn = ssize_t (*)(int, msghdr *, int);
using sendto_fn = ssize_t (*)(int, const void *, size_t, int, const sockaddr *, socklen_t);
using recvfrom_fn = ssize_t (*)(int, void *, size_t, int, sockaddr *, socklen_t *);
using send_fn = ssize_t (*)(int, const void *, size_t, int);
using recv_fn = ssize_t (*)(int, void *, size_t, int);
using write_fn = ssize_t (*)(int, const void *, size_t);
using read_fn = ssize_t (*)(int, void *, size_t);
using writev_fn = ssize_t (*)(int, const iovec *, int);
using readv_fn = ssize_t (*)(int, const iovec *, int);
using getsockname_fn = int (*)(int, sockaddr *, socklen_t *);
using getsockopt_fn = int (*)(int, int, int, void *, socklen_t *);
using close_fn = int (*)(int);
using setsockopt_fn = int (*)(int, int, int, const void *, socklen_t);
using dup_fn = int (*)(int);
using dup2_fn = int (*)(int, int);
using dup3_fn = int (*)(int, int, int);
using close_range_fn = int (*)(unsigned, unsigned, int);
using closefrom_fn = void (*)(int);
using fcntl_fn = int (*)(int, int, ...);

template <typename Fn>
Fn next(const char *symbol) {
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, symbol));
}

socket_fn real_socket();
bind_fn real_bind();
connect_fn real_connect();
sendmsg_fn real_sendmsg();
recvmsg_fn real_recvmsg();
sendto_fn real_sendto();
recvfrom_fn real_recvfrom();
send_fn real_send();
recv_fn real_recv();
write_fn real_write();
read_fn real_read();
writev_fn real_writev();
readv_fn real_readv();
getsockname_fn real_getsockname();
getsockopt_fn real_getsockopt();
close_fn real_close();
setsockopt_fn real_setsockopt();
dup_fn real_dup();
dup2_fn real_dup2();
dup3_fn real_dup3();
close_range_fn real_close_range();  // nullptr from a C library without it
closefrom_fn real_closefrom();      // nullptr from a C library without it
fcntl_fn real_fcntl();

}  // namespace redirect
