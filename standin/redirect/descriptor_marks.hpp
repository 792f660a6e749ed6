// Which descriptors are redirected sockets, of which netlink protocol and
// type: a mark per descriptor number, kept from socket() to whatever call
// closes it, and carried over to the copies that dup and its kin make.
#pragma once

#include <stdarg.h>

namespace redirect {

// A redirected socket's mark: its netlink protocol and the type it was made with.
int mark_value(int protocol, int type);

// Sets the mark of `fd`: a redirected socket's mark_value(), or 0 for none.
// False when no room for the mark can be had.
bool mark(int fd, int value);
void forget(int fd);

// The netlink protocol of a redirected descriptor, -1 for any other; and the
// socket type it was made with.
int protocol_of(int fd);
int type_of(int fd);

// A copy made by dup and its kin is what its original is: `copy` as the
// call returned it, or -1 (ENOMEM) when the copy cannot be marked.
int copied(int original, int copy);

// The closing calls, each forgetting what it closed.
int close_marked(int fd);
int close_range_marked(unsigned first, unsigned last, int flags);
void closefrom_marked(int first);

// fcntl by the name it was called by (`symbol`), its copies marked.
int fcntl_copying(const char *symbol, int fd, int command, va_list arguments);

}  // namespace redirect
