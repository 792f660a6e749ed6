/*
 * capture_cases: what a program may do to the capture preload's file, one
 * case a run. Each exchange sends a 52-byte request and reads its 52-byte
 * reply on a netlink socket of protocol 25 (an attach of "capbr0") or 27 (a
 * type that the protocol lacks, answered with the header alone); run it
 * with the capture and the redirect preloaded and $DRAVCTL_STANDIN naming a
 * stand-in. check_capture_cases.py reads the captures.
 *
 *   capture_cases one              one exchange, sendto and recvfrom
 *   capture_cases moves            every way to move a frame: sendmsg in two
 *                                  pieces, recvmsg after a peek of it;
 *                                  sendto, recv after a peek; send, recv; and
 *                                  sendto and recvfrom on protocol 27
 *   capture_cases closed HOW FILE  closes every descriptor from 3, a netlink
 *                                  socket among them (HOW: closefrom,
 *                                  close_range, loop), sends a datagram on
 *                                  that socket's number made a socket pair's
 *                                  end, goes
 *                                  to /, opens FILE (an absolute path) on the
 *                                  lowest numbers, exchanges, and
 *                                  writes "own\n" to FILE
 *   capture_cases edges            four netlink sockets on numbers in a row
 *                                  (s0 to s3): close_range of s1 with
 *                                  CLOSE_RANGE_CLOEXEC, an exchange on s1;
 *                                  close_range of s1 alone, a datagram on
 *                                  s1 made a socket pair's end, an
 *                                  exchange on s0 and on s2; closefrom
 *                                  s3, a datagram on s3 made a socket
 *                                  pair's end, an exchange on s2
 *   capture_cases full LIMIT       three exchanges under a file-size limit of
 *                                  LIMIT bytes, then two without it
 *   capture_cases high             one exchange on a socket numbered above
 *                                  4096 (exit 77: the limit on open files
 *                                  does not allow one)
 *   capture_cases tree SELF [EMULATOR...]
 *                                  one exchange, then SELF one in a forked
 *                                  child, then SELF one exec'd in its place;
 *                                  under an emulator, SELF runs under it
 *                                  with the preloads handed to it (-E)
 *   capture_cases wander DIR SELF [EMULATOR...]
 *                                  as tree, the children in DIR
 *   capture_cases removed FILE SELF [EMULATOR...]
 *                                  as tree, the capture's file removed
 *                                  before the children, and FILE (the
 *                                  capture's path or another) written
 *                                  "own\n" in its place
 *   capture_cases nested FILE SELF [EMULATOR...]
 *                                  as tree, the children given a capture
 *                                  of their own in FILE
 *
 * Exit 0 when every exchange got its reply, 1 (with the reason) otherwise.
 */
#define _GNU_SOURCE /* close_range, closefrom */
#include <errno.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include "dravctl.h"

/* The largest descriptor number that the cases close or fill up. */
#define FILLED 4096

static int fail(const char *what) {
    fprintf(stderr, "capture_cases: %s: %s\n", what, strerror(errno));
    return 1;
}

static int netlink_socket(int protocol) {
    return socket(AF_NETLINK, SOCK_RAW, protocol);
}

static struct bridge_msg_header request(int protocol) {
    struct bridge_msg_header frame;
    memset(&frame, 0, sizeof frame);
    frame.nlmsg_len = sizeof frame;
    frame.nlmsg_type = protocol == DRAV_NETLINK_PROTOCOL ? DRAV_MSG_ATTACH : 65535;
    frame.nlmsg_pid = (uint32_t)getpid();
    strcpy(frame.bridge_name, "capbr0");
    return frame;
}

/* One exchange on `fd` with sendto and recvfrom. */
static int exchange(int fd, int protocol) {
    struct bridge_msg_header frame = request(protocol);
    if (sendto(fd, &frame, sizeof frame, 0, NULL, 0) != (ssize_t)sizeof frame) {
        return fail("sendto");
    }
    return recvfrom(fd, &frame, sizeof frame, 0, NULL, NULL) == (ssize_t)sizeof frame
               ? 0
               : fail("recvfrom");
}

static int one(void) {
    const int fd = netlink_socket(DRAV_NETLINK_PROTOCOL);
    return fd < 0 ? fail("socket") : exchange(fd, DRAV_NETLINK_PROTOCOL);
}

static int moves(void) {
    const int fd = netlink_socket(DRAV_NETLINK_PROTOCOL);
    const int snooping = netlink_socket(DRAV_NETLINK_PROTOCOL_SNOOPING);
    if (fd < 0 || snooping < 0) {
        return fail("socket");
    }
    struct bridge_msg_header frame = request(DRAV_NETLINK_PROTOCOL);
    struct iovec pieces[2] = {{&frame, 16}, {(char *)&frame + 16, sizeof frame - 16}};
    struct msghdr message;
    memset(&message, 0, sizeof message);
    message.msg_iov = pieces;
    message.msg_iovlen = 2;
    if (sendmsg(fd, &message, 0) != (ssize_t)sizeof frame) {
        return fail("sendmsg");
    }
    for (int flags = MSG_PEEK;; flags = 0) {
        if (recvmsg(fd, &message, flags) != (ssize_t)sizeof frame) {
            return fail("recvmsg");
        }
        if (flags == 0) {
            break;
        }
    }
    frame = request(DRAV_NETLINK_PROTOCOL);
    if (sendto(fd, &frame, sizeof frame, 0, NULL, 0) != (ssize_t)sizeof frame ||
        recv(fd, &frame, sizeof frame, MSG_PEEK) != (ssize_t)sizeof frame ||
        recv(fd, &frame, sizeof frame, 0) != (ssize_t)sizeof frame) {
        return fail("sendto, recv");
    }
    frame = request(DRAV_NETLINK_PROTOCOL);
    if (send(fd, &frame, sizeof frame, 0) != (ssize_t)sizeof frame ||
        recv(fd, &frame, sizeof frame, 0) != (ssize_t)sizeof frame) {
        return fail("send, recv");
    }
    return exchange(snooping, DRAV_NETLINK_PROTOCOL_SNOOPING);
}

static int closed(const char *how, const char *path) {
    /* A netlink socket above the numbers that the program's file takes. */
    for (int i = 0; i < 32; ++i) {
        if (dup(STDERR_FILENO) < 0) {
            return fail("dup");
        }
    }
    const int netlink = netlink_socket(DRAV_NETLINK_PROTOCOL);
    if (netlink < 0) {
        return fail("socket");
    }
    if (strcmp(how, "closefrom") == 0) {
        closefrom(3);
    } else if (strcmp(how, "close_range") == 0) {
        if (close_range(3, ~0U, 0) != 0) {
            return fail("close_range");
        }
    } else {
        for (int fd = 3; fd < FILLED; ++fd) {
            close(fd);
        }
    }
    /* Elsewhere, so that the capture's file is found by its path as it
     * was at the start. */
    if (chdir("/") != 0) {
        return fail("chdir");
    }
    /* The program's own file on every low number, wherever the capture's was. */
    const int own = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (own < 0) {
        return fail(path);
    }
    for (int i = 0; i < 16; ++i) {
        if (dup(own) < 0) {
            return fail("dup");
        }
    }
    /* The closed netlink socket's number is a socket of another kind now:
     * what it sends is not a frame. */
    int pair[2];
    char datagram[DRAV_HEADER_SIZE] = {0};
    if (socketpair(AF_UNIX, SOCK_DGRAM, 0, pair) != 0 || dup2(pair[0], netlink) != netlink ||
        send(netlink, datagram, sizeof datagram, 0) != (ssize_t)sizeof datagram) {
        return fail("a datagram on the closed socket's number");
    }
    if (one() != 0) {
        return 1;
    }
    return write(own, "own\n", 4) == 4 ? 0 : fail(path);
}

/* Sends a datagram on `number`, made a socket pair's end: a socket of
 * another kind on a number that a netlink socket held, whose datagram is
 * no frame. */
static int datagram_on(int number) {
    int pair[2];
    char datagram[DRAV_HEADER_SIZE] = {0};
    if (socketpair(AF_UNIX, SOCK_DGRAM, 0, pair) != 0 || dup2(pair[0], number) != number ||
        send(number, datagram, sizeof datagram, 0) != (ssize_t)sizeof datagram) {
        return fail("a datagram on a closed socket's number");
    }
    return 0; /* the pair stays open: one of its ends may be `number` */
}

/* The closing calls at the ends of their ranges: each forgets what it
 * closed, both ends included, and nothing beside it. */
static int edges(void) {
    int s[4];
    for (int i = 0; i < 4; ++i) {
        s[i] = netlink_socket(DRAV_NETLINK_PROTOCOL);
        if (s[i] < 0 || (i > 0 && s[i] != s[i - 1] + 1)) {
            return fail("four sockets in a row");
        }
    }
    if (close_range((unsigned)s[1], (unsigned)s[1], CLOSE_RANGE_CLOEXEC) != 0) {
        return fail("close_range with CLOSE_RANGE_CLOEXEC");
    }
    if (exchange(s[1], DRAV_NETLINK_PROTOCOL) != 0) {
        return 1;
    }
    if (close_range((unsigned)s[1], (unsigned)s[1], 0) != 0) {
        return fail("close_range");
    }
    if (datagram_on(s[1]) != 0 || exchange(s[0], DRAV_NETLINK_PROTOCOL) != 0 ||
        exchange(s[2], DRAV_NETLINK_PROTOCOL) != 0) {
        return 1;
    }
    closefrom(s[3]);
    return datagram_on(s[3]) != 0 ? 1 : exchange(s[2], DRAV_NETLINK_PROTOCOL);
}

static int full(long limit) {
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit size;
    if (getrlimit(RLIMIT_FSIZE, &size) != 0) {
        return fail("getrlimit");
    }
    const rlim_t unlimited = size.rlim_cur;
    size.rlim_cur = (rlim_t)limit;
    if (setrlimit(RLIMIT_FSIZE, &size) != 0) {
        return fail("setrlimit");
    }
    const int fd = netlink_socket(DRAV_NETLINK_PROTOCOL);
    if (fd < 0) {
        return fail("socket");
    }
    for (int i = 0; i < 5; ++i) {
        if (i == 3) {
            /* Room again, as when a full disk has been cleared. */
            size.rlim_cur = unlimited;
            if (setrlimit(RLIMIT_FSIZE, &size) != 0) {
                return fail("setrlimit");
            }
        }
        if (exchange(fd, DRAV_NETLINK_PROTOCOL) != 0) {
            return 1;
        }
    }
    return 0;
}

static int high(void) {
    struct rlimit files;
    if (getrlimit(RLIMIT_NOFILE, &files) != 0) {
        return fail("getrlimit");
    }
    if (files.rlim_cur < FILLED + 64) {
        files.rlim_cur = files.rlim_max < FILLED + 64 ? files.rlim_max : FILLED + 64;
        if (files.rlim_cur < FILLED + 64 || setrlimit(RLIMIT_NOFILE, &files) != 0) {
            printf("skip: no more than %lu open files\n", (unsigned long)files.rlim_max);
            return 77;
        }
    }
    int filler;
    do {
        filler = dup(STDERR_FILENO);
    } while (filler >= 0 && filler < FILLED);
    if (filler < 0) {
        return fail("dup");
    }
    const int fd = netlink_socket(DRAV_NETLINK_PROTOCOL);
    if (fd <= FILLED) {
        return fail("socket above 4096");
    }
    return exchange(fd, DRAV_NETLINK_PROTOCOL);
}

/* Runs SELF one in this process's place, under `emulator` when there is
 * one: the emulator itself is a program of the workstation, which would
 * take the target's preloads for its own, so they go to it by -E. */
static void run_one(char *self, char **emulator, int emulator_count) {
    char *argv[64];
    /* Behind the emulator's words: -E and the preloads, SELF, "one", NULL. */
    const int room = (int)(sizeof argv / sizeof argv[0]) - 5;
    int n = 0;
    char preload[4096];
    const char *preloads = getenv("LD_PRELOAD");
    for (int i = 0; i < emulator_count && n < room; ++i) {
        argv[n++] = emulator[i];
    }
    if (emulator_count > 0 && preloads != NULL) {
        snprintf(preload, sizeof preload, "LD_PRELOAD=%s", preloads);
        argv[n++] = "-E";
        argv[n++] = preload;
        unsetenv("LD_PRELOAD");
    }
    argv[n++] = self;
    argv[n++] = "one";
    argv[n] = NULL;
    execvp(argv[0], argv);
    fail("execvp");
}

/* What happens between the first exchange and the children's. */
static int before_children(const char *how, const char *argument) {
    if (strcmp(how, "wander") == 0) {
        return chdir(argument) == 0 ? 0 : fail(argument);
    }
    if (strcmp(how, "nested") == 0) {
        return setenv("DRAVCTL_CAPTURE", argument, 1) == 0 ? 0 : fail("setenv");
    }
    if (strcmp(how, "removed") == 0) {
        if (unlink(getenv("DRAVCTL_CAPTURE")) != 0) {
            return fail("unlink");
        }
        const int own = open(argument, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (own < 0 || write(own, "own\n", 4) != 4 || close(own) != 0) {
            return fail(argument);
        }
    }
    return 0;
}

static int tree(const char *how, const char *argument, char *self, char **emulator,
                int emulator_count) {
    if (one() != 0 || before_children(how, argument) != 0) {
        return 1;
    }
    const pid_t child = fork();
    if (child < 0) {
        return fail("fork");
    }
    if (child == 0) {
        run_one(self, emulator, emulator_count);
        _exit(1);
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        fprintf(stderr, "capture_cases: the child ended with status %d\n", status);
        return 1;
    }
    run_one(self, emulator, emulator_count);
    return 1;
}

int main(int argc, char **argv) {
    const char *name = argc > 1 ? argv[1] : "";
    if (strcmp(name, "one") == 0 && argc == 2) {
        return one();
    }
    if (strcmp(name, "moves") == 0 && argc == 2) {
        return moves();
    }
    if (strcmp(name, "closed") == 0 && argc == 4) {
        return closed(argv[2], argv[3]);
    }
    if (strcmp(name, "edges") == 0 && argc == 2) {
        return edges();
    }
    if (strcmp(name, "full") == 0 && argc == 3) {
        return full(atol(argv[2]));
    }
    if (strcmp(name, "high") == 0 && argc == 2) {
        return high();
    }
    if (strcmp(name, "tree") == 0 && argc >= 3) {
        return tree(name, "", argv[2], argv + 3, argc - 3);
    }
    if ((strcmp(name, "wander") == 0 || strcmp(name, "removed") == 0 ||
         strcmp(name, "nested") == 0) &&
        argc >= 4) {
        return tree(name, argv[2], argv[3], argv + 4, argc - 4);
    }
    fprintf(stderr,
            "usage: capture_cases one | moves | closed HOW FILE | full LIMIT | high | "
            "tree SELF [EMULATOR...] | wander DIR SELF [EMULATOR...] | "
            "removed FILE SELF [EMULATOR...] | nested FILE SELF [EMULATOR...]\n");
    return 2;
}
