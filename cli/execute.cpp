// The handlers that do more than one call of the library, and the ending
// that every request shares. Table reads go through table buffers and grow
// them to what the module asks for.
#include "execute.hpp"

#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "messages.hpp"
#include "print.hpp"
#include "table_kinds.hpp"

namespace dravctl::cli {
namespace {

[[gnu::format(printf, 2, 3)]] int fail(const ParsedCommand &r, const char *format, ...) {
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
int no_device(const ParsedCommand &r, const char *name) {
    fail(r, "cannot find device \"%s\"", name);
    return exit_usage;
}

// The interface that the library found missing: the first of the request's
// names that names none. The tool looks only now, after the library has
// looked, so that a request that succeeds looks each interface up once.
int missing_interface(const ParsedCommand &r) {
    const char *names[DRAV_HA_IF_SLOTS + 1] = {r.link_dev};
    size_t count = r.link_dev != nullptr ? 1 : 0;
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
int failed(const ParsedCommand &r, bool of_entry) {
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
                    "no reply from the module within %d ms (it may still carry the request "
                    "out)",
                    DRAVCTL_REPLY_WAIT_MS);
    case DRAV_CAUSE_SOCKET:
        if (detail == EPROTONOSUPPORT) {
            return fail(r, "the module is not loaded (netlink protocol %d: %s)", r.protocol, error);
        }
        return fail(r, "cannot open a socket to the module (netlink protocol %d: %s)", r.protocol,
                    error);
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

}  // namespace

// Shared by every request: not inlined into each.
[[gnu::noinline]] int result(const ParsedCommand &r, int status) {
    return status == 0 ? exit_ok : failed(r, false);
}

[[gnu::noinline]] int entry_result(const ParsedCommand &r, int status) {
    return status == 0 ? exit_ok : failed(r, true);
}

namespace {

// ---------------------------------------------------------------------------
// Table buffers.

// The tables as the tool's messages name them.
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
bool read_table(const ParsedCommand &r, uint32_t kind, TableBuf &buf, uint32_t &count) {
    const uint32_t size = kTableKinds[kind].entry_size;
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

// A name as one word of a batch line: in quotes, with \" and \\ for a
// quote and a backslash, where it begins with what the line would read
// otherwise (a comment, a quote); as it is otherwise.
struct WordText {
    char text[2 * IFNAMSIZ + 8];
};

WordText word_text(const char *name) {
    WordText w{};
    if (name[0] != '#' && name[0] != '"') {
        memcpy(w.text, name, strlen(name) + 1);
        return w;
    }
    char *out = w.text;
    *out++ = '"';
    for (const char *p = name; *p != '\0'; ++p) {
        if (*p == '"' || *p == '\\') {
            *out++ = '\\';
        }
        *out++ = *p;
    }
    *out = '"';
    return w;
}

// One interface slot as iproute2 prints an interface: in JSON ifname where
// the system has a name for the index, and always the index; in text the
// name as a batch line reads it back, or "if<index>" where it has none.
void print_slot(Print &p, uint8_t mode, uint32_t index) {
    const IfText name = if_text(index);
    p.string(name.named ? mode & kJson : 0, "ifname", nullptr, name.text);
    p.string(mode & kText, nullptr, " dev %s", word_text(name.text).text);
    p.number(mode & kJson, "ifindex", nullptr, index);
}

constexpr uint8_t kKnownHaFlags = DRAV_HA_LOCAL_BIT | DRAV_HA_AGGR_BIT;

// The last slot to print as text: slot 0 always, the others up to the last
// one in use, so that the slots keep their places when the line is read
// back. JSON has every slot.
size_t last_slot(const ha_entry &e) {
    size_t last = 0;
    for (size_t i = 0; i < DRAV_HA_IF_SLOTS; ++i) {
        if (e.if_slots[i].if_index != 0 || e.if_slots[i].if_value != 0) {
            last = i;
        }
    }
    return last;
}

// As text, a line that `ha add BR` takes back as it stands.
void print_ha(Print &p, const ha_entry &e) {
    p.open_object();
    p.number(kAny, "value_a", "value-a %lld", e.value_a);
    p.string(kAny, "addr_2", " addr-2 %s", mac_text(e.addr_2).text);
    p.string(kAny, "addr_1", " addr-1 %s", mac_text(e.addr_1).text);
    p.string(kAny, "addr_3", " addr-3 %s", mac_text(e.addr_3).text);
    p.number(kAny, "value_b", " value-b %lld", e.value_b);
    p.number(kAny, "value_c", " value-c %lld", e.value_c);
    p.number(kAny, "value_d", " value-d %lld", e.value_d);
    p.number(kAny, "value_e", " value-e %lld", e.value_e);
    p.open_array("slots");
    const size_t last = last_slot(e);
    for (size_t i = 0; i < DRAV_HA_IF_SLOTS; ++i) {
        const uint8_t mode = i <= last ? kAny : kJson;
        p.open_object();
        print_slot(p, mode, e.if_slots[i].if_index);
        p.number(mode, "value", " %lld", e.if_slots[i].if_value);
        p.close_object();
    }
    p.close_array();
    p.open_array("flags");
    if ((e.entry_flags & DRAV_HA_LOCAL_BIT) != 0) {
        p.string(kAny, nullptr, " %s", "local");
    }
    if ((e.entry_flags & DRAV_HA_AGGR_BIT) != 0) {
        p.string(kAny, nullptr, " %s", "aggr");
    }
    p.close_array();
    p.number(kJson, "entry_flags", nullptr, e.entry_flags);
    if ((e.entry_flags & ~kKnownHaFlags) != 0) {
        p.number(kText, nullptr, " flags 0x%02llx", e.entry_flags & ~kKnownHaFlags);
    }
    p.close_object();
    p.end_line();
}

// As text, a line that `hd add BR` takes back as it stands.
void print_hd(Print &p, const hd_entry &e) {
    p.open_object();
    p.string(kAny, "mac", "mac %s", mac_text(e.mac_addr).text);
    p.string(kAny, "id", " id %s", mac_text(e.id).text);
    p.open_array("slots");
    for (const uint32_t index : {e.if_index_1, e.if_index_2}) {
        p.open_object();
        print_slot(p, kAny, index);
        p.close_object();
    }
    p.close_array();
    p.number(kAny, "value", " value %lld", e.entry_value);
    p.close_object();
    p.end_line();
}

// Entries of the kinds that the tool does not look into: hex, one a line.
void print_raw(Print &p, const uint8_t *bytes, uint32_t size) {
    p.hex(kAny, nullptr, bytes, size);
    p.end_line();
}

// The printer of one entry of a table.
using EntryPrinter = void (*)(Print &, const uint8_t *entry, uint32_t size);

template <typename Entry, void (*Printer)(Print &, const Entry &)>
void print_record(Print &p, const uint8_t *bytes, uint32_t) {
    Entry e;
    memcpy(&e, bytes, sizeof e);
    Printer(p, e);
}

int show(const ParsedCommand &r, Context &c, uint32_t kind, EntryPrinter printer) {
    TableBuf buf;
    uint32_t count = 0;
    if (!read_table(r, kind, buf, count)) {
        return exit_failed;
    }
    const uint32_t size = kTableKinds[kind].entry_size;
    Print p(c.out, c.json, c.pretty);
    p.open_array();
    for (uint32_t i = 0; i < count; ++i) {
        printer(p, buf.entries() + i * size, size);
    }
    p.close_array();
    return exit_ok;
}

}  // namespace

int ha_show(const ParsedCommand &r, Context &c) {
    return show(r, c, r.secondary ? DRAV_TABLE_HA_SECONDARY : DRAV_TABLE_HA,
                print_record<ha_entry, print_ha>);
}

int hd_show(const ParsedCommand &r, Context &c) {
    return show(r, c, DRAV_TABLE_HD, print_record<hd_entry, print_hd>);
}

int fdb_show(const ParsedCommand &r, Context &c) {
    return show(r, c, DRAV_TABLE_FDB, print_raw);
}

int table_show(const ParsedCommand &r, Context &c) {
    return show(r, c, r.table_kind, print_raw);
}

namespace {

// ---------------------------------------------------------------------------
// Whole HA entries: those that the library's requests cannot carry (more
// than one interface, slot values, flags), and those that change an entry as
// the module holds it.

// The interfaces that the command line names, in their slots; the other
// slots are left as they are. The exit code: exit_ok, or the message's for a
// name that names no interface.
int fill_slots(const ParsedCommand &r, ha_entry &e) {
    for (uint32_t i = 0; i < r.dev_count; ++i) {
        uint32_t index = 0;
        if (!interface_index(r.devs[i], index)) {
            return no_device(r, r.devs[i]);
        }
        e.if_slots[i].if_index = index;
        e.if_slots[i].if_value = r.dev_values[i];
    }
    return exit_ok;
}

// The named fields of the command line over `e`.
void apply_named(const ParsedCommand &r, ha_entry &e) {
    const auto named = [&](HaField field) { return (r.named & (1u << field)) != 0; };
    if (named(named_addr_1)) {
        memcpy(e.addr_1, r.addr_1, sizeof e.addr_1);
    }
    if (named(named_addr_3)) {
        memcpy(e.addr_3, r.addr_3, sizeof e.addr_3);
    }
    if (named(named_value_b)) {
        e.value_b = r.value_b;
    }
    if (named(named_value_c)) {
        e.value_c = r.value_c;
    }
    if (named(named_value_d)) {
        e.value_d = static_cast<int16_t>(r.value_d);
    }
    if (named(named_value_e)) {
        e.value_e = r.value_e;
    }
}

// Sends one whole entry under `msg_type` through the library's exchange;
// `of_entry` as for entry_result.
int send_ha_entry(const ParsedCommand &r, int32_t msg_type, const ha_entry &e, bool of_entry) {
    struct {
        bridge_msg_header header;
        ha_entry entry;
    } frame;
    static_assert(sizeof frame == DRAV_HEADER_SIZE + DRAV_HA_ENTRY_SIZE);
    bridgeInitBuf(&frame, sizeof frame, r.bridge);
    frame.entry = e;
    if (netlink_msg(msg_type, &frame, sizeof frame.entry, DRAV_NETLINK_PROTOCOL) ==
        DRAV_STATUS_SUCCESS) {
        return exit_ok;
    }
    return failed(r, of_entry);
}

// The entry with the command line's key, as the module holds it.
int find_entry(const ParsedCommand &r, ha_entry &found) {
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

}  // namespace

// What the library's add carries goes through it; an entry with more
// (slot values, more interfaces, flags, an interface by index) is sent whole.
int ha_add(const ParsedCommand &r, Context &) {
    if (r.dev_count == 1 && r.dev_values[0] == 0 && r.ha_flags == 0 && !is_index_name(r.devs[0])) {
        return result(
            r, bridgeAddHATableEntries(r.bridge, r.value_a, r.addr_1, r.addr_2, r.addr_3, r.value_b,
                                       r.value_c, r.devs[0], r.value_d, r.value_e));
    }
    ha_entry e{};
    const int code = fill_slots(r, e);
    if (code != exit_ok) {
        return code;
    }
    e.value_a = static_cast<int16_t>(r.value_a);
    memcpy(e.addr_2, r.addr_2, sizeof e.addr_2);
    e.entry_flags = r.ha_flags;
    apply_named(r, e);
    return send_ha_entry(r, DRAV_MSG_HA_ADD, e, false);
}

// The entry as the module holds it, with the named fields changed, the
// named interfaces in the slots from the first on and the rest empty (when
// any is named), and `flags` set besides.
int change_held_entry(const ParsedCommand &r, uint8_t flags) {
    ha_entry e;
    const int found = find_entry(r, e);
    if (found != exit_ok) {
        return found;
    }
    if (r.dev_count != 0) {
        memset(e.if_slots, 0, sizeof e.if_slots);
    }
    const int code = fill_slots(r, e);
    if (code != exit_ok) {
        return code;
    }
    apply_named(r, e);
    e.entry_flags |= flags;
    return send_ha_entry(r, DRAV_MSG_HA_SET, e, true);
}

// ha set: the held entry with the named fields and interfaces changed.
int ha_set(const ParsedCommand &r, Context &) {
    return change_held_entry(r, 0);
}

// ha aggr: the held entry made an aggr entry over the named interfaces
// (which the command requires).
int ha_aggr(const ParsedCommand &r, Context &) {
    return change_held_entry(r, DRAV_HA_AGGR_BIT);
}

// ha toggle-local: the entry as the module holds it, found by its key.
int ha_toggle_local(const ParsedCommand &r, Context &) {
    ha_entry e;
    const int found = find_entry(r, e);
    return found != exit_ok ? found : entry_result(r, bridgeToggleLocalBit(r.bridge, &e));
}

// hd add: through the library's add, or, where an interface is given by
// index as "if<index>" (as hd show prints one that has no name here), as a
// whole entry, which the library's add cannot carry.
int hd_add(const ParsedCommand &r, Context &) {
    if (!is_index_name(r.devs[0]) && !is_index_name(r.devs[1])) {
        return result(
            r, bridgeAddHDTableEntries(r.bridge, r.mac, r.id, r.devs[0], r.devs[1], r.hd_value));
    }
    hd_entry e{};
    if (!interface_index(r.devs[0], e.if_index_1)) {
        return no_device(r, r.devs[0]);
    }
    if (!interface_index(r.devs[1], e.if_index_2)) {
        return no_device(r, r.devs[1]);
    }
    memcpy(e.mac_addr, r.mac, sizeof e.mac_addr);
    memcpy(e.id, r.id, sizeof e.id);
    e.entry_value = r.hd_value;
    struct {
        bridge_msg_header header;
        hd_entry entry;
    } frame;
    static_assert(sizeof frame == DRAV_HEADER_SIZE + DRAV_HD_ENTRY_SIZE);
    bridgeInitBuf(&frame, sizeof frame, r.bridge);
    frame.entry = e;
    if (netlink_msg(DRAV_MSG_HD_ADD, &frame, sizeof frame.entry, DRAV_NETLINK_PROTOCOL) ==
        DRAV_STATUS_SUCCESS) {
        return exit_ok;
    }
    return failed(r, false);
}

// ---------------------------------------------------------------------------
// table set: a file of entries, one a line as hex.

namespace {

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

[[gnu::format(printf, 3, 4)]] int file_error(const ParsedCommand &r, unsigned line,
                                             const char *format, ...) {
    char text[200];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    message("dravctl: table set: %s:%u: %s", r.file, line, text);
    return exit_usage;
}

}  // namespace

int table_set(const ParsedCommand &r, Context &) {
    File file(r.file);
    if (file.get() == nullptr) {
        message("dravctl: table set: cannot open \"%s\": %s", r.file, strerror(errno));
        return exit_usage;
    }
    const uint32_t size = kTableKinds[r.table_kind].entry_size;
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

int execute(const ParsedCommand &request, Context &context) {
    return request.handler != nullptr ? request.handler(request, context) : exit_usage;
}

}  // namespace dravctl::cli
