/* A frame that goes around the relay module: as an ordinary user (65534),
 * an attach of BRIDGE sent straight to the protocol-25 address of the
 * model NAME, as a program that knows the model's address could send it.
 * A model that serves its daemon alone (--peer-pid) neither answers nor
 * applies it. Run it in a child: it drops its privileges.
 *
 * Returns 0 when sent and not answered within a second, 1 when answered,
 * 2 when it could not be sent, 3 when the privileges could not be dropped. */
#ifndef DRAVCTL_TESTS_KERNEL_STRAIGHT_TO_MODEL_H
#define DRAVCTL_TESTS_KERNEL_STRAIGHT_TO_MODEL_H

#include <poll.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "dravctl.h"
#include "relay_record.h"

static int attach_straight_to_model(const char *name, const char *bridge) {
    struct sockaddr_un to, any;
    socklen_t to_len;
    uint32_t frame[16];
    struct bridge_msg_header *header = (struct bridge_msg_header *)frame;
    struct pollfd waiting;
    int fd, used;
    if (setgid(65534) != 0 || setuid(65534) != 0) {
        return 3;
    }
    memset(&to, 0, sizeof to);
    to.sun_family = AF_UNIX;
    /* An abstract address: "dravctl-standin/NAME/module/25". */
    used = snprintf(to.sun_path + 1, sizeof to.sun_path - 1, "dravctl-standin/%s/module/%d", name,
                    RELAY_PROTOCOL_MAIN);
    to_len = (socklen_t)(offsetof(struct sockaddr_un, sun_path) + 1 + (size_t)used);
    fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    memset(&any, 0, sizeof any);
    any.sun_family = AF_UNIX;
    if (fd < 0 || bind(fd, (struct sockaddr *)&any, sizeof(sa_family_t)) != 0) {
        return 2;
    }
    bridgeInitBuf(frame, DRAV_HEADER_SIZE, bridge);
    header->nlmsg_len = DRAV_HEADER_SIZE;
    header->nlmsg_type = DRAV_MSG_ATTACH;
    if (sendto(fd, frame, DRAV_HEADER_SIZE, 0, (struct sockaddr *)&to, to_len) !=
        DRAV_HEADER_SIZE) {
        return 2;
    }
    waiting.fd = fd;
    waiting.events = POLLIN;
    return poll(&waiting, 1, 1000) == 1 ? 1 : 0;
}

#endif
