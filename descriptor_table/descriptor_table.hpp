// A mark for every descriptor number of a process, and the calls that close
// descriptors (close, close_range, closefrom) with the forgetting of the
// numbers they closed. Both preloads know a socket by the call that made
// it, whatever number it has: the capture which ones to record, the
// redirect which ones it stands in for. A number that a program closes,
// whatever call it used, must lose its mark before the number can be taken
// again, or the next file there would be taken for the socket.
//
// Written for the device's capture preload as well: no exceptions, no heap
// beyond one block of marks per 4096 numbers, libc alone; a lookup takes no
// lock. A Mark is trivially made from zeroed memory (atomics), zero meaning
// no mark, and has forget(), which sets it back to zero.
#pragma once

#include <errno.h>
#include <limits.h>
#include <linux/close_range.h>
#include <stddef.h>
#include <stdlib.h>

#include <atomic>

namespace descriptor_table {

template <typename Mark>
class Table {
public:
    // The mark of `fd`; nullptr for a negative number and for one whose block
    // was never made (no mark there).
    Mark *find(int fd) {
        return at(fd, false);
    }

    // The mark of `fd`, its block made when it is the first of its block;
    // nullptr for a negative number, or when no memory can be had.
    Mark *make(int fd) {
        return at(fd, true);
    }

    void forget(int fd) {
        if (Mark *mark = find(fd)) {
            mark->forget();
        }
    }

    // Forgets every number from `first` to `last`, both included, skipping
    // blocks that were never made; the numbers above INT_MAX are no
    // descriptor's.
    void forget_range(unsigned first, unsigned last) {
        if (first > static_cast<unsigned>(INT_MAX)) {
            return;
        }
        if (last > static_cast<unsigned>(INT_MAX)) {
            last = INT_MAX;
        }
        for (size_t b = first >> kBlockBits; b <= (last >> kBlockBits); ++b) {
            Block *block = blocks_[b].load(std::memory_order_acquire);
            if (block == nullptr) {
                continue;
            }
            const size_t from = b == (first >> kBlockBits) ? (first & (kBlockSize - 1)) : 0;
            const size_t to =
                b == (last >> kBlockBits) ? (last & (kBlockSize - 1)) : kBlockSize - 1;
            for (size_t i = from; i <= to; ++i) {
                (*block)[i].forget();
            }
        }
    }

private:
    // Blocks are made when a marked descriptor first takes a number in them
    // and kept for the life of the process, so that a block's pointer is set
    // once and a lookup needs no lock.
    static constexpr size_t kBlockBits = 12;
    static constexpr size_t kBlockSize = size_t{1} << kBlockBits;
    static constexpr size_t kBlocks = size_t{1} << (31 - kBlockBits);  // every non-negative int
    using Block = Mark[kBlockSize];

    Mark *at(int fd, bool make) {
        if (fd < 0) {
            return nullptr;
        }
        std::atomic<Block *> &slot = blocks_[static_cast<size_t>(fd) >> kBlockBits];
        Block *block = slot.load(std::memory_order_acquire);
        if (block == nullptr && make) {
            auto *made = static_cast<Block *>(calloc(1, sizeof(Block)));
            if (made != nullptr &&
                slot.compare_exchange_strong(block, made, std::memory_order_acq_rel)) {
                block = made;
            } else {
                free(made);  // none to be had, or another thread's came first: `block`
            }
        }
        return block == nullptr ? nullptr : &(*block)[static_cast<size_t>(fd) & (kBlockSize - 1)];
    }

    std::atomic<Block *> blocks_[kBlocks];
};

// close(): the number is forgotten before it is closed, so that it is never
// free to be taken again while it still has a mark.
template <typename Mark>
int close(Table<Mark> &table, int (*next)(int), int fd) {
    table.forget(fd);
    return next(fd);
}

// close_range(): the range, both ends included, is forgotten once it is
// closed; with CLOSE_RANGE_CLOEXEC the descriptors stay open until an exec
// and keep their marks. ENOSYS from a C library without the call.
template <typename Mark>
int close_range(Table<Mark> &table, int (*next)(unsigned, unsigned, int), unsigned first,
                unsigned last, int flags) {
    if (next == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    const int result = next(first, last, flags);
    if (result == 0 && (flags & CLOSE_RANGE_CLOEXEC) == 0) {
        table.forget_range(first, last);
    }
    return result;
}

// closefrom(): every number from `first` on is forgotten, then closed (it
// cannot fail). A C library without the call closes nothing.
template <typename Mark>
void closefrom(Table<Mark> &table, void (*next)(int), int first) {
    if (first >= 0) {
        table.forget_range(static_cast<unsigned>(first), UINT_MAX);
    }
    if (next != nullptr) {
        next(first);
    }
}

}  // namespace descriptor_table
