// The stand-in's trace, written by a thread of its own so that a reader who
// stalls (a pager, a full pipe) never holds up serving: lines wait in a
// bounded queue (OutputQueue), and what does not fit is dropped and
// counted; the trace then says how many lines it lost. A reader that goes
// away (EPIPE) ends the trace and nothing else; any other failed write (a
// full disk, /dev/full) ends it too, and the owner is told at once.
#pragma once

#include <stddef.h>

#include <functional>
#include <string>

#include "server/output_queue.hpp"

namespace standin {

class TraceLines {
public:
    // Called on the trace's thread with the errno of the write that failed.
    using Failed = std::function<void(int error)>;

    // Writes to `fd`, which stays the caller's.
    explicit TraceLines(int fd, Failed failed = {});

    // Queues one line (without its newline); never blocks on the reader.
    void add(std::string line);

    // Bytes that may wait for the reader; lines beyond are lost.
    static constexpr size_t kQueueBytes = 256 << 10;

private:
    Failed failed_;
    OutputQueue output_;  // last: its thread stops first
};

}  // namespace standin
