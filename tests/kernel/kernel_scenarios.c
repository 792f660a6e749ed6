/*
 * kernel_scenarios: the library against the model through a real kernel's
 * netlink (the relay module and its daemon), with nothing preloaded. Runs in
 * the machines of tools/run-vm.sh, as root, with the model serving the
 * machine's network namespace.
 *
 * Prints one line per check, "ok - WHAT" or "FAIL - WHAT: why", then
 * "kernel_scenarios: N checks, F failed"; exits 1 when any failed.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/netlink.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "dravctl.h"
#include "kernel_check.h"
#include "straight_to_model.h"

#define MAIN_PROTOCOL DRAV_NETLINK_PROTOCOL
#define SNOOPING_PROTOCOL DRAV_NETLINK_PROTOCOL_SNOOPING

/* ---- raw netlink ------------------------------------------------------- */

/* A netlink socket of `protocol`, bound to `port` (0: the kernel picks). */
static int raw_open(int protocol, uint32_t port) {
    struct sockaddr_nl own;
    int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, protocol);
    if (fd < 0) {
        return -1;
    }
    memset(&own, 0, sizeof own);
    own.nl_family = AF_NETLINK;
    own.nl_pid = port;
    if (bind(fd, (struct sockaddr *)&own, sizeof own) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

static ssize_t raw_send(int fd, const void *frame, size_t length) {
    struct sockaddr_nl kernel;
    memset(&kernel, 0, sizeof kernel);
    kernel.nl_family = AF_NETLINK;
    return sendto(fd, frame, length, 0, (struct sockaddr *)&kernel, sizeof kernel);
}

/* Waits up to `timeout_ms` for a datagram; its length, or -1 for none. */
static ssize_t raw_receive(int fd, void *buffer, size_t room, int timeout_ms,
                           struct sockaddr_nl *sender, socklen_t *sender_len) {
    struct pollfd waiting = {fd, POLLIN, 0};
    if (poll(&waiting, 1, timeout_ms) != 1) {
        return -1;
    }
    *sender_len = sizeof *sender;
    return recvfrom(fd, buffer, room, MSG_DONTWAIT, (struct sockaddr *)sender, sender_len);
}

/* A request frame: the header for `bridge` and `payload` zero bytes. */
static size_t frame_of(void *frame, int type, const char *bridge, size_t payload) {
    struct bridge_msg_header *header = frame;
    const size_t length = DRAV_HEADER_SIZE + payload;
    bridgeInitBuf(frame, (uint32_t)length, bridge);
    header->nlmsg_len = (uint32_t)length;
    header->nlmsg_type = (uint16_t)type;
    return length;
}

/* Sends an attach on `fd` and says whether the module answered it. */
static int attach_answered(int fd, int timeout_ms) {
    uint32_t frame[64];
    struct sockaddr_nl sender;
    socklen_t sender_len;
    const size_t length = frame_of(frame, DRAV_MSG_ATTACH, "probe0", 0);
    if (raw_send(fd, frame, length) != (ssize_t)length) {
        return 0;
    }
    return raw_receive(fd, frame, sizeof frame, timeout_ms, &sender, &sender_len) >= 0;
}

static void drain(int fd) {
    char scratch[64];
    while (recv(fd, scratch, sizeof scratch, MSG_DONTWAIT) >= 0) {
    }
}

static void raw_exchanges(void) {
    static const struct {
        int protocol;
        int type;
        size_t payload;
    } cases[] = {
        {MAIN_PROTOCOL, DRAV_MSG_ATTACH, 0},
        {MAIN_PROTOCOL, DRAV_MSG_SET_BRIDGE_MODE, 4},
        {SNOOPING_PROTOCOL, 300, 8},
    };
    size_t i;
    for (i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        uint32_t frame[64], reply[64];
        struct sockaddr_nl sender;
        socklen_t sender_len = 0;
        char what[96];
        const size_t length = frame_of(frame, cases[i].type, "rawbr0", cases[i].payload);
        const int fd = raw_open(cases[i].protocol, 0);
        ssize_t got = -1;
        snprintf(what, sizeof what, "raw exchange on protocol %d, type %d: answered by port id 0",
                 cases[i].protocol, cases[i].type);
        if (fd >= 0 && raw_send(fd, frame, length) == (ssize_t)length) {
            memset(&sender, 0xff, sizeof sender);
            got = raw_receive(fd, reply, sizeof reply, 2000, &sender, &sender_len);
        }
        check(fd >= 0 && got >= DRAV_HEADER_SIZE && (size_t)got <= length &&
                  sender_len == sizeof sender && sender.nl_family == AF_NETLINK &&
                  sender.nl_pid == 0 && sender.nl_groups == 0 &&
                  ((struct bridge_msg_header *)reply)->nlmsg_type == cases[i].type,
              what, "fd %d, %zd bytes of %zu, sender length %u, family %u, port id %u, groups %u",
              fd, got, length, (unsigned)sender_len, (unsigned)sender.nl_family,
              (unsigned)sender.nl_pid, (unsigned)sender.nl_groups);
        if (fd >= 0) {
            close(fd);
        }
    }
}

/* ---- the model through the library ------------------------------------- */

static const uint8_t kAddr1[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
static const uint8_t kAddr2[6] = {0x02, 0xa1, 0xb2, 0xc3, 0xd4, 0xe5};
static const uint8_t kAddr3[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x03};
static const uint8_t kMac[6] = {0x00, 0x16, 0x3e, 0x00, 0x00, 0x01};
static const uint8_t kId[6] = {0x49, 0x44, 0x00, 0x00, 0x00, 0x01};

/* Reads a whole table as a program does: ask, then grow and retry until
 * the table fits. Returns the buffer (free with bridgeFreeTableBuf) and
 * sets *count, or null. *rounds counts the exchanges. */
static void *read_table(const char *bridge, uint32_t kind, uint32_t entry_size, uint32_t *count,
                        int *rounds) {
    uint32_t room = 0;
    *rounds = 0;
    for (;;) {
        uint32_t asked = room;
        void *buffer = bridgeAllocTableBuf(room * entry_size + entry_size, bridge);
        if (buffer == NULL) {
            return NULL;
        }
        ++*rounds;
        if (bridgeTableAction(NULL, kind, &asked, buffer, DRAV_TABLE_GET) == 0) {
            *count = asked;
            return buffer;
        }
        bridgeFreeTableBuf(buffer);
        if (asked <= room || *rounds > 8) {
            return NULL;
        }
        room = asked;
    }
}

static void model_scenario(void) {
    const unsigned lo = if_nametoindex("lo");
    uint32_t count = 0;
    int rounds = 0;
    struct ha_entry *ha;
    struct hd_entry *hd;

    bridgeDetach("br0");
    check(bridgeAttach("br0") == 0, "attach br0", "-1");
    check(bridgeSetBridgeMode("br0", 1) == 0, "mode 1 on br0", "-1");
    check(bridgeAddHATableEntries("br0", 7, kAddr1, kAddr2, kAddr3, 1, 2, "lo", 3, 4) == 0,
          "HA add", "-1");
    check(bridgeAddHATableEntries("br0", 8, kAddr1, kAddr3, kAddr2, 5, 6, "lo", 7, 8) == 0,
          "a second HA add", "-1");
    check(bridgeAddHATableEntries("br0", 8, kAddr1, kAddr3, kAddr2, 5, 6, "no-such-if", 7, 8) == -1,
          "an HA add on an interface that is not there is refused", "0");
    check(bridgeAddHDTableEntries("br0", kMac, kId, "lo", "lo", 9) == 0, "HD add", "-1");

    ha = read_table("br0", DRAV_TABLE_HA, DRAV_HA_ENTRY_SIZE, &count, &rounds);
    check(ha != NULL && count == 2, "the HA table reads back with its two entries",
          "%s, %u entries", ha ? "read" : "not read", (unsigned)count);
    if (ha != NULL && count == 2) {
        check(ha[0].value_a == 7 && memcmp(ha[0].addr_2, kAddr2, 6) == 0 &&
                  memcmp(ha[0].addr_3, kAddr3, 6) == 0 && ha[0].value_b == 1 &&
                  ha[0].value_c == 2 && ha[0].if_slots[0].if_index == lo && ha[1].value_a == 8 &&
                  memcmp(ha[1].addr_2, kAddr3, 6) == 0,
              "the HA entries read back as they were added", "entry 0 value_a %d, if %u",
              ha[0].value_a, (unsigned)ha[0].if_slots[0].if_index);
        check(bridgeToggleLocalBit("br0", &ha[0]) == 0, "toggle the local bit of the first", "-1");
    }
    bridgeFreeTableBuf(ha);
    check(bridgeDelHATableEntries("br0", 8, kAddr3, 7, 8) == 0, "HA delete of the second", "-1");
    ha = read_table("br0", DRAV_TABLE_HA, DRAV_HA_ENTRY_SIZE, &count, &rounds);
    check(ha != NULL && count == 1 && (ha[0].entry_flags & DRAV_HA_LOCAL_BIT) != 0 &&
              ha[0].value_a == 7,
          "after the toggle and the delete, one entry with its local bit", "%u entries, flags %#x",
          (unsigned)count, ha && count ? ha[0].entry_flags : 0);
    bridgeFreeTableBuf(ha);

    hd = read_table("br0", DRAV_TABLE_HD, DRAV_HD_ENTRY_SIZE, &count, &rounds);
    check(hd != NULL && count == 1 && memcmp(hd[0].mac_addr, kMac, 6) == 0 &&
              memcmp(hd[0].id, kId, 6) == 0 && hd[0].if_index_1 == lo && hd[0].entry_value == 9,
          "the HD entry reads back as it was added", "%u entries", (unsigned)count);
    bridgeFreeTableBuf(hd);

    check(bridgeSetIFGroup("br0", "lo", 1, 2) == 0, "interface group on lo", "-1");
    check(bridgeSetSnoopingParam("br0", 300, "\x01\x02\x03\x04\x05", 5) == 0,
          "snooping data on protocol 27", "-1");
    check(bridgeDetach("br0") == 0, "detach br0", "-1");
    check(bridgeAddHATableEntries("br0", 7, kAddr1, kAddr2, kAddr3, 1, 2, "lo", 3, 4) == -1,
          "an HA add on a detached bridge fails", "0");
}

/* Whole tables through bridgeTableAction, growing the buffer as the module
 * says, up to replies of 300 KB, which the relay carries in
 * pages rather than one block. */
static void table_growth(void) {
    static const uint32_t sizes[] = {3, 300, 3000};
    size_t s;
    for (s = 0; s < sizeof sizes / sizeof sizes[0]; ++s) {
        const uint32_t n = sizes[s];
        struct ha_entry *out = bridgeAllocTableBuf(n * DRAV_HA_ENTRY_SIZE, "grow0");
        struct ha_entry *back;
        uint32_t count = n, i, same = 0;
        int rounds = 0;
        char what[96];
        bridgeDetach("grow0");
        bridgeAttach("grow0");
        if (out == NULL) {
            check(0, "table buffer", "no memory");
            return;
        }
        for (i = 0; i < n; ++i) {
            out[i].value_a = (int16_t)(i & 0x7fff);
            out[i].addr_2[0] = 0x02;
            out[i].addr_2[3] = (uint8_t)(i >> 16);
            out[i].addr_2[4] = (uint8_t)(i >> 8);
            out[i].addr_2[5] = (uint8_t)i;
            out[i].value_e = (int32_t)i;
        }
        snprintf(what, sizeof what, "a whole-table write of %u HA entries", (unsigned)n);
        check(bridgeTableAction(NULL, DRAV_TABLE_HA, &count, out, DRAV_TABLE_SET) == 0, what, "-1");
        back = read_table("grow0", DRAV_TABLE_HA, DRAV_HA_ENTRY_SIZE, &count, &rounds);
        for (i = 0; back != NULL && i < n && i < count; ++i) {
            same += back[i].value_a == out[i].value_a && back[i].value_e == out[i].value_e &&
                    memcmp(back[i].addr_2, out[i].addr_2, 6) == 0;
        }
        snprintf(what, sizeof what, "%u HA entries read back, growing the buffer", (unsigned)n);
        check(back != NULL && count == n && same == n && rounds == 2, what,
              "%u entries, %u the same, %d exchanges", (unsigned)count, (unsigned)same, rounds);
        bridgeFreeTableBuf(back);
        bridgeFreeTableBuf(out);
        bridgeDetach("grow0");
    }
}

/* ---- what the kernel does that the redirect may not -------------------- */

static void kernel_behaviour(void) {
    int fd = raw_open(MAIN_PROTOCOL, 0);
    int other, i, queued = 0;
    ssize_t sent;
    uint32_t frame[64];
    size_t length;

    /* A 0-byte send. */
    errno = 0;
    sent = fd >= 0 ? send(fd, frame, 0, 0) : -2;
    check(sent == -1 && errno == ENODATA, "a 0-byte send fails with ENODATA", "%zd, %s", sent,
          strerror(errno));

    /* Replies to a socket that never reads queue up in its buffer. */
    length = frame_of(frame, DRAV_MSG_ATTACH, "queue0", 0);
    for (i = 0; i < 20; ++i) {
        if (raw_send(fd, frame, length) != (ssize_t)length) {
            break;
        }
    }
    check(i == 20, "20 requests sent without reading any reply", "send %d failed: %s", i,
          strerror(errno));
    {
        long long until = now_ms() + 3000;
        struct sockaddr_nl sender;
        socklen_t sender_len;
        uint32_t reply[64];
        while (queued < 20 && now_ms() < until &&
               raw_receive(fd, reply, sizeof reply, 1000, &sender, &sender_len) >= 0) {
            ++queued;
        }
    }
    check(queued == 20, "all 20 replies waited in the socket's queue", "%d", queued);

    /* Short, garbage, too large and many frames at once: the frames the
     * model drops get no reply, and the relay serves on. */
    {
        static uint8_t garbage[4096];
        int flood = raw_open(MAIN_PROTOCOL, 0);
        int big = 16 << 20;
        /* A word past what the model takes in one datagram. */
        const uint32_t too_large = DRAVCTL_LARGEST_DATAGRAM + 4;
        uint8_t *huge = calloc(1, too_large);
        memset(garbage, 0xa5, sizeof garbage);
        raw_send(flood, garbage, 3);
        raw_send(flood, garbage, sizeof garbage);
        for (i = 0; i < 2000; ++i) {
            raw_send(flood, garbage, 8 + (size_t)(i % 64));
        }
        setsockopt(flood, SOL_SOCKET, SO_SNDBUFFORCE, &big, sizeof big);
        if (huge != NULL) {
            struct bridge_msg_header *header = (struct bridge_msg_header *)huge;
            bridgeInitBuf(huge, too_large, "huge0");
            header->nlmsg_len = too_large;
            header->nlmsg_type = DRAV_MSG_ATTACH;
            check(raw_send(flood, huge, too_large) == (ssize_t)(too_large),
                  "a frame larger than the model's largest is taken by the kernel", "%s",
                  strerror(errno));
            free(huge);
        }
        usleep(500000);
        drain(flood);
        check(attach_answered(flood, 2000),
              "after short, garbage, huge and 2000 frames, an attach is answered", "no reply");
        close(flood);
    }

    /* A socket of this process bound first to the process id (the kernel's
     * autobind takes it for the first unbound socket, so that one goes). */
    if (fd >= 0) {
        close(fd);
        fd = -1;
    }
    other = raw_open(MAIN_PROTOCOL, (uint32_t)getpid());
    check(other >= 0, "a socket bound to the process id", "%s", strerror(errno));
    check(bridgeAttach("pidbr0") == 0,
          "the library still gets its reply while the process id is taken", "-1");
    if (other >= 0) {
        close(other);
    }
    if (fd >= 0) {
        close(fd);
    }
}

/* ---- who may talk to the module ---------------------------------------- */

static int drop_net_admin(void) {
    struct __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    struct __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3];
    if (syscall(SYS_capget, &header, data) != 0) {
        return -1;
    }
    data[CAP_TO_INDEX(CAP_NET_ADMIN)].effective &= ~CAP_TO_MASK(CAP_NET_ADMIN);
    data[CAP_TO_INDEX(CAP_NET_ADMIN)].permitted &= ~CAP_TO_MASK(CAP_NET_ADMIN);
    return (int)syscall(SYS_capset, &header, data);
}

/* Runs `body` in a child and returns its exit code. */
static int in_child(int (*body)(void)) {
    int status = 0;
    const pid_t pid = fork();
    if (pid == 0) {
        fflush(stdout);
        _exit(body());
    }
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

/* 0: refused as it should be; 1: answered; 2: the library call passed;
 * 3: could not drop the capability. */
static int unprivileged_child(void) {
    int fd;
    if (drop_net_admin() != 0) {
        return 3;
    }
    fd = raw_open(MAIN_PROTOCOL, 0);
    if (fd >= 0 && attach_answered(fd, 1000)) {
        return 1;
    }
    return bridgeAttach("unpriv0") == 0 ? 2 : 0;
}

/* In a network namespace of its own, with no daemon: the module's socket
 * is there, nobody answers, and the library gives up after its 2000 ms.
 * 0: as it should be. */
static int lonely_namespace_child(void) {
    long long start, took;
    int fd, result;
    if (unshare(CLONE_NEWNET) != 0) {
        return 10;
    }
    fd = raw_open(MAIN_PROTOCOL, 0);
    if (fd < 0) {
        return 11;
    }
    if (attach_answered(fd, 300)) {
        return 12;
    }
    start = now_ms();
    result = bridgeAttach("lonely0");
    took = now_ms() - start;
    if (result != -1) {
        return 13;
    }
    return took >= 1900 && took < 3500 ? 0 : 14;
}

/* Runs a program of PATH with its output on /dev/null; its pid, or -1. */
static pid_t start(char *const argv[], int keep_fd) {
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        if (keep_fd >= 0) {
            dup2(keep_fd, 3);
        }
        execvp(argv[0], argv);
        _exit(127);
    }
    return pid;
}

static int finished(pid_t pid) {
    int status = 0;
    return waitpid(pid, &status, 0) == pid && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

/* The process id in FILE, as dravctl-relayd --pid-file writes it; -1. */
static long pid_in_file(const char *path) {
    char text[32] = "";
    char *end = NULL;
    long pid;
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    const ssize_t got = fd >= 0 ? read(fd, text, sizeof text - 1) : -1;
    if (fd >= 0) {
        close(fd);
    }
    if (got <= 1 || text[got - 1] != '\n') {
        return -1;
    }
    pid = strtol(text, &end, 10);
    return end == text + got - 1 && pid > 0 ? pid : -1;
}

static int straight_to_ns2_child(void) {
    return attach_straight_to_model("ns2", "sneak2");
}

#define NS2_PID_FILE "/tmp/ns2-relayd.pid"

/* In a network namespace of its own, a daemon of its own and a model that
 * starts only later, as the workstation's recipe starts them (the daemon's
 * --pid-file, the model's --peer-pid): until the model serves, no answer
 * (the library gives up) and a second daemon for the namespace is refused;
 * then the namespace's own model answers, which knows nothing of the
 * bridge attached in the first namespace, and serves the daemon alone (an
 * ordinary user's frame straight to its address is neither answered nor
 * applied); the pid file goes with the daemon. 0: as it should be. */
static int own_model_child(void) {
    static char standin[] = "dravctl-standin", relayd[] = "dravctl-relayd", name[] = "ns2",
                dump[] = "--dump", ready_fd[] = "--ready-fd", three[] = "3",
                pid_file[] = "--pid-file", pid_path[] = NS2_PID_FILE, peer_pid[] = "--peer-pid";
    char daemon_pid[24];
    char *standin_argv[] = {standin, peer_pid, daemon_pid, name, NULL};
    char *relayd_argv[] = {relayd, ready_fd, three, pid_file, pid_path, name, NULL};
    char *second_argv[] = {relayd, name, NULL};
    char *dump_argv[] = {standin, dump, name, NULL};
    pid_t model = -1, daemon;
    int ready[2], tries, result = 0, code;
    char byte;
    if (unshare(CLONE_NEWNET) != 0 || pipe(ready) != 0) {
        return 20;
    }
    daemon = start(relayd_argv, ready[1]);
    close(ready[1]);
    if (daemon < 0 || read(ready[0], &byte, 1) != 1) {
        result = 21;
    } else if (snprintf(daemon_pid, sizeof daemon_pid, "%ld", pid_in_file(pid_path)) < 0 ||
               pid_in_file(pid_path) != daemon) {
        result = 27;
    } else if (bridgeAttach("pidbr0") != -1) {
        result = 22; /* no model yet */
    } else if (finished(start(second_argv, -1)) != 1) {
        result = 23;
    } else {
        model = start(standin_argv, -1);
        for (tries = 0; tries < 500 && finished(start(dump_argv, -1)) != 0; ++tries) {
            usleep(20000);
        }
        if (model < 0 || tries == 500) {
            result = 24;
        } else if (bridgeSetBridgeMode("pidbr0", 1) != -1) {
            result = 25; /* attached in the first namespace only */
        } else if (bridgeAttach("pidbr0") != 0 || bridgeSetBridgeMode("pidbr0", 1) != 0) {
            result = 26;
        } else if ((code = in_child(straight_to_ns2_child)) != 0) {
            result = 30 + code; /* 31 answered, 32 not sent, 33 not dropped */
        } else if (bridgeDetach("sneak2") != -1 || dravctl_last_cause(NULL) != DRAV_CAUSE_STATUS) {
            result = 28; /* the frame around the module was applied */
        }
    }
    kill(daemon, SIGTERM);
    finished(daemon);
    if (result == 0 && access(pid_path, F_OK) == 0) {
        result = 29;
    }
    if (model > 0) {
        kill(model, SIGTERM);
        finished(model);
    }
    return result;
}

static void privileges_and_namespaces(void) {
    int code = in_child(unprivileged_child);
    check(code == 0, "without CAP_NET_ADMIN, raw frames and library calls get no answer",
          "child said %d (1 answered, 2 the library passed, 3 could not drop)", code);
    code = in_child(lonely_namespace_child);
    check(code == 0, "in a namespace with no daemon: no reply, the library gives up after 2000 ms",
          "child said %d", code);
    code = in_child(own_model_child);
    check(code == 0,
          "a namespace with a daemon of its own: no answer before its model runs, a second "
          "daemon refused, then answers of its own model, which serves its daemon alone",
          "child said %d", code);
    check(bridgeSetBridgeMode("pidbr0", 1) == 0,
          "the first namespace's model still has the bridge that the other one attached too", "-1");
}

int main(void) {
    setvbuf(stdout, NULL, _IOLBF, 0);
    raw_exchanges();
    model_scenario();
    table_growth();
    kernel_behaviour();
    privileges_and_namespaces();
    printf("kernel_scenarios: %d checks, %d failed\n", checks, failures);
    return failures == 0 ? 0 : 1;
}
