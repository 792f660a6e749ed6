// An in-process stand-in for the kernel side of one netlink exchange, for the
// fuzz programs. The fuzz executable defines socket, fcntl, bind, setsockopt,
// sendto, poll, recvfrom and close itself (fake_kernel.cpp), so the shipped
// libdravctl.so reaches them instead of libc; every other descriptor passes
// through to libc untouched.
//
// The fake kernel plays a script of reply events, checks each call of the
// library against the frame that the fuzz program armed, and records what the
// library sent. Any call that breaks the exchange's contract (a receive that
// could write past the frame, a second socket, a send of the wrong length)
// is reported on stderr and aborts (fuzz::require), which libFuzzer records
// as a crash.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>

#include <vector>

#include "fuzz_input.hpp"

namespace fake_kernel {

// One thing that happens to the socket while the library waits.
struct Event {
    enum Kind : uint8_t {
        kDatagram,   // a datagram from the sender below
        kRecvError,  // poll says ready, recvfrom fails
        kPollError,  // poll fails with an error other than EINTR
    };
    Kind kind = kDatagram;
    bool interrupted_first = false;  // poll fails with EINTR once before it
    sa_family_t family = 0;          // the sender's address as recvfrom reports it
    uint32_t port = 0;
    socklen_t address_len = 0;   // the length recvfrom reports for it
    std::vector<uint8_t> bytes;  // the datagram, of any length
};

// What the library did during one exchange.
struct Record {
    int sockets_opened = 0;
    int sockets_closed = 0;
    int protocol = -1;
    bool nonblocking = false;
    bool bound = false;
    uint32_t bound_port = 0;
    int send_buffer = -1;
    int receive_buffer = -1;
    int sends = 0;
    std::vector<uint8_t> request;  // the bytes of the send
    size_t events_taken = 0;       // events that a poll or receive consumed
    int polls = 0;
    // The nlmsg_seq that the library numbers this request with, 0 where it
    // leaves the frame's (no request of the process has timed out yet).
    uint32_t number = 0;
};

// Prepares one exchange: the library must send from and receive into the
// `frame_size` bytes at `frame`. `refuse_socket` makes socket() fail as it
// does for a protocol that no module serves.
void arm(void *frame, size_t frame_size, std::vector<Event> events, bool refuse_socket = false);

// What the library did since the last arm().
const Record &record();

// The library's result for a script, as the header documents it: the reply
// is the first datagram from the kernel (AF_NETLINK, nl_pid 0, an address of
// full length) that is not another request's; a failed wait, a failed or
// empty receive, or a kernel reply shorter than the header ends the exchange
// with DRAV_STATUS_FAILURE. Every received datagram, dropped or not, lands in
// the frame, cut to the message length.
//
// Once an exchange of the process has run out of time, requests are
// numbered (Record::number), each the one before plus 0x9E3779B9, and a
// reply that carries the number of any request since the last one whose
// reply was taken (that one's included) is dropped, as is one with 0 once
// the module has echoed a number (carried the request's number or one of
// those); any other is taken. The fake
// follows that across exchanges, so call this once for each exchange that
// sent.
struct Outcome {
    uint32_t status;
    std::vector<uint8_t> frame;  // the message's bytes after the exchange
    size_t events_taken;         // events the library must consume
};
Outcome expected_outcome(const std::vector<uint8_t> &request, const std::vector<Event> &events);

// Reads a script of up to 7 events:
//   count (u8, mod 8), then per event: flags (u8), length (u16, mod 8192),
//   the datagram's bytes, then the sender's fields that the flags call for.
// flags bit 7: one EINTR before the event; bits 4-6: 0, 1 and 7 the kernel,
// 2 another port (u32 follows), 3 another family (u16 follows), 4 another
// address length (u8 follows), 5 a failed receive, 6 a failed poll.
std::vector<Event> read_events(fuzz::Reader &input);

}  // namespace fake_kernel
