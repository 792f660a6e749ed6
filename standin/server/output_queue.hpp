// Output that the stand-in writes beside serving (its trace, its capture),
// written by a thread of its own so that a reader who stalls (a pager, a
// full pipe, a reader that never reads) never holds up serving: items wait
// in a bounded queue, and what does not fit is dropped whole and counted.
// Each item reaches the output whole or, where the output can be cut back
// (a regular file), not at all: a write that fails part way through an item
// cuts the file back to the end of the last whole one. A write that fails
// ends the output, and the owner learns why.
#pragma once

#include <stddef.h>
#include <sys/types.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace standin {

class OutputQueue {
public:
    struct Hooks {
        // Called on the writer's thread, in the place of `lost` dropped
        // items (before the next one that fitted, or at the end): what to
        // write there, or nothing. When the reader ends the output (EPIPE,
        // or EAGAIN at the end), it is called once more, before `ended`,
        // with every item that did not reach it whole, and what it returns
        // is not written.
        std::function<std::string(unsigned long long lost)> lost;
        // Called on the writer's thread, once, when a write fails: its errno
        // (EPIPE when the reader has gone). Nothing is written after it.
        std::function<void(int error)> ended;
    };

    // Writes to `fd`, which stays the caller's, keeping at most
    // `queue_bytes` waiting.
    OutputQueue(int fd, size_t queue_bytes, Hooks hooks);
    // Writes what is queued while the reader takes it, giving up on one
    // that takes nothing for a second.
    ~OutputQueue();
    OutputQueue(const OutputQueue &) = delete;
    OutputQueue &operator=(const OutputQueue &) = delete;

    // Queues one item; never blocks on the reader. False when it is dropped
    // (no room) or the output has ended.
    bool add(std::string item);

private:
    void run();
    // `done`: the bytes written, also when it fails.
    bool write_all(const std::string &text, size_t &done);

    // An item, or where `lost` items were dropped.
    struct Item {
        std::string bytes;
        unsigned long long lost = 0;
    };

    int fd_;
    size_t queue_bytes_;
    Hooks hooks_;
    off_t whole_end_;  // the file's length after the last whole item; -1: not a file
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<Item> queue_;
    size_t queued_bytes_ = 0;
    unsigned long long lost_ = 0;
    bool stopping_ = false;
    bool broken_ = false;  // the output has ended
    std::thread thread_;
};

}  // namespace standin
