/* Links against an installed libdravctl and uses its header and data. */
#include <stdio.h>

#include <dravctl.h>

int main(void) {
    uint32_t frame[13];
    bridgeInitBuf(frame, sizeof frame, "br0");
    printf("%s\n", dravctl_status_debug[DRAV_STATUS_SUCCESS]);
    /* No module on a build machine: the request must fail cleanly. */
    return bridgeSetBridgeMode("br0", 2) == -1 ? 0 : 1;
}
