// Allocation and release of table buffers.
#include "table_buffer.hpp"

#include <stdlib.h>

#include "bound_now.hpp"

#include "frame.hpp"

namespace {

// A frame's length travels in 32-bit fields, and the block is the frame plus
// the capacity word, which must not wrap a 32-bit size_t either: a wrapped
// size would hand back a block smaller than the caller asked for.
bool block_size(uint32_t payload_size, size_t &size) {
    const uint64_t frame_len = uint64_t{payload_size} + DRAV_HEADER_SIZE;
    const uint64_t block_len = uint64_t{payload_size} + sizeof(dravctl::TableBlock);
    if (frame_len > UINT32_MAX || block_len > static_cast<uint64_t>(SIZE_MAX)) {
        return false;
    }
    size = static_cast<size_t>(block_len);
    return true;
}

}  // namespace

extern "C" DRAVCTL_API void *bridgeAllocTableBuf(uint32_t payload_size, const char *bridge_name) {
    size_t size = 0;
    if (!block_size(payload_size, size)) {
        return nullptr;
    }
    auto *block = static_cast<dravctl::TableBlock *>(dravctl::bound_now(malloc)(size));
    if (block == nullptr) {
        return nullptr;
    }
    block->allocated_capacity = payload_size;
    dravctl::init_frame(&block->header, payload_size + DRAV_HEADER_SIZE, bridge_name);
    return dravctl::table_payload(block);
}

extern "C" DRAVCTL_API void bridgeFreeTableBuf(void *table_buf) {
    if (table_buf == nullptr) {
        return;
    }
    dravctl::bound_now(free)(dravctl::table_block(table_buf));
}
