/*
 * kernel_closed_socket: answers that a closed socket never read do not
 * reach the next socket of its port id. Each round opens a raw netlink
 * socket on the process id, sends requests that the module refuses (detach
 * of a bridge that is not attached) without reading a reply, and lets the
 * module answer them all: a request from a second socket, answered after
 * them, says when. Then it closes the first socket and makes a library
 * request that the module carries out (the mode of an attached bridge): it
 * must succeed, with the module's own answer rather than an old refusal.
 * Another round does the same with two sockets open at once, each of which
 * must get its own answer. Last, a socket sends attaches of more bridges
 * than the stand-in's queue holds and closes at once: as with a module,
 * whose handling of a request is done inside the send, every one of them
 * is carried out.
 *
 * Runs against whatever serves protocol 25: the model through the relay
 * module in the machines of tools/run-vm.sh, the stand-in through the
 * redirect on a workstation. Prints one line per failed check and then
 * "kernel_closed_socket: N checks, F failed"; exits 1 when any failed.
 *
 *   kernel_closed_socket [BRIDGE]
 */
#define _GNU_SOURCE
#include <errno.h>
#include <linux/netlink.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "dravctl.h"

#define ROUNDS 24
/* More than a datagram socket's default queue (10), so that a stand-in
 * holds some of the replies back for the socket. */
#define UNREAD 16
/* Requests from a socket that closes at once: more than the stand-in's
 * queue holds, so that some wait in the daemon when the socket closes. */
#define CLOSED_AT_ONCE 32
/* The port id of the socket whose answer follows the unread ones. */
#define FENCE_PORT(pid) ((pid) ^ 0x20000000u)

static int checks;
static int failures;

static void check(int ok, const char *what, int round) {
    ++checks;
    if (!ok) {
        ++failures;
        printf("FAIL - %s, round %d\n", what, round);
    }
}

/* A socket of protocol 25 bound to `port`, or -1. */
static int bound_socket(uint32_t port) {
    struct sockaddr_nl local;
    const int fd = socket(AF_NETLINK, SOCK_RAW, DRAV_NETLINK_PROTOCOL);
    if (fd < 0) {
        return -1;
    }
    memset(&local, 0, sizeof local);
    local.nl_family = AF_NETLINK;
    local.nl_pid = port;
    if (bind(fd, (const struct sockaddr *)&local, sizeof local) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

/* Sends a request for `bridge` of message type `type` from `fd`, with the
 * port id `port` in its header. */
static int send_request(int fd, int type, const char *bridge, uint32_t port) {
    struct bridge_msg_header frame;
    struct sockaddr_nl kernel;
    bridgeInitBuf(&frame, sizeof frame, bridge);
    frame.nlmsg_len = sizeof frame;
    frame.nlmsg_type = (uint16_t)type;
    frame.nlmsg_pid = port;
    memset(&kernel, 0, sizeof kernel);
    kernel.nl_family = AF_NETLINK;
    return sendto(fd, &frame, sizeof frame, 0, (const struct sockaddr *)&kernel, sizeof kernel) ==
           (ssize_t)sizeof frame;
}

/* The status of the next reply on `fd`, or -1 when none comes in 2000 ms. */
static long reply_status(int fd) {
    struct bridge_msg_header frame;
    struct pollfd waiting;
    waiting.fd = fd;
    waiting.events = POLLIN;
    waiting.revents = 0;
    if (poll(&waiting, 1, 2000) != 1 || recv(fd, &frame, sizeof frame, 0) < 40) {
        return -1;
    }
    return (long)frame.status;
}

int main(int argc, char **argv) {
    const char *bridge = argc > 1 ? argv[1] : "kcs0";
    const uint32_t pid = (uint32_t)getpid();
    int round, i;
    if (bridgeAttach(bridge) != 0) {
        printf("FAIL - the module does not attach %s\n", bridge);
        return 1;
    }
    for (round = 0; round < ROUNDS; ++round) {
        const int fd = bound_socket(pid);
        int sent = fd >= 0;
        for (i = 0; sent && i < UNREAD; ++i) {
            sent = send_request(fd, DRAV_MSG_DETACH, "kcs-none", pid);
        }
        check(sent, "the unread requests went out", round);
        {
            /* The module answers in turn: once this is answered, so are the
             * unread ones. */
            const int fence = bound_socket(FENCE_PORT(pid));
            check(fence >= 0 && send_request(fence, DRAV_MSG_DETACH, "kcs-none", FENCE_PORT(pid)) &&
                      reply_status(fence) == DRAV_STATUS_NOT_FOUND,
                  "the module answered the unread requests", round);
            if (fence >= 0) {
                close(fence);
            }
        }
        if (fd >= 0) {
            close(fd);
        }
        check(bridgeSetBridgeMode(bridge, round % 2) == 0,
              "the request after a closed socket got its own answer", round);
    }
    /* Two sockets at once: the library's request on the process id while
     * another socket of the process, on a port id of its own, has unread
     * refusals queued. */
    {
        const int other = bound_socket(pid ^ 0x40000000u);
        int sent = other >= 0;
        for (i = 0; sent && i < UNREAD; ++i) {
            sent = send_request(other, DRAV_MSG_DETACH, "kcs-none", pid ^ 0x40000000u);
        }
        check(sent, "the other socket's requests went out", ROUNDS);
        check(bridgeSetBridgeMode(bridge, 0) == 0, "the library's request beside another socket",
              ROUNDS);
        check(other >= 0 && reply_status(other) == DRAV_STATUS_NOT_FOUND,
              "the other socket's own answer", ROUNDS);
        if (other >= 0) {
            close(other);
        }
    }
    /* Requests of a socket closed at once. The attaches may still be on
     * their way when the socket is gone: each bridge is looked for until
     * a deadline shared by all. */
    {
        const int fd = bound_socket(pid);
        char name[16];
        struct timespec now;
        time_t deadline;
        int sent = fd >= 0, attached = 0;
        for (i = 0; sent && i < CLOSED_AT_ONCE; ++i) {
            snprintf(name, sizeof name, "kcsa%d", i);
            sent = send_request(fd, DRAV_MSG_ATTACH, name, pid);
        }
        if (fd >= 0) {
            close(fd);
        }
        clock_gettime(CLOCK_MONOTONIC, &now);
        deadline = now.tv_sec + 4;
        for (i = 0; sent && i < CLOSED_AT_ONCE; ++i) {
            int found = 0;
            snprintf(name, sizeof name, "kcsa%d", i);
            while (!(found = bridgeDetach(name) == 0) &&
                   clock_gettime(CLOCK_MONOTONIC, &now) == 0 && now.tv_sec < deadline) {
                usleep(20000);
            }
            attached += found;
        }
        check(sent && attached == CLOSED_AT_ONCE,
              "every request of a socket closed at once was carried out", ROUNDS);
        if (attached != CLOSED_AT_ONCE) {
            printf("# %d of %d attaches carried out\n", attached, CLOSED_AT_ONCE);
        }
    }
    check(bridgeDetach(bridge) == 0, "the bridge detached at the end", ROUNDS);
    printf("kernel_closed_socket: %d checks, %d failed\n", checks, failures);
    return failures == 0 ? 0 : 1;
}
