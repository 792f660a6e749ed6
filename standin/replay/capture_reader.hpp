// Reads a capture of the module's traffic back: a pcap or pcapng file of
// link type NETLINK, as the stand-in's --pcap and the capture preload write
// it (each frame behind the 16-byte cooked header whose packet type says the
// direction, "to kernel" for a request and "to user" for a reply, and whose
// protocol field holds the netlink protocol). Files of either byte order and
// of micro- or nanosecond time stamps read alike; libpcap reads them.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "address.hpp"

namespace standin::replay {

enum class PacketDirection : uint8_t { request, reply };

// One packet of the module's protocols, as the file holds it.
struct Packet {
    unsigned long number;  // its place in the file, from 1, as Wireshark counts
    int64_t time_ns;       // since the epoch
    int protocol;          // the netlink protocol
    PacketDirection direction;
    std::vector<uint8_t> bytes;  // the frame as captured, the cooked header off
    size_t length;               // the frame's length before any snapshot cut
    bool cut() const {
        return bytes.size() < length;
    }
};

struct Capture {
    std::vector<Packet> packets;  // protocols 25 and 27 only, in file order
    unsigned long other = 0;      // packets of other netlink protocols or directions, left out
};

// A packet may say that it had a frame of at most standin::kLargestFrame
// bytes, the largest that the stand-in takes (address.hpp): one that claims
// more is refused. A cut frame costs its claimed length only while its one
// request is answered, never for the capture's lifetime.

// A file that is not a capture this can read: what() names the file and
// what is wrong with it.
class CaptureError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Reads the whole capture at `path`; throws CaptureError.
Capture read_capture(const std::string &path);

}  // namespace standin::replay
