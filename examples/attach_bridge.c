/* Attaches a bridge to the module, sets its mode and detaches it again.
 *
 *   attach_bridge [BRIDGE [MODE]]
 *
 * Needs CAP_NET_ADMIN, and the kernel bridging module (or its stand-in). */
#include <stdio.h>
#include <stdlib.h>

#include "dravctl.h"

int main(int argc, char **argv) {
    const char *bridge = argc > 1 ? argv[1] : "br0";
    const unsigned long mode = argc > 2 ? strtoul(argv[2], NULL, 10) : 1;

    if (bridgeAttach(bridge) != 0) {
        fprintf(stderr, "attach %s: failed\n", bridge);
        return 1;
    }
    printf("attached %s\n", bridge);

    if (bridgeSetBridgeMode(bridge, (uint32_t)mode) != 0) {
        fprintf(stderr, "mode %lu on %s: failed\n", mode, bridge);
    } else {
        printf("mode of %s set to %lu\n", bridge, mode);
    }

    if (bridgeDetach(bridge) != 0) {
        fprintf(stderr, "detach %s: failed\n", bridge);
        return 1;
    }
    printf("detached %s\n", bridge);
    return 0;
}
