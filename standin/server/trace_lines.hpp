// The stand-in's trace, written by a thread of its own so that a reader who
// stalls (a pager, a full pipe) never holds up serving: lines wait in a
// bounded queue, and what does not fit is dropped and counted; the trace
// then says how many lines it lost. A reader that goes away (EPIPE) ends
// the trace and nothing else.
#pragma once

#include <stddef.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

namespace standin {

class TraceLines {
public:
    // Writes to `fd`, which stays the caller's.
    explicit TraceLines(int fd);
    // Writes what is queued while the reader takes it, giving up on one
    // that takes nothing for a second.
    ~TraceLines();
    TraceLines(const TraceLines &) = delete;
    TraceLines &operator=(const TraceLines &) = delete;

    // Queues one line (without its newline); never blocks on the reader.
    void add(std::string line);

    // Bytes that may wait for the reader; lines beyond are lost.
    static constexpr size_t kQueueBytes = 256 << 10;

private:
    void run();
    bool write_all(const std::string &text);

    int fd_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::string> queue_;
    size_t queued_bytes_ = 0;
    unsigned long long lost_ = 0;
    bool stopping_ = false;
    bool broken_ = false;  // the reader is gone
    std::thread thread_;
};

}  // namespace standin
