#include "pcap_writer.hpp"

#include <arpa/inet.h>
#include <linux/if_arp.h>
#include <linux/if_packet.h>
#include <errno.h>
#include <stdio_ext.h>
#include <string.h>
#include <unistd.h>
#include <sys/time.h>

#include <stdexcept>
#include <vector>

#include <pcap/dlt.h>
#include <pcap/sll.h>

namespace standin::capture {

namespace {

// The largest packet that Wireshark reads from a pcap file of this link
// type; longer frames (large table transfers) are cut to it.
constexpr int kSnapshotLength = 262144;

static_assert(sizeof(sll_header) == SLL_HDR_LEN);
static_assert(offsetof(sll_header, sll_protocol) == SLL_HDR_LEN - 2);

// The pseudo-header's fields are in network byte order; the address is
// unused (length 0) and the protocol field holds the netlink protocol. The
// packet types are the ones the kernel's netlink tap gives an nlmon capture:
// "to kernel" for a request, "to user" for the module's reply, so that a
// capture from the stand-in reads like one from a device.
sll_header pseudo_header(Direction direction, int protocol) {
    sll_header header{};
    header.sll_pkttype = htons(direction == Direction::to_module ? PACKET_KERNEL : PACKET_USER);
    header.sll_hatype = htons(ARPHRD_NETLINK);
    header.sll_halen = htons(0);
    header.sll_protocol = htons(static_cast<uint16_t>(protocol));
    return header;
}

}  // namespace

PcapWriter::PcapWriter(const std::string &path)
    : path_(path), pcap_(pcap_open_dead(DLT_NETLINK, kSnapshotLength)) {
    if (pcap_ == nullptr) {
        throw std::runtime_error("pcap: cannot open a capture of link type NETLINK");
    }
    dumper_ = pcap_dump_open(pcap_, path.c_str());
    if (dumper_ == nullptr) {
        const std::string reason = pcap_geterr(pcap_);
        pcap_close(pcap_);
        throw std::runtime_error("pcap: " + reason);
    }
    if (pcap_dump_flush(dumper_) != 0) {
        const std::string reason = strerror(errno);
        pcap_dump_close(dumper_);
        pcap_close(pcap_);
        throw std::runtime_error("pcap: " + path + ": " + reason);
    }
    good_end_ = pcap_dump_ftell(dumper_);
}

PcapWriter::~PcapWriter() {
    if (dumper_ != nullptr) {
        pcap_dump_close(dumper_);
    }
    pcap_close(pcap_);
}

std::string PcapWriter::failure() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return failure_;
}

unsigned long PcapWriter::packets() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    return packets_;
}

// Cuts what part of a packet reached the file, so that the capture ends at
// a packet boundary and every reader takes it as whole, and closes it.
void PcapWriter::end(const std::string &why) {
    failure_ = why;
    FILE *file = pcap_dump_file(dumper_);
    if (file != nullptr) {
        // What stdio still holds is the failed packet's: dropped, then the
        // part of it that reached the file is cut off.
        __fpurge(file);
        if (ftruncate(fileno(file), good_end_) != 0 && errno != EINVAL) {
            failure_ += std::string("; cutting off the last packet failed: ") + strerror(errno);
        }
    }
    pcap_dump_close(dumper_);
    dumper_ = nullptr;
}

bool PcapWriter::write(Direction direction, int protocol, const uint8_t *frame, size_t length) {
    const sll_header header = pseudo_header(direction, protocol);
    const size_t total = sizeof header + length;
    const size_t captured =
        total < static_cast<size_t>(kSnapshotLength) ? total : static_cast<size_t>(kSnapshotLength);
    std::vector<uint8_t> packet(captured);
    memcpy(packet.data(), &header, sizeof header);
    if (captured > sizeof header) {
        memcpy(packet.data() + sizeof header, frame, captured - sizeof header);
    }

    pcap_pkthdr record{};
    gettimeofday(&record.ts, nullptr);
    record.caplen = static_cast<bpf_u_int32>(captured);
    record.len = static_cast<bpf_u_int32>(total);

    const std::lock_guard<std::mutex> lock(mutex_);
    if (dumper_ == nullptr) {
        return false;
    }
    pcap_dump(reinterpret_cast<u_char *>(dumper_), &record, packet.data());
    FILE *file = pcap_dump_file(dumper_);
    errno = 0;
    if (pcap_dump_flush(dumper_) != 0 || (file != nullptr && ferror(file) != 0)) {
        const int error = errno;
        end(std::string(error != 0 ? strerror(error) : "write failed") + " after " +
            std::to_string(packets_) + " packets");
        return false;
    }
    ++packets_;
    good_end_ = pcap_dump_ftell(dumper_);
    return true;
}

}  // namespace standin::capture
