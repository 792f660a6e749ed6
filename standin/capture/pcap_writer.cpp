#include "pcap_writer.hpp"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/if_arp.h>
#include <linux/if_packet.h>
#include <string.h>
#include <sys/time.h>
#include <unistd.h>

#include <stdexcept>
#include <utility>

#include <pcap/dlt.h>
#include <pcap/sll.h>

namespace standin::capture {

namespace {

// The largest packet that Wireshark reads from a pcap file of this link
// type; longer frames (large table transfers) are cut to it.
constexpr int kSnapshotLength = 262144;
// The file header or one record: its header, the pseudo-header and the
// frame's bytes up to the snapshot length (which includes the pseudo-header).
constexpr size_t kLargestRecord = sizeof(pcap_file_header) + 16 + kSnapshotLength;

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

PcapWriter::PcapWriter(const std::string &path, Hooks hooks)
    : pcap_(pcap_open_dead(DLT_NETLINK, kSnapshotLength)), record_(kLargestRecord + 1) {
    if (pcap_ == nullptr) {
        throw std::runtime_error("pcap: cannot open a capture of link type NETLINK");
    }
    // libpcap writes each record into memory; the queue takes it to the file.
    memory_ = fmemopen(record_.data(), record_.size(), "w");
    dumper_ = memory_ != nullptr ? pcap_dump_fopen(pcap_, memory_) : nullptr;
    if (dumper_ == nullptr) {
        const std::string reason = memory_ != nullptr ? pcap_geterr(pcap_) : strerror(errno);
        if (memory_ != nullptr) {
            fclose(memory_);
        }
        pcap_close(pcap_);
        throw std::runtime_error("pcap: " + reason);
    }
    const std::string header = take_record();
    fd_ = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ssize_t wrote = -1;
    if (fd_ >= 0) {
        do {
            wrote = ::write(fd_, header.data(), header.size());
        } while (wrote < 0 && errno == EINTR);
    }
    if (wrote != static_cast<ssize_t>(header.size())) {
        const std::string reason = wrote >= 0 ? "a short write" : strerror(errno);
        release();
        throw std::runtime_error("pcap: " + path + ": " + reason);
    }
    output_ = std::make_unique<OutputQueue>(
        fd_, kQueueBytes,
        OutputQueue::Hooks{[lost = std::move(hooks.lost)](unsigned long long count) {
                               if (lost) {
                                   lost(count);
                               }
                               return std::string();
                           },
                           std::move(hooks.ended)});
}

PcapWriter::~PcapWriter() {
    release();
}

void PcapWriter::release() {
    output_.reset();  // writes what waits first
    if (fd_ >= 0) {
        close(fd_);
        fd_ = -1;
    }
    if (dumper_ != nullptr) {
        pcap_dump_close(dumper_);  // closes memory_ as well
        dumper_ = nullptr;
    }
    if (pcap_ != nullptr) {
        pcap_close(pcap_);
        pcap_ = nullptr;
    }
}

// What libpcap has written since the last call.
std::string PcapWriter::take_record() {
    pcap_dump_flush(dumper_);
    const long length = ftell(memory_);
    std::string bytes(record_.data(), length > 0 ? static_cast<size_t>(length) : 0);
    rewind(memory_);
    return bytes;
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

    std::string bytes;
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        pcap_dump(reinterpret_cast<u_char *>(dumper_), &record, packet.data());
        bytes = take_record();
    }
    return output_->add(std::move(bytes));
}

}  // namespace standin::capture
