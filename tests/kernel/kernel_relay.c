/*
 * kernel_relay: the relay module and its daemon under what a single program
 * of the suites never does. Runs in the machines of tools/run-vm.sh, as
 * root, booted with several processors.
 *
 *   kernel_relay NAME PROCESSES
 *
 * NAME is the stand-in that the machine's daemon talks to. In a network
 * namespace of its own, with the relay device opened by this program:
 * two threads read the device at once while 10 000 frames arrive, and each
 * frame must reach exactly one of them; a read that cannot take its record
 * (too small, a bad buffer) leaves it queued whole; a sender finds the queue
 * full of large frames and waits until a read makes room, and no longer
 * than the module's bound when nobody reads, nor once the device is closed;
 * a socket that sent and closed is noticed after its frames, and an answer
 * for its port id written before the notice is read reaches no later
 * socket of that port id.
 * Then, through the machine's daemon: PROCESSES programs make one request
 * each at the same moment and all are answered; a full HA table is written
 * and read back; and a process of an ordinary user that sends straight to
 * the stand-in's address is ignored, while the same request through the
 * module is served.
 *
 * The kernel's messages go to the console meanwhile, which tools/run-vm.sh
 * passes on to its standard error, so that an oops or a corrupted list shows
 * there for the checker. Prints one line per
 * check, "ok - WHAT" or "FAIL - WHAT: why", then "kernel_relay: F failed";
 * exits 1 when any failed.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/klog.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "dravctl.h"
#include "kernel_check.h"
#include "relay_record.h"
#include "straight_to_model.h"

#define FRAMES 10000
#define STOP 0xffffffffu
#define MAGIC 0x52454c59u
/* The largest frame that the module relays. */
#define LARGE RELAY_LARGEST_FRAME

/* A netlink socket of protocol 25 towards the kernel, whose buffer takes the
 * largest frame. */
static int netlink_open(void) {
    struct sockaddr_nl kernel;
    const int big = 16 << 20;
    const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, RELAY_PROTOCOL_MAIN);
    if (fd < 0) {
        return -1;
    }
    setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &big, sizeof big);
    memset(&kernel, 0, sizeof kernel);
    kernel.nl_family = AF_NETLINK;
    if (connect(fd, (struct sockaddr *)&kernel, sizeof kernel) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

/* ---- the device read by two threads at once ---------------------------- */

struct frame {
    uint32_t magic;
    uint32_t seq;
};

struct readers {
    int device;
    unsigned char seen[FRAMES];
    int duplicates, strangers, errors;
};

/* Reads records until a stop frame; counts what it got. */
static void *reader(void *arg) {
    struct readers *shared = arg;
    struct {
        struct relay_record record;
        struct frame frame;
        char spare[64];
    } in;
    for (;;) {
        const ssize_t got = read(shared->device, &in, sizeof in);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            __atomic_fetch_add(&shared->errors, 1, __ATOMIC_RELAXED);
            return NULL;
        }
        if (got != (ssize_t)(sizeof in.record + sizeof in.frame) ||
            in.record.length != sizeof in.frame || in.frame.magic != MAGIC ||
            in.record.protocol != RELAY_PROTOCOL_MAIN) {
            __atomic_fetch_add(&shared->strangers, 1, __ATOMIC_RELAXED);
            continue;
        }
        if (in.frame.seq == STOP) {
            return NULL;
        }
        if (in.frame.seq >= FRAMES ||
            __atomic_fetch_add(&shared->seen[in.frame.seq], 1, __ATOMIC_RELAXED) != 0) {
            __atomic_fetch_add(&shared->duplicates, 1, __ATOMIC_RELAXED);
        }
    }
}

static int send_seq(int fd, uint32_t seq) {
    const struct frame out = {MAGIC, seq};
    return send(fd, &out, sizeof out, 0) == (ssize_t)sizeof out;
}

static void two_readers(int device, int sender) {
    static struct readers shared;
    pthread_t threads[2];
    struct timespec until;
    const int readers = (int)(sizeof threads / sizeof threads[0]);
    int i, sent = 0, joined = 0, missing = 0;
    memset(&shared, 0, sizeof shared);
    shared.device = device;
    for (i = 0; i < readers; ++i) {
        pthread_create(&threads[i], NULL, reader, &shared);
    }
    for (i = 0; i < FRAMES; ++i) {
        sent += send_seq(sender, (uint32_t)i);
    }
    /* One stop for each reader. */
    for (i = 0; i < readers; ++i) {
        send_seq(sender, STOP);
    }
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += 120;
    for (i = 0; i < readers; ++i) {
        joined += pthread_timedjoin_np(threads[i], NULL, &until) == 0;
    }
    if (joined != readers) {
        /* A reader still waits: a frame went to both or to none. */
        check(0, "two readers take 10000 frames", "%d readers ended", joined);
        fflush(stdout);
        _exit(failures);
    }
    for (i = 0; i < FRAMES; ++i) {
        missing += shared.seen[i] == 0;
    }
    check(sent == FRAMES && missing == 0 && shared.duplicates == 0 && shared.strangers == 0 &&
              shared.errors == 0,
          "two readers at once: each of 10000 frames reaches exactly one of them",
          "%d sent, %d missing, %d twice, %d malformed, %d read errors", sent, missing,
          shared.duplicates, shared.strangers, shared.errors);
}

/* A read too small, or into memory it may not write, takes nothing. */
static void failed_reads_keep_the_record(int device, int sender) {
    struct {
        struct relay_record record;
        struct frame frame;
    } in;
    char small[8];
    void *forbidden = mmap(NULL, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ssize_t too_small, faulted, whole, after;
    int small_errno, fault_errno, after_errno;
    send_seq(sender, 7);
    too_small = read(device, small, sizeof small);
    small_errno = errno;
    faulted = read(device, forbidden, 4096);
    fault_errno = errno;
    whole = read(device, &in, sizeof in);
    after = read(device, &in, sizeof in);
    after_errno = errno;
    check(too_small == -1 && small_errno == EMSGSIZE && faulted == -1 && fault_errno == EFAULT &&
              whole == (ssize_t)sizeof in && in.frame.magic == MAGIC && in.frame.seq == 7 &&
              after == -1 && after_errno == EAGAIN,
          "a read too small (EMSGSIZE) or into a bad buffer (EFAULT) leaves the record whole "
          "for the next read, and only once",
          "small %zd (%s), bad buffer %zd (%s), then %zd bytes seq %u, then %zd (%s)", too_small,
          strerror(small_errno), faulted, strerror(fault_errno), whole, in.frame.seq, after,
          strerror(after_errno));
    munmap(forbidden, 4096);
}

/* ---- a closed socket's notice ------------------------------------------ */

/* A socket of protocol 25 bound to `port`, or -1. */
static int bound_on(uint32_t port) {
    struct sockaddr_nl local;
    const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, RELAY_PROTOCOL_MAIN);
    memset(&local, 0, sizeof local);
    local.nl_family = AF_NETLINK;
    local.nl_pid = port;
    if (fd >= 0 && bind(fd, (struct sockaddr *)&local, sizeof local) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

static int send_on(int fd, uint32_t seq) {
    struct sockaddr_nl kernel;
    const struct frame out = {MAGIC, seq};
    memset(&kernel, 0, sizeof kernel);
    kernel.nl_family = AF_NETLINK;
    return sendto(fd, &out, sizeof out, 0, (struct sockaddr *)&kernel, sizeof kernel) ==
           (ssize_t)sizeof out;
}

/* The seq of the next answer on `fd` within `ms`, or -1. */
static long next_seq(int fd, int ms) {
    struct frame in;
    struct pollfd waiting = {fd, POLLIN, 0};
    if (poll(&waiting, 1, ms) != 1 || recv(fd, &in, sizeof in, MSG_DONTWAIT) != sizeof in) {
        return -1;
    }
    return (long)in.seq;
}

/* One socket sends and closes, another that never sent closes too; a new
 * socket binds the first one's port id before the daemon has read the
 * notice. What the daemon writes for that port id until then is the old
 * socket's; once it has read it, the port id is the new socket's. */
static void closed_socket_notice(int device) {
    const uint32_t port = (uint32_t)getpid() ^ 0x10000000u;
    struct record_and_frame {
        struct relay_record record;
        struct frame frame;
    } in, out, later;
    const int old = bound_on(port), silent = bound_on(port ^ 1);
    ssize_t frame = -1, notice = -1, early = 0, late = 0, bad = 0, after = 0;
    int early_errno = 0, bad_errno = 0, after_errno = 0, sent = 0, fresh;
    long got_first = -1, got_more = -1;
    struct relay_record gone;
    memset(&in, 0, sizeof in);
    memset(&later, 0, sizeof later);
    if (old >= 0 && silent >= 0) {
        sent = send_on(old, 41);
        frame = read(device, &in, sizeof in);
    }
    close(old);
    close(silent);
    fresh = bound_on(port);
    out.record = (struct relay_record){RELAY_PROTOCOL_MAIN, port, sizeof out.frame, 0};
    out.frame = (struct frame){MAGIC, 42};
    early = write(device, &out, sizeof out);
    early_errno = errno;
    notice = read(device, &later, sizeof later);
    gone = later.record;
    out.frame.seq = 43;
    late = write(device, &out, sizeof out);
    out.record.flags = RELAY_RECORD_GONE;
    bad = write(device, &out, sizeof out);
    bad_errno = errno;
    after = read(device, &later, sizeof later);
    after_errno = errno;
    if (fresh >= 0) {
        got_first = next_seq(fresh, 1000);
        got_more = next_seq(fresh, 200);
        close(fresh);
    }
    check(sent && frame == (ssize_t)sizeof in && in.record.flags == 0 &&
              in.record.port_id == port && in.frame.seq == 41,
          "a frame of a bound socket is read with flags 0", "sent %d, read %zd, flags %u, port %u",
          sent, frame, in.record.flags, in.record.port_id);
    check(notice == (ssize_t)sizeof gone && gone.flags == RELAY_RECORD_GONE &&
              gone.protocol == RELAY_PROTOCOL_MAIN && gone.port_id == port && gone.length == 0,
          "the socket's close is noticed after its frame",
          "read %zd: protocol %u port %u length "
          "%u flags %u (port %u)",
          notice, gone.protocol, gone.port_id, gone.length, gone.flags, port);
    check(early == -1 && early_errno == ECONNREFUSED && late == (ssize_t)sizeof out &&
              got_first == 43 && got_more == -1,
          "an answer written before the notice is read is dropped; after it, the new socket "
          "of the port id gets its own",
          "before: %zd (%s); after: %zd; the new socket got %ld, then %ld", early,
          strerror(early_errno), late, got_first, got_more);
    check(bad == -1 && bad_errno == EINVAL && after == -1 && after_errno == EAGAIN,
          "an answer with flags is refused, and a socket that never sent closes unnoticed",
          "flagged write %zd (%s); then a read %zd (%s)", bad, strerror(bad_errno), after,
          strerror(after_errno));
}

/* ---- a full queue: the sender waits, within bounds ---------------------- */

struct large_send {
    int fd;
    uint8_t *frame;
    long long took;
    int done;
};

static void *send_large(void *arg) {
    struct large_send *s = arg;
    const long long start = now_ms();
    send(s->fd, s->frame, LARGE, 0);
    s->took = now_ms() - start;
    __atomic_store_n(&s->done, 1, __ATOMIC_RELEASE);
    return NULL;
}

/* The first word of each large frame read, in order; -1 for none. */
static int read_large(int device, uint8_t *buffer) {
    const ssize_t got = read(device, buffer, sizeof(struct relay_record) + LARGE);
    uint32_t mark;
    if (got != (ssize_t)(sizeof(struct relay_record) + LARGE)) {
        return -1;
    }
    memcpy(&mark, buffer + sizeof(struct relay_record), sizeof mark);
    return (int)mark;
}

static void fill(int fd, uint8_t *frame, uint32_t first, int count) {
    int i;
    for (i = 0; i < count; ++i) {
        const uint32_t mark = first + (uint32_t)i;
        memcpy(frame, &mark, sizeof mark);
        send(fd, frame, LARGE, 0);
    }
}

static void full_queue(int *device, int sender) {
    /* Three frames of the largest size fill the module's queue (32 MiB with
     * what each costs beyond its bytes); a fourth waits. */
    uint8_t *frame = calloc(1, LARGE);
    uint8_t *buffer = malloc(sizeof(struct relay_record) + LARGE);
    struct large_send waiting = {sender, frame, 0, 0};
    pthread_t thread;
    int marks[4], i, still_waiting;
    if (frame == NULL || buffer == NULL) {
        check(0, "memory for large frames", "none");
        return;
    }
    fill(sender, frame, 1, 3);
    memcpy(frame, &(uint32_t){4}, 4);
    pthread_create(&thread, NULL, send_large, &waiting);
    usleep(1000000);
    still_waiting = !__atomic_load_n(&waiting.done, __ATOMIC_ACQUIRE);
    marks[0] = read_large(*device, buffer);
    pthread_join(thread, NULL);
    for (i = 1; i < (int)(sizeof marks / sizeof marks[0]); ++i) {
        marks[i] = read_large(*device, buffer);
    }
    check(still_waiting && waiting.took < 4000 && marks[0] == 1 && marks[1] == 2 && marks[2] == 3 &&
              marks[3] == 4,
          "a sender finding the queue full waits until a read makes room, and its frame is "
          "queued",
          "waiting after 1 s: %d, sent after %lld ms, read %d %d %d %d", still_waiting,
          waiting.took, marks[0], marks[1], marks[2], marks[3]);

    /* Nobody reads: the wait has its bound (5 s), then the frame is lost. */
    fill(sender, frame, 11, 3);
    memcpy(frame, &(uint32_t){14}, 4);
    waiting.done = 0;
    send_large(&waiting);
    for (i = 0; i < (int)(sizeof marks / sizeof marks[0]); ++i) {
        marks[i] = read_large(*device, buffer);
    }
    check(waiting.took >= 4500 && waiting.took < 9000 && marks[0] == 11 && marks[1] == 12 &&
              marks[2] == 13 && marks[3] == -1,
          "with nobody reading, a sender waits for room about 5 s and no longer",
          "sent after %lld ms, read %d %d %d %d", waiting.took, marks[0], marks[1], marks[2],
          marks[3]);

    /* The device closed while a sender waits: it is let go at once. */
    fill(sender, frame, 21, 3);
    waiting.done = 0;
    pthread_create(&thread, NULL, send_large, &waiting);
    usleep(500000);
    close(*device);
    *device = -1;
    pthread_join(thread, NULL);
    check(waiting.took < 2000, "closing the device lets a waiting sender go", "sent after %lld ms",
          waiting.took);
    free(frame);
    free(buffer);
}

/* In a namespace of its own, this process is the namespace's daemon. */
static int own_device_child(void) {
    int device, sender;
    if (unshare(CLONE_NEWNET) != 0) {
        check(0, "a network namespace of its own", "%s", strerror(errno));
        return failures;
    }
    device = open("/dev/" RELAY_DEVICE_NAME, O_RDWR | O_CLOEXEC);
    sender = netlink_open();
    if (device < 0 || sender < 0) {
        check(0, "the relay device and a netlink socket", "%s", strerror(errno));
        return failures;
    }
    two_readers(device, sender);
    fcntl(device, F_SETFL, O_NONBLOCK);
    failed_reads_keep_the_record(device, sender);
    closed_socket_notice(device);
    full_queue(&device, sender);
    close(sender);
    return failures;
}

/* ---- through the machine's daemon --------------------------------------- */

/* PROCESSES programs, each one request, released at the same moment. */
static void many_at_once(int processes) {
    int gate[2], i, answered = 0, timed_out = 0, other = 0;
    long long start;
    pid_t *children = calloc((size_t)processes, sizeof *children);
    char what[96];
    if (children == NULL || pipe(gate) != 0 || bridgeAttach("load0") != 0) {
        check(0, "set-up for many programs at once", "%s", strerror(errno));
        free(children);
        return;
    }
    fflush(stdout);
    for (i = 0; i < processes; ++i) {
        children[i] = fork();
        if (children[i] == 0) {
            char byte;
            close(gate[1]);
            (void)!read(gate[0], &byte, 1); /* returns once the gate closes */
            if (bridgeSetBridgeMode("load0", 1) == 0) {
                _exit(0);
            }
            _exit(dravctl_last_cause(NULL) == DRAV_CAUSE_TIMEOUT ? 1 : 2);
        }
    }
    close(gate[0]);
    start = now_ms();
    close(gate[1]);
    for (i = 0; i < processes; ++i) {
        int status = 0;
        if (children[i] > 0 && waitpid(children[i], &status, 0) == children[i] &&
            WIFEXITED(status)) {
            answered += WEXITSTATUS(status) == 0;
            timed_out += WEXITSTATUS(status) == 1;
            other += WEXITSTATUS(status) > 1;
        } else {
            ++other;
        }
    }
    snprintf(what, sizeof what, "%d programs making one request each at once are all answered",
             processes);
    check(answered == processes, what, "%d answered, %d timed out, %d otherwise", answered,
          timed_out, other);
    printf("# %d requests at once answered in %lld ms\n", processes, now_ms() - start);
    bridgeDetach("load0");
    free(children);
}

/* The largest HA table the model holds, written whole and read back whole:
 * frames of 6.5 MB, beyond what one datagram carries in some kernels. */
static void full_table(void) {
    const uint32_t n = 65536;
    struct ha_entry *out = bridgeAllocTableBuf(n * DRAV_HA_ENTRY_SIZE, "full0");
    struct ha_entry *back = bridgeAllocTableBuf(n * DRAV_HA_ENTRY_SIZE, "full0");
    uint32_t count = n, i, same = 0;
    int wrote, read_back;
    long long start, write_ms;
    if (out == NULL || back == NULL) {
        check(0, "table buffers", "no memory");
        return;
    }
    bridgeAttach("full0");
    for (i = 0; i < n; ++i) {
        out[i].value_a = (int16_t)(i & 0x7fff);
        out[i].addr_2[0] = 0x02;
        out[i].addr_2[4] = (uint8_t)(i >> 8);
        out[i].addr_2[5] = (uint8_t)i;
        out[i].value_e = (int32_t)i;
    }
    start = now_ms();
    wrote = bridgeTableAction(NULL, DRAV_TABLE_HA, &count, out, DRAV_TABLE_SET);
    write_ms = now_ms() - start;
    count = n;
    start = now_ms();
    read_back = bridgeTableAction(NULL, DRAV_TABLE_HA, &count, back, DRAV_TABLE_GET);
    printf("# a full HA table written in %lld ms, read in %lld ms\n", write_ms, now_ms() - start);
    for (i = 0; read_back == 0 && i < n && i < count; ++i) {
        same += back[i].value_a == out[i].value_a && back[i].value_e == out[i].value_e &&
                memcmp(back[i].addr_2, out[i].addr_2, 6) == 0;
    }
    check(wrote == 0 && read_back == 0 && count == n && same == n,
          "a full HA table (65536 entries) is written and read back whole",
          "write %d, read %d, %u entries, %u the same", wrote, read_back, (unsigned)count,
          (unsigned)same);
    bridgeDetach("full0");
    bridgeFreeTableBuf(out);
    bridgeFreeTableBuf(back);
}

static const char *standin_name;

static int direct_sender_child(void) {
    return attach_straight_to_model(standin_name, "sneak0");
}

static int in_child(int (*body)(void)) {
    int status = 0;
    pid_t pid;
    fflush(stdout);
    pid = fork();
    if (pid == 0) {
        _exit(body());
    }
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

static void direct_sender_ignored(void) {
    uint32_t detail = 0, cause = DRAV_CAUSE_NONE;
    const int code = in_child(direct_sender_child);
    int refused;
    /* Had the attach been applied, the detach would succeed. */
    if (bridgeDetach("sneak0") != 0) {
        cause = dravctl_last_cause(&detail);
    }
    refused = cause == DRAV_CAUSE_STATUS && detail == DRAV_STATUS_NOT_FOUND;
    check(code == 0 && refused,
          "an ordinary user's frame sent straight to the stand-in is neither answered nor "
          "applied",
          "child said %d (1 answered, 2 not sent, 3 could not drop to 65534); detach after it: "
          "cause %u, detail %u",
          code, (unsigned)cause, (unsigned)detail);
    check(bridgeAttach("sneak0") == 0 && bridgeDetach("sneak0") == 0,
          "the same attach through the module is served", "cause %u",
          (unsigned)dravctl_last_cause(NULL));
}

int main(int argc, char **argv) {
    int code;
    if (argc != 3 || atoi(argv[2]) <= 0) {
        fprintf(stderr, "usage: kernel_relay NAME PROCESSES\n");
        return 2;
    }
    standin_name = argv[1];
    setvbuf(stdout, NULL, _IOLBF, 0);
    /* Every kernel message on the console from here, for the checker. */
    klogctl(8 /* SYSLOG_ACTION_CONSOLE_LEVEL */, NULL, 8);
    code = in_child(own_device_child);
    if (code != 0) {
        failures += code < 0 ? 1 : code;
        if (code < 0) {
            check(0, "the reader of its own relay device ended normally", "it did not");
        }
    }
    full_table();
    direct_sender_ignored();
    many_at_once(atoi(argv[2]));
    printf("kernel_relay: %d failed\n", failures);
    return failures == 0 ? 0 : 1;
}
