/* The public header as a C99 program uses it. */
#include <stdio.h>
#include <errno.h>
#include <string.h>

#include "dravctl.h"

/* Exercises the header from plain C without a test framework: CHECK counts, reports a failure and
   carries on, and main turns the totals into the exit status. It expects no module to be serving,
   so the calls here end in local failures or refusals. A cause is read right after the call it
   belongs to, before another library call is made. */
static int failures;
static int checks;

#define CHECK(cond)                                                                  \
    do {                                                                             \
        ++checks;                                                                    \
        if (!(cond)) {                                                               \
            ++failures;                                                              \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
        }                                                                            \
    } while (0)

int main(void) {
    /* 14 words are 56 bytes: the 52-byte header and one payload word, storage[13]. */
    uint32_t storage[14];
    struct bridge_msg_header header;
    unsigned i;

    /* Filled with ones so that the zeros checked below must come from bridgeInitBuf. */
    memset(storage, 0xFF, sizeof storage);
    bridgeInitBuf(storage, 56, "bridge-with-a-long-name");
    memcpy(&header, storage, sizeof header);
    CHECK(header.payload_capacity == 4);
    /* Comparing 16 bytes takes in the literal's zero byte, so this also proves that the cut name
       is terminated. */
    CHECK(memcmp(header.bridge_name, "bridge-with-a-l", 16) == 0);
    CHECK(header.nlmsg_len == 0 && header.status == 0 && storage[13] == 0);

    CHECK(strcmp(dravctl_status_debug[DRAV_STATUS_SUCCESS], "DRAV_STATUS_SUCCESS") == 0);
    CHECK(strcmp(dravctl_status_debug[DRAV_STATUS_NOT_FOUND], "DRAV_STATUS_NOT_FOUND") == 0);
    for (i = 0; i < DRAV_STATUS_COUNT; ++i) {
        CHECK(dravctl_status_debug[i] != NULL);
    }

    /* Refused before anything is sent. */
    CHECK(bridgeSetBridgeMode("br0", 2) == -1);
    CHECK(dravctl_last_cause(NULL) == DRAV_CAUSE_ARGUMENT);
    /* No module serves the protocol: a local failure, and the cause says so. */
    CHECK(bridgeAttach("br0") == -1);
    {
        uint32_t detail = 0;
        CHECK(dravctl_last_cause(&detail) == DRAV_CAUSE_SOCKET);
        CHECK(detail == EPROTONOSUPPORT);
    }
    CHECK(netlink_msg(DRAV_MSG_ATTACH, storage, 0, DRAV_NETLINK_PROTOCOL) == DRAV_STATUS_FAILURE);

    /* Table buffers from C: the payload address, the prepared header in
     * front of it, and a refusal that sends nothing. */
    {
        struct ha_entry *entries = bridgeAllocTableBuf(2 * sizeof(struct ha_entry), "br0");
        /* One more than the two entries the buffer has room for; the refusal must leave the count
           as it was. */
        uint32_t count = 3;
        CHECK(entries != NULL);
        if (entries != NULL) {
            /* The cast makes the step back count bytes, not entries. */
            memcpy(&header, (const unsigned char *)entries - DRAV_HEADER_SIZE, sizeof header);
            CHECK(header.payload_capacity == 2 * DRAV_HA_ENTRY_SIZE);
            CHECK(strcmp(header.bridge_name, "br0") == 0);
            CHECK(entries[1].entry_flags == 0);
            CHECK(bridgeTableAction(NULL, DRAV_TABLE_HA, &count, entries, DRAV_TABLE_GET) == -1);
            CHECK(count == 3);
        }
        bridgeFreeTableBuf(entries);
        bridgeFreeTableBuf(NULL);
    }
    CHECK(sizeof(struct hd_entry) == DRAV_HD_ENTRY_SIZE);
    CHECK(sizeof(struct if_settings) == 36);

    printf("c_api_test: %d passed, %d failed\n", checks - failures, failures);
    return failures == 0 ? 0 : 1;
}
