/*
 * Writes trace lines to a descriptor from a thread of its own, so that callers never wait for the
 * reader. add() puts lines in a queue bounded in bytes, and run() takes them out in batches for
 * write_all(). When the queue is full, lines are counted instead of kept, and a marker later
 * stands in their place. mutex_ guards the queue, its byte count and the flags, and is not held
 * while writing.
 */
#include "trace_lines.hpp"

#include <errno.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>

namespace standin {

namespace {

// A write of at most this many bytes to a pipe that polls writable never
// blocks (PIPE_BUF).
constexpr size_t kChunk = 4096;
constexpr int kPollMs = 100;
constexpr int kGiveUpMs = 1000;

// Stands where lines were lost, in their place among the others.
std::string lost_line(unsigned long long lost) {
    return "-- " + std::to_string(lost) + " trace line" + (lost == 1 ? "" : "s") +
           " lost: the reader did not keep up\n";
}

}  // namespace

TraceLines::TraceLines(int fd) : fd_(fd), thread_([this] { run(); }) {}

// What is queued is still written before the thread ends, unless the reader has stalled or gone.
// Joining therefore takes as long as the reader needs while it keeps taking bytes.
TraceLines::~TraceLines() {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    ready_.notify_one();
    thread_.join();
}

void TraceLines::add(std::string line) {
    line += '\n';
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (broken_) {
            return;
        }
        // The newline counts too. A line that does not fit is dropped whole, never cut.
        if (queued_bytes_ + line.size() > kQueueBytes) {
            ++lost_;
            return;
        }
        // The marker goes in ahead of the first line that fits again. It is not checked against
        // the limit, so the queue can exceed kQueueBytes by its size.
        if (lost_ != 0) {
            std::string marker = lost_line(lost_);
            lost_ = 0;
            queued_bytes_ += marker.size();
            queue_.push_back(std::move(marker));
        }
        queued_bytes_ += line.size();
        queue_.push_back(std::move(line));
    }
    ready_.notify_one();
}

// Waits for room with poll, so that the writer notices the end of serving
// even while a reader takes nothing.
bool TraceLines::write_all(const std::string &text) {
    size_t done = 0;
    int idle_ms = 0;
    while (done < text.size()) {
        pollfd room{fd_, POLLOUT, 0};
        const int ready = poll(&room, 1, kPollMs);
        if (ready < 0 && errno != EINTR) {
            return false;
        }
        if (ready <= 0) {
            // Counts time without progress, including time before stopping_ was set. After ten
            // empty polls of 100 ms a stopping writer gives up; one that is not stopping waits on,
            // and add() counts what overflows meanwhile. An interrupted poll counts as a full 100
            // ms.
            idle_ms += kPollMs;
            bool stopping;
            {
                const std::lock_guard<std::mutex> lock(mutex_);
                stopping = stopping_;
            }
            if (stopping && idle_ms >= kGiveUpMs) {
                return false;
            }
            continue;
        }
        if ((room.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0 && (room.revents & POLLOUT) == 0) {
            return false;
        }
        // A text of 10000 bytes goes out as 4096, 4096 and 1808, with a poll before each piece.
        const size_t chunk = text.size() - done < kChunk ? text.size() - done : kChunk;
        const ssize_t n = write(fd_, text.data() + done, chunk);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        }
        if (n <= 0) {
            return false;  // EPIPE and the like: the reader is gone
        }
        done += static_cast<size_t>(n);
        idle_ms = 0;
    }
    return true;
}

void TraceLines::run() {
    for (;;) {
        std::string batch;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            // Losses at the very end have no later add() to place their marker, so it is queued
            // here.
            if (stopping_ && lost_ != 0) {
                std::string marker = lost_line(lost_);
                lost_ = 0;
                queued_bytes_ += marker.size();
                queue_.push_back(std::move(marker));
            }
            if (queue_.empty()) {
                return;  // stopping, and all is written
            }
            // Takes whole lines until the batch reaches 65536 bytes, so the last one may carry it
            // past that.
            while (!queue_.empty() && batch.size() < 16 * kChunk) {
                batch += queue_.front();
                queue_.pop_front();
            }
            // The room is given back before the write, so add() can refill the queue while this
            // batch is still going out.
            queued_bytes_ -= batch.size();
        }
        if (!write_all(batch)) {
            const std::lock_guard<std::mutex> lock(mutex_);
            // From here on add() discards its lines, since no thread is left to empty the queue.
            broken_ = true;
            queue_.clear();
            queued_bytes_ = 0;
            lost_ = 0;
            return;
        }
    }
}

}  // namespace standin
