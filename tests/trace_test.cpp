// The stand-in's trace lines, field by field for each kind of payload: what
// a reader of --trace sees of a request and of its reply.
#include <net/if.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dravctl.h"
#include "model/trace.hpp"
#include "wire_description.h"
#include "wire.hpp"

namespace {

using wire::frame;

// Lays the values end to end in host byte order, so n values make a payload of 4n bytes:
// words({7}) is the 4-byte delete by port below.
std::vector<uint8_t> words(std::initializer_list<uint32_t> values) {
    std::vector<uint8_t> out(values.size() * 4);
    size_t at = 0;
    for (const uint32_t value : values) {
        memcpy(out.data() + at, &value, 4);
        at += 4;
    }
    return out;
}

// A 36-byte payload: two 16-byte names at 0 and 16, then a signed word at 32. The vector starts
// zeroed, so the second name is terminated while the first runs right up to its neighbour. A
// reader that looked only for a terminator would carry on into "x".
std::vector<uint8_t> couple() {
    std::vector<uint8_t> out(36);
    memset(out.data(), 'a', 16);  // the first name fills its field, no terminator
    memcpy(out.data() + 16, "x\001y", 3);
    const int32_t value = -7;
    memcpy(out.data() + 32, &value, 4);
    return out;
}

// 20 bytes: the name's length, then a 16-byte field that resize() pads with zeros. It is sent
// under the same type as the 4-byte delete by port, so the payload is what tells the two apart.
std::vector<uint8_t> fdb_name() {
    std::vector<uint8_t> out = words({4});
    out.resize(20);
    memcpy(out.data() + 4, "eth1", 4);
    return out;
}

template <typename Record>
std::vector<uint8_t> bytes_of(const Record &r, size_t copies = 1) {
    std::vector<uint8_t> out(sizeof r * copies);
    for (size_t i = 0; i < copies; ++i) {
        memcpy(out.data() + i * sizeof r, &r, sizeof r);
    }
    return out;
}

// Entries whose every field differs from the others, interfaces among
// them: one with the system's name for it, one without.
ha_entry every_ha_field(unsigned lo) {
    ha_entry e{};
    e.value_a = -2;
    const uint8_t a1[6] = {2, 0, 0, 0, 0, 1}, a2[6] = {2, 0, 0, 0, 0, 2},
                  a3[6] = {2, 0, 0, 0, 0, 3};
    memcpy(e.addr_1, a1, 6);
    memcpy(e.addr_2, a2, 6);
    memcpy(e.addr_3, a3, 6);
    e.value_b = 4;
    e.value_c = 5;
    e.value_d = -6;
    e.value_e = -7;
    e.if_slots[0] = {lo, 8};
    e.if_slots[2] = {4000000, 9};
    e.entry_flags = DRAV_HA_LOCAL_BIT;
    return e;
}

hd_entry every_hd_field(unsigned lo) {
    hd_entry e{};
    const uint8_t mac[6] = {2, 0, 0, 0, 0, 0xa}, id[6] = {0x49, 0x44, 0, 0, 0, 0xb};
    memcpy(e.mac_addr, mac, 6);
    memcpy(e.id, id, 6);
    e.if_index_1 = 4000000;
    e.if_index_2 = lo;
    e.entry_value = -3;
    return e;
}

// `line` is a std::string, not a literal, because one row builds its text at run time from
// drav_wire_unknown_type(). `what` is only printed when a row fails.
struct RequestCase {
    const char *what;
    int protocol;
    uint16_t type;
    std::vector<uint8_t> payload;
    std::string line;
};

TEST(Trace, EachPayloadShowsItsFields) {
    const unsigned lo = if_nametoindex("lo");
    ASSERT_NE(lo, 0u) << "the loopback interface names an index";
    // The index as every reader shows it, the system's name after it.
    const std::string named = std::to_string(lo) + " (lo)";
    const std::string ha_line =
        "value_a=-2 addr_1=02:00:00:00:00:01 addr_2=02:00:00:00:00:02 "
        "addr_3=02:00:00:00:00:03 value_b=4 value_c=5 value_d=-6 "
        "if_slots[0].if_index=" +
        named +
        " if_slots[0].if_value=8 if_slots[2].if_index=4000000 if_slots[2].if_value=9 "
        "value_e=-7 entry_flags=0x10";
    const std::string hd_line =
        "mac_addr=02:00:00:00:00:0a id=49:44:00:00:00:0b "
        "if_index_1=4000000 if_index_2=" +
        named + " entry_value=-3";
    const RequestCase cases[] = {
        {"an HA entry, each field its own", 25, DRAV_MSG_HA_ADD, bytes_of(every_ha_field(lo)),
         "-> 25 HA_ADD \"br0\" " + ha_line},
        {"an HA write of two: the count and the first", 25, DRAV_MSG_HA_ADD,
         bytes_of(every_ha_field(lo), 2), "-> 25 HA_ADD \"br0\" entries=2 first: " + ha_line},
        {"an HD entry, each interface its own", 25, DRAV_MSG_HD_ADD, bytes_of(every_hd_field(lo)),
         "-> 25 HD_ADD \"br0\" " + hd_line},
        {"an HD write of three", 25, DRAV_MSG_HD_ADD, bytes_of(every_hd_field(lo), 3),
         "-> 25 HD_ADD \"br0\" entries=3 first: " + hd_line},
        {"an HD delete by MAC names the MAC", 25, DRAV_MSG_HD_DEL_BY_MAC,
         bytes_of(every_hd_field(lo)), "-> 25 HD_DEL_BY_MAC \"br0\" mac_addr=02:00:00:00:00:0a"},
        {"an HD delete by id names the id", 25, DRAV_MSG_HD_DEL_BY_ID, bytes_of(every_hd_field(lo)),
         "-> 25 HD_DEL_BY_ID \"br0\" id=49:44:00:00:00:0b"},
        {"a setting names its interface", 25, DRAV_MSG_SET_IF_PATH,
         words({lo, 9, 9, 9, 9, 9, 9, 3, 9}),
         "-> 25 SET_IF_PATH \"br0\" if_index=" + named + " path=3"},
        {"a word, signed", 25, DRAV_MSG_SET_TCPSP, words({0xFFFFFFFBu}),
         "-> 25 SET_TCPSP \"br0\" tcp_sp=-5"},
        {"each word under its own name", 25, DRAV_MSG_SET_FLOOD_LIMIT, words({77}),
         "-> 25 SET_FLOOD_LIMIT \"br0\" flood_limit=77"},
        {"the mode, unsigned", 25, DRAV_MSG_SET_BRIDGE_MODE, words({1}),
         "-> 25 SET_BRIDGE_MODE \"br0\" mode=1"},
        {"the path-switch record, as its bytes",
         25,
         DRAV_MSG_PATH_SWITCH,
         {1, 2, 3, 0xfe},
         "-> 25 PATH_SWITCH \"br0\" record=010203fe"},
        {"an advanced path-switch value", 25, DRAV_MSG_PATH_SWITCH_ADVANCED_LAST, words({6}),
         "-> 25 PATH_SWITCH_ADVANCED \"br0\" path_switch_advanced=6"},
        {"a couple: a full name and an unprintable byte", 25, DRAV_MSG_SET_COUPLE, couple(),
         "-> 25 SET_COUPLE \"br0\" name_1=\"aaaaaaaaaaaaaaaa\" name_2=\"x\\x01y\" value=-7"},
        {"the group setting carries two fields", 25, DRAV_MSG_SET_IF_GROUP,
         words({0, 0xFFFFFFFFu, 2, 9, 9, 9, 9, 9, 9}),
         "-> 25 SET_IF_GROUP \"br0\" if_index=0 group_1=-1 group_2=2"},
        {"broadcast is the third word", 25, DRAV_MSG_SET_IF_BROADCAST,
         words({0, 9, 9, 1, 9, 9, 9, 9, 9}),
         "-> 25 SET_IF_BROADCAST \"br0\" if_index=0 broadcast=1"},
        {"path is the eighth word", 25, DRAV_MSG_SET_IF_PATH, words({0, 9, 9, 9, 9, 9, 9, 3, 9}),
         "-> 25 SET_IF_PATH \"br0\" if_index=0 path=3"},
        {"needha is the last word", 25, DRAV_MSG_SET_IF_NEEDHA, words({0, 9, 9, 9, 9, 9, 9, 9, 1}),
         "-> 25 SET_IF_NEEDHA \"br0\" if_index=0 needha=1"},
        {"a forwarding delete by port", 25, DRAV_MSG_FDB_DELETE, words({7}),
         "-> 25 FDB_DELETE \"br0\" port=7"},
        {"a forwarding delete by name", 25, DRAV_MSG_FDB_DELETE, fdb_name(),
         "-> 25 FDB_DELETE \"br0\" name_len=4 name=\"eth1\""},
        {"a read's room, in whole entries", 25, DRAV_MSG_HA_GET_TABLE,
         std::vector<uint8_t>(2 * sizeof(ha_entry) + 50),
         "-> 25 HA_GET_TABLE \"br0\" kind=HA room=2"},
        {"a read of the secondary table", 25, DRAV_MSG_HA_GET_TABLE_SECONDARY,
         std::vector<uint8_t>(sizeof(ha_entry)),
         "-> 25 HA_GET_TABLE_SECONDARY \"br0\" kind=HA_SECONDARY room=1"},
        {"a read of an opaque kind on 27", 27, DRAV_MSG_GET_TABLE_KIND_4, std::vector<uint8_t>(104),
         "-> 27 GET_TABLE_KIND_4 \"br0\" kind=4 room=2"},
        {"a write of an opaque kind", 27, DRAV_MSG_SET_TABLE_KIND_6, std::vector<uint8_t>(3 * 88),
         "-> 27 SET_TABLE_KIND_6 \"br0\" kind=6 entries=3"},
        {"a snooping payload of its own type", 27, 300, std::vector<uint8_t>(8),
         "-> 27 SNOOPING_OR_EVENT_INFO \"br0\" type=300 payload=8 bytes"},
        {"a type that the module does not know", 25, drav_wire_unknown_type(), words({1}),
         "-> 25 UNKNOWN_TYPE_" + std::to_string(drav_wire_unknown_type()) +
             " \"br0\" payload=4 bytes"},
        {"a couple of the wrong length", 25, DRAV_MSG_SET_COUPLE, words({1}),
         "-> 25 SET_COUPLE \"br0\" payload=4 bytes"},
        {"a path-switch record of the wrong length",
         25,
         DRAV_MSG_PATH_SWITCH,
         {},
         "-> 25 PATH_SWITCH \"br0\" payload=0 bytes"},
    };
    for (const RequestCase &c : cases) {
        const std::vector<uint8_t> f = frame(c.type, c.payload);
        EXPECT_EQ(standin::describe_request(c.protocol, f.data(), f.size()), c.line) << c.what;
    }
}

// An HA set is traced as what its entry asks for, by the same rule that the
// model acts on.
TEST(Trace, AnHaSetSaysWhetherItSetsAggregatesOrDeletes) {
    ha_entry key{};
    key.value_a = 9;
    key.addr_2[5] = 0x11;
    key.value_d = 4;  // a delete carries value_d, value_e and the first interface too
    key.value_e = 5;
    key.if_slots[0].if_index = 1;
    ha_entry aggr = key;
    aggr.entry_flags = DRAV_HA_AGGR_BIT;
    ha_entry set = key;
    // One nonzero value in a slot is enough to turn the delete into a set; the interface index
    // already in slot 0 is not.
    set.if_slots[2].if_value = 1;
    // The rows refer to the locals above rather than copying them, so those must outlive the loop.
    const struct {
        const ha_entry &entry;
        const char *kind;
    } cases[] = {{key, "delete"}, {aggr, "aggr"}, {set, "set"}};
    for (const auto &c : cases) {
        const auto *entry = reinterpret_cast<const uint8_t *>(&c.entry);
        const std::vector<uint8_t> f =
            frame(DRAV_MSG_HA_SET, std::vector<uint8_t>(entry, entry + sizeof c.entry));
        const std::string line = standin::describe_request(25, f.data(), f.size());
        // rfind from position 0 is a prefix test: it checks the kind and the first field and
        // leaves the rest of the line open.
        EXPECT_EQ(line.rfind(std::string("-> 25 HA_SET \"br0\" ") + c.kind + " value_a=9 ", 0), 0u)
            << line;
    }
}

// Each reply carries 300 required bytes, yet only the table read's line may show byte counts.
// Status 99 stands for a code with no name.
TEST(Trace, AReplyNamesItsStatusAndAReadItsByteCounts) {
    const struct {
        uint16_t type;
        uint32_t status;
        const char *line;
    } cases[] = {
        {DRAV_MSG_HA_GET_TABLE, DRAV_STATUS_BUFFER_OVERFLOW,
         "<- 25 HA_GET_TABLE \"br0\" DRAV_STATUS_BUFFER_OVERFLOW bytes_returned=0 "
         "bytes_required=300"},
        {DRAV_MSG_SET_TCPSP, DRAV_STATUS_NOT_FOUND,
         "<- 25 SET_TCPSP \"br0\" DRAV_STATUS_NOT_FOUND"},
        {DRAV_MSG_SET_TCPSP, 99, "<- 25 SET_TCPSP \"br0\" DRAV_STATUS_UNKNOWN"},
    };
    for (const auto &c : cases) {
        // The frame has no payload; the reply's fields are then written over its header by offset.
        std::vector<uint8_t> f = frame(c.type, {});
        memcpy(f.data() + offsetof(bridge_msg_header, status), &c.status, 4);
        const uint32_t required = 300;
        memcpy(f.data() + offsetof(bridge_msg_header, bytes_required), &required, 4);
        EXPECT_EQ(standin::describe_reply(25, f.data(), f.size()), c.line);
    }
}

}  // namespace
