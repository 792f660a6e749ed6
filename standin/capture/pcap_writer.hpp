// A capture file of the frames that reach the stand-in and of its replies,
// as an nlmon interface on a device would record them: link type
// LINKTYPE_NETLINK, each frame behind the 16-byte cooked pseudo-header, the
// frame's own bytes untouched (in the byte order of the machine that made
// them). The records are made with libpcap and written by a thread of
// their own (OutputQueue), so that a reader who does not keep up (a pipe
// that nobody reads) never holds up serving: packets beyond what may wait
// are dropped whole, and counted.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <pcap/pcap.h>

#include "server/output_queue.hpp"

namespace standin::capture {

// Which way a frame went, seen from the module: requests reach it, replies
// leave it.
enum class Direction : uint8_t { to_module, from_module };

class PcapWriter {
public:
    // Told on the writer's thread: how many packets were dropped as the
    // reader did not keep up, in their place, and, when the reader ends
    // the capture (it went away, or took nothing at the end), how many
    // never reached it whole; and, once, why the capture ended early
    // (errno: EPIPE when the reader has gone).
    struct Hooks {
        std::function<void(unsigned long long lost)> lost;
        std::function<void(int error)> ended;
    };

    // Creates (or truncates) the file at `path` and writes its file header
    // to it. Throws std::runtime_error with the reason when it cannot (a
    // file that cannot be opened, or written, as /dev/full).
    explicit PcapWriter(const std::string &path, Hooks hooks = {});
    ~PcapWriter();
    PcapWriter(const PcapWriter &) = delete;
    PcapWriter &operator=(const PcapWriter &) = delete;

    // Queues one frame received or sent on netlink `protocol`; it reaches
    // the file whole, or (a write that fails part way) not at all. A frame
    // longer than the capture's snapshot length keeps its first bytes and
    // its real length, as a capture cut by tcpdump -s does. Never blocks;
    // safe to call from several threads. False when the packet is dropped:
    // no room while the reader lags, or the capture has ended (the first
    // failed write ends it, and the file then ends at its last whole
    // packet).
    bool write(Direction direction, int protocol, const uint8_t *frame, size_t length);

    // Bytes that may wait for the reader; packets beyond are lost.
    static constexpr size_t kQueueBytes = 4 << 20;

private:
    std::string take_record();
    void release();

    pcap_t *pcap_ = nullptr;
    std::vector<char> record_;  // what libpcap writes a record into
    FILE *memory_ = nullptr;    // on record_
    pcap_dumper_t *dumper_ = nullptr;
    int fd_ = -1;
    std::mutex mutex_;  // guards the three above while a record is made
    std::unique_ptr<OutputQueue> output_;
};

}  // namespace standin::capture
