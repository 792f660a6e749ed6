// Whole-table transfer: one exchange that reads a table into a table buffer
// or writes the buffer's entries.
#include <stdint.h>
#include <stdio.h>

#include "cause.hpp"
#include "frame.hpp"
#include "table_buffer.hpp"
#include "wire_description.h"

namespace {

constexpr const char kCaller[] = "bridgeTableAction";

// One kind as the transfer needs it, built from the wire description's rows
// at compile time: the description's names and state keys stay out of the
// device's library. A direction that a kind does not offer has
// DRAV_WIRE_NO_TYPE; it is sent all the same, as nlmsg_type 65535, and the
// module's answer decides.
struct TableKind {
    uint16_t entry_size;
    uint16_t type[2];  // indexed by DRAV_TABLE_GET and DRAV_TABLE_SET
    uint8_t netlink_protocol;
};

static_assert(DRAV_TABLE_GET == 0 && DRAV_TABLE_SET == 1);

// Indexed by the table kind. Kinds other than the HA and HD tables' are moved
// as blocks of their entry size: their layout belongs to the module.
constexpr TableKind kTableKinds[DRAV_TABLE_KIND_COUNT] = {
#define DRAV_TABLE_KIND_ROW(kind, name, key, size, protocol, get, set) {size, {get, set}, protocol},
    DRAV_WIRE_TABLE_KINDS(DRAV_TABLE_KIND_ROW)
#undef DRAV_TABLE_KIND_ROW
};

// Every value fits its narrower field (the description checks that the
// rows are indexed by kind).
constexpr bool rows_are_sound() {
#define DRAV_TABLE_KIND_CHECK(kind, name, key, size, protocol, get, set)                         \
    if ((size) > UINT16_MAX || (protocol) < 0 || (protocol) > UINT8_MAX || (get) > UINT16_MAX || \
        (set) > UINT16_MAX) {                                                                    \
        return false;                                                                            \
    }
    DRAV_WIRE_TABLE_KINDS(DRAV_TABLE_KIND_CHECK)
#undef DRAV_TABLE_KIND_CHECK
    return true;
}
static_assert(rows_are_sound());

// Whole entries are whole words, so a transfer's message length is exactly
// header plus entries and the counts divide by a non-zero size.
constexpr bool entries_are_whole_words() {
    for (const TableKind &kind : kTableKinds) {
        if (kind.entry_size == 0 || kind.entry_size % sizeof(uint32_t) != 0) {
            return false;
        }
    }
    return true;
}
static_assert(entries_are_whole_words());
static_assert(kTableKinds[DRAV_TABLE_HA].entry_size == DRAV_HA_ENTRY_SIZE);
static_assert(kTableKinds[DRAV_TABLE_HA_SECONDARY].entry_size == DRAV_HA_ENTRY_SIZE);
static_assert(kTableKinds[DRAV_TABLE_HD].entry_size == DRAV_HD_ENTRY_SIZE);

// The message prints its byte counts as 32-bit numbers; a request beyond 32
// bits shows as the largest of them rather than as a small wrapped value.
int32_t printed(uint64_t bytes) {
    return static_cast<int32_t>(bytes > UINT32_MAX ? UINT32_MAX : bytes);
}

// The exported table rather than the description's own copy of it: a second
// table of pointers would cost the device's library its relocations.
const char *status_name(uint32_t status) {
    return status < DRAV_STATUS_COUNT ? dravctl_status_debug[status] : DRAV_WIRE_STATUS_UNKNOWN;
}

}  // namespace

extern "C" DRAVCTL_API int bridgeTableAction(const void * /*spare_arg*/, uint32_t kind,
                                             uint32_t *entry_count, void *table_buf,
                                             int32_t direction) {
    if (kind >= DRAV_TABLE_KIND_COUNT || entry_count == nullptr || table_buf == nullptr) {
        printf("%s: Invalid request\n", kCaller);
        return dravctl::refuse(DRAV_CAUSE_ARGUMENT);
    }
    const TableKind &row = kTableKinds[kind];
    dravctl::TableBlock *block = dravctl::table_block(table_buf);

    // In 64 bits: a count whose bytes wrap 32 bits must not pass for a small
    // request.
    const uint64_t requested = uint64_t{*entry_count} * row.entry_size;
    if (requested > block->allocated_capacity) {
        printf("%s: Buffer too small (requested %d, allocated %d)\n", kCaller, printed(requested),
               printed(block->allocated_capacity));
        return dravctl::refuse(DRAV_CAUSE_ARGUMENT);
    }

    const int32_t msg_type =
        row.type[direction == DRAV_TABLE_GET ? DRAV_TABLE_GET : DRAV_TABLE_SET];
    // A buffer may hold more than one exchange carries; the exchange refuses
    // such a length as a local failure, so it must reach it unwrapped.
    const int32_t payload_len = requested <= static_cast<uint64_t>(dravctl::kMaxPayloadLen)
                                    ? static_cast<int32_t>(requested)
                                    : -1;
    const uint32_t status =
        dravctl::exchange(msg_type, &block->header, payload_len, row.netlink_protocol);
    if (status == DRAV_STATUS_SUCCESS) {
        *entry_count = block->header.bytes_returned / row.entry_size;
        return 0;
    }
    printf("%s: netlink failed, error: %s \n", kCaller, status_name(status));
    *entry_count = block->header.bytes_required / row.entry_size;
    return -1;
}
