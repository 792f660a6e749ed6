// Children made by fork(), for the tests and the benchmarks alike: one that
// runs a body and is waited for, or many at once whose failures are summed.
// Header-only, so that a benchmark takes it without the tests' library.
#pragma once

#include <stdio.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <vector>

namespace testsys {

// Runs `body` in a child made by fork() and returns its exit status, or -1
// if it did not exit normally (or no child could be made).
inline int run_in_child(const std::function<int()> &body) {
    fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        const int code = body();
        fflush(nullptr);
        _exit(code);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

// A child that did not exit normally counts as this many failures.
inline constexpr unsigned kChildLost = 1000;

// Runs body(i) for every i below `count`, each in a child of its own and
// all at once; body returns how many of its requests failed. The sum of
// those counts, each held to 100 so that it fits an exit status; a child
// that does not exit normally, or that cannot be made, counts kChildLost.
inline unsigned failures_in_children(unsigned count,
                                     const std::function<unsigned(unsigned)> &body) {
    fflush(nullptr);
    std::vector<pid_t> children;
    unsigned failed = 0;
    for (unsigned i = 0; i < count; ++i) {
        const pid_t child = fork();
        if (child == 0) {
            const unsigned own = body(i);
            fflush(nullptr);
            _exit(static_cast<int>(own > 100 ? 100 : own));
        }
        if (child < 0) {
            failed += kChildLost;
        } else {
            children.push_back(child);
        }
    }
    for (const pid_t child : children) {
        int status = 0;
        const bool exited = waitpid(child, &status, 0) == child && WIFEXITED(status);
        failed += exited ? static_cast<unsigned>(WEXITSTATUS(status)) : kChildLost;
    }
    return failed;
}

}  // namespace testsys
