// A model of the kernel bridging module: the state that it keeps per bridge
// and the answer that it gives to each request frame.
//
// Pure: no sockets, no threads, no clock. Frames are in the host's byte order,
// as the module gets them on the same processor. Whatever bytes come in, the
// model answers with a reply datagram or drops them; it never throws out of
// handle() and never reads outside the bytes that it is given.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <array>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "dravctl.h"

namespace standin {

using Bytes = std::vector<uint8_t>;

// Entries that one table may hold; an insert beyond gets DRAV_STATUS_RESOURCES.
inline constexpr size_t kMaxTableEntries = 65536;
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

struct BridgeState {
    uint32_t mode = 0;
    std::optional<int32_t> tcp_sp;
    std::optional<int32_t> follow_re;
    std::optional<int32_t> flood_limit;
    std::optional<Couple> couple;
    std::optional<std::array<uint8_t, 4>> path_switch;  // the record's bytes as they came
    std::map<uint16_t, int32_t> path_switch_advanced;   // by message type, 1536 to 1539
    std::map<uint16_t, Bytes> snooping;                 // protocol 27 payloads, by type
    std::map<uint32_t, InterfaceSettings> interfaces;   // by interface index
    std::optional<int32_t> ha_aging;
    std::optional<int32_t> fdb_hold_time;
    std::vector<FdbDelete> fdb_deletes;
    std::vector<ha_entry> ha;  // in the order of their first insert
    std::vector<hd_entry> hd;
    // Kinds 2 to 7 as blocks of their entries, back to back; other slots unused.
    std::array<Bytes, DRAV_TABLE_KIND_COUNT> blocks;
};

class Model {
public:
    // The reply to one datagram received on `protocol`, or nothing when it
    // is dropped (shorter than the header, or a null pointer).
    std::optional<Bytes> handle(int protocol, const uint8_t *frame, size_t length) noexcept;

    // The whole state: {"bridges": {NAME: {...}}}, attached bridges only.
    nlohmann::json to_json() const;
    // Replaces the whole state; throws std::runtime_error naming the field
    // that is wrong, and leaves the state as it was then.
    void load(const nlohmann::json &state);

    const std::map<std::string, BridgeState> &bridges() const { return bridges_; }

private:
    std::optional<Bytes> answer(int protocol, const uint8_t *frame, size_t length);

    std::map<std::string, BridgeState> bridges_;
};

// What an HA set request (514) asks for, told apart by the entry alone:
// "aggr" (the aggr bit), "delete" (nothing but the key, value_d, value_e
// and the first slot's interface) or "set".
const char *ha_set_kind(const ha_entry &entry);

// The names of the status codes, as the library prints them.
const char *status_name(uint32_t status);

// The name of a message type on a protocol ("HA_ADD"), or null for a type
// that the module does not know there.
const char *message_name(int protocol, uint16_t type);

// The bridge name of a frame's header: the bytes up to the first zero, at
// most 16. Empty when the frame is shorter than the header.
std::string bridge_name_of(const uint8_t *frame, size_t length);

// Whether `name` can be a network interface's name: 1 to 15 printable
// characters, neither '/' nor ':' nor blanks.
bool valid_interface_name(const std::string &name);

}  // namespace standin
