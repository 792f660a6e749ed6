/*
 * Builds pcap records by putting a 16-byte Linux cooked header in front of a frame and dumping the
 * result through libpcap. The constructor opens a dead handle first and then the dump file on it;
 * write() needs that dumper, so ok() must hold before the first record. Each write is flushed and
 * counted, so a reader can follow the file while it is still open.
 */
#include "capture_file.hpp"

#include <arpa/inet.h>
#include <linux/if_arp.h>
#include <linux/if_packet.h>
#include <string.h>

#include <pcap/dlt.h>
#include <pcap/sll.h>

namespace fixture {

namespace {

// The largest packet that Wireshark reads from a pcap file of this link
// type.
constexpr int kSnapshotLength = 262144;

uint16_t pkttype(Packet packet) {
    switch (packet) {
    case Packet::to_us:
        return PACKET_HOST;
    case Packet::sent_by_us:
        return PACKET_OUTGOING;
    case Packet::other_host:
        return PACKET_OTHERHOST;
    case Packet::to_user:
        return PACKET_USER;
    case Packet::to_kernel:
        return PACKET_KERNEL;
    }
    return PACKET_OTHERHOST;
}

}  // namespace

CaptureFile::CaptureFile(const char *path)
    : pcap_(pcap_open_dead(DLT_NETLINK, kSnapshotLength)),
      dumper_(pcap_ != nullptr ? pcap_dump_open(pcap_, path) : nullptr) {}

CaptureFile::~CaptureFile() {
    // The dumper was opened on the handle, so it is closed first.
    if (dumper_ != nullptr)
        pcap_dump_close(dumper_);
    if (pcap_ != nullptr)
        pcap_close(pcap_);
}

const char *CaptureFile::error() const {
    return pcap_ != nullptr ? pcap_geterr(pcap_) : "cannot open a capture of link type NETLINK";
}

void CaptureFile::write(Packet packet, uint16_t protocol, const std::vector<uint8_t> &frame,
                        long long micros, size_t captured) {
    // The cooked header's fields are in network byte order.
    sll_header cooked{};
    cooked.sll_pkttype = htons(pkttype(packet));
    cooked.sll_hatype = htons(ARPHRD_NETLINK);
    cooked.sll_protocol = htons(protocol);
    std::vector<uint8_t> bytes(sizeof cooked + frame.size());
    memcpy(bytes.data(), &cooked, sizeof cooked);
    if (!frame.empty())
        memcpy(bytes.data() + sizeof cooked, frame.data(), frame.size());
    // For a 100-byte frame with captured = 10, kept is 26 while the record's len stays 116.
    // kWholeFrame is the largest size_t, so it selects frame.size().
    size_t kept = sizeof cooked + (captured < frame.size() ? captured : frame.size());
    if (kept > static_cast<size_t>(kSnapshotLength))
        kept = kSnapshotLength;

    pcap_pkthdr record{};
    record.ts.tv_sec = static_cast<time_t>(micros / 1000000);
    record.ts.tv_usec = static_cast<suseconds_t>(micros % 1000000);
    record.caplen = static_cast<bpf_u_int32>(kept);
    record.len = static_cast<bpf_u_int32>(bytes.size());
    pcap_dump(reinterpret_cast<u_char *>(dumper_), &record, bytes.data());
    pcap_dump_flush(dumper_);
    ++records_;
}

}  // namespace fixture
