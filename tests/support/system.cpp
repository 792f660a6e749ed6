#include "system.hpp"

#include <errno.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <pwd.h>
#include <unistd.h>

#include <sstream>

namespace testsys {

namespace {

bool own_namespace = false;

}  // namespace

bool has_net_admin() {
    const standin::Descriptor fd(socket(AF_UNIX, SOCK_DGRAM, 0));
    const int size = 4096;
    // Tries the forced size on a throwaway socket, so the kernel's own check decides.
    return fd && setsockopt(fd.get(), SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) == 0;
}

bool enter_own_network_namespace() {
    own_namespace = unshare(CLONE_NEWNET) == 0;
    return own_namespace;
}

bool in_own_network_namespace() {
    return own_namespace;
}

bool create_veth(const std::string &a, const std::string &b, std::string &why) {
    if (!own_namespace) {
        why =
            "creating interfaces needs a network namespace of the test's own, "
            "which only root may make";
        return false;
    }
    const std::string command =
        "ip link add " + a + " type veth peer name " + b + " >/dev/null 2>&1";
    if (system(command.c_str()) != 0) {
        why = "'" + command + "' failed (is iproute2 installed?)";
        return false;
    }
    return true;
}

CapturedOutput::CapturedOutput(int fd) : fd_(fd) {
    // Text still buffered from before would otherwise be flushed into the capture.
    fflush(nullptr);
    FILE *file = tmpfile();
    // The duplicate keeps the temporary file open after fclose() closes the stream's descriptor.
    file_.reset(dup(fileno(file)));
    fclose(file);
    saved_.reset(dup(fd_));
    dup2(file_.get(), fd_);
}

CapturedOutput::~CapturedOutput() {
    finish();
}

std::string CapturedOutput::finish() {
    if (done_) {
        return text_;
    }
    done_ = true;
    // Must come before the dup2(), or buffered text would go to the restored target and miss the
    // capture.
    fflush(nullptr);
    dup2(saved_.get(), fd_);
    saved_.reset();
    // Duplicated descriptors share one offset, which the captured writes left at the end.
    lseek(file_.get(), 0, SEEK_SET);
    char chunk[4096];
    ssize_t got;
    while ((got = read(file_.get(), chunk, sizeof chunk)) > 0) {
        text_.append(chunk, static_cast<size_t>(got));
    }
    file_.reset();
    return text_;
}

bool drop_net_admin() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (syscall(SYS_capget, &header, data) != 0) {
        return false;
    }
    // Capabilities are spread over 32-bit words: CAP_NET_ADMIN is 12, hence word 0, bit 12.
    const unsigned word = CAP_NET_ADMIN / 32;
    const unsigned bit = 1u << (CAP_NET_ADMIN % 32);
    data[word].effective &= ~bit;
    data[word].permitted &= ~bit;
    data[word].inheritable &= ~bit;
    return syscall(SYS_capset, &header, data) == 0;
}

unsigned nobody_uid() {
    const passwd *entry = getpwnam("nobody");
    return entry != nullptr ? entry->pw_uid : 0;
}

bool become(Unprivileged how) {
    bool changed = false;
    if (how == Unprivileged::capability_dropped) {
        changed = drop_net_admin();
    } else {
        const unsigned nobody = nobody_uid();
        // 0 stands for a missing user here, and setuid(0) would keep root.
        changed = nobody != 0 && setuid(nobody) == 0;
    }
    return changed && !has_net_admin();
}

int temporary_file() {
    FILE *file = tmpfile();
    const int fd = file == nullptr ? -1 : dup(fileno(file));
    if (file != nullptr) {
        fclose(file);
    }
    return fd;
}

std::string file_contents(int fd) {
    lseek(fd, 0, SEEK_SET);
    std::string text;
    char chunk[4096];
    ssize_t got;
    while ((got = read(fd, chunk, sizeof chunk)) > 0) {
        text.append(chunk, static_cast<size_t>(got));
    }
    return text;
}

std::vector<std::string> words_of(const std::string &text) {
    std::vector<std::string> words;
    std::istringstream split(text);
    for (std::string word; split >> word;) {
        words.push_back(word);
    }
    return words;
}

std::vector<std::string> emulated_command(const std::string &emulator, const std::string &program,
                                          const std::vector<std::string> &args) {
    std::vector<std::string> command = words_of(emulator);
    command.push_back(program);
    command.insert(command.end(), args.begin(), args.end());
    return command;
}

pid_t spawn(const std::vector<std::string> &command, int out_fd, int err_fd,
            const std::function<bool()> &before) {
    fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        if (out_fd >= 0) {
            dup2(out_fd, 1);
        }
        if (err_fd >= 0) {
            dup2(err_fd, 2);
        }
        if (before && !before()) {
            _exit(126);
        }
        std::vector<char *> argv;
        for (const std::string &arg : command) {
            argv.push_back(const_cast<char *>(arg.c_str()));
        }
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    return child;
}

}  // namespace testsys
