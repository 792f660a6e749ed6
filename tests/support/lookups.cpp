/*
 * Defines if_nametoindex() in the test program itself, notes each name in one shared list and
 * passes the call on to the system's function.
 */
#include "lookups.hpp"

#include <dlfcn.h>
#include <net/if.h>

namespace {

lookups::Names recorded;

using LookupFn = unsigned int (*)(const char *);

LookupFn system_lookup() {
    // RTLD_NEXT skips the definition below; a plain symbol search could find it again and recurse.
    static const LookupFn fn = reinterpret_cast<LookupFn>(dlsym(RTLD_NEXT, "if_nametoindex"));
    return fn;
}

}  // namespace

extern "C" unsigned int if_nametoindex(const char *name) noexcept {
    recorded.push_back(name == nullptr ? "(null)" : name);
    return system_lookup()(name);
}

namespace lookups {

const Names &names() {
    return recorded;
}

void clear() {
    recorded.clear();
}

Recorded record(const std::function<int()> &call) {
    clear();
    const int result = call();
    return Recorded{result, recorded};
}

uint32_t index_of(const char *name) {
    return system_lookup()(name);
}

}  // namespace lookups
