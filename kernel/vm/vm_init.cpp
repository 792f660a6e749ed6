// The init of the virtual machines of tools/run-vm.sh: a static program, as
// the big-endian MIPS machine has no shell.
//
// It mounts what programs expect, loads the relay module, starts the model
// (dravctl-standin) and the relay daemon, runs the command listed in
// /etc/vm/command (one argument per line) in /job with the console as its
// output, writes the files named in /etc/vm/fetch (one a line) to the
// console in hex, and powers the machine off. What the host reads, each on a
// line of its own:
//
//   @@dravctl-vm begin@@            the command's output follows
//   @@dravctl-vm exit N E@@         its exit code N; E is 1 when the output
//                                   did not end with a newline and one was
//                                   added before this line
//   @@dravctl-vm file NAME SIZE@@   hex lines of the file (NAME without its
//                                   directory; a name in /etc/vm/fetch is
//                                   below /job unless it begins with /), then
//   @@dravctl-vm end@@
//   @@dravctl-vm error TEXT@@       the machine could not run the command
//
// The console is switched to raw output, so the command's bytes reach the
// host as they were written.
#include <errno.h>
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

void say(const char *format, const char *text = "") {
    char line[512];
    snprintf(line, sizeof line, format, text);
    (void)!write(1, line, strlen(line));
}

[[noreturn]] void power_off() {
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
    errno = error;
    char line[512];
    snprintf(line, sizeof line, "\n%s error %s: %s@@\n", kMarker, what, strerror(errno));
    (void)!write(1, line, strlen(line));
    power_off();
}

// The lines of a small file; an empty list if it is not there.
int read_lines(const char *path, char *storage, size_t room, char **lines, int max_lines) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return 0;
    }
    const ssize_t got = read(fd, storage, room - 1);
    close(fd);
    if (got <= 0) {
        return 0;
    }
    storage[got] = '\0';
    int count = 0;
    for (char *line = storage; *line != '\0' && count < max_lines;) {
        char *end = strchr(line, '\n');
        if (end != nullptr) {
            *end = '\0';
        }
        lines[count++] = line;
        if (end == nullptr) {
            break;
        }
        line = end + 1;
    }
    return count;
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
    char *standin_argv[] = {standin, peer_pid, relayd_pid_text, name, nullptr};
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

void raw_console() {
    termios mode{};
    if (tcgetattr(1, &mode) == 0) {
        mode.c_oflag &= ~static_cast<tcflag_t>(OPOST);
        tcsetattr(1, TCSANOW, &mode);
    }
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
    char buffer[4096];
    char last = '\n';
    ssize_t got;
    while ((got = read(output[0], buffer, sizeof buffer)) != 0) {
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        (void)!write(1, buffer, static_cast<size_t>(got));
        last = buffer[got - 1];
    }
    close(output[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    char line[64];
    snprintf(line, sizeof line, "%s%s exit %d %d@@\n", last == '\n' ? "" : "\n", kMarker, code,
             last == '\n' ? 0 : 1);
    (void)!write(1, line, strlen(line));
    return code;
}

void send_file(const char *name) {
    char path[512];
    snprintf(path, sizeof path, name[0] == '/' ? "%s" : "/job/%s", name);
    // The host names the file by its last part.
    const char *slash = strrchr(name, '/');
    const char *base = slash != nullptr ? slash + 1 : name;
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    struct stat info {};
    if (fd < 0 || fstat(fd, &info) != 0) {
        say("@@dravctl-vm missing %s@@\n", name);
        return;
    }
    char line[600];
    snprintf(line, sizeof line, "%s file %s %lld@@\n", kMarker, base,
             static_cast<long long>(info.st_size));
    (void)!write(1, line, strlen(line));
    unsigned char chunk[64];
    ssize_t got;
    while ((got = read(fd, chunk, sizeof chunk)) > 0) {
        static const char digits[] = "0123456789abcdef";
        char hex[sizeof chunk * 2 + 1];
        for (ssize_t i = 0; i < got; ++i) {
            hex[2 * i] = digits[chunk[i] >> 4];
            hex[2 * i + 1] = digits[chunk[i] & 15];
        }
        hex[2 * got] = '\n';
        (void)!write(1, hex, static_cast<size_t>(2 * got + 1));
    }
    close(fd);
    say("@@dravctl-vm end@@\n");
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
    raw_console();
    mount("proc", "/proc", "proc", 0, nullptr);
    mount("sysfs", "/sys", "sysfs", 0, nullptr);
    mount("tmpfs", "/tmp", "tmpfs", 0, nullptr);
    // Only the worst of the kernel's messages reach the console from here.
    klogctl(8 /* SYSLOG_ACTION_CONSOLE_LEVEL */, nullptr, 1);
    setenv("PATH", "/bin", 1);
    setenv("HOME", "/job", 1);
    bring_up_loopback();

    const int module = open("/lib/dravctl_relay.ko", O_RDONLY | O_CLOEXEC);
    if (module < 0 || syscall(SYS_finit_module, module, "", 0) != 0) {
        give_up("loading dravctl_relay.ko");
    }
    close(module);
    start_model();

    static char command_text[16384];
    char *argv[256] = {};
    const int argc = read_lines("/etc/vm/command", command_text, sizeof command_text, argv, 255);
    if (argc == 0) {
        errno = EINVAL;
        give_up("no command in /etc/vm/command");
    }
    say("%s begin@@\n", kMarker);
    run_command(argv);

    static char fetch_text[8192];
    char *fetch[64] = {};
    const int fetches = read_lines("/etc/vm/fetch", fetch_text, sizeof fetch_text, fetch, 64);
    for (int i = 0; i < fetches; ++i) {
        if (fetch[i][0] != '\0') {
            send_file(fetch[i]);
        }
    }
    kill(-1, SIGTERM);
    power_off();
}
