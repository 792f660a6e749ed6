// Records the interface names that the process looks up. The library reaches
// if_nametoindex() through its dynamic symbol table, so a test program linked
// with this sees the library's lookups, in order, without any change to the
// library.
#pragma once

#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

namespace lookups {

using Names = std::vector<std::string>;

// Every name looked up since the last clear(); a null name shows as "(null)".
const Names &names();
void clear();

struct Recorded {
    int result;
    Names lookups;
};

// Runs `call` and returns its result with the names that it looked up.
Recorded record(const std::function<int()> &call);

// The system's index of a name, looked up without being recorded.
uint32_t index_of(const char *name);

}  // namespace lookups
