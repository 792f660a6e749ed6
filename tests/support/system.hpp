// What the tests need from the system around the library: privileges, a
// network namespace with interfaces of its own, captured output and children.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "children.hpp"
#include "descriptor.hpp"

namespace testsys {

// Whether this process may force socket buffer sizes (CAP_NET_ADMIN), which
// every exchange does.
bool has_net_admin();

// Moves the process into a network namespace of its own, if it may; returns
// whether it is in one. Called once from main.
bool enter_own_network_namespace();
bool in_own_network_namespace();

// Creates a veth pair in the test's own namespace; returns false (with the
// reason in `why`) where that is not possible.
bool create_veth(const std::string &a, const std::string &b, std::string &why);

// Everything written to one descriptor (1 or 2) while the object lives.
class CapturedOutput {
public:
    explicit CapturedOutput(int fd);
    ~CapturedOutput();
    CapturedOutput(const CapturedOutput &) = delete;
    CapturedOutput &operator=(const CapturedOutput &) = delete;

    // Stops capturing and returns what was written.
    std::string finish();

private:
    int fd_;
    standin::Descriptor saved_;
    standin::Descriptor file_;
    bool done_ = false;
    std::string text_;
};

// A file of its own that is gone once closed, for a child's output; -1
// where none can be had.
int temporary_file();

// Everything in the file `fd` from its start.
std::string file_contents(int fd);

// Removes CAP_NET_ADMIN from this process's effective and permitted sets.
bool drop_net_admin();

// The two ways in which a test's child becomes an ordinary process: it gives
// up the capability alone, or it becomes the user nobody.
enum class Unprivileged { capability_dropped, as_nobody };

// The user id of nobody, or 0 where the system has no such user.
unsigned nobody_uid();

// Gives up CAP_NET_ADMIN the way `how` says; true when the process no longer
// holds it.
bool become(Unprivileged how);

// The words of `text`, as a shell splits a line without quotes.
std::vector<std::string> words_of(const std::string &text);

// `program` with `args`, behind the emulator's words (space-separated; empty
// where the tests run natively).
std::vector<std::string> emulated_command(const std::string &emulator, const std::string &program,
                                          const std::vector<std::string> &args);

// Starts `command` in a child whose standard output and error are `out_fd`
// and `err_fd` (-1: the test's own). `before`, when set, runs in the child
// before the exec and may refuse it: the child then exits 126, and 127 when
// the exec fails.
pid_t spawn(const std::vector<std::string> &command, int out_fd, int err_fd = -1,
            const std::function<bool()> &before = {});

}  // namespace testsys
