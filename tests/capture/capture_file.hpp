// A capture file of link type LINKTYPE_NETLINK whose records the caller
// makes whole: packet type, netlink protocol, frame, time and how much of the
// frame the capture keeps. Written with libpcap.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include <pcap/pcap.h>

namespace fixture {

// The packet types of the cooked header that the dissector tells apart.
enum class Packet : uint8_t {
    to_us,       // PACKET_HOST: a capture on the module's side, a request
    sent_by_us,  // PACKET_OUTGOING: a capture on the module's side, a reply
    other_host,  // PACKET_OTHERHOST: neither
    to_user,     // PACKET_USER: the kernel's netlink tap, a reply
    to_kernel,   // PACKET_KERNEL: the kernel's netlink tap, a request
};

constexpr size_t kWholeFrame = static_cast<size_t>(-1);

class CaptureFile {
public:
    explicit CaptureFile(const char *path);
    ~CaptureFile();
    CaptureFile(const CaptureFile &) = delete;
    CaptureFile &operator=(const CaptureFile &) = delete;

    // Whether the file could be made; why not.
    bool ok() const {
        return dumper_ != nullptr;
    }
    const char *error() const;

    // One record at `micros` microseconds since the epoch; the file keeps
    // the first `captured` bytes of the frame (and at most the snapshot
    // length of the whole packet).
    void write(Packet packet, uint16_t protocol, const std::vector<uint8_t> &frame,
               long long micros, size_t captured = kWholeFrame);

    size_t records() const {
        return records_;
    }

private:
    pcap_t *pcap_;
    pcap_dumper_t *dumper_;
    size_t records_ = 0;
};

}  // namespace fixture
