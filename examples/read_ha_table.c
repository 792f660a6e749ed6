/* Reads the whole HA table of a bridge and prints its entries.
 *
 *   read_ha_table [BRIDGE [MAX_ENTRIES]]
 *
 * Needs CAP_NET_ADMIN, and the kernel bridging module (or its stand-in). */
#include <stdio.h>
#include <stdlib.h>

#include "dravctl.h"

int main(int argc, char **argv) {
    const char *bridge = argc > 1 ? argv[1] : "br0";
    const uint32_t room = argc > 2 ? (uint32_t)strtoul(argv[2], NULL, 10) : 64;
    const uint32_t capacity = room * (uint32_t)sizeof(struct ha_entry);
    struct ha_entry *entries = bridgeAllocTableBuf(capacity, bridge);
    uint32_t count = room;
    uint32_t i;

    if (entries == NULL) {
        fprintf(stderr, "no memory for %u entries\n", (unsigned)room);
        return 1;
    }
    if (bridgeTableAction(NULL, DRAV_TABLE_HA, &count, entries, DRAV_TABLE_GET) != 0) {
        fprintf(stderr, "reading the HA table of %s failed; it has %u entries\n", bridge,
                (unsigned)count);
        bridgeFreeTableBuf(entries);
        return 1;
    }
    /* The count is the module's word: never read past the room we made. */
    if (count > room) {
        count = room;
    }
    printf("%s: %u HA entries\n", bridge, (unsigned)count);
    for (i = 0; i < count; ++i) {
        const struct ha_entry *e = &entries[i];
        printf("  %02x:%02x:%02x:%02x:%02x:%02x if %u%s\n", e->addr_2[0], e->addr_2[1],
               e->addr_2[2], e->addr_2[3], e->addr_2[4], e->addr_2[5],
               (unsigned)e->if_slots[0].if_index,
               (e->entry_flags & DRAV_HA_LOCAL_BIT) ? " local" : "");
    }
    bridgeFreeTableBuf(entries);
    return 0;
}
