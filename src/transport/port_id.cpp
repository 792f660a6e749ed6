// The process-id cache that serves as the netlink port id.
//
// A child made by fork() without exec inherits the parent's cache; if it kept
// it, parent and child would bind the same port id and steal each other's
// replies. A fork handler empties the cache in the child, so the child looks
// up its own process id on its next exchange.
#include "port_id.hpp"

#include <pthread.h>
#include <unistd.h>

#include <atomic>

#include "bound_now.hpp"

namespace {

// Zero means "not looked up yet". Relaxed ordering is enough: every writer
// stores the same value.
std::atomic<uint32_t> cached_pid{0};

void forget_in_child() {
    cached_pid.store(0, std::memory_order_relaxed);
}

__attribute__((constructor)) void register_fork_handler() {
    pthread_atfork(nullptr, nullptr, forget_in_child);
}

}  // namespace

namespace dravctl {

uint32_t port_id() {
    uint32_t pid = cached_pid.load(std::memory_order_relaxed);
    if (pid == 0) {
        pid = static_cast<uint32_t>(bound_now(getpid)());
        cached_pid.store(pid, std::memory_order_relaxed);
    }
    return pid;
}

}  // namespace dravctl
