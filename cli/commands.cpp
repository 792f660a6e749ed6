// The commands of dravctl, object by object, in the manner of ip: each
// command row names the parser of its arguments and the handler that makes
// the request, and each keyword row the code that takes its values. A
// request that is one call of the library has its handler here, next to its
// row; the others are in execute.cpp.
#include <linux/netlink.h>

#include "execute.hpp"
#include "grammar.hpp"
#include "table_kinds.hpp"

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

template <const auto &Table>
bool parse_bridge_keywords(Cursor &c) {
    return c.bridge() && keywords(c, Table);
}

bool take_value(Cursor &c) {
    return c.int32(c.keyword, c.request.value);
}

bool take_bridge(Cursor &c) {
    return c.bridge();
}

// ---------------------------------------------------------------------------
// bridge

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

bool parse_bridge_mode(Cursor &c) {
    return c.bridge() && c.number("mode", 0, 1, c.request.value) && c.end();
}

bool take_couple(Cursor &c) {
    Request &r = c.request;
    return c.name(c.keyword, DRAV_BRIDGE_NAME_SIZE, r.name_1) &&
           c.name(c.keyword, DRAV_BRIDGE_NAME_SIZE, r.name_2) && c.int32(c.keyword, r.value_2);
}

bool take_path_switch(Cursor &c) {
    return c.hex(c.keyword, DRAV_WIRE_PATH_SWITCH_SIZE, DRAV_WIRE_PATH_SWITCH_SIZE);
}

bool take_path_switch_adv(Cursor &c) {
    return c.number(c.keyword, DRAV_MSG_PATH_SWITCH_ADVANCED_FIRST,
                    DRAV_MSG_PATH_SWITCH_ADVANCED_LAST, c.request.type) &&
           c.int32(c.keyword, c.request.value_2);
}

bool take_event_info(Cursor &c) {
    Request &r = c.request;
    return c.number(c.keyword, 0, MAX_LINKS - 1, r.protocol) &&
           c.number(c.keyword, 0, UINT16_MAX, r.type) && c.int32(c.keyword, r.value_2);
}

bool take_snooping(Cursor &c) {
    c.request.protocol = DRAV_NETLINK_PROTOCOL_SNOOPING;
    return c.number(c.keyword, 0, UINT16_MAX, c.request.type) && c.hex(c.keyword, 0, kMaxDataBytes);
}

constexpr Keyword kBridgeSettings[] = {
    {"tcpsp", take_value, bridge_tcpsp},
    {"followre", take_value, bridge_followre},
    {"flood-limit", take_value, bridge_flood_limit},
    {"couple", take_couple, bridge_couple},
    {"path-switch", take_path_switch, bridge_path_switch},
    {"path-switch-adv", take_path_switch_adv, bridge_path_switch_adv},
    {"end-marker-timeout", take_value, bridge_end_marker_timeout},
    {"event-info", take_event_info, bridge_event_info},
    {"snooping", take_snooping, bridge_snooping},
};

bool parse_bridge_set(Cursor &c) {
    return c.bridge() && choose(c, kBridgeSettings, "setting", "missing setting");
}

constexpr Command kBridgeCommands[] = {
    {"attach", parse_bridge_only, bridge_attach, "attach BR"},
    {"detach", parse_bridge_only, bridge_detach, "detach BR"},
    {"mode", parse_bridge_mode, bridge_mode, "mode BR { 0 | 1 }"},
    {"set", parse_bridge_set, nullptr,
     "set BR { tcpsp N | followre N | flood-limit N | couple NAME NAME N |\n"
     "path-switch HEX4 | path-switch-adv TYPE N | end-marker-timeout N |\n"
     "event-info PROTO MSGTYPE N | snooping MSGTYPE HEX }"},
};

// ---------------------------------------------------------------------------
// link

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

bool take_link_dev(Cursor &c) {
    return c.dev(c.request.name_1);
}

bool take_group(Cursor &c) {
    return c.int32(c.keyword, c.request.value) && c.int32(c.keyword, c.request.value_2);
}

bool take_on_off(Cursor &c) {
    return c.on_off(c.keyword, c.request.value);
}

constexpr Keyword kLinkKeywords[] = {
    {"dev", take_link_dev, nullptr, kRequired | kArgIf},
    {"bridge", take_bridge, nullptr, kRequired | kArgBr},
    {"group", take_group, link_group},
    {"broadcast", take_on_off, link_broadcast},
    {"type", take_value, link_type},
    {"compat", take_value, link_compat},
    {"class", take_value, link_class},
    {"path", take_value, link_path},
    {"needha", take_on_off, link_needha},
};

bool parse_link_set(Cursor &c) {
    return keywords(c, kLinkKeywords) &&
           (c.request.handler != nullptr ? true : c.fail("missing setting"));
}

constexpr Command kLinkCommands[] = {
    {"set", parse_link_set, nullptr,
     "set dev IF bridge BR { group N N | broadcast { on | off } | type N |\n"
     "compat N | class N | path N | needha { on | off } }"},
};

// ---------------------------------------------------------------------------
// ha

int ha_replace(const Request &r, Context &) {
    return entry_result(
        r, bridgeSetHATableEntries(r.bridge, r.value_a, r.addr_1, r.addr_2, r.value_b, r.value_c,
                                   r.devs[0], r.value_d, r.value_e));
}
int ha_del(const Request &r, Context &) {
    return entry_result(
        r, bridgeDelHATableEntries(r.bridge, r.value_a, r.addr_2, r.value_d, r.value_e));
}
int ha_aging(const Request &r, Context &) {
    return result(r, bridgeSetHATableAgingParams(r.bridge, r.value));
}
int ha_flush(const Request &r, Context &) {
    return result(r, bridgeFlushHATable(r.bridge));
}

// An interface of an entry, in the next free slot, with the slot's value
// after it where the command takes one.
bool ha_slot(Cursor &c, bool with_value) {
    Request &r = c.request;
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

// The fields that a request changes in an entry that the module holds are
// marked in Request::named.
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
constexpr Keyword kAddr2 = {"addr-2", take_addr_2, nullptr, kKey | kArgMac};
constexpr Keyword kValueA = {"value-a", take_value_a};
constexpr Keyword kAddr1 = {"addr-1", take_addr_1};
constexpr Keyword kAddr3 = {"addr-3", take_addr_3};
constexpr Keyword kValueB = {"value-b", take_value_b};
constexpr Keyword kValueC = {"value-c", take_value_c};
constexpr Keyword kValueD = {"value-d", take_value_d};
constexpr Keyword kValueE = {"value-e", take_value_e};
constexpr Keyword kDevSlots = {"dev", take_slot, nullptr, kRepeatable};
constexpr Keyword kNeedsDevSlots = {"dev", take_slot, nullptr, kRepeatable | kRequired | kArgIf};

constexpr Keyword kHaAddKeywords[] = {
    kNeedsDevSlots,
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
    {"flags", take_flags},
};

constexpr Keyword kHaSetKeywords[] = {
    kDevSlots, kValueA, kAddr1, kAddr2, kAddr3, kValueB, kValueC, kValueD, kValueE,
};

// What the library's set carries: one interface, no addr-3.
constexpr Keyword kHaReplaceKeywords[] = {
    {"dev", take_slot_alone, nullptr, kRequired | kArgIf},
    kValueA,
    kAddr1,
    kAddr2,
    kValueB,
    kValueC,
    kValueD,
    kValueE,
};

constexpr Keyword kHaAggrKeywords[] = {kAddr2, kNeedsDevSlots, kValueA, kValueD, kValueE};
constexpr Keyword kHaDelKeywords[] = {kAddr2, kValueA, kValueD, kValueE};
constexpr Keyword kHaKeyKeywords[] = {kAddr2, kValueA};

bool take_secondary(Cursor &c) {
    c.request.secondary = true;
    return true;
}

constexpr Keyword kHaShowKeywords[] = {{"secondary", take_secondary}};

constexpr Command kHaCommands[] = {
    {"add", parse_bridge_keywords<kHaAddKeywords>, ha_add,
     "add BR addr-2 MAC dev IF [ VALUE ] [ dev IF [ VALUE ] [ dev IF [ VALUE ] ] ]\n"
     "[ value-a N ] [ addr-1 MAC ] [ addr-3 MAC ] [ value-b N ] [ value-c N ]\n"
     "[ value-d N ] [ value-e N ] [ local ] [ aggr ] [ flags N ]"},
    {"set", parse_bridge_keywords<kHaSetKeywords>, ha_set,
     "set BR addr-2 MAC [ value-a N ] [ dev IF [ VALUE ] ... ] [ addr-1 MAC ] [ addr-3 MAC ]\n"
     "[ value-b N ] [ value-c N ] [ value-d N ] [ value-e N ]\n"
     "(reads the entry and changes only the fields named)"},
    {"replace", parse_bridge_keywords<kHaReplaceKeywords>, ha_replace,
     "replace BR addr-2 MAC dev IF [ value-a N ] [ addr-1 MAC ]\n"
     "[ value-b N ] [ value-c N ] [ value-d N ] [ value-e N ]\n"
     "(sends a whole entry: the fields not named are zero)"},
    {"aggr", parse_bridge_keywords<kHaAggrKeywords>, ha_aggr,
     "aggr BR addr-2 MAC dev IF [ VALUE ] [ dev IF [ VALUE ] [ dev IF [ VALUE ] ] ]\n"
     "[ value-a N ] [ value-d N ] [ value-e N ]\n"
     "(reads the entry and makes it an aggr entry over these interfaces)"},
    {"del", parse_bridge_keywords<kHaDelKeywords>, ha_del,
     "del BR addr-2 MAC [ value-a N ] [ value-d N ] [ value-e N ]"},
    {"toggle-local", parse_bridge_keywords<kHaKeyKeywords>, ha_toggle_local,
     "toggle-local BR addr-2 MAC [ value-a N ]"},
    {"aging", parse_bridge_number, ha_aging, "aging BR N"},
    {"flush", parse_bridge_only, ha_flush, "flush BR"},
    {"show", parse_bridge_keywords<kHaShowKeywords>, ha_show, "show BR [ secondary ]"},
};

// ---------------------------------------------------------------------------
// hd

int hd_add(const Request &r, Context &) {
    return result(r,
                  bridgeAddHDTableEntries(r.bridge, r.mac, r.id, r.devs[0], r.devs[1], r.hd_value));
}
int hd_set(const Request &r, Context &) {
    return entry_result(r, bridgeSetHDTableEntries(r.bridge, r.mac, r.id, r.devs[0], r.devs[1]));
}
int hd_del_mac(const Request &r, Context &) {
    return entry_result(r, bridgeDelHDTableEntriesByMAC(r.bridge, r.mac));
}
int hd_del_id(const Request &r, Context &) {
    return entry_result(r, bridgeDelHDTableEntriesByID(r.bridge, r.id));
}
int hd_flush(const Request &r, Context &) {
    return result(r, bridgeFlushHDTable(r.bridge));
}

bool take_mac(Cursor &c) {
    return c.mac(c.keyword, c.request.mac);
}
bool take_id(Cursor &c) {
    return c.mac(c.keyword, c.request.id);
}
bool take_hd_dev(Cursor &c) {
    Request &r = c.request;
    if (r.dev_count == 2) {
        return c.fail("\"dev\" given more than twice");
    }
    return c.dev(r.devs[r.dev_count++]);
}
bool take_hd_value(Cursor &c) {
    return c.int32(c.keyword, c.request.hd_value);
}
// hd set sends no value: the keyword is known, and refused.
bool refuse_hd_value(Cursor &c) {
    return c.fail("unknown keyword \"%s\"", c.keyword);
}

constexpr Keyword kHdMac = {"mac", take_mac, nullptr, kRequired | kArgMac};
constexpr Keyword kHdId = {"id", take_id, nullptr, kRequired | kArgMac};
constexpr Keyword kHdDev = {"dev", take_hd_dev, nullptr, kRepeatable};

constexpr Keyword kHdAddKeywords[] = {kHdMac, kHdId, kHdDev, {"value", take_hd_value}};
constexpr Keyword kHdSetKeywords[] = {kHdMac, kHdId, kHdDev, {"value", refuse_hd_value}};

// An entry names its two interfaces: "dev" twice.
template <const auto &Table>
bool parse_hd_entry(Cursor &c) {
    return c.bridge() && keywords(c, Table) &&
           (c.request.dev_count == 2 ? true : c.fail("missing \"dev IF dev IF\""));
}

constexpr Keyword kHdDelKeywords[] = {
    {"mac", take_mac, hd_del_mac},
    {"id", take_id, hd_del_id},
};

bool parse_hd_del(Cursor &c) {
    return c.bridge() && choose(c, kHdDelKeywords, "keyword", "missing \"mac MAC\" or \"id MAC\"");
}

constexpr Command kHdCommands[] = {
    {"add", parse_hd_entry<kHdAddKeywords>, hd_add,
     "add BR mac MAC id MAC dev IF dev IF [ value N ]"},
    {"set", parse_hd_entry<kHdSetKeywords>, hd_set, "set BR mac MAC id MAC dev IF dev IF"},
    {"del", parse_hd_del, nullptr, "del BR { mac MAC | id MAC }"},
    {"flush", parse_bridge_only, hd_flush, "flush BR"},
    {"show", parse_bridge_only, hd_show, "show BR"},
};

// ---------------------------------------------------------------------------
// fdb

int fdb_del_port(const Request &r, Context &) {
    return result(r, bridgeDelFdbByPort(r.bridge, r.value));
}
int fdb_del_name(const Request &r, Context &) {
    return result(r, bridgeDelFdbByName(r.bridge, r.name_1));
}
int fdb_hold_time(const Request &r, Context &) {
    return result(r, bridgeSetDravFdbHoldTime(r.bridge, r.value));
}

// The record's name field holds the name and its terminator.
bool take_fdb_name(Cursor &c) {
    return c.name(c.keyword, DRAV_WIRE_FDB_NAME_SIZE - 1, c.request.name_1);
}

constexpr Keyword kFdbDelKeywords[] = {
    {"port", take_value, fdb_del_port},
    {"name", take_fdb_name, fdb_del_name},
};

bool parse_fdb_del(Cursor &c) {
    return c.bridge() &&
           choose(c, kFdbDelKeywords, "keyword", "missing \"port N\" or \"name NAME\"");
}

constexpr Command kFdbCommands[] = {
    {"del", parse_fdb_del, nullptr, "del BR { port N | name NAME }"},
    {"hold-time", parse_bridge_number, fdb_hold_time, "hold-time BR N"},
    {"show", parse_bridge_only, fdb_show, "show BR"},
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
    Request &r = c.request;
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
    {"show", parse_table_show, table_show, "show BR KIND"},
    {"set", parse_table_set, table_set, "set BR KIND FILE"},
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
     "and 8, set writes kinds 0, 1, 5 and 6\n"
     "       FILE := entries as hex, one a line, '#' comments; - for standard input\n"
     "       set on ha and hd adds the entries (an entry with the same key is replaced);\n"
     "       set on kinds 5 and 6 replaces the whole table with the entries\n"},
};

}  // namespace

constexpr std::span<const Object> kObjects = kObjectRows;

}  // namespace dravctl::cli
