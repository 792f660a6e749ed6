// The commands of dravctl, object by object, in the manner of ip: each
// command row names the parser of its arguments and the handler that makes
// the request, and each keyword row the code that takes its values. A
// request that is one call of the library has its handler here, next to its
// row; the others are in execute.cpp.
#include <linux/netlink.h>

#include "execute.hpp"
#include "grammar.hpp"
#include "table_kinds.hpp"
#include "usage.hpp"

namespace dravctl::cli {
namespace {

// ---------------------------------------------------------------------------
// Values that several tables take.

bool parse_bridge_only(Cursor &c) {
    return c.bridge() && c.end();
}

bool parse_bridge_number(Cursor &c) {
    return c.bridge() && c.int32(c.request.command.data(), c.request.value) && c.end();
}

bool parse_bridge_keywords(Cursor &c) {
    return c.bridge() && keywords(c, c.rows);
}

bool take_value(Cursor &c) {
    return c.int32(c.keyword, c.request.value);
}

bool take_bridge(Cursor &c) {
    return c.bridge();
}

// ---------------------------------------------------------------------------
// bridge

int bridge_attach(const ParsedCommand &r, Context &) {
    return result(r, bridgeAttach(r.bridge));
}
int bridge_detach(const ParsedCommand &r, Context &) {
    return result(r, bridgeDetach(r.bridge));
}
int bridge_mode(const ParsedCommand &r, Context &) {
    return result(r, bridgeSetBridgeMode(r.bridge, static_cast<uint32_t>(r.value)));
}
int bridge_tcpsp(const ParsedCommand &r, Context &) {
    return result(r, bridgeSetTcpSP(r.bridge, r.value));
}
int bridge_followre(const ParsedCommand &r, Context &) {
    return result(r, bridgeSetFollowRE(r.bridge, r.value));
}
int bridge_flood_limit(const ParsedCommand &r, Context &) {
    return result(r, bridgeSetFloodLimit(r.bridge, r.value));
}
int bridge_couple(const ParsedCommand &r, Context &) {
    return result(r, bridgeSetCouple(r.bridge, r.couple_name_1, r.couple_name_2, r.couple_value));
}
int bridge_path_switch(const ParsedCommand &r, Context &) {
    return result(r, bridgeSetPathSwitchParam(r.bridge, r.data));
}
int bridge_path_switch_adv(const ParsedCommand &r, Context &) {
    return result(r, bridgeSetPathSwitchAdvancedParam(r.bridge, r.adv_type, r.adv_value));
}
int bridge_end_marker_timeout(const ParsedCommand &r, Context &) {
    return result(r, bridgeSetPathSwitchSwitchEndMarkerTimeout(r.bridge, r.value));
}
int bridge_event_info(const ParsedCommand &r, Context &) {
    return result(r, bridgeSetEventInfo(r.bridge, r.event_value, r.msg_type, r.protocol));
}
int bridge_snooping(const ParsedCommand &r, Context &) {
    return result(r, bridgeSetSnoopingParam(r.bridge, r.msg_type, r.data, r.data_len));
}

bool parse_bridge_mode(Cursor &c) {
    return c.bridge() && c.number("mode", 0, 1, c.request.value) && c.end();
}

bool take_couple(Cursor &c) {
    ParsedCommand &r = c.request;
    return c.name(c.keyword, DRAV_BRIDGE_NAME_SIZE, r.couple_name_1) &&
           c.name(c.keyword, DRAV_BRIDGE_NAME_SIZE, r.couple_name_2) &&
           c.int32(c.keyword, r.couple_value);
}

bool take_path_switch(Cursor &c) {
    return c.hex(c.keyword, DRAV_WIRE_PATH_SWITCH_SIZE, DRAV_WIRE_PATH_SWITCH_SIZE);
}

bool take_path_switch_adv(Cursor &c) {
    return c.number(c.keyword, DRAV_MSG_PATH_SWITCH_ADVANCED_FIRST,
                    DRAV_MSG_PATH_SWITCH_ADVANCED_LAST, c.request.adv_type) &&
           c.int32(c.keyword, c.request.adv_value);
}

bool take_event_info(Cursor &c) {
    ParsedCommand &r = c.request;
    return c.number(c.keyword, 0, MAX_LINKS - 1, r.protocol) &&
           c.number(c.keyword, 0, UINT16_MAX, r.msg_type) && c.int32(c.keyword, r.event_value);
}

bool take_snooping(Cursor &c) {
    c.request.protocol = DRAV_NETLINK_PROTOCOL_SNOOPING;
    return c.number(c.keyword, 0, UINT16_MAX, c.request.msg_type) &&
           c.hex(c.keyword, 0, kMaxDataBytes);
}

constexpr Keyword kBridgeSettings[] = {
    {"tcpsp", take_value, bridge_tcpsp, Values::number},
    {"followre", take_value, bridge_followre, Values::number},
    {"flood-limit", take_value, bridge_flood_limit, Values::number},
    {"couple", take_couple, bridge_couple, Values::couple},
    {"path-switch", take_path_switch, bridge_path_switch, Values::hex4},
    {"path-switch-adv", take_path_switch_adv, bridge_path_switch_adv, Values::adv},
    {"end-marker-timeout", take_value, bridge_end_marker_timeout, Values::number},
    {"event-info", take_event_info, bridge_event_info, Values::event},
    {"snooping", take_snooping, bridge_snooping, Values::snooping},
};

bool parse_bridge_set(Cursor &c) {
    return c.bridge() && choose(c, c.rows, "setting", "missing setting");
}

constexpr Command kBridgeCommands[] = {
    {"attach", parse_bridge_only, bridge_attach, "BR"},
    {"detach", parse_bridge_only, bridge_detach, "BR"},
    {"mode", parse_bridge_mode, bridge_mode, "BR { 0 | 1 }"},
    {"set", parse_bridge_set, nullptr, "BR", kBridgeSettings},
};

// ---------------------------------------------------------------------------
// link

int link_group(const ParsedCommand &r, Context &) {
    return result(r, bridgeSetIFGroup(r.bridge, r.link_dev, r.group_1, r.group_2));
}
int link_broadcast(const ParsedCommand &r, Context &) {
    return result(r, bridgeSetIFBroadcast(r.bridge, r.link_dev, r.value));
}
int link_type(const ParsedCommand &r, Context &) {
    return result(r, bridgeSetIFType(r.bridge, r.link_dev, r.value));
}
int link_compat(const ParsedCommand &r, Context &) {
    return result(r, bridgeSetIFCompat(r.bridge, r.link_dev, r.value));
}
int link_class(const ParsedCommand &r, Context &) {
    return result(r, bridgeSetIFClass(r.bridge, r.link_dev, r.value));
}
int link_path(const ParsedCommand &r, Context &) {
    return result(r, bridgeSetIFPath(r.bridge, r.link_dev, r.value));
}
int link_needha(const ParsedCommand &r, Context &) {
    return result(r, bridgeSetNeedha(r.bridge, r.link_dev, r.value));
}

bool take_link_dev(Cursor &c) {
    return c.dev(c.request.link_dev);
}

bool take_group(Cursor &c) {
    return c.int32(c.keyword, c.request.group_1) && c.int32(c.keyword, c.request.group_2);
}

bool take_on_off(Cursor &c) {
    return c.on_off(c.keyword, c.request.value);
}

constexpr Keyword kLinkKeywords[] = {
    {"dev", take_link_dev, nullptr, Values::interface, Need::required},
    {"bridge", take_bridge, nullptr, Values::bridge, Need::required},
    {"group", take_group, link_group, Values::two_numbers},
    {"broadcast", take_on_off, link_broadcast, Values::on_off},
    {"type", take_value, link_type, Values::number},
    {"compat", take_value, link_compat, Values::number},
    {"class", take_value, link_class, Values::number},
    {"path", take_value, link_path, Values::number},
    {"needha", take_on_off, link_needha, Values::on_off},
};

bool parse_link_set(Cursor &c) {
    return keywords(c, c.rows) && (c.request.handler != nullptr ? true : c.fail("missing setting"));
}

constexpr Command kLinkCommands[] = {
    {"set", parse_link_set, nullptr, "", kLinkKeywords},
};

// ---------------------------------------------------------------------------
// ha

int ha_replace(const ParsedCommand &r, Context &) {
    return entry_result(
        r, bridgeSetHATableEntries(r.bridge, r.value_a, r.addr_1, r.addr_2, r.value_b, r.value_c,
                                   r.devs[0], r.value_d, r.value_e));
}
int ha_del(const ParsedCommand &r, Context &) {
    return entry_result(
        r, bridgeDelHATableEntries(r.bridge, r.value_a, r.addr_2, r.value_d, r.value_e));
}
int ha_aging(const ParsedCommand &r, Context &) {
    return result(r, bridgeSetHATableAgingParams(r.bridge, r.value));
}
int ha_flush(const ParsedCommand &r, Context &) {
    return result(r, bridgeFlushHATable(r.bridge));
}

// An interface of an entry, in the next free slot, with the slot's value
// after it where the command takes one.
bool ha_slot(Cursor &c, bool with_value) {
    ParsedCommand &r = c.request;
    if (r.dev_count == DRAV_HA_IF_SLOTS) {
        return c.fail("at most %d interfaces", DRAV_HA_IF_SLOTS);
    }
    const uint32_t slot = r.dev_count++;
    if (!c.dev(r.devs[slot])) {
        return false;
    }
    int64_t value = 0;
    const char *word = c.peek();
    if (with_value && word != nullptr && parse_number(word, value) != Number::not_a_number) {
        return c.number("dev value", 0, UINT8_MAX, r.dev_values[slot]);
    }
    return true;
}

bool take_slot(Cursor &c) {
    return ha_slot(c, true);
}
bool take_slot_alone(Cursor &c) {
    return ha_slot(c, false);
}

// The range of a field of an entry as the module takes it: signed or
// unsigned, of its width, by the wire description's row of the field's word.
struct FieldRange {
    int64_t low;
    int64_t high;
    friend constexpr bool operator==(const FieldRange &, const FieldRange &) = default;
};

template <size_t N>
consteval FieldRange row_range(const drav_wire_row (&rows)[N], std::string_view word) {
    for (const drav_wire_row &row : rows) {
        if (word == row.word) {
            const int bits = static_cast<int>(8 * row.size);
            return row.show == DRAV_WIRE_SHOW_SIGNED
                       ? FieldRange{-(int64_t{1} << (bits - 1)), (int64_t{1} << (bits - 1)) - 1}
                       : FieldRange{0, (int64_t{1} << bits) - 1};
        }
    }
    return FieldRange{1, 0};  // no row of that word
}

// The ranges that the keywords below take, held to the rows: a field that
// changes its width or signedness there fails the tool's build here. (The
// ranges stay literals where they are taken: so the tool costs no byte more.)
static_assert(row_range(drav_wire_rows_HA_ENTRY, "value_a") == FieldRange{INT16_MIN, INT16_MAX});
static_assert(row_range(drav_wire_rows_HA_ENTRY, "value_b") == FieldRange{0, UINT16_MAX});
static_assert(row_range(drav_wire_rows_HA_ENTRY, "value_c") == FieldRange{0, UINT16_MAX});
static_assert(row_range(drav_wire_rows_HA_ENTRY, "value_d") == FieldRange{INT16_MIN, INT16_MAX});
static_assert(row_range(drav_wire_rows_HA_ENTRY, "value_e") == FieldRange{INT32_MIN, INT32_MAX});
static_assert(row_range(drav_wire_rows_HA_ENTRY, "entry_flags") == FieldRange{0, UINT8_MAX});
static_assert(row_range(drav_wire_rows_HD_ENTRY, "entry_value") ==
              FieldRange{INT32_MIN, INT32_MAX});

// The fields that a request changes in an entry that the module holds are
// marked in ParsedCommand::named.
void name_field(Cursor &c, HaField field) {
    c.request.named |= 1u << field;
}

bool take_value_a(Cursor &c) {
    return c.number(c.keyword, INT16_MIN, INT16_MAX, c.request.value_a);
}
bool take_addr_1(Cursor &c) {
    name_field(c, named_addr_1);
    return c.mac(c.keyword, c.request.addr_1);
}
bool take_addr_2(Cursor &c) {
    return c.mac(c.keyword, c.request.addr_2);
}
bool take_addr_3(Cursor &c) {
    name_field(c, named_addr_3);
    return c.mac(c.keyword, c.request.addr_3);
}
bool take_value_b(Cursor &c) {
    name_field(c, named_value_b);
    return c.number(c.keyword, 0, UINT16_MAX, c.request.value_b);
}
bool take_value_c(Cursor &c) {
    name_field(c, named_value_c);
    return c.number(c.keyword, 0, UINT16_MAX, c.request.value_c);
}
bool take_value_d(Cursor &c) {
    name_field(c, named_value_d);
    return c.number(c.keyword, INT16_MIN, INT16_MAX, c.request.value_d);
}
bool take_value_e(Cursor &c) {
    name_field(c, named_value_e);
    return c.int32(c.keyword, c.request.value_e);
}
bool take_local(Cursor &c) {
    c.request.ha_flags |= DRAV_HA_LOCAL_BIT;
    return true;
}
bool take_aggr(Cursor &c) {
    c.request.ha_flags |= DRAV_HA_AGGR_BIT;
    return true;
}
bool take_flags(Cursor &c) {
    uint8_t bits = 0;
    if (!c.number(c.keyword, 0, UINT8_MAX, bits)) {
        return false;
    }
    c.request.ha_flags |= bits;
    return true;
}

// The fields' rows, shared by the commands that take them. An entry's key
// is addr-2 (with value-a, 0 unless named): every HA command needs it.
constexpr Keyword kAddr2 = {"addr-2", take_addr_2, nullptr, Values::mac, Need::key};
constexpr Keyword kValueA = {"value-a", take_value_a, nullptr, Values::number};
constexpr Keyword kAddr1 = {"addr-1", take_addr_1, nullptr, Values::mac};
constexpr Keyword kAddr3 = {"addr-3", take_addr_3, nullptr, Values::mac};
constexpr Keyword kValueB = {"value-b", take_value_b, nullptr, Values::number};
constexpr Keyword kValueC = {"value-c", take_value_c, nullptr, Values::number};
constexpr Keyword kValueD = {"value-d", take_value_d, nullptr, Values::number};
constexpr Keyword kValueE = {"value-e", take_value_e, nullptr, Values::number};
// Each of these keywords is its field's word in the rows, with a hyphen
// for the underscore, as the tool spells its keywords.
template <size_t N>
consteval bool is_word_of(const drav_wire_row (&rows)[N], std::string_view keyword) {
    for (const drav_wire_row &row : rows) {
        std::string_view word = row.word;
        bool same = word.size() == keyword.size();
        for (size_t i = 0; same && i < word.size(); ++i) {
            same = word[i] == (keyword[i] == '-' ? '_' : keyword[i]);
        }
        if (same) {
            return true;
        }
    }
    return false;
}
static_assert(is_word_of(drav_wire_rows_HA_ENTRY, kAddr2.name) &&
              is_word_of(drav_wire_rows_HA_ENTRY, kValueA.name) &&
              is_word_of(drav_wire_rows_HA_ENTRY, kAddr1.name) &&
              is_word_of(drav_wire_rows_HA_ENTRY, kAddr3.name) &&
              is_word_of(drav_wire_rows_HA_ENTRY, kValueB.name) &&
              is_word_of(drav_wire_rows_HA_ENTRY, kValueC.name) &&
              is_word_of(drav_wire_rows_HA_ENTRY, kValueD.name) &&
              is_word_of(drav_wire_rows_HA_ENTRY, kValueE.name));
// An entry's interfaces, one a slot.
constexpr uint8_t kSlots = DRAV_HA_IF_SLOTS;
constexpr Keyword kDevSlots = {"dev", take_slot, nullptr, Values::slot, Need::optional, kSlots};
constexpr Keyword kDevsNeeded = {"dev", take_slot, nullptr, Values::slot, Need::required, kSlots};

constexpr Keyword kHaAddKeywords[] = {
    kDevsNeeded,
    kValueA,
    kAddr1,
    kAddr2,
    kAddr3,
    kValueB,
    kValueC,
    kValueD,
    kValueE,
    {"local", take_local},
    {"aggr", take_aggr},
    {"flags", take_flags, nullptr, Values::number},
};

constexpr Keyword kHaSetKeywords[] = {
    kDevSlots, kValueA, kAddr1, kAddr2, kAddr3, kValueB, kValueC, kValueD, kValueE,
};

// What the library's set carries: one interface, no addr-3.
constexpr Keyword kHaReplaceKeywords[] = {
    {"dev", take_slot_alone, nullptr, Values::interface, Need::required},
    kValueA,
    kAddr1,
    kAddr2,
    kValueB,
    kValueC,
    kValueD,
    kValueE,
};

constexpr Keyword kHaAggrKeywords[] = {kAddr2, kDevsNeeded, kValueA, kValueD, kValueE};
constexpr Keyword kHaDelKeywords[] = {kAddr2, kValueA, kValueD, kValueE};
constexpr Keyword kHaKeyKeywords[] = {kAddr2, kValueA};

bool take_secondary(Cursor &c) {
    c.request.secondary = true;
    return true;
}

constexpr Keyword kHaShowKeywords[] = {{"secondary", take_secondary}};

constexpr Command kHaCommands[] = {
    {"add", parse_bridge_keywords, ha_add, "BR", kHaAddKeywords},
    {"set", parse_bridge_keywords, ha_set, "BR", kHaSetKeywords,
     "(reads the entry and changes only the fields named)"},
    {"replace", parse_bridge_keywords, ha_replace, "BR", kHaReplaceKeywords,
     "(sends a whole entry: the fields not named are zero)"},
    {"aggr", parse_bridge_keywords, ha_aggr, "BR", kHaAggrKeywords,
     "(reads the entry and makes it an aggr entry over these interfaces)"},
    {"del", parse_bridge_keywords, ha_del, "BR", kHaDelKeywords},
    {"toggle-local", parse_bridge_keywords, ha_toggle_local, "BR", kHaKeyKeywords},
    {"aging", parse_bridge_number, ha_aging, "BR N"},
    {"flush", parse_bridge_only, ha_flush, "BR"},
    {"show", parse_bridge_keywords, ha_show, "BR", kHaShowKeywords},
};

// ---------------------------------------------------------------------------
// hd

int hd_set(const ParsedCommand &r, Context &) {
    return entry_result(r, bridgeSetHDTableEntries(r.bridge, r.mac, r.id, r.devs[0], r.devs[1]));
}
int hd_del_mac(const ParsedCommand &r, Context &) {
    return entry_result(r, bridgeDelHDTableEntriesByMAC(r.bridge, r.mac));
}
int hd_del_id(const ParsedCommand &r, Context &) {
    return entry_result(r, bridgeDelHDTableEntriesByID(r.bridge, r.id));
}
int hd_flush(const ParsedCommand &r, Context &) {
    return result(r, bridgeFlushHDTable(r.bridge));
}

bool take_mac(Cursor &c) {
    return c.mac(c.keyword, c.request.mac);
}
bool take_id(Cursor &c) {
    return c.mac(c.keyword, c.request.id);
}
bool take_hd_dev(Cursor &c) {
    ParsedCommand &r = c.request;
    if (r.dev_count == 2) {
        return c.fail("\"dev\" given more than twice");
    }
    return c.dev(r.devs[r.dev_count++]);
}
bool take_hd_value(Cursor &c) {
    return c.int32(c.keyword, c.request.hd_value);
}

constexpr Keyword kHdMac = {"mac", take_mac, nullptr, Values::mac, Need::required};
constexpr Keyword kHdId = {"id", take_id, nullptr, Values::mac, Need::required};
// Twice: parse_hd_entry counts them.
constexpr Keyword kHdDev = {"dev", take_hd_dev, nullptr, Values::interface, Need::each, 2};

constexpr Keyword kHdAddKeywords[] = {
    kHdMac, kHdId, kHdDev, {"value", take_hd_value, nullptr, Values::number}};
// hd set sends no value.
constexpr Keyword kHdSetKeywords[] = {kHdMac, kHdId, kHdDev};

// An entry names its two interfaces: "dev" twice.
bool parse_hd_entry(Cursor &c) {
    return c.bridge() && keywords(c, c.rows) &&
           (c.request.dev_count == 2 ? true : c.fail("missing \"dev IF dev IF\""));
}

constexpr Keyword kHdDelKeywords[] = {
    {"mac", take_mac, hd_del_mac, Values::mac},
    {"id", take_id, hd_del_id, Values::mac},
};

bool parse_hd_del(Cursor &c) {
    return c.bridge() && choose(c, c.rows, "keyword", "missing \"mac MAC\" or \"id MAC\"");
}

constexpr Command kHdCommands[] = {
    {"add", parse_hd_entry, hd_add, "BR", kHdAddKeywords},
    {"set", parse_hd_entry, hd_set, "BR", kHdSetKeywords},
    {"del", parse_hd_del, nullptr, "BR", kHdDelKeywords},
    {"flush", parse_bridge_only, hd_flush, "BR"},
    {"show", parse_bridge_only, hd_show, "BR"},
};

// ---------------------------------------------------------------------------
// fdb

int fdb_del_port(const ParsedCommand &r, Context &) {
    return result(r, bridgeDelFdbByPort(r.bridge, r.value));
}
int fdb_del_name(const ParsedCommand &r, Context &) {
    return result(r, bridgeDelFdbByName(r.bridge, r.fdb_name));
}
int fdb_hold_time(const ParsedCommand &r, Context &) {
    return result(r, bridgeSetDravFdbHoldTime(r.bridge, r.value));
}

// The record's name field holds the name and its terminator.
bool take_fdb_name(Cursor &c) {
    return c.name(c.keyword, DRAV_WIRE_FDB_NAME_SIZE - 1, c.request.fdb_name);
}

constexpr Keyword kFdbDelKeywords[] = {
    {"port", take_value, fdb_del_port, Values::number},
    {"name", take_fdb_name, fdb_del_name, Values::name},
};

bool parse_fdb_del(Cursor &c) {
    return c.bridge() && choose(c, c.rows, "keyword", "missing \"port N\" or \"name NAME\"");
}

constexpr Command kFdbCommands[] = {
    {"del", parse_fdb_del, nullptr, "BR", kFdbDelKeywords},
    {"hold-time", parse_bridge_number, fdb_hold_time, "BR N"},
    {"show", parse_bridge_only, fdb_show, "BR"},
};

// ---------------------------------------------------------------------------
// table

struct TableName {
    std::string_view name;
    uint32_t kind;
};

constexpr TableName kTableNames[] = {
    {"ha", DRAV_TABLE_HA},
    {"hd", DRAV_TABLE_HD},
    {"fdb", DRAV_TABLE_FDB},
    {"ha-secondary", DRAV_TABLE_HA_SECONDARY},
};

// A kind by name or number that has the command's direction.
bool table_kind(Cursor &c, uint8_t direction) {
    const char *word = c.peek();
    if (word == nullptr) {
        return c.fail("missing table kind");
    }
    ParsedCommand &r = c.request;
    const int index = match(std::span<const TableName>(kTableNames), word);
    if (index >= 0) {
        r.table_kind = kTableNames[index].kind;
        c.next();
    } else if (index == kAmbiguous) {
        return c.unmatched(std::span<const TableName>(kTableNames), word, index, "table kind");
    } else if (!c.number("table kind", 0, DRAV_TABLE_KIND_COUNT - 1, r.table_kind)) {
        return false;
    }
    // Each kind offers a read, a write or both; the other is the tool's to refuse.
    const TableKind &kind = kTableKinds[r.table_kind];
    if ((kind.directions & direction) == 0) {
        return c.fail("table kind %u cannot be %s", r.table_kind,
                      direction == kTableGet ? "read, only written" : "written, only read");
    }
    r.protocol = kind.protocol;
    return true;
}

bool parse_table_show(Cursor &c) {
    return c.bridge() && table_kind(c, kTableGet) && c.end();
}

bool parse_table_set(Cursor &c) {
    if (!c.bridge() || !table_kind(c, kTableSet)) {
        return false;
    }
    c.request.file = c.next();
    return c.request.file != nullptr ? c.end() : c.fail("missing FILE");
}

constexpr Command kTableCommands[] = {
    {"show", parse_table_show, table_show, "BR KIND"},
    {"set", parse_table_set, table_set, "BR KIND FILE"},
};

// ---------------------------------------------------------------------------
// The objects.

constexpr Object kObjectRows[] = {
    {"bridge", kBridgeCommands,
     "where  BR := a bridge name of at most 15 characters\n"
     "       N := a 32-bit signed number (decimal or 0x hex)\n"
     "       NAME := at most 16 characters; HEX4 := 4 bytes as hex, in memory order\n"
     "       TYPE := 1536 to 1539; PROTO := a netlink protocol, 0 to 31\n"
     "       MSGTYPE := 0 to 65535; HEX := 0 to 1024 bytes as hex\n"
     "       The module reads no setting back: nothing shows what was set.\n"},
    {"link", kLinkCommands,
     "where  IF := an existing interface; BR := a bridge name\n"
     "       N := a 32-bit signed number (decimal or 0x hex)\n"
     "       The module reads no setting back: nothing shows what was set.\n"},
    {"ha", kHaCommands,
     "where  value-a, value-d := -32768 to 32767; value-b, value-c := 0 to 65535\n"
     "       value-e, N := a 32-bit signed number; VALUE, flags := 0 to 255\n"
     "       MAC := aa:bb:cc:dd:ee:ff; IF := an existing interface, or ifN for index N\n"
     "       (if0: an empty slot). An entry's key is value-a (0 if not named) and addr-2.\n"
     "       A line of ha show is valid after \"ha add BR\".\n"},
    {"hd", kHdCommands,
     "where  MAC := aa:bb:cc:dd:ee:ff; IF := an existing interface\n"
     "       N := a 32-bit signed number. A line of hd show is valid after \"hd add BR\".\n"},
    {"fdb", kFdbCommands, "where  N := a 32-bit signed number; NAME := at most 15 characters\n"},
    {"table", kTableCommands,
     "where  KIND := { ha | hd | fdb | ha-secondary | 0 to 8 }; show reads kinds 0 to 4, 7\n"
     "       and 8, set writes kinds 0, 1, 5 and 6\n"
     "       FILE := entries as hex, one a line, '#' comments; - for standard input\n"
     "       set on ha and hd adds the entries (an entry with the same key is replaced);\n"
     "       set on kinds 5 and 6 replaces the whole table with the entries\n"},
};

}  // namespace

constexpr std::span<const Object> kObjects = kObjectRows;

std::string_view top_usage() {
    using Top = usage_text::Top<kObjectRows>;
    return {Top::text.data(), Top::text.size()};
}

std::string_view usage(const Object &object, const Command &command) {
    using Texts = usage_text::Texts<kObjectRows>;
    size_t index = static_cast<size_t>(&command - object.commands.data());
    for (const Object *o = kObjectRows; o != &object; ++o) {
        index += o->commands.size();
    }
    return {Texts::text.data() + Texts::starts[index],
            static_cast<size_t>(Texts::starts[index + 1] - Texts::starts[index])};
}

}  // namespace dravctl::cli
