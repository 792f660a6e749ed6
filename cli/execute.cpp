// One handler per operation, in a table indexed by the operation. Table reads
// go through table buffers and grow them to what the module asks for.
#include "execute.hpp"

#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <array>

#include "messages.hpp"

namespace dravctl::cli {
namespace {

using Handler = int (*)(const Request &, Context &);

[[gnu::format(printf, 2, 3)]] int fail(const Request &r, const char *format, ...) {
    char text[320];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    message("dravctl: %.*s %.*s %s: %s", static_cast<int>(r.object.size()), r.object.data(),
            static_cast<int>(r.command.size()), r.command.data(), r.bridge, text);
    return exit_failed;
}

// The index of an interface name as the tool reads it: the system's, or N
// for "ifN" where no interface has that name (if0 is an empty slot), the
// way the tool prints an index without a name.
bool is_index_name(const char *name) {
    if (name[0] != 'i' || name[1] != 'f' || name[2] == '\0') {
        return false;
    }
    for (const char *p = name + 2; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') {
            return false;
        }
    }
    return true;
}

bool interface_index(const char *name, uint32_t &index) {
    index = if_nametoindex(name);
    if (index != 0 || !is_index_name(name)) {
        return index != 0;
    }
    int64_t value = 0;
    for (const char *p = name + 2; *p != '\0' && value <= UINT32_MAX; ++p) {
        value = value * 10 + (*p - '0');
    }
    index = static_cast<uint32_t>(value);
    return value <= UINT32_MAX;
}

// A missing interface is a usage error, as it is for ip.
int no_device(const Request &r, const char *name) {
    fail(r, "cannot find device \"%s\"", name);
    return exit_usage;
}

// The interface that the library found missing: the first of the request's
// names that names none. The tool looks only now, after the library has
// looked, so that a request that succeeds looks each interface up once.
int missing_interface(const Request &r) {
    const char *names[DRAV_HA_IF_SLOTS + 1] = {r.name_1};
    size_t count = r.name_1 != nullptr ? 1 : 0;
    for (uint32_t i = 0; i < r.dev_count; ++i) {
        names[count++] = r.devs[i];
    }
    for (size_t i = 0; i < count; ++i) {
        if (if_nametoindex(names[i]) == 0) {
            return no_device(r, names[i]);
        }
    }
    return fail(r, "the request failed");
}

// Requests whose DRAV_STATUS_NOT_FOUND means that their entry is not there
// rather than that the bridge is not attached.
bool names_an_entry(Op op) {
    switch (op) {
    case Op::ha_set:
    case Op::ha_replace:
    case Op::ha_aggr:
    case Op::ha_del:
    case Op::ha_toggle_local:
    case Op::hd_set:
    case Op::hd_del_mac:
    case Op::hd_del_id:
        return true;
    default:
        return false;
    }
}

// The table kinds that travel on the snooping protocol.
constexpr bool kSnoopingKind[DRAV_TABLE_KIND_COUNT] = {false, false, false, true, true,
                                                       true,  true,  false, false};

int protocol_of(const Request &r) {
    switch (r.op) {
    case Op::bridge_snooping:
        return DRAV_NETLINK_PROTOCOL_SNOOPING;
    case Op::bridge_event_info:
        return r.protocol;
    case Op::table_show:
    case Op::table_set:
        return kSnoopingKind[r.table_kind] ? DRAV_NETLINK_PROTOCOL_SNOOPING : DRAV_NETLINK_PROTOCOL;
    default:
        return DRAV_NETLINK_PROTOCOL;
    }
}

constexpr const char *kStatusMeaning[DRAV_STATUS_COUNT] = {
    nullptr,  // never a failure
    "not supported",
    "no room for it",
    "a value was refused",
    "the answer does not fit",
    "it could not carry the request out",
    nullptr,  // depends on the request
};

// The one line that says why the library's request failed, from the cause
// that the library kept. It stands in for the library's own lines, which the
// tool keeps off the user's screen (see main.cpp). `of_entry`: the request
// names an entry, so DRAV_STATUS_NOT_FOUND says that the entry is missing
// rather than that the bridge is not attached.
int failed(const Request &r, bool of_entry) {
    uint32_t detail = 0;
    const uint32_t cause = dravctl_last_cause(&detail);
    const char *error = strerror(static_cast<int>(detail));
    switch (cause) {
    case DRAV_CAUSE_NO_INTERFACE:
        return missing_interface(r);
    case DRAV_CAUSE_ARGUMENT:
        return fail(r, "an argument was refused (nothing sent)");
    case DRAV_CAUSE_NO_MEMORY:
        return fail(r, "no memory for the request");
    case DRAV_CAUSE_TIMEOUT:
        return fail(r,
                    "no reply from the module within 2000 ms (it may still carry the request "
                    "out)");
    case DRAV_CAUSE_SOCKET:
        if (detail == EPROTONOSUPPORT) {
            return fail(r, "the module is not loaded (netlink protocol %d: %s)", protocol_of(r),
                        error);
        }
        return fail(r, "cannot open a socket to the module (netlink protocol %d: %s)",
                    protocol_of(r), error);
    case DRAV_CAUSE_SNDBUF:
    case DRAV_CAUSE_RCVBUF: {
        const char *option = cause == DRAV_CAUSE_SNDBUF ? "SNDBUF" : "RCVBUF";
        if (detail == EPERM) {
            return fail(r, "needs CAP_NET_ADMIN (Setsockopt SO_%s: %s)", option, error);
        }
        return fail(r, "cannot size the socket's buffer (Setsockopt SO_%s: %s)", option, error);
    }
    case DRAV_CAUSE_SEND:
        return fail(r, "sending to the module failed (%s)", error);
    case DRAV_CAUSE_RECEIVE:
        if (detail == 0) {
            return fail(r, "the module's reply is shorter than its header");
        }
        return fail(r, "receiving the module's reply failed (%s)", error);
    case DRAV_CAUSE_STATUS: {
        if (detail >= DRAV_STATUS_COUNT) {
            return fail(r, "the module answered status %u, which has no name", detail);
        }
        char meaning[48];
        snprintf(meaning, sizeof meaning, "bridge \"%s\" is not attached", r.bridge);
        return fail(r, "the module answered %s (%s)", dravctl_status_debug[detail],
                    detail != DRAV_STATUS_NOT_FOUND ? kStatusMeaning[detail]
                    : of_entry                      ? "no such entry"
                                                    : meaning);
    }
    default:
        return fail(r, "the request failed");
    }
}

// The common ending of every single request: 0 from the library, or the
// one line that says why it failed.
[[gnu::noinline]] int result(const Request &r, int status) {
    return status == 0 ? exit_ok : failed(r, names_an_entry(r.op));
}

// ---------------------------------------------------------------------------
// Requests that print nothing.

int bridge_attach(const Request &r, Context &) {
    return result(r, bridgeAttach(r.bridge));
}
int bridge_detach(const Request &r, Context &) {
    return result(r, bridgeDetach(r.bridge));
}
int bridge_mode(const Request &r, Context &) {
    return result(r, bridgeSetBridgeMode(r.bridge, static_cast<uint32_t>(r.value)));
}
int bridge_tcpsp(const Request &r, Context &) {
    return result(r, bridgeSetTcpSP(r.bridge, r.value));
}
int bridge_followre(const Request &r, Context &) {
    return result(r, bridgeSetFollowRE(r.bridge, r.value));
}
int bridge_flood_limit(const Request &r, Context &) {
    return result(r, bridgeSetFloodLimit(r.bridge, r.value));
}
int bridge_couple(const Request &r, Context &) {
    return result(r, bridgeSetCouple(r.bridge, r.name_1, r.name_2, r.value_2));
}
int bridge_path_switch(const Request &r, Context &) {
    return result(r, bridgeSetPathSwitchParam(r.bridge, r.data));
}
int bridge_path_switch_adv(const Request &r, Context &) {
    return result(r, bridgeSetPathSwitchAdvancedParam(r.bridge, r.type, r.value_2));
}
int bridge_end_marker_timeout(const Request &r, Context &) {
    return result(r, bridgeSetPathSwitchSwitchEndMarkerTimeout(r.bridge, r.value));
}
int bridge_event_info(const Request &r, Context &) {
    return result(r, bridgeSetEventInfo(r.bridge, r.value_2, r.type, r.protocol));
}
int bridge_snooping(const Request &r, Context &) {
    return result(r, bridgeSetSnoopingParam(r.bridge, r.type, r.data, r.data_len));
}

int link_group(const Request &r, Context &) {
    return result(r, bridgeSetIFGroup(r.bridge, r.name_1, r.value, r.value_2));
}
int link_broadcast(const Request &r, Context &) {
    return result(r, bridgeSetIFBroadcast(r.bridge, r.name_1, r.value));
}
int link_type(const Request &r, Context &) {
    return result(r, bridgeSetIFType(r.bridge, r.name_1, r.value));
}
int link_compat(const Request &r, Context &) {
    return result(r, bridgeSetIFCompat(r.bridge, r.name_1, r.value));
}
int link_class(const Request &r, Context &) {
    return result(r, bridgeSetIFClass(r.bridge, r.name_1, r.value));
}
int link_path(const Request &r, Context &) {
    return result(r, bridgeSetIFPath(r.bridge, r.name_1, r.value));
}
int link_needha(const Request &r, Context &) {
    return result(r, bridgeSetNeedha(r.bridge, r.name_1, r.value));
}

int ha_replace(const Request &r, Context &) {
    return result(r, bridgeSetHATableEntries(r.bridge, r.value_a, r.addr_1, r.addr_2, r.value_b,
                                             r.value_c, r.devs[0], r.value_d, r.value_e));
}
int ha_del(const Request &r, Context &) {
    return result(r, bridgeDelHATableEntries(r.bridge, r.value_a, r.addr_2, r.value_d, r.value_e));
}
int ha_aging(const Request &r, Context &) {
    return result(r, bridgeSetHATableAgingParams(r.bridge, r.value));
}
int ha_flush(const Request &r, Context &) {
    return result(r, bridgeFlushHATable(r.bridge));
}

int hd_add(const Request &r, Context &) {
    return result(r,
                  bridgeAddHDTableEntries(r.bridge, r.mac, r.id, r.devs[0], r.devs[1], r.hd_value));
}
int hd_set(const Request &r, Context &) {
    return result(r, bridgeSetHDTableEntries(r.bridge, r.mac, r.id, r.devs[0], r.devs[1]));
}
int hd_del_mac(const Request &r, Context &) {
    return result(r, bridgeDelHDTableEntriesByMAC(r.bridge, r.mac));
}
int hd_del_id(const Request &r, Context &) {
    return result(r, bridgeDelHDTableEntriesByID(r.bridge, r.id));
}
int hd_flush(const Request &r, Context &) {
    return result(r, bridgeFlushHDTable(r.bridge));
}

int fdb_del_port(const Request &r, Context &) {
    return result(r, bridgeDelFdbByPort(r.bridge, r.value));
}
int fdb_del_name(const Request &r, Context &) {
    return result(r, bridgeDelFdbByName(r.bridge, r.name_1));
}
int fdb_hold_time(const Request &r, Context &) {
    return result(r, bridgeSetDravFdbHoldTime(r.bridge, r.value));
}

// ---------------------------------------------------------------------------
// Table buffers.

// Entry sizes of the table kinds, as the header lists them.
constexpr uint32_t kEntrySize[DRAV_TABLE_KIND_COUNT] = {
    sizeof(ha_entry), sizeof(hd_entry), 16, 104, 52, 2296, 88, 36, sizeof(ha_entry),
};

constexpr const char *kTableName[DRAV_TABLE_KIND_COUNT] = {
    "HA",     "HD",     "forwarding-database", "kind 3", "kind 4", "kind 5",
    "kind 6", "kind 7", "secondary HA",
};

class TableBuf {
public:
    TableBuf() = default;
    ~TableBuf() {
        bridgeFreeTableBuf(entries_);
    }
    TableBuf(const TableBuf &) = delete;
    TableBuf &operator=(const TableBuf &) = delete;

    // A new, zeroed buffer of `capacity` entries; the old one is released.
    bool allocate(const char *bridge, uint32_t capacity, uint32_t entry_size) {
        bridgeFreeTableBuf(entries_);
        entries_ = nullptr;
        capacity_ = 0;
        if (capacity > UINT32_MAX / entry_size) {
            return false;
        }
        entries_ = static_cast<uint8_t *>(bridgeAllocTableBuf(capacity * entry_size, bridge));
        if (entries_ != nullptr) {
            capacity_ = capacity;
        }
        return entries_ != nullptr;
    }

    // Twice the room, the entries kept; false (the old buffer kept) when
    // there is no memory for it.
    bool grow(const char *bridge, uint32_t capacity, uint32_t entry_size) {
        if (capacity <= capacity_ || capacity > UINT32_MAX / entry_size) {
            return false;
        }
        auto *bigger = static_cast<uint8_t *>(bridgeAllocTableBuf(capacity * entry_size, bridge));
        if (bigger == nullptr) {
            return false;
        }
        memcpy(bigger, entries_, static_cast<size_t>(capacity_) * entry_size);
        bridgeFreeTableBuf(entries_);
        entries_ = bigger;
        capacity_ = capacity;
        return true;
    }

    uint8_t *entries() const {
        return entries_;
    }
    uint32_t capacity() const {
        return capacity_;
    }

private:
    uint8_t *entries_ = nullptr;
    uint32_t capacity_ = 0;
};

// Room for this many entries at first; a bigger table costs one more
// exchange.
constexpr uint32_t kFirstCapacity = 8;
// A table that grows between every read and the next gives up after this
// many reads.
constexpr int kReadAttempts = 5;

// Reads a whole table into `buf`; `count` is how many entries came back,
// never more than the buffer holds.
bool read_table(const Request &r, uint32_t kind, TableBuf &buf, uint32_t &count) {
    const uint32_t size = kEntrySize[kind];
    uint32_t capacity = kFirstCapacity;
    for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
        if (!buf.allocate(r.bridge, capacity, size)) {
            fail(r, "no memory for %u entries of the %s table", capacity, kTableName[kind]);
            return false;
        }
        uint32_t n = capacity;
        if (bridgeTableAction(nullptr, kind, &n, buf.entries(), DRAV_TABLE_GET) == 0) {
            count = n < capacity ? n : capacity;
            return true;
        }
        // On a failure the count is what the module would need: more than
        // the buffer holds means it was too small, so try again.
        if (n <= capacity || attempt + 1 == kReadAttempts) {
            break;
        }
        capacity = n;
    }
    failed(r, false);
    return false;
}

// ---------------------------------------------------------------------------
// Printing entries.

struct MacText {
    char text[18];
};

MacText mac_text(const uint8_t *mac) {
    MacText m{};
    snprintf(m.text, sizeof m.text, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3],
             mac[4], mac[5]);
    return m;
}

struct IfText {
    char text[IFNAMSIZ + 8];
    bool named;
};

// The interface's name, or "if<index>" where the system has none by that
// index, as ip prints it; the tool reads "if<index>" back.
IfText if_text(uint32_t index) {
    IfText t{};
    t.named = index != 0 && if_indextoname(index, t.text) != nullptr;
    if (!t.named) {
        snprintf(t.text, sizeof t.text, "if%u", index);
    }
    return t;
}

// One interface slot as iproute2 prints an interface: ifname where the
// system has a name for the index, and always the index.
void slot_json(Json &j, uint32_t index) {
    const IfText name = if_text(index);
    if (name.named) {
        j.field("ifname", name.text);
    }
    j.field("ifindex", index);
}

constexpr uint8_t kKnownHaFlags = DRAV_HA_LOCAL_BIT | DRAV_HA_AGGR_BIT;

// The last slot to print: slot 0 always, the others up to the last one in use,
// so that the slots keep their places when the line is read back.
size_t last_slot(const ha_entry &e) {
    size_t last = 0;
    for (size_t i = 0; i < DRAV_HA_IF_SLOTS; ++i) {
        if (e.if_slots[i].if_index != 0 || e.if_slots[i].if_value != 0) {
            last = i;
        }
    }
    return last;
}

// A line that `ha add BR` takes back as it stands.
void ha_text(Output &out, const ha_entry &e) {
    out.printf(
        "value-a %d addr-2 %s addr-1 %s addr-3 %s value-b %u value-c %u value-d %d "
        "value-e %d",
        e.value_a, mac_text(e.addr_2).text, mac_text(e.addr_1).text, mac_text(e.addr_3).text,
        e.value_b, e.value_c, e.value_d, e.value_e);
    for (size_t i = 0; i <= last_slot(e); ++i) {
        out.printf(" dev %s %u", if_text(e.if_slots[i].if_index).text, e.if_slots[i].if_value);
    }
    if ((e.entry_flags & DRAV_HA_LOCAL_BIT) != 0) {
        out.put(" local");
    }
    if ((e.entry_flags & DRAV_HA_AGGR_BIT) != 0) {
        out.put(" aggr");
    }
    if ((e.entry_flags & ~kKnownHaFlags) != 0) {
        out.printf(" flags 0x%02x", e.entry_flags & ~kKnownHaFlags);
    }
    out.put('\n');
}

void ha_json(Json &j, const ha_entry &e) {
    j.begin_object();
    j.field("value_a", e.value_a);
    j.field("addr_2", mac_text(e.addr_2).text);
    j.field("addr_1", mac_text(e.addr_1).text);
    j.field("addr_3", mac_text(e.addr_3).text);
    j.field("value_b", e.value_b);
    j.field("value_c", e.value_c);
    j.field("value_d", e.value_d);
    j.field("value_e", e.value_e);
    j.key("slots");
    j.begin_array();
    for (const ha_if_slot &slot : e.if_slots) {
        j.begin_object();
        slot_json(j, slot.if_index);
        j.field("value", slot.if_value);
        j.end_object();
    }
    j.end_array();
    j.key("flags");
    j.begin_array();
    if ((e.entry_flags & DRAV_HA_LOCAL_BIT) != 0) {
        j.string("local");
    }
    if ((e.entry_flags & DRAV_HA_AGGR_BIT) != 0) {
        j.string("aggr");
    }
    j.end_array();
    j.field("entry_flags", e.entry_flags);
    j.end_object();
}

// A line that `hd add BR` takes back as it stands.
void hd_text(Output &out, const hd_entry &e) {
    out.printf("mac %s id %s dev %s dev %s value %d\n", mac_text(e.mac_addr).text,
               mac_text(e.id).text, if_text(e.if_index_1).text, if_text(e.if_index_2).text,
               e.entry_value);
}

void hd_json(Json &j, const hd_entry &e) {
    j.begin_object();
    j.field("mac", mac_text(e.mac_addr).text);
    j.field("id", mac_text(e.id).text);
    j.key("slots");
    j.begin_array();
    for (const uint32_t index : {e.if_index_1, e.if_index_2}) {
        j.begin_object();
        slot_json(j, index);
        j.end_object();
    }
    j.end_array();
    j.field("value", e.entry_value);
    j.end_object();
}

// One way to print a table's entries, as text lines and as JSON values.
struct Printer {
    void (*text)(Output &, const uint8_t *entry, uint32_t size);
    void (*json)(Json &, const uint8_t *entry, uint32_t size);
};

template <typename Entry, void (*Text)(Output &, const Entry &),
          void (*ToJson)(Json &, const Entry &)>
constexpr Printer kRecordPrinter = {
    [](Output &out, const uint8_t *bytes, uint32_t) {
        Entry e;
        memcpy(&e, bytes, sizeof e);
        Text(out, e);
    },
    [](Json &j, const uint8_t *bytes, uint32_t) {
        Entry e;
        memcpy(&e, bytes, sizeof e);
        ToJson(j, e);
    },
};

// Entries of the kinds that the tool does not look into: hex, one a line.
constexpr Printer kRawPrinter = {
    [](Output &out, const uint8_t *bytes, uint32_t size) {
        hex_digits(out, bytes, size);
        out.put('\n');
    },
    [](Json &j, const uint8_t *bytes, uint32_t size) { j.hex(bytes, size); },
};

int show(const Request &r, Context &c, uint32_t kind, const Printer &printer) {
    TableBuf buf;
    uint32_t count = 0;
    if (!read_table(r, kind, buf, count)) {
        return exit_failed;
    }
    const uint32_t size = kEntrySize[kind];
    if (c.json) {
        Json j(c.out, c.pretty);
        j.begin_array();
        for (uint32_t i = 0; i < count; ++i) {
            printer.json(j, buf.entries() + i * size, size);
        }
        j.end_array();
        return exit_ok;
    }
    for (uint32_t i = 0; i < count; ++i) {
        printer.text(c.out, buf.entries() + i * size, size);
    }
    return exit_ok;
}

int ha_show(const Request &r, Context &c) {
    return show(r, c, r.secondary ? DRAV_TABLE_HA_SECONDARY : DRAV_TABLE_HA,
                kRecordPrinter<ha_entry, ha_text, ha_json>);
}

int hd_show(const Request &r, Context &c) {
    return show(r, c, DRAV_TABLE_HD, kRecordPrinter<hd_entry, hd_text, hd_json>);
}

int show_raw(const Request &r, Context &c, uint32_t kind) {
    return show(r, c, kind, kRawPrinter);
}

int fdb_show(const Request &r, Context &c) {
    return show_raw(r, c, DRAV_TABLE_FDB);
}
int table_show(const Request &r, Context &c) {
    return show_raw(r, c, r.table_kind);
}

// ---------------------------------------------------------------------------
// Whole HA entries: those that the library's requests cannot carry (more
// than one interface, slot values, flags), and those that change an entry as
// the module holds it.

// The interfaces that the command line names, in their slots; the other
// slots are left as they are. False (with the message) for a name that
// names no interface.
bool fill_slots(const Request &r, ha_entry &e, int &code) {
    for (uint32_t i = 0; i < r.dev_count; ++i) {
        uint32_t index = 0;
        if (!interface_index(r.devs[i], index)) {
            code = no_device(r, r.devs[i]);
            return false;
        }
        e.if_slots[i].if_index = index;
        e.if_slots[i].if_value = r.dev_values[i];
    }
    return true;
}

// The named fields of the command line over `e`.
void apply_named(const Request &r, ha_entry &e) {
    const auto named = [&](HaField field) { return (r.named & (1u << field)) != 0; };
    if (named(ha_addr_1)) {
        memcpy(e.addr_1, r.addr_1, sizeof e.addr_1);
    }
    if (named(ha_addr_3)) {
        memcpy(e.addr_3, r.addr_3, sizeof e.addr_3);
    }
    if (named(ha_value_b)) {
        e.value_b = r.value_b;
    }
    if (named(ha_value_c)) {
        e.value_c = r.value_c;
    }
    if (named(ha_value_d)) {
        e.value_d = static_cast<int16_t>(r.value_d);
    }
    if (named(ha_value_e)) {
        e.value_e = r.value_e;
    }
}

// Sends one whole entry under `msg_type` through the library's exchange.
int send_ha_entry(const Request &r, int32_t msg_type, const ha_entry &e) {
    struct {
        bridge_msg_header header;
        ha_entry entry;
    } frame;
    static_assert(sizeof frame == DRAV_HEADER_SIZE + DRAV_HA_ENTRY_SIZE);
    bridgeInitBuf(&frame, sizeof frame, r.bridge);
    frame.entry = e;
    return result(r, netlink_msg(msg_type, &frame, sizeof frame.entry, DRAV_NETLINK_PROTOCOL) ==
                             DRAV_STATUS_SUCCESS
                         ? 0
                         : -1);
}

// The entry with the command line's key, as the module holds it.
int find_entry(const Request &r, ha_entry &found) {
    TableBuf buf;
    uint32_t count = 0;
    if (!read_table(r, DRAV_TABLE_HA, buf, count)) {
        return exit_failed;
    }
    for (uint32_t i = 0; i < count; ++i) {
        memcpy(&found, buf.entries() + i * sizeof found, sizeof found);
        if (found.value_a == r.value_a &&
            memcmp(found.addr_2, r.addr_2, sizeof found.addr_2) == 0) {
            return exit_ok;
        }
    }
    return fail(r, "no entry with value-a %d addr-2 %s (nothing sent)", r.value_a,
                mac_text(r.addr_2).text);
}

// What the library's add carries goes through it; an entry with more
// (slot values, more interfaces, flags, an interface by index) is sent whole.
int ha_add(const Request &r, Context &) {
    if (r.dev_count == 1 && r.dev_values[0] == 0 && r.ha_flags == 0 && !is_index_name(r.devs[0])) {
        return result(
            r, bridgeAddHATableEntries(r.bridge, r.value_a, r.addr_1, r.addr_2, r.addr_3, r.value_b,
                                       r.value_c, r.devs[0], r.value_d, r.value_e));
    }
    ha_entry e{};
    int code = exit_ok;
    if (!fill_slots(r, e, code)) {
        return code;
    }
    e.value_a = static_cast<int16_t>(r.value_a);
    memcpy(e.addr_2, r.addr_2, sizeof e.addr_2);
    e.entry_flags = r.ha_flags;
    ha_entry named = e;
    apply_named(r, named);
    return send_ha_entry(r, DRAV_MSG_HA_ADD, named);
}

// ha set: the entry as the module holds it, with the named fields changed;
// named interfaces take the slots from the first on, and the rest empty.
int ha_set(const Request &r, Context &) {
    ha_entry e;
    const int found = find_entry(r, e);
    if (found != exit_ok) {
        return found;
    }
    if (r.dev_count != 0) {
        memset(e.if_slots, 0, sizeof e.if_slots);
    }
    int code = exit_ok;
    if (!fill_slots(r, e, code)) {
        return code;
    }
    apply_named(r, e);
    return send_ha_entry(r, DRAV_MSG_HA_SET, e);
}

// ha aggr: the entry as the module holds it, made an aggr entry over the
// named interfaces.
int ha_aggr(const Request &r, Context &) {
    ha_entry e;
    const int found = find_entry(r, e);
    if (found != exit_ok) {
        return found;
    }
    memset(e.if_slots, 0, sizeof e.if_slots);
    int code = exit_ok;
    if (!fill_slots(r, e, code)) {
        return code;
    }
    apply_named(r, e);
    e.entry_flags |= DRAV_HA_AGGR_BIT;
    return send_ha_entry(r, DRAV_MSG_HA_SET, e);
}

// ha toggle-local: the entry as the module holds it, found by its key.
int ha_toggle_local(const Request &r, Context &) {
    ha_entry e;
    const int found = find_entry(r, e);
    return found != exit_ok ? found : result(r, bridgeToggleLocalBit(r.bridge, &e));
}

// ---------------------------------------------------------------------------
// table set: a file of entries, one a line as hex.

class File {
public:
    explicit File(const char *path)
        : file_(strcmp(path, "-") == 0 ? stdin : fopen(path, "r")), owned_(file_ != stdin) {}
    ~File() {
        if (file_ != nullptr && owned_) {
            fclose(file_);
        }
    }
    File(const File &) = delete;
    File &operator=(const File &) = delete;
    FILE *get() const {
        return file_;
    }

private:
    FILE *file_;
    bool owned_;
};

[[gnu::format(printf, 3, 4)]] int file_error(const Request &r, unsigned line, const char *format,
                                             ...) {
    char text[200];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    message("dravctl: table set: %s:%u: %s", r.file, line, text);
    return exit_usage;
}

int table_set(const Request &r, Context &) {
    File file(r.file);
    if (file.get() == nullptr) {
        message("dravctl: table set: cannot open \"%s\": %s", r.file, strerror(errno));
        return exit_usage;
    }
    const uint32_t size = kEntrySize[r.table_kind];
    TableBuf buf;
    if (!buf.allocate(r.bridge, kFirstCapacity, size)) {
        return fail(r, "no memory for the entries");
    }
    uint32_t count = 0;
    uint32_t filled = 0;  // bytes of the current line's entry
    int high = -1;        // a first hex digit waiting for its second
    bool comment = false;
    unsigned line = 1;
    for (;;) {
        const int ch = getc_unlocked(file.get());
        if (ch == '\n' || ch == EOF) {
            if (high >= 0) {
                return file_error(r, line, "odd number of hex digits");
            }
            if (filled != 0 && filled != size) {
                return file_error(r, line, "%u bytes, an entry of kind %u has %u", filled,
                                  r.table_kind, size);
            }
            if (filled == size) {
                ++count;
            }
            filled = 0;
            comment = false;
            if (ch == EOF) {
                break;
            }
            ++line;
            continue;
        }
        if (comment || ch == ' ' || ch == '\t' || ch == '\r' || (ch == ':' && high < 0)) {
            continue;
        }
        if (ch == '#' && high < 0 && filled == 0) {
            comment = true;
            continue;
        }
        const int digit = hex_digit(ch);
        if (digit < 0) {
            return file_error(r, line, "'%c' is not a hex digit", ch);
        }
        if (high < 0) {
            high = digit;
            continue;
        }
        if (filled == size) {
            return file_error(r, line, "more than the %u bytes of an entry of kind %u", size,
                              r.table_kind);
        }
        if (filled == 0 && count == buf.capacity() &&
            !buf.grow(r.bridge, buf.capacity() * 2, size)) {
            return fail(r, "no memory for %u entries", count + 1);
        }
        buf.entries()[static_cast<size_t>(count) * size + filled] =
            static_cast<uint8_t>(high * 16 + digit);
        ++filled;
        high = -1;
    }
    if (ferror(file.get())) {
        message("dravctl: table set: reading \"%s\" failed: %s", r.file, strerror(errno));
        return exit_usage;
    }
    uint32_t n = count;
    if (bridgeTableAction(nullptr, r.table_kind, &n, buf.entries(), DRAV_TABLE_SET) != 0) {
        return failed(r, false);
    }
    return exit_ok;
}

// ---------------------------------------------------------------------------
// The handlers, in the order of Op.

struct Entry {
    Op op;
    Handler handler;
};

constexpr Entry kHandlers[] = {
    {Op::bridge_attach, bridge_attach},
    {Op::bridge_detach, bridge_detach},
    {Op::bridge_mode, bridge_mode},
    {Op::bridge_tcpsp, bridge_tcpsp},
    {Op::bridge_followre, bridge_followre},
    {Op::bridge_flood_limit, bridge_flood_limit},
    {Op::bridge_couple, bridge_couple},
    {Op::bridge_path_switch, bridge_path_switch},
    {Op::bridge_path_switch_adv, bridge_path_switch_adv},
    {Op::bridge_end_marker_timeout, bridge_end_marker_timeout},
    {Op::bridge_event_info, bridge_event_info},
    {Op::bridge_snooping, bridge_snooping},
    {Op::link_group, link_group},
    {Op::link_broadcast, link_broadcast},
    {Op::link_type, link_type},
    {Op::link_compat, link_compat},
    {Op::link_class, link_class},
    {Op::link_path, link_path},
    {Op::link_needha, link_needha},
    {Op::ha_add, ha_add},
    {Op::ha_set, ha_set},
    {Op::ha_replace, ha_replace},
    {Op::ha_aggr, ha_aggr},
    {Op::ha_del, ha_del},
    {Op::ha_toggle_local, ha_toggle_local},
    {Op::ha_aging, ha_aging},
    {Op::ha_flush, ha_flush},
    {Op::ha_show, ha_show},
    {Op::hd_add, hd_add},
    {Op::hd_set, hd_set},
    {Op::hd_del_mac, hd_del_mac},
    {Op::hd_del_id, hd_del_id},
    {Op::hd_flush, hd_flush},
    {Op::hd_show, hd_show},
    {Op::fdb_del_port, fdb_del_port},
    {Op::fdb_del_name, fdb_del_name},
    {Op::fdb_hold_time, fdb_hold_time},
    {Op::fdb_show, fdb_show},
    {Op::table_show, table_show},
    {Op::table_set, table_set},
};

constexpr bool in_op_order() {
    if (std::size(kHandlers) != kOpCount) {
        return false;
    }
    for (size_t i = 0; i < kOpCount; ++i) {
        if (static_cast<size_t>(kHandlers[i].op) != i) {
            return false;
        }
    }
    return true;
}
static_assert(in_op_order(), "one handler per operation, in the order of Op");

}  // namespace

int execute(const Request &request, Context &context) {
    const auto index = static_cast<size_t>(request.op);
    if (index >= kOpCount) {
        return exit_usage;
    }
    return kHandlers[index].handler(request, context);
}

}  // namespace dravctl::cli
