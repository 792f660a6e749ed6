#pragma once

#include <stdint.h>

namespace dravctl {

// The netlink port id of this process: its process id, looked up on first use
// and kept for the life of the process image.
uint32_t port_id();

}  // namespace dravctl
