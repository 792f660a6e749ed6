// run and --stop of dravctl-standin (see run_command.hpp).
#include "tool/run_command.hpp"

#include <dlfcn.h>
#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "address.hpp"
#include "descriptor.hpp"
#include "server/server.hpp"

namespace standin::tool {

namespace {

// Statuses of run's own, as a shell and env(1) give them.
constexpr int kUsage = 2;
constexpr int kNotStarted = 125;
constexpr int kCannotExecute = 126;
constexpr int kNotFound = 127;

// How long a model may take to serve (a large --load under an emulator).
constexpr int kStartMs = 60000;
// How long --stop waits for a model to go.
constexpr int kStopMs = 10000;

// The emulator of a big-endian MIPS program, with the MIPS C library.
constexpr const char *kQemu = "qemu-mips";
constexpr const char *kMipsRoot = "/usr/mips-linux-gnu";

// The write end of the pipe that a run waits on, in the model's process.
int ready_fd = -1;

// The process that run forwards signals to, once it runs.
volatile sig_atomic_t program_pid = 0;
// The last terminating signal that run itself got.
volatile sig_atomic_t got_signal = 0;

constexpr int kForwarded[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

void forward(int signal_number, siginfo_t *info, void *) {
    got_signal = signal_number;
    const pid_t program = program_pid;
    // A signal of the terminal (SI_KERNEL) reached the program's process
    // group already; one that a process sent reaches only run.
    if (program > 0 && info->si_code != SI_KERNEL) {
        kill(program, signal_number);
    }
}

void say(const char *format, const std::string &a, const std::string &b = {}) {
    fprintf(stderr, "dravctl-standin: run: ");
    fprintf(stderr, format, a.c_str(), b.c_str());
    fputc('\n', stderr);
}

int usage() {
    fprintf(stderr,
            "usage: dravctl-standin run [--load STATE] [--faults FILE] [--trace FILE] "
            "[--pcap FILE] [--dump-to FILE] -- PROGRAM [ARGS...]\n");
    return kUsage;
}

// What an ELF file's header says of the machine it is for; nothing read
// (not an ELF file) leaves `known` false.
struct Machine {
    bool known = false;
    unsigned char elf_class = 0;
    unsigned char data = 0;
    unsigned machine = 0;

    bool operator==(const Machine &) const = default;
    bool big_endian_mips() const {
        return known && elf_class == ELFCLASS32 && data == ELFDATA2MSB && machine == EM_MIPS;
    }
};

Machine machine_of(const char *path) {
    Machine found;
    const Descriptor file(open(path, O_RDONLY | O_CLOEXEC));
    unsigned char header[EI_NIDENT + 4];
    if (!file || read(file.get(), header, sizeof header) != static_cast<ssize_t>(sizeof header) ||
        memcmp(header, ELFMAG, SELFMAG) != 0) {
        return found;
    }
    found.known = true;
    found.elf_class = header[EI_CLASS];
    found.data = header[EI_DATA];
    // e_machine follows e_type, in the file's own byte order.
    const unsigned char *machine = header + EI_NIDENT + 2;
    found.machine =
        found.data == ELFDATA2MSB ? (machine[0] << 8 | machine[1]) : (machine[1] << 8 | machine[0]);
    return found;
}

std::string own_directory() {
    char path[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0) {
        return ".";
    }
    path[length] = '\0';
    char *slash = strrchr(path, '/');
    if (slash == nullptr) {
        return ".";
    }
    *slash = '\0';
    return path[0] == '\0' ? "/" : path;
}

bool is_file(const std::string &path) {
    struct stat about {};
    return stat(path.c_str(), &about) == 0 && S_ISREG(about.st_mode);
}

// The redirect of this build: where an install puts it, else beside
// dravctl-standin in the build tree. Empty when neither holds it.
std::string own_redirect() {
    const std::string here = own_directory();
    for (const std::string &candidate :
         {here + "/" DRAVCTL_STANDIN_INSTALLED_REDIRECT_DIR "/" DRAVCTL_STANDIN_REDIRECT_NAME,
          here + "/" DRAVCTL_STANDIN_REDIRECT_NAME}) {
        if (is_file(candidate)) {
            return candidate;
        }
    }
    return {};
}

// A sanitized redirect needs the sanitizer's runtime loaded ahead of it; a
// sanitized dravctl-standin has that runtime loaded itself.
std::string sanitizer_runtime() {
#if defined(__SANITIZE_ADDRESS__)
    Dl_info info{};
    void *entry = dlsym(RTLD_DEFAULT, "__asan_init");
    if (entry != nullptr && dladdr(entry, &info) != 0 && info.dli_fname != nullptr &&
        strstr(info.dli_fname, ".so") != nullptr) {
        return info.dli_fname;
    }
#endif
    return {};
}

// PROGRAM found as a shell finds it: a name without a slash on $PATH. A
// failure is said and answered with the shell's status.
int find_program(const char *program, std::string &path) {
    if (strchr(program, '/') != nullptr) {
        path = program;
    } else {
        const char *search = getenv("PATH");
        std::string dirs = search != nullptr ? search : "/usr/local/bin:/usr/bin:/bin";
        std::string denied;
        size_t start = 0;
        while (start <= dirs.size()) {
            size_t end = dirs.find(':', start);
            if (end == std::string::npos) {
                end = dirs.size();
            }
            const std::string dir = end == start ? "." : dirs.substr(start, end - start);
            const std::string candidate = dir + "/" + program;
            if (is_file(candidate)) {
                if (access(candidate.c_str(), X_OK) == 0) {
                    path = candidate;
                    return 0;
                }
                if (denied.empty()) {
                    denied = candidate;
                }
            }
            start = end + 1;
        }
        if (denied.empty()) {
            say("%s: command not found", program);
            return kNotFound;
        }
        path = denied;
    }
    struct stat about {};
    if (stat(path.c_str(), &about) != 0) {
        say("%s: %s", path, strerror(errno));
        return errno == ENOENT || errno == ENOTDIR ? kNotFound : kCannotExecute;
    }
    if (S_ISDIR(about.st_mode)) {
        say("%s: %s", path, strerror(EISDIR));
        return kCannotExecute;
    }
    if (access(path.c_str(), X_OK) != 0) {
        say("%s: %s", path, strerror(errno));
        return kCannotExecute;
    }
    return 0;
}

bool on_path(const char *program) {
    std::string ignored;
    const char *search = getenv("PATH");
    const std::string dirs = search != nullptr ? search : "/usr/local/bin:/usr/bin:/bin";
    size_t start = 0;
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos) {
            end = dirs.size();
        }
        const std::string candidate = dirs.substr(start, end - start) + "/" + program;
        if (is_file(candidate) && access(candidate.c_str(), X_OK) == 0) {
            return true;
        }
        start = end + 1;
    }
    return false;
}

std::vector<char *> pointers(std::vector<std::string> &words) {
    std::vector<char *> list;
    for (std::string &word : words) {
        list.push_back(word.data());
    }
    list.push_back(nullptr);
    return list;
}

// How PROGRAM is started: everything made before the fork, so that the
// child only executes.
struct Launch {
    std::string path;               // PROGRAM as found
    std::vector<std::string> argv;  // PROGRAM and its arguments
    std::string preload;            // LD_PRELOAD of a direct start
    std::string caller_preload;     // the caller's LD_PRELOAD, for the emulator
    std::vector<std::string> qemu;  // the command under qemu-mips; empty: none
    bool qemu_first = false;        // under qemu-mips without trying directly
};

[[noreturn]] void execute(const Launch &launch, const std::string &name, const sigset_t &mask) {
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    for (const int signal_number : kForwarded) {
        sigaction(signal_number, &standard, nullptr);
    }
    sigprocmask(SIG_SETMASK, &mask, nullptr);
    setenv(kEnvironmentVariable, name.c_str(), 1);
    setenv(kUnprivilegedVariable, "1", 1);
    Launch copy = launch;
    if (!launch.qemu_first) {
        setenv("LD_PRELOAD", launch.preload.c_str(), 1);
        std::vector<char *> argv = pointers(copy.argv);
        execv(launch.path.c_str(), argv.data());
        // A MIPS dravctl-standin under qemu-user cannot start a MIPS program
        // itself: the emulator starts it.
        if (errno != ENOEXEC || launch.qemu.empty()) {
            const int error = errno;
            say("%s: %s", launch.path, strerror(error));
            _exit(error == ENOENT ? kNotFound : kCannotExecute);
        }
    }
    // The emulator is a program of the build machine: it keeps the caller's
    // preloads, and the program gets the redirect through -E.
    if (!launch.caller_preload.empty()) {
        setenv("LD_PRELOAD", launch.caller_preload.c_str(), 1);
    } else {
        unsetenv("LD_PRELOAD");
    }
    std::vector<char *> argv = pointers(copy.qemu);
    execvp(kQemu, argv.data());
    const int error = errno;
    say("%s: %s (Debian's qemu-user runs MIPS programs)", kQemu, strerror(error));
    _exit(error == ENOENT ? kNotFound : kCannotExecute);
}

int status_of(int wait_status) {
    if (WIFEXITED(wait_status)) {
        return WEXITSTATUS(wait_status);
    }
    if (WIFSIGNALED(wait_status)) {
        return 128 + WTERMSIG(wait_status);
    }
    return 1;
}

int wait_for(pid_t pid) {
    int wait_status = 0;
    while (waitpid(pid, &wait_status, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    return wait_status;
}

// Ends the model and says how it went: false when it failed (an output that
// it could not write, or an end by a signal other than ours).
bool stop_model(pid_t model) {
    kill(model, SIGTERM);
    const int wait_status = wait_for(model);
    if (wait_status == -1) {
        return false;
    }
    if (WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0) {
        return true;
    }
    if (WIFSIGNALED(wait_status)) {
        fprintf(stderr, "dravctl-standin: run: the model ended on signal %d\n",
                WTERMSIG(wait_status));
    }
    return false;
}

bool dump_to(const std::string &name, const char *path) {
    std::string why;
    const Descriptor state = fetch_state_file(name, why);
    if (!state) {
        say("--dump-to %s: %s", path, why);
        return false;
    }
    const Descriptor out(open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!out) {
        say("--dump-to %s: %s", path, strerror(errno));
        return false;
    }
    char chunk[1 << 16];
    ssize_t got;
    while ((got = read(state.get(), chunk, sizeof chunk)) > 0) {
        for (ssize_t done = 0; done < got;) {
            const ssize_t wrote = write(out.get(), chunk + done, static_cast<size_t>(got - done));
            if (wrote < 0 && errno == EINTR) {
                continue;
            }
            if (wrote <= 0) {
                say("--dump-to %s: %s", path, strerror(wrote < 0 ? errno : ENOSPC));
                return false;
            }
            done += wrote;
        }
    }
    return got == 0;
}

// Waits for the model's word that it serves. False when it ended first
// (it said why), took too long, or run got a signal meanwhile.
bool wait_serving(int ready) {
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        if (got_signal != 0) {
            return false;
        }
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        const long spent =
            (now.tv_sec - start.tv_sec) * 1000L + (now.tv_nsec - start.tv_nsec) / 1000000L;
        if (spent >= kStartMs) {
            fprintf(stderr, "dravctl-standin: run: the model did not serve within %d s\n",
                    kStartMs / 1000);
            return false;
        }
        pollfd waiting{ready, POLLIN, 0};
        const int polled = poll(&waiting, 1, static_cast<int>(kStartMs - spent));
        if (polled < 0 && errno == EINTR) {
            continue;
        }
        if (polled > 0) {
            char byte = 0;
            ssize_t got;
            while ((got = read(ready, &byte, 1)) < 0 && errno == EINTR) {
            }
            return got == 1;
        }
    }
}

}  // namespace

bool tell_serving() {
    if (ready_fd < 0) {
        return false;
    }
    const char byte = 1;
    while (write(ready_fd, &byte, 1) < 0 && errno == EINTR) {
    }
    close(ready_fd);
    ready_fd = -1;
    return true;
}

int run_command(int argc, char **argv, ServeMain serve) {
    const char *load = nullptr;
    const char *faults = nullptr;
    const char *trace = nullptr;
    const char *pcap = nullptr;
    const char *dump = nullptr;
    int first = -1;
    for (int i = 1; i < argc; ++i) {
        const char *arg = argv[i];
        const char **value = strcmp(arg, "--load") == 0      ? &load
                             : strcmp(arg, "--faults") == 0  ? &faults
                             : strcmp(arg, "--trace") == 0   ? &trace
                             : strcmp(arg, "--pcap") == 0    ? &pcap
                             : strcmp(arg, "--dump-to") == 0 ? &dump
                                                             : nullptr;
        if (strcmp(arg, "--") == 0) {
            first = i + 1;
            break;
        }
        if (value == nullptr || *value != nullptr || i + 1 >= argc) {
            return usage();
        }
        *value = argv[++i];
    }
    if (first < 0 || first >= argc || argv[first][0] == '\0') {
        return usage();
    }

    Launch launch;
    if (const int failed = find_program(argv[first], launch.path); failed != 0) {
        return failed;
    }
    for (int i = first; i < argc; ++i) {
        launch.argv.emplace_back(argv[i]);
    }
    const char *caller_preload = getenv("LD_PRELOAD");
    const std::string caller = caller_preload != nullptr ? caller_preload : "";
    const Machine program = machine_of(launch.path.c_str());
    const Machine self = machine_of("/proc/self/exe");
    const bool mips_self = self.big_endian_mips();
    std::string redirect = own_redirect();
    if (program.big_endian_mips()) {
        std::string mips_redirect = mips_self ? redirect : DRAVCTL_STANDIN_MIPS_REDIRECT;
        if (mips_redirect.empty() || !is_file(mips_redirect)) {
            say("%s is a big-endian MIPS program, and this dravctl-standin knows no MIPS "
                "redirect%s: configure its build with -DDRAVCTL_MIPS_REDIRECT naming the MIPS "
                "build's standin/" DRAVCTL_STANDIN_REDIRECT_NAME,
                launch.path, mips_redirect.empty() ? "" : " (" + mips_redirect + " is gone)");
            return kNotStarted;
        }
        if (!mips_self && !on_path(kQemu)) {
            say("%s is a big-endian MIPS program, and %s is not on PATH (Debian's qemu-user)",
                launch.path, kQemu);
            return kNotStarted;
        }
        launch.qemu = {kQemu,
                       "-L",
                       kMipsRoot,
                       "-E",
                       "LD_PRELOAD=" + mips_redirect + (caller.empty() ? "" : ":" + caller),
                       launch.path};
        launch.qemu.insert(launch.qemu.end(), launch.argv.begin() + 1, launch.argv.end());
        launch.qemu_first = !mips_self;
    }
    if (!launch.qemu_first) {
        if (redirect.empty()) {
            say("the netlink redirect (%s) is neither in " DRAVCTL_STANDIN_INSTALLED_REDIRECT_DIR
                " nor in %s, beside dravctl-standin",
                DRAVCTL_STANDIN_REDIRECT_NAME, own_directory());
            return kNotStarted;
        }
        // A program of another machine (one of the build machine, seen
        // from a MIPS dravctl-standin under qemu-user) could not load this
        // redirect; a script's programs are this machine's.
        const std::string runtime = sanitizer_runtime();
        launch.preload = program.known && !(program == self)
                             ? caller
                             : (runtime.empty() ? "" : runtime + ":") + redirect +
                                   (caller.empty() ? "" : ":" + caller);
    }
    launch.caller_preload = caller;

    Descriptor trace_file;
    if (trace != nullptr) {
        trace_file.reset(open(trace, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
        if (!trace_file) {
            say("--trace %s: %s", trace, strerror(errno));
            return kNotStarted;
        }
    }
    uint32_t random = 0;
    if (getrandom(&random, sizeof random, 0) != sizeof random) {
        random = static_cast<uint32_t>(time(nullptr));
    }
    char name_text[64];
    snprintf(name_text, sizeof name_text, "run-%d-%08x", static_cast<int>(getpid()),
             static_cast<unsigned>(random));
    const std::string name = name_text;
    std::vector<std::string> model_words = {"dravctl-standin"};
    if (trace != nullptr) {
        model_words.emplace_back("--trace");
    }
    for (const auto &[option, value] :
         {std::pair{"--load", load}, std::pair{"--faults", faults}, std::pair{"--pcap", pcap}}) {
        if (value != nullptr) {
            model_words.emplace_back(option);
            model_words.emplace_back(value);
        }
    }
    model_words.push_back(name);

    // Signals wait while a child starts, so that each child begins with the
    // default handlers and the caller's mask.
    sigset_t forwarded, original;
    sigemptyset(&forwarded);
    for (const int signal_number : kForwarded) {
        sigaddset(&forwarded, signal_number);
    }
    sigprocmask(SIG_BLOCK, &forwarded, &original);
    struct sigaction handler {};
    handler.sa_sigaction = forward;
    handler.sa_flags = SA_SIGINFO | SA_RESTART;
    for (const int signal_number : kForwarded) {
        sigaction(signal_number, &handler, nullptr);
    }

    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) {
        say("pipe: %s", strerror(errno));
        return kNotStarted;
    }
    Descriptor ready_read(ready[0]);
    Descriptor ready_write(ready[1]);
    const pid_t parent = getpid();
    const pid_t model = fork();
    if (model < 0) {
        say("fork: %s", strerror(errno));
        return kNotStarted;
    }
    if (model == 0) {
        struct sigaction standard {};
        standard.sa_handler = SIG_DFL;
        for (const int signal_number : kForwarded) {
            sigaction(signal_number, &standard, nullptr);
        }
        sigprocmask(SIG_SETMASK, &original, nullptr);
        // Out of the terminal's reach (Ctrl-C is for the program), and gone
        // with run whichever way run ends.
        setpgid(0, 0);
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent) {
            _exit(1);
        }
        const int nothing = open("/dev/null", O_RDWR | O_CLOEXEC);
        dup2(nothing, STDIN_FILENO);
        dup2(trace_file ? trace_file.get() : nothing, STDOUT_FILENO);
        ready_read.reset();
        ready_fd = ready_write.release();
        std::vector<char *> words = pointers(model_words);
        const int status = serve(static_cast<int>(model_words.size()), words.data());
        fflush(nullptr);
        _exit(status);
    }
    setpgid(model, model);
    ready_write.reset();
    trace_file.reset();
    sigprocmask(SIG_SETMASK, &original, nullptr);
    if (!wait_serving(ready_read.get())) {
        const bool signalled = got_signal != 0;
        stop_model(model);
        if (signalled) {
            return 128 + got_signal;
        }
        say("the model did not start; %s was not run", launch.path);
        return kNotStarted;
    }
    ready_read.reset();

    sigprocmask(SIG_BLOCK, &forwarded, nullptr);
    if (got_signal != 0) {
        sigprocmask(SIG_SETMASK, &original, nullptr);
        stop_model(model);
        return 128 + got_signal;
    }
    const pid_t child = fork();
    if (child == 0) {
        execute(launch, name, original);
    }
    if (child < 0) {
        sigprocmask(SIG_SETMASK, &original, nullptr);
        say("fork: %s", strerror(errno));
        stop_model(model);
        return kNotStarted;
    }
    program_pid = child;
    sigprocmask(SIG_SETMASK, &original, nullptr);
    const int program_wait = wait_for(child);
    program_pid = 0;
    const int status = program_wait == -1 ? 1 : status_of(program_wait);

    bool outputs = true;
    if (dump != nullptr) {
        outputs = dump_to(name, dump);
    }
    outputs = stop_model(model) && outputs;
    return status == 0 && !outputs ? 1 : status;
}

namespace {

struct Served {
    pid_t pid = 0;
    uid_t uid = 0;
};

// Asks the model NAME for its state, to learn from the kernel which
// process answers and as which user.
bool who_serves(const char *name, Served &served, std::string &why) {
    if (!name_fits(name)) {
        why = std::string("no stand-in serves \"") + name + "\" (a name of more than " +
              std::to_string(kMaxNameLength) + " characters)";
        return false;
    }
    const Descriptor fd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    const int on = 1;
    sockaddr_un any{};
    any.sun_family = AF_UNIX;
    if (!fd || setsockopt(fd.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0 ||
        bind(fd.get(), reinterpret_cast<const sockaddr *>(&any), sizeof(sa_family_t)) != 0) {
        why = std::string("socket: ") + strerror(errno);
        return false;
    }
    const UnixAddress control = control_address(name);
    if (sendto(fd.get(), kDumpRequest, strlen(kDumpRequest), 0, control.raw(), control.length) <
        0) {
        why = errno == ECONNREFUSED || errno == ENOENT
                  ? std::string("no stand-in serves \"") + name + "\""
                  : std::string("send: ") + strerror(errno);
        return false;
    }
    pollfd waiting{fd.get(), POLLIN, 0};
    int ready;
    while ((ready = poll(&waiting, 1, 2000)) < 0 && errno == EINTR) {
    }
    char answer[16];
    alignas(cmsghdr) char control_bytes[CMSG_SPACE(sizeof(ucred)) + CMSG_SPACE(4 * sizeof(int))];
    iovec data{answer, sizeof answer};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control_bytes;
    message.msg_controllen = sizeof control_bytes;
    if (ready <= 0 || recvmsg(fd.get(), &message, MSG_CMSG_CLOEXEC | MSG_DONTWAIT) <= 0) {
        why = std::string("the stand-in \"") + name + "\" did not answer";
        return false;
    }
    bool vouched = false;
    for (cmsghdr *part = CMSG_FIRSTHDR(&message); part != nullptr;
         part = CMSG_NXTHDR(&message, part)) {
        if (part->cmsg_level != SOL_SOCKET) {
            continue;
        }
        if (part->cmsg_type == SCM_RIGHTS) {
            const size_t count = (part->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (size_t i = 0; i < count; ++i) {
                int carried;
                memcpy(&carried, CMSG_DATA(part) + i * sizeof(int), sizeof carried);
                close(carried);
            }
        } else if (part->cmsg_type == SCM_CREDENTIALS) {
            ucred credentials{};
            memcpy(&credentials, CMSG_DATA(part), sizeof credentials);
            served.pid = credentials.pid;
            served.uid = credentials.uid;
            vouched = served.pid > 0;
        }
    }
    if (!vouched) {
        why = std::string("the stand-in \"") + name + "\" runs where its process is not seen";
    }
    return vouched;
}

}  // namespace

int stop_command(const char *name) {
    Served served;
    std::string why;
    if (!who_serves(name, served, why)) {
        fprintf(stderr, "dravctl-standin: --stop: %s\n", why.c_str());
        return 1;
    }
    if (served.uid != geteuid() && geteuid() != 0) {
        fprintf(stderr,
                "dravctl-standin: --stop: \"%s\" is served by user %u: only that user or root "
                "stops it\n",
                name, static_cast<unsigned>(served.uid));
        return 1;
    }
    // The process is held by a descriptor before it is signalled, and the
    // name asked again, so that a process id used anew is never signalled.
    const Descriptor process(static_cast<int>(syscall(SYS_pidfd_open, served.pid, 0)));
    Served again;
    if (!process || !who_serves(name, again, why) || again.pid != served.pid) {
        fprintf(stderr, "dravctl-standin: --stop: \"%s\": %s\n", name,
                process ? "it changed hands while stopped" : strerror(errno));
        return 1;
    }
    if (syscall(SYS_pidfd_send_signal, process.get(), SIGTERM, nullptr, 0) != 0) {
        fprintf(stderr, "dravctl-standin: --stop: \"%s\": %s\n", name, strerror(errno));
        return 1;
    }
    pollfd gone{process.get(), POLLIN, 0};
    int polled;
    while ((polled = poll(&gone, 1, kStopMs)) < 0 && errno == EINTR) {
    }
    if (polled <= 0) {
        fprintf(stderr, "dravctl-standin: --stop: \"%s\" did not stop within %d s\n", name,
                kStopMs / 1000);
        return 1;
    }
    return 0;
}

}  // namespace standin::tool
