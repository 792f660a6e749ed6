// The init of the virtual machines of tools/run-vm.sh: a static program, as
// the big-endian MIPS machine has no shell.
//
// It mounts what programs expect, loads the relay module, starts the model
// (dravctl-standin, with --faults /etc/vm/faults when that file is there)
// and the relay daemon, runs the command listed in /etc/vm/command (its
// arguments, each ended by a NUL byte, so that an argument may hold a
// newline) in /job, sends the files named in /etc/vm/fetch (NUL-ended
// too), and powers the machine off.
//
// Everything the host reads travels on the second serial port (ttyS1),
// which init alone writes: the command's output and the fetched files are
// carried there in counted chunks, so no byte that the command prints can
// pass for a line of init's own. The console (ttyS0) is left to the
// kernel's messages, and shows where the command begins by the begin line. On ttyS1, each marker a
// line of its own:
//
//   @@dravctl-vm begin@@            the command runs
//   @@dravctl-vm data N@@           N bytes follow, of the command's output
//                                   or of the file being sent
//   @@dravctl-vm exit N@@           the command's exit code
//   @@dravctl-vm file I@@           the I-th name of /etc/vm/fetch (from 0)
//                                   follows in data chunks, then
//   @@dravctl-vm end@@
//   @@dravctl-vm missing I@@        the I-th name is not there
//   @@dravctl-vm not-a-file I@@     the I-th name is a directory or the like
//   @@dravctl-vm error TEXT@@       the machine could not run the command
//   @@dravctl-vm done@@             nothing more follows
//
// A file is named by its place in the host's own list, never by a name
// from the machine.
#include <errno.h>
#include <stdarg.h>
#include <fcntl.h>
#include <linux/reboot.h>
#include <net/if.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/klog.h>
#include <sys/mount.h>
#include <sys/reboot.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include "address.hpp"
#include "relay_record.h"

namespace {

constexpr const char kStandinName[] = "vm";
constexpr const char kMarker[] = "@@dravctl-vm";
// What /etc/vm/command and /etc/vm/fetch may hold, NULs counted.
constexpr size_t kCommandBytes = 65536;
constexpr int kCommandArguments = 1024;
constexpr size_t kFetchBytes = 16384;
constexpr int kFetches = 64;

// The second serial port, init's alone; -1 until it is open.
int channel = -1;

void write_all(int fd, const char *bytes, size_t length) {
    while (length > 0) {
        const ssize_t wrote = write(fd, bytes, length);
        if (wrote < 0 && errno == EINTR) {
            continue;
        }
        if (wrote <= 0) {
            return;
        }
        bytes += wrote;
        length -= static_cast<size_t>(wrote);
    }
}

// One marker line on the channel: "@@dravctl-vm " FORMAT "@@\n"; on the
// console while there is no channel.
__attribute__((format(printf, 1, 2))) void mark(const char *format, ...) {
    char line[600];
    int used = snprintf(line, sizeof line, "%s ", kMarker);
    va_list args;
    va_start(args, format);
    used += vsnprintf(line + used, sizeof line - static_cast<size_t>(used) - 3, format, args);
    va_end(args);
    if (used > static_cast<int>(sizeof line) - 4) {
        used = static_cast<int>(sizeof line) - 4;
    }
    memcpy(line + used, "@@\n", 3);
    write_all(channel >= 0 ? channel : 1, line, static_cast<size_t>(used) + 3);
}

// A counted chunk of the command's output or of a file.
void send_data(const char *bytes, size_t length) {
    if (length == 0) {
        return;
    }
    mark("data %zu", length);
    write_all(channel, bytes, length);
}

[[noreturn]] void power_off() {
    if (channel >= 0) {
        mark("done");
        tcdrain(channel);
    }
    sync();
    reboot(RB_POWER_OFF);
    for (;;) {
        pause();
    }
}

// The model's and the daemon's own messages, for a start that failed.
void show_model_log() {
    const int fd = open("/tmp/model.log", O_RDONLY | O_CLOEXEC);
    char buffer[4096];
    ssize_t got;
    while (fd >= 0 && (got = read(fd, buffer, sizeof buffer)) > 0) {
        (void)!write(1, buffer, static_cast<size_t>(got));
    }
    if (fd >= 0) {
        close(fd);
    }
}

[[noreturn]] void give_up(const char *what) {
    const int error = errno;
    show_model_log();
    // On the console as well, for a host that finds no channel.
    char line[512];
    snprintf(line, sizeof line, "\n%s error %s: %s@@\n", kMarker, what, strerror(error));
    write_all(1, line, strlen(line));
    if (channel >= 0) {
        mark("error %s: %s", what, strerror(error));
    }
    power_off();
}

// The items of a small file, each ended by a NUL byte (the last one may
// lack it): their number, 0 when the file is not there, -1 when it holds
// more than `room` bytes or `max_items` items.
int read_list(const char *path, char *storage, size_t room, char **items, int max_items) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return 0;
    }
    size_t have = 0;
    ssize_t got;
    while (have < room && (got = read(fd, storage + have, room - have)) != 0) {
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            close(fd);
            return -1;
        }
        have += static_cast<size_t>(got);
    }
    close(fd);
    if (have == room) {
        return -1;  // no room left for the last item's NUL
    }
    storage[have] = '\0';
    int count = 0;
    for (size_t at = 0; at < have; at += strlen(storage + at) + 1) {
        if (count == max_items) {
            return -1;
        }
        items[count++] = storage + at;
    }
    return count;
}

// The second serial port, raw, so that its bytes reach the host as
// written. Its node goes once it is open: a command of the machine's
// would have to make one anew to write there.
void open_channel() {
    const int fd = open("/dev/ttyS1", O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios mode{};
    if (fd < 0 || tcgetattr(fd, &mode) != 0) {
        give_up("opening the second serial port /dev/ttyS1");
    }
    cfmakeraw(&mode);
    if (tcsetattr(fd, TCSANOW, &mode) != 0) {
        give_up("setting the second serial port raw");
    }
    unlink("/dev/ttyS1");
    channel = fd;
}

pid_t spawn(char *const argv[], int out_fd, int keep_fd) {
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out_fd, 1);
        dup2(out_fd, 2);
        if (keep_fd >= 0) {
            dup2(keep_fd, 3);
        }
        execv(argv[0], argv);
        _exit(127);
    }
    return pid;
}

bool standin_serves() {
    const int probe = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (probe < 0) {
        return false;
    }
    bool serves = true;
    static constexpr int kProtocols[] = {RELAY_PROTOCOL_MAIN, RELAY_PROTOCOL_SNOOPING};
    for (const int protocol : kProtocols) {
        const standin::UnixAddress module = standin::module_address(kStandinName, protocol);
        serves = serves && connect(probe, module.raw(), module.length) == 0;
    }
    close(probe);
    return serves;
}

void start_model() {
    // The model's and the daemon's own messages go to a file, out of the
    // command's output; the file is shown if they fail.
    const int log = open("/tmp/model.log", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    char name[sizeof kStandinName];
    memcpy(name, kStandinName, sizeof name);
    // The daemon first: the model serves its frames alone, so that a
    // program without CAP_NET_ADMIN cannot bypass the module's check by
    // sending to the model's addresses.
    int ready[2];
    if (pipe(ready) != 0) {
        give_up("pipe");
    }
    char relayd[] = "/bin/dravctl-relayd";
    char ready_fd[] = "--ready-fd";
    char three[] = "3";
    char *relayd_argv[] = {relayd, ready_fd, three, name, nullptr};
    const pid_t relayd_pid = spawn(relayd_argv, log, ready[1]);
    if (relayd_pid < 0) {
        give_up("fork");
    }
    close(ready[1]);
    pollfd waiting{ready[0], POLLIN, 0};
    char byte = 0;
    if (poll(&waiting, 1, 30000) != 1 || read(ready[0], &byte, 1) != 1) {
        errno = ETIMEDOUT;
        give_up("dravctl-relayd does not serve");
    }
    close(ready[0]);
    char standin[] = "/bin/dravctl-standin";
    char peer_pid[] = "--peer-pid";
    char relayd_pid_text[16];
    snprintf(relayd_pid_text, sizeof relayd_pid_text, "%d", static_cast<int>(relayd_pid));
    char faults[] = "--faults";
    char faults_file[] = "/etc/vm/faults";
    char *standin_argv[] = {standin, peer_pid, relayd_pid_text, name, nullptr, nullptr, nullptr};
    if (access(faults_file, F_OK) == 0) {
        standin_argv[3] = faults;
        standin_argv[4] = faults_file;
        standin_argv[5] = name;
    }
    const pid_t standin_pid = spawn(standin_argv, log, -1);
    if (standin_pid < 0) {
        give_up("fork");
    }
    for (int tries = 0; !standin_serves(); ++tries) {
        int status = 0;
        if (waitpid(standin_pid, &status, WNOHANG) == standin_pid) {
            errno = ECHILD;
            give_up("dravctl-standin ended");
        }
        if (tries > 3000) {
            errno = ETIMEDOUT;
            give_up("dravctl-standin does not serve");
        }
        usleep(10000);
    }
    close(log);
}

void bring_up_loopback() {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return;
    }
    ifreq request{};
    strcpy(request.ifr_name, "lo");
    if (ioctl(fd, SIOCGIFFLAGS, &request) == 0) {
        request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
        ioctl(fd, SIOCSIFFLAGS, &request);
    }
    close(fd);
}

// Runs the command with its output through a pipe, so that init knows how
// the output ended; returns its exit code as a shell gives it.
int run_command(char **argv) {
    int output[2];
    if (pipe2(output, O_CLOEXEC) != 0) {
        give_up("pipe");
    }
    const pid_t pid = fork();
    if (pid == 0) {
        if (chdir("/job") != 0) {
            _exit(126);
        }
        dup2(output[1], 1);
        dup2(output[1], 2);
        const int null = open("/dev/null", O_RDONLY);
        dup2(null, 0);
        execvp(argv[0], argv);
        fprintf(stderr, "%s: %s\n", argv[0], strerror(errno));
        _exit(127);
    }
    close(output[1]);
    static char buffer[65536];
    ssize_t got;
    while ((got = read(output[0], buffer, sizeof buffer)) != 0) {
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        send_data(buffer, static_cast<size_t>(got));
    }
    close(output[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    mark("exit %d", code);
    return code;
}

// The index-th file of the fetch list, below /job unless its name begins
// with '/'. Only a regular file is sent: a directory or a device has no
// contents to bring back.
void send_file(int index, const char *name) {
    static char path[4200];
    if (snprintf(path, sizeof path, name[0] == '/' ? "%s" : "/job/%s", name) >=
        static_cast<int>(sizeof path)) {
        mark("missing %d", index);
        return;
    }
    // Not blocking on a FIFO that nobody writes.
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    struct stat info {};
    if (fd < 0 || fstat(fd, &info) != 0) {
        mark("missing %d", index);
        if (fd >= 0) {
            close(fd);
        }
        return;
    }
    if (!S_ISREG(info.st_mode)) {
        mark("not-a-file %d", index);
        close(fd);
        return;
    }
    mark("file %d", index);
    static char chunk[65536];
    ssize_t got;
    while ((got = read(fd, chunk, sizeof chunk)) != 0) {
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        send_data(chunk, static_cast<size_t>(got));
    }
    close(fd);
    mark("end");
}

}  // namespace

int main() {
    mount("devtmpfs", "/dev", "devtmpfs", 0, nullptr);
    const int console = open("/dev/console", O_RDWR);
    if (console >= 0) {
        dup2(console, 0);
        dup2(console, 1);
        dup2(console, 2);
        if (console > 2) {
            close(console);
        }
    }
    mount("proc", "/proc", "proc", 0, nullptr);
    mount("sysfs", "/sys", "sysfs", 0, nullptr);
    mount("tmpfs", "/tmp", "tmpfs", 0, nullptr);
    // Only the worst of the kernel's messages reach the console from here.
    klogctl(8 /* SYSLOG_ACTION_CONSOLE_LEVEL */, nullptr, 1);
    open_channel();
    setenv("PATH", "/bin", 1);
    setenv("HOME", "/job", 1);
    bring_up_loopback();

    const int module = open("/lib/dravctl_relay.ko", O_RDONLY | O_CLOEXEC);
    if (module < 0 || syscall(SYS_finit_module, module, "", 0) != 0) {
        give_up("loading dravctl_relay.ko");
    }
    close(module);
    start_model();

    // The bounds that tools/run-vm.sh checks before it boots.
    static char command_text[kCommandBytes];
    static char *argv[kCommandArguments + 1];
    const int argc =
        read_list("/etc/vm/command", command_text, sizeof command_text, argv, kCommandArguments);
    if (argc <= 0) {
        errno = argc == 0 ? ENOENT : E2BIG;
        give_up("reading the command of /etc/vm/command");
    }
    static char fetch_text[kFetchBytes];
    static char *fetch[kFetches];
    const int fetches = read_list("/etc/vm/fetch", fetch_text, sizeof fetch_text, fetch, kFetches);
    if (fetches < 0) {
        errno = E2BIG;
        give_up("reading the names of /etc/vm/fetch");
    }
    mark("begin");
    // The host passes on what the kernel prints from here.
    write_all(1, "@@dravctl-vm begin@@\n", 21);
    run_command(argv);
    for (int i = 0; i < fetches; ++i) {
        send_file(i, fetch[i]);
    }
    kill(-1, SIGTERM);
    power_off();
}
