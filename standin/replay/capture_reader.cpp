#include "replay/capture_reader.hpp"

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <string.h>

#include <memory>

#include <pcap/dlt.h>
#include <pcap/pcap.h>
#include <pcap/sll.h>

#include "dravctl.h"

namespace standin::replay {

namespace {

struct PcapCloser {
    void operator()(pcap_t *pcap) const {
        pcap_close(pcap);
    }
};

uint16_t big_endian_u16(const uint8_t *bytes) {
    uint16_t value;
    memcpy(&value, bytes, sizeof value);
    return ntohs(value);
}

bool module_protocol(int protocol) {
    return protocol == DRAV_NETLINK_PROTOCOL || protocol == DRAV_NETLINK_PROTOCOL_SNOOPING;
}

}  // namespace

Capture read_capture(const std::string &path) {
    char error[PCAP_ERRBUF_SIZE] = {};
    // Nanoseconds, whatever the file holds: libpcap scales microseconds up.
    std::unique_ptr<pcap_t, PcapCloser> pcap(
        pcap_open_offline_with_tstamp_precision(path.c_str(), PCAP_TSTAMP_PRECISION_NANO, error));
    if (!pcap) {
        throw CaptureError(path + ": " + error);
    }
    const int link_type = pcap_datalink(pcap.get());
    if (link_type != DLT_NETLINK) {
        const char *name = pcap_datalink_val_to_name(link_type);
        throw CaptureError(path + ": link type " + std::to_string(link_type) +
                           (name != nullptr ? std::string(" (") + name + ")" : std::string()) +
                           ", not NETLINK (" + std::to_string(DLT_NETLINK) +
                           "): not a capture of netlink traffic");
    }
    Capture capture;
    pcap_pkthdr *record = nullptr;
    const u_char *data = nullptr;
    unsigned long number = 0;
    int got;
    while ((got = pcap_next_ex(pcap.get(), &record, &data)) == 1) {
        ++number;
        const std::string packet_name = path + ": packet " + std::to_string(number) + ": ";
        if (record->len < record->caplen) {
            throw CaptureError(packet_name + "captured length " + std::to_string(record->caplen) +
                               " exceeds its length " + std::to_string(record->len));
        }
        if (record->caplen < SLL_HDR_LEN) {
            throw CaptureError(packet_name + std::to_string(record->caplen) +
                               " bytes, shorter than the 16-byte cooked header");
        }
        // What a file claims is not memory to take: a frame is never longer
        // than the largest that the stand-in takes whole.
        if (record->len - SLL_HDR_LEN > kLargestFrame) {
            throw CaptureError(packet_name + "its length " + std::to_string(record->len) +
                               " claims a frame longer than the largest, " +
                               std::to_string(kLargestFrame) + " bytes");
        }
        const uint16_t packet_type = big_endian_u16(data + offsetof(sll_header, sll_pkttype));
        const int protocol = big_endian_u16(data + offsetof(sll_header, sll_protocol));
        if (!module_protocol(protocol) ||
            (packet_type != PACKET_KERNEL && packet_type != PACKET_USER)) {
            ++capture.other;
            continue;
        }
        Packet packet;
        packet.number = number;
        packet.time_ns = int64_t{record->ts.tv_sec} * 1000000000 + record->ts.tv_usec;
        packet.protocol = protocol;
        packet.direction =
            packet_type == PACKET_KERNEL ? PacketDirection::request : PacketDirection::reply;
        packet.bytes.assign(data + SLL_HDR_LEN, data + record->caplen);
        packet.length = record->len - SLL_HDR_LEN;
        capture.packets.push_back(std::move(packet));
    }
    if (got == PCAP_ERROR) {
        throw CaptureError(path + ": after packet " + std::to_string(number) + ": " +
                           pcap_geterr(pcap.get()));
    }
    return capture;
}

}  // namespace standin::replay
