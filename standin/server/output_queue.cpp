#include "output_queue.hpp"

#include <errno.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>
#include <vector>

namespace standin {

namespace {

// A write of at most this many bytes to a pipe that polls writable never
// blocks (PIPE_BUF).
constexpr size_t kChunk = 4096;
constexpr int kPollMs = 100;
constexpr int kGiveUpMs = 1000;
// Items written in one go.
constexpr size_t kBatchBytes = 16 * kChunk;

// Where a regular file's whole items end; -1 for an output that cannot be
// cut back (a pipe, a terminal).
off_t file_end(int fd) {
    struct stat file {};
    if (fstat(fd, &file) != 0 || !S_ISREG(file.st_mode)) {
        return -1;
    }
    return lseek(fd, 0, SEEK_CUR);
}

}  // namespace

OutputQueue::OutputQueue(int fd, size_t queue_bytes, Hooks hooks)
    : fd_(fd),
      queue_bytes_(queue_bytes),
      hooks_(std::move(hooks)),
      whole_end_(file_end(fd)),
      thread_([this] { run(); }) {}

OutputQueue::~OutputQueue() {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    ready_.notify_one();
    thread_.join();
}

bool OutputQueue::add(std::string item) {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (broken_) {
            return false;
        }
        if (queued_bytes_ + item.size() > queue_bytes_) {
            ++lost_;
            return false;
        }
        if (lost_ != 0) {
            queue_.push_back({{}, lost_});
            lost_ = 0;
        }
        queued_bytes_ += item.size();
        queue_.push_back({std::move(item), 0});
    }
    ready_.notify_one();
    return true;
}

// Waits for room with poll, so that the writer notices the end of serving
// even while a reader takes nothing. False, with errno set, when the output
// failed (EPIPE: the reader has gone; EAGAIN: it took nothing for a second
// once serving ended).
bool OutputQueue::write_all(const std::string &text, size_t &done) {
    done = 0;
    int idle_ms = 0;
    while (done < text.size()) {
        pollfd room{fd_, POLLOUT, 0};
        const int ready = poll(&room, 1, kPollMs);
        if (ready < 0 && errno != EINTR) {
            return false;
        }
        if (ready <= 0) {
            idle_ms += kPollMs;
            bool stopping;
            {
                const std::lock_guard<std::mutex> lock(mutex_);
                stopping = stopping_;
            }
            if (stopping && idle_ms >= kGiveUpMs) {
                errno = EAGAIN;  // the reader took nothing for a second at the end
                return false;
            }
            continue;
        }
        if ((room.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0 && (room.revents & POLLOUT) == 0) {
            errno = EPIPE;
            return false;
        }
        const size_t chunk = text.size() - done < kChunk ? text.size() - done : kChunk;
        const ssize_t n = write(fd_, text.data() + done, chunk);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        }
        if (n <= 0) {
            if (n == 0) {
                errno = EIO;
            }
            return false;
        }
        done += static_cast<size_t>(n);
        idle_ms = 0;
    }
    return true;
}

void OutputQueue::run() {
    for (;;) {
        std::vector<Item> items;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            if (stopping_ && lost_ != 0) {
                queue_.push_back({{}, lost_});
                lost_ = 0;
            }
            if (queue_.empty()) {
                return;  // stopping, and all is written
            }
            size_t taken = 0;
            while (!queue_.empty() && taken < kBatchBytes) {
                taken += queue_.front().bytes.size();
                items.push_back(std::move(queue_.front()));
                queue_.pop_front();
            }
            queued_bytes_ -= taken;
        }
        // The markers of lost items are made here, off the serving thread,
        // as their hook may say something elsewhere.
        std::string batch;
        std::vector<size_t> ends;  // where each item of the batch ends in it
        for (const Item &item : items) {
            batch += item.lost != 0 && hooks_.lost ? hooks_.lost(item.lost) : item.bytes;
            ends.push_back(batch.size());
        }
        size_t done = 0;
        if (write_all(batch, done)) {
            if (whole_end_ >= 0) {
                whole_end_ += static_cast<off_t>(batch.size());
            }
            continue;
        }
        const int error = errno;
        // What part of an item reached the file is cut off again.
        if (whole_end_ >= 0) {
            const off_t end = lseek(fd_, 0, SEEK_CUR);
            off_t whole = whole_end_;
            for (const size_t item_end : ends) {
                if (whole_end_ + static_cast<off_t>(item_end) <= end) {
                    whole = whole_end_ + static_cast<off_t>(item_end);
                }
            }
            done = static_cast<size_t>(whole - whole_end_);
            (void)!ftruncate(fd_, whole);
        }
        // Where the reader ended the output (it went away, or took nothing
        // at the end), every item that did not reach it whole is lost to
        // it: those of this batch past what was written (a marker among
        // them has been told already), those still queued, and those
        // dropped since the last marker. Told before the end, so that a
        // reader that never read is still told how many; a failed write of
        // another kind is told by its reason alone.
        unsigned long long unwritten = 0;
        for (size_t i = 0; i < items.size(); ++i) {
            unwritten += items[i].lost == 0 && ends[i] > done ? 1 : 0;
        }
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            broken_ = true;
            for (const Item &item : queue_) {
                unwritten += item.lost != 0 ? item.lost : 1;
            }
            unwritten += lost_;
            queue_.clear();
            queued_bytes_ = 0;
            lost_ = 0;
        }
        if (unwritten != 0 && (error == EPIPE || error == EAGAIN) && hooks_.lost) {
            (void)hooks_.lost(unwritten);  // nothing more can be written where it stood
        }
        if (hooks_.ended) {
            hooks_.ended(error);
        }
        return;
    }
}

}  // namespace standin
