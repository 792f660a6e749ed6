// Table buffers as the library lays them out on the heap.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "dravctl.h"

namespace dravctl {

// The heap block behind a table buffer: the frame, and in front of it the
// capacity that the buffer was allocated with. Every exchange lets the reply
// overwrite the frame's header, payload_capacity included, so the header
// cannot say how far the block really reaches; the word in front of it is
// out of any reply's reach.
struct TableBlock {
    uint32_t allocated_capacity;
    bridge_msg_header header;
    // The payload follows: the address that the caller holds.
};

static_assert(offsetof(TableBlock, header) == sizeof(uint32_t));
static_assert(sizeof(TableBlock) == sizeof(uint32_t) + DRAV_HEADER_SIZE);

inline void *table_payload(TableBlock *block) {
    return block + 1;
}

// The block of an address that bridgeAllocTableBuf returned.
inline TableBlock *table_block(void *table_buf) {
    return reinterpret_cast<TableBlock *>(static_cast<uint8_t *>(table_buf) - sizeof(TableBlock));
}

}  // namespace dravctl
