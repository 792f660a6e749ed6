// Which sockets the redirect takes over: those of a netlink protocol that
// the stand-in named by $DRAVCTL_STANDIN serves, made by socket() as AF_UNIX
// datagram sockets and marked; every other socket stays the kernel's.
#pragma once

namespace redirect {

// The stand-in that $DRAVCTL_STANDIN names; nullptr for none (unset, empty,
// or too long for an address, which is said once).
const char *standin_name();

// A redirected socket, as its calls need it.
struct Redirected {
    const char *name;  // the stand-in's
    int protocol;
};

// The redirected socket behind `fd`; false for any other descriptor, and
// for every one while no stand-in is named.
bool redirected(int fd, Redirected *socket);

// socket(): a redirected socket for a protocol that the stand-in serves,
// the kernel's for everything else.
int open_socket(int domain, int type, int protocol);

}  // namespace redirect
