// Whole-table transfer: one exchange that reads a table into a table buffer
// or writes the buffer's entries.
#include <stdint.h>
#include <stdio.h>

#include "cause.hpp"
#include "frame.hpp"
#include "table_buffer.hpp"

namespace {

constexpr const char kCaller[] = "bridgeTableAction";

// A direction that a kind does not offer. It is sent all the same, as
// nlmsg_type 65535, and the module's answer decides.
constexpr int32_t kNoMessage = -1;

struct TableKind {
    uint32_t entry_size;
    int32_t get_type;
    int32_t set_type;
    int32_t netlink_protocol;
};

// Indexed by the table kind. Kinds other than the HA table's are moved as
// blocks of their entry size: their layout belongs to the module.
constexpr TableKind kTableKinds[DRAV_TABLE_KIND_COUNT] = {
    /* DRAV_TABLE_HA */
    {sizeof(ha_entry), DRAV_MSG_HA_GET_TABLE, DRAV_MSG_HA_ADD, DRAV_NETLINK_PROTOCOL},
    /* DRAV_TABLE_HD */
    {sizeof(hd_entry), DRAV_MSG_HD_GET_TABLE, DRAV_MSG_HD_ADD, DRAV_NETLINK_PROTOCOL},
    /* DRAV_TABLE_FDB */
    {16, DRAV_MSG_FDB_GET_TABLE, kNoMessage, DRAV_NETLINK_PROTOCOL},
    /* DRAV_TABLE_KIND_3 */
    {104, DRAV_MSG_GET_TABLE_KIND_3, kNoMessage, DRAV_NETLINK_PROTOCOL_SNOOPING},
    /* DRAV_TABLE_KIND_4 */
    {52, DRAV_MSG_GET_TABLE_KIND_4, kNoMessage, DRAV_NETLINK_PROTOCOL_SNOOPING},
    /* DRAV_TABLE_KIND_5 */
    {2296, kNoMessage, DRAV_MSG_SET_TABLE_KIND_5, DRAV_NETLINK_PROTOCOL_SNOOPING},
    /* DRAV_TABLE_KIND_6 */
    {88, kNoMessage, DRAV_MSG_SET_TABLE_KIND_6, DRAV_NETLINK_PROTOCOL_SNOOPING},
    /* DRAV_TABLE_KIND_7 */
    {36, DRAV_MSG_GET_TABLE_KIND_7, kNoMessage, DRAV_NETLINK_PROTOCOL},
    /* DRAV_TABLE_HA_SECONDARY */
    {sizeof(ha_entry), DRAV_MSG_HA_GET_TABLE_SECONDARY, kNoMessage, DRAV_NETLINK_PROTOCOL},
};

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

const char *status_name(uint32_t status) {
    return status < DRAV_STATUS_COUNT ? dravctl_status_debug[status] : "DRAV_STATUS_UNKNOWN";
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

    const int32_t msg_type = direction == DRAV_TABLE_GET ? row.get_type : row.set_type;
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
