// The next definitions of the calls that the redirect takes over, each
// looked up on its first use and kept.
#include "next_calls.hpp"

namespace redirect {

socket_fn real_socket() {
    static const socket_fn fn = next<socket_fn>("socket");
    return fn;
}
bind_fn real_bind() {
    static const bind_fn fn = next<bind_fn>("bind");
    return fn;
}
connect_fn real_connect() {
    static const connect_fn fn = next<connect_fn>("connect");
    return fn;
}
sendmsg_fn real_sendmsg() {
    static const sendmsg_fn fn = next<sendmsg_fn>("sendmsg");
    return fn;
}
recvmsg_fn real_recvmsg() {
    static const recvmsg_fn fn = next<recvmsg_fn>("recvmsg");
    return fn;
}
sendto_fn real_sendto() {
    static const sendto_fn fn = next<sendto_fn>("sendto");
    return fn;
}
recvfrom_fn real_recvfrom() {
    static const recvfrom_fn fn = next<recvfrom_fn>("recvfrom");
    return fn;
}
send_fn real_send() {
    static const send_fn fn = next<send_fn>("send");
    return fn;
}
recv_fn real_recv() {
    static const recv_fn fn = next<recv_fn>("recv");
    return fn;
}
write_fn real_write() {
    static const write_fn fn = next<write_fn>("write");
    return fn;
}
read_fn real_read() {
    static const read_fn fn = next<read_fn>("read");
    return fn;
}
writev_fn real_writev() {
    static const writev_fn fn = next<writev_fn>("writev");
    return fn;
}
readv_fn real_readv() {
    static const readv_fn fn = next<readv_fn>("readv");
    return fn;
}
getsockname_fn real_getsockname() {
    static const getsockname_fn fn = next<getsockname_fn>("getsockname");
    return fn;
}
getsockopt_fn real_getsockopt() {
    static const getsockopt_fn fn = next<getsockopt_fn>("getsockopt");
    return fn;
}
close_fn real_close() {
    static const close_fn fn = next<close_fn>("close");
    return fn;
}
setsockopt_fn real_setsockopt() {
    static const setsockopt_fn fn = next<setsockopt_fn>("setsockopt");
    return fn;
}

dup_fn real_dup() {
    static const dup_fn fn = next<dup_fn>("dup");
    return fn;
}
dup2_fn real_dup2() {
    static const dup2_fn fn = next<dup2_fn>("dup2");
    return fn;
}
dup3_fn real_dup3() {
    static const dup3_fn fn = next<dup3_fn>("dup3");
    return fn;
}
close_range_fn real_close_range() {
    static const close_range_fn fn = next<close_range_fn>("close_range");
    return fn;
}
closefrom_fn real_closefrom() {
    static const closefrom_fn fn = next<closefrom_fn>("closefrom");
    return fn;
}
fcntl_fn real_fcntl() {
    static const fcntl_fn fn = next<fcntl_fn>("fcntl");
    return fn;
}

}  // namespace redirect
