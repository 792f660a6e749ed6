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

namespace dravctl::cli {
namespace {

using Handler = int (*)(const Request &, Context &);

[[gnu::format(printf, 2, 3)]] int fail(const Request &r, const char *format, ...) {
    char text[256];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    fprintf(stderr, "dravctl: %.*s %.*s: %s\n", static_cast<int>(r.object.size()),
            r.object.data(), static_cast<int>(r.command.size()), r.command.data(), text);
    return exit_failed;
}

// The common ending of every single request: 0 from the library, or the
// one line that says it failed.
int result(const Request &r, int status) {
    return status == 0 ? exit_ok : fail(r, "request failed on bridge \"%s\"", r.bridge);
}

// ---------------------------------------------------------------------------
// Requests that print nothing.

int bridge_attach(const Request &r, Context &) { return result(r, bridgeAttach(r.bridge)); }
int bridge_detach(const Request &r, Context &) { return result(r, bridgeDetach(r.bridge)); }
int bridge_mode(const Request &r, Context &) {
    return result(r, bridgeSetBridgeMode(r.bridge, static_cast<uint32_t>(r.value)));
}
int bridge_tcpsp(const Request &r, Context &) { return result(r, bridgeSetTcpSP(r.bridge, r.value)); }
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

int ha_add(const Request &r, Context &) {
    return result(r, bridgeAddHATableEntries(r.bridge, r.value_a, r.addr_1, r.addr_2, r.addr_3,
                                             r.value_b, r.value_c, r.devs[0], r.value_d,
                                             r.value_e));
}
int ha_set(const Request &r, Context &) {
    return result(r, bridgeSetHATableEntries(r.bridge, r.value_a, r.addr_1, r.addr_2, r.value_b,
                                             r.value_c, r.devs[0], r.value_d, r.value_e));
}
int ha_aggr(const Request &r, Context &) {
    ha_aggr_ifs ifs{};
    for (uint32_t i = 0; i < r.dev_count; ++i) {
        ifs.if_names[i] = r.devs[i];
        ifs.if_values[i] = r.dev_values[i];
    }
    return result(r, bridgeSetHATableAggrEntry(r.bridge, r.value_a, r.addr_2, &ifs, r.value_d,
                                               r.value_e));
}
int ha_del(const Request &r, Context &) {
    return result(r, bridgeDelHATableEntries(r.bridge, r.value_a, r.addr_2, r.value_d, r.value_e));
}
int ha_aging(const Request &r, Context &) {
    return result(r, bridgeSetHATableAgingParams(r.bridge, r.value));
}
int ha_flush(const Request &r, Context &) { return result(r, bridgeFlushHATable(r.bridge)); }

int hd_add(const Request &r, Context &) {
    return result(r, bridgeAddHDTableEntries(r.bridge, r.mac, r.id, r.devs[0], r.devs[1],
                                             r.hd_value));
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
int hd_flush(const Request &r, Context &) { return result(r, bridgeFlushHDTable(r.bridge)); }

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
    "HA", "HD", "forwarding-database", "kind 3", "kind 4", "kind 5", "kind 6", "kind 7",
    "secondary HA",
};

class TableBuf {
public:
    TableBuf() = default;
    ~TableBuf() { bridgeFreeTableBuf(entries_); }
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

    uint8_t *entries() const { return entries_; }
    uint32_t capacity() const { return capacity_; }

private:
    uint8_t *entries_ = nullptr;
    uint32_t capacity_ = 0;
};

// Holds what the library prints on standard output during one table
// transfer, for a read that grows its buffer: the "too small" line of the
// first try is the tool's business, not the user's. release() passes the
// text on to standard error, where the library's lines go.
class HeldLines {
public:
    HeldLines() {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) == 0) {
            read_end_ = ends[0];
            dup2(ends[1], STDOUT_FILENO);
            close(ends[1]);
        }
    }
    ~HeldLines() {
        finish();
        if (read_end_ >= 0) {
            close(read_end_);
        }
    }
    HeldLines(const HeldLines &) = delete;
    HeldLines &operator=(const HeldLines &) = delete;

    // Ends the holding; standard output points at standard error again.
    void finish() {
        if (read_end_ >= 0 && !finished_) {
            dup2(STDERR_FILENO, STDOUT_FILENO);
            const ssize_t n = read(read_end_, text_, sizeof text_);
            length_ = n > 0 ? static_cast<size_t>(n) : 0;
        }
        finished_ = true;
    }

    void release() {
        finish();
        if (length_ > 0) {
            fwrite(text_, 1, length_, stderr);
        }
    }

private:
    int read_end_ = -1;
    bool finished_ = false;
    char text_[512];
    size_t length_ = 0;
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
        HeldLines held;
        const int status = bridgeTableAction(nullptr, kind, &n, buf.entries(), DRAV_TABLE_GET);
        held.finish();
        if (status == 0) {
            count = n < capacity ? n : capacity;
            return true;
        }
        // On a failure the count is what the module would need: more than
        // the buffer holds means it was too small, so try again. Otherwise
        // the library's line says what went wrong.
        if (n <= capacity || attempt + 1 == kReadAttempts) {
            held.release();
            break;
        }
        capacity = n;
    }
    fail(r, "reading the %s table of bridge \"%s\" failed", kTableName[kind], r.bridge);
    return false;
}

// ---------------------------------------------------------------------------
// Printing entries.

struct MacText {
    char text[18];
};

MacText mac_text(const uint8_t *mac) {
    MacText m{};
    snprintf(m.text, sizeof m.text, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2],
             mac[3], mac[4], mac[5]);
    return m;
}

struct IfText {
    char text[IFNAMSIZ + 8];
};

// The interface's name, or "if<index>" where the system has none by that
// index, as ip prints it.
IfText if_text(uint32_t index) {
    IfText t{};
    if (index == 0 || if_indextoname(index, t.text) == nullptr) {
        snprintf(t.text, sizeof t.text, "if%u", index);
    }
    return t;
}

constexpr uint8_t kKnownHaFlags = DRAV_HA_LOCAL_BIT | DRAV_HA_AGGR_BIT;

void ha_text(Output &out, const ha_entry &e) {
    out.printf("value-a %d addr-2 %s addr-1 %s addr-3 %s value-b %u value-c %u value-d %d "
               "value-e %d",
               e.value_a, mac_text(e.addr_2).text, mac_text(e.addr_1).text,
               mac_text(e.addr_3).text, e.value_b, e.value_c, e.value_d, e.value_e);
    for (const ha_if_slot &slot : e.if_slots) {
        if (slot.if_index != 0) {
            out.printf(" dev %s %u", if_text(slot.if_index).text, slot.if_value);
        }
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
        if (slot.if_index != 0) {
            j.begin_object();
            j.field("dev", if_text(slot.if_index).text);
            j.field("ifindex", slot.if_index);
            j.field("value", slot.if_value);
            j.end_object();
        }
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

void hd_text(Output &out, const hd_entry &e) {
    out.printf("mac %s id %s dev %s dev %s value %d\n", mac_text(e.mac_addr).text,
               mac_text(e.id).text, if_text(e.if_index_1).text, if_text(e.if_index_2).text,
               e.entry_value);
}

void hd_json(Json &j, const hd_entry &e) {
    j.begin_object();
    j.field("mac", mac_text(e.mac_addr).text);
    j.field("id", mac_text(e.id).text);
    j.key("dev");
    j.begin_array();
    j.string(if_text(e.if_index_1).text);
    j.string(if_text(e.if_index_2).text);
    j.end_array();
    j.key("ifindex");
    j.begin_array();
    j.number(e.if_index_1);
    j.number(e.if_index_2);
    j.end_array();
    j.field("value", e.entry_value);
    j.end_object();
}

template <typename Entry, typename Text, typename ToJson>
int show_entries(const Request &r, Context &c, uint32_t kind, Text text, ToJson to_json) {
    TableBuf buf;
    uint32_t count = 0;
    if (!read_table(r, kind, buf, count)) {
        return exit_failed;
    }
    if (c.json) {
        Json j(c.out, c.pretty);
        j.begin_array();
        for (uint32_t i = 0; i < count; ++i) {
            Entry e;
            memcpy(&e, buf.entries() + i * sizeof e, sizeof e);
            to_json(j, e);
        }
        j.end_array();
    } else {
        for (uint32_t i = 0; i < count; ++i) {
            Entry e;
            memcpy(&e, buf.entries() + i * sizeof e, sizeof e);
            text(c.out, e);
        }
    }
    return exit_ok;
}

int ha_show(const Request &r, Context &c) {
    return show_entries<ha_entry>(r, c, r.secondary ? DRAV_TABLE_HA_SECONDARY : DRAV_TABLE_HA,
                                  ha_text, ha_json);
}

int hd_show(const Request &r, Context &c) {
    return show_entries<hd_entry>(r, c, DRAV_TABLE_HD, hd_text, hd_json);
}

// Any kind as raw entries: one line of hex each, or a JSON array of hex
// strings.
int show_raw(const Request &r, Context &c, uint32_t kind) {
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
            j.hex(buf.entries() + i * size, size);
        }
        j.end_array();
        return exit_ok;
    }
    for (uint32_t i = 0; i < count; ++i) {
        hex_digits(c.out, buf.entries() + i * size, size);
        c.out.put('\n');
    }
    return exit_ok;
}

int fdb_show(const Request &r, Context &c) { return show_raw(r, c, DRAV_TABLE_FDB); }
int table_show(const Request &r, Context &c) { return show_raw(r, c, r.table_kind); }

// ha toggle-local: the entry as the module holds it, found by its key.
int ha_toggle_local(const Request &r, Context &) {
    TableBuf buf;
    uint32_t count = 0;
    if (!read_table(r, DRAV_TABLE_HA, buf, count)) {
        return exit_failed;
    }
    for (uint32_t i = 0; i < count; ++i) {
        ha_entry e;
        memcpy(&e, buf.entries() + i * sizeof e, sizeof e);
        if (e.value_a == r.value_a && memcmp(e.addr_2, r.addr_2, sizeof e.addr_2) == 0) {
            return result(r, bridgeToggleLocalBit(r.bridge, &e));
        }
    }
    return fail(r, "no entry with value-a %d addr-2 %s on bridge \"%s\"", r.value_a,
                mac_text(r.addr_2).text, r.bridge);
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
    FILE *get() const { return file_; }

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
    fprintf(stderr, "dravctl: table set: %s:%u: %s\n", r.file, line, text);
    return exit_usage;
}

int table_set(const Request &r, Context &) {
    File file(r.file);
    if (file.get() == nullptr) {
        fprintf(stderr, "dravctl: table set: cannot open \"%s\": %s\n", r.file, strerror(errno));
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
        const int ch = getc(file.get());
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
        fprintf(stderr, "dravctl: table set: reading \"%s\" failed\n", r.file);
        return exit_usage;
    }
    uint32_t n = count;
    if (bridgeTableAction(nullptr, r.table_kind, &n, buf.entries(), DRAV_TABLE_SET) != 0) {
        return fail(r, "writing %u entries to the %s table of bridge \"%s\" failed", count,
                    kTableName[r.table_kind], r.bridge);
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
