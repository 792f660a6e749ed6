// A capture file of the frames that reach the stand-in and of its replies,
// as an nlmon interface on a device would record them: link type
// LINKTYPE_NETLINK, each frame behind the 16-byte cooked pseudo-header, the
// frame's own bytes untouched (in the byte order of the machine that made
// them). Written with libpcap.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <mutex>
#include <string>

#include <pcap/pcap.h>

namespace standin::capture {

// Which way a frame went, seen from the module: requests reach it, replies
// leave it.
enum class Direction : uint8_t { to_module, from_module };

class PcapWriter {
public:
    // Creates (or truncates) the file at `path` and writes its file header
    // to it. Throws std::runtime_error with the reason when it cannot (a
    // file that cannot be opened, or written, as /dev/full).
    explicit PcapWriter(const std::string &path);
    ~PcapWriter();
    PcapWriter(const PcapWriter &) = delete;
    PcapWriter &operator=(const PcapWriter &) = delete;

    // Appends one frame received or sent on netlink `protocol` and flushes
    // it to the file, so that the file is complete at every moment, however
    // the process then ends. A frame longer than the capture's snapshot
    // length keeps its first bytes and its real length, as a capture cut by
    // tcpdump -s does. Safe to call from several threads.
    //
    // A write that fails ends the capture: the file is cut back to the end
    // of the last whole packet and closed, write() returns false, failure()
    // says why, and every later write() does nothing and returns false.
    bool write(Direction direction, int protocol, const uint8_t *frame, size_t length);

    // Why the capture ended early; empty while it goes on.
    std::string failure() const;
    // Packets in the file.
    unsigned long packets() const;

private:
    void end(const std::string &why);

    std::string path_;
    pcap_t *pcap_ = nullptr;
    pcap_dumper_t *dumper_ = nullptr;
    long good_end_ = 0;  // the file's length after the last whole packet
    unsigned long packets_ = 0;
    std::string failure_;
    mutable std::mutex mutex_;
};

}  // namespace standin::capture
