// A model of the kernel bridging module: the state that it keeps per bridge
// and the answer that it gives to each request frame.
//
// Pure: no sockets, no threads, no clock. A frame may come in either byte
// order: the module gets it from a program on its own processor, but a
// program of the other order (a big-endian one under qemu-user) talks to the
// same stand-in. The order is told from nlmsg_len against the datagram's
// length, and the reply goes back in the order that the frame came in; the
// state is the same whichever order wrote it, but for the bytes that the
// model keeps as they came (snooping payloads, the path-switch record, the
// opaque table kinds). Whatever bytes come in, the model answers with a
// reply datagram or drops them; it never throws out of reply_to() and never
// reads outside the bytes that it is given.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <stdio.h>

#include <array>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "dravctl.h"
#include "model/keyed_table.hpp"

namespace standin {

using Bytes = std::vector<uint8_t>;

// Entries that one table may hold; an insert beyond gets DRAV_STATUS_RESOURCES.
inline constexpr size_t kMaxTableEntries = DRAVCTL_TABLE_MAX_ENTRIES;
// Forwarding-database deletes that a bridge remembers, the latest last.
inline constexpr size_t kMaxFdbDeletes = 256;

// Per-interface settings: each value is there once a request has set it.
struct InterfaceSettings {
    std::array<std::optional<int64_t>, 8> values;  // group_1 .. needha, in record order
};

struct Couple {
    std::string name_1;
    std::string name_2;
    int32_t value = 0;
};

// One forwarding-database delete: by port, or by name.
struct FdbDelete {
    std::optional<int32_t> port;
    std::optional<std::string> name;
};

// The keys of the two tables, packed: an HA entry's (value_a, addr_2), an
// HD entry's mac_addr.
uint64_t ha_key(const ha_entry &entry);
uint64_t hd_key(const hd_entry &entry);

using HaTable = KeyedTable<ha_entry, ha_key>;
using HdTable = KeyedTable<hd_entry, hd_key>;

struct BridgeState {
    uint32_t mode = 0;
    // The plain words that requests have set (the wire description's WORD
    // rows with a state key), by message type.
    std::map<uint16_t, int32_t> words;
    std::optional<Couple> couple;
    std::optional<std::array<uint8_t, 4>> path_switch;  // the record's bytes as they came
    std::map<uint16_t, int32_t> path_switch_advanced;   // by message type, 1536 to 1539
    std::map<uint16_t, Bytes> snooping;                 // protocol 27 payloads, by type
    std::map<uint32_t, InterfaceSettings> interfaces;   // by interface index
    std::vector<FdbDelete> fdb_deletes;
    HaTable ha;  // in the order of their first insert
    HdTable hd;
    // Kinds 2 to 7 as blocks of their entries, back to back; other slots unused.
    std::array<Bytes, DRAV_TABLE_KIND_COUNT> blocks;
};

class Model {
public:
    // The reply to one datagram received on `protocol`, or nothing when it
    // is dropped (shorter than the header, or a null pointer).
    std::optional<Bytes> reply_to(int protocol, const uint8_t *frame, size_t length) noexcept;

    // The whole state: {"bridges": {NAME: {...}}}, attached bridges only.
    nlohmann::json to_json() const;
    // The same state as JSON text, written entry by entry without building
    // it whole first; false when a write failed.
    bool write_json(FILE *out) const;
    // Replaces the whole state; throws std::runtime_error naming the field
    // that is wrong (a key that the state does not have, a value out of
    // range, a second entry of one key, ...), and leaves the state as it was
    // then.
    void load(const nlohmann::json &state);
    // Parses JSON text and loads it as load() does; a key given twice in one
    // object is refused as well, by its path.
    void load_text(FILE *in);

    const std::map<std::string, BridgeState> &bridges() const {
        return bridges_;
    }

private:
    // reply_to() for a frame in the host's byte order.
    std::optional<Bytes> reply_in_host_order(int protocol, const uint8_t *frame, size_t length);
    // load(), with the table entries that load_text() took out of the
    // document as it parsed (a map of bridge names to them, or null).
    void load_taking(const nlohmann::json &state, const void *taken);

    std::map<std::string, BridgeState> bridges_;
};

enum class ByteOrder : uint8_t { host, swapped, unknown };

// The byte order of a frame: the one whose nlmsg_len is the datagram's
// length, the host's first; unknown for neither (or a frame shorter than
// the header).
ByteOrder order_of(const uint8_t *frame, size_t length);

// "little-endian" or "big-endian": the name of the host's order or the
// other one.
const char *order_name(ByteOrder order);

// A copy of a frame of the other order with every field that the model
// reads in the host's order (for the trace); the frame itself for one in
// the host's order.
Bytes in_host_order(int protocol, const uint8_t *frame, size_t length);

// The answer that refuses a request (a frame at least a header long) with
// `status`, as the model's own refusals are: the request's header with the
// status in it and nothing after, in the frame's byte order.
Bytes status_reply(int protocol, const uint8_t *frame, size_t length, uint32_t status);

// The bridge name of a frame's header: the bytes up to the first zero, at
// most 16. Empty when the frame is shorter than the header.
std::string bridge_name_of(const uint8_t *frame, size_t length);

// Whether `name` can be a network interface's name: 1 to 15 printable
// characters, neither '/' nor ':' nor blanks.
bool valid_interface_name(const std::string &name);

}  // namespace standin
