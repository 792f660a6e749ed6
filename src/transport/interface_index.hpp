// The interface lookup of the requests that name interfaces.
#pragma once

#include <net/if.h>
#include <stdint.h>

#include "bound_now.hpp"

namespace dravctl {

// The index of the interface called `if_name`, or 0 where no interface has
// that name. A null name is no name and gives 0 without a lookup.
inline uint32_t interface_index(const char *if_name) {
    return if_name == nullptr ? 0 : bound_now(if_nametoindex)(if_name);
}

}  // namespace dravctl
