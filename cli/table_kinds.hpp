// The table kinds as the tool needs them, one small row each, built from the
// wire description's rows: what an entry weighs, which protocol carries the
// kind, and which directions it has.
#pragma once

#include <stdint.h>

#include "wire_description.h"

namespace dravctl::cli {

enum TableDirection : uint8_t { kTableGet = 1, kTableSet = 2 };

struct TableKind {
    uint16_t entry_size;
    uint8_t protocol;
    uint8_t directions;
};

inline constexpr TableKind kTableKinds[DRAV_TABLE_KIND_COUNT] = {
#define DRAVCTL_CLI_KIND_ROW(kind, name, key, size, protocol, get, set)  \
    {size, protocol,                                                     \
     static_cast<uint8_t>(((get) != DRAV_WIRE_NO_TYPE ? kTableGet : 0) | \
                          ((set) != DRAV_WIRE_NO_TYPE ? kTableSet : 0))},
    DRAV_WIRE_TABLE_KINDS(DRAVCTL_CLI_KIND_ROW)
#undef DRAVCTL_CLI_KIND_ROW
};

}  // namespace dravctl::cli
