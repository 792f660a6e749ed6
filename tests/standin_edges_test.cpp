// The model at the edges of its answers: each length rule, each limit, each
// field of the delete rule, the toggle, and frames of the other byte order.
// The model is pure, so these drive it frame by frame.
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "dravctl.h"
#include "model/model.hpp"
#include "wire.hpp"

namespace {

using nlohmann::json;

using wire::frame;

template <typename Record>
std::vector<uint8_t> bytes_of(const Record &r) {
    std::vector<uint8_t> out(sizeof r);
    memcpy(out.data(), &r, sizeof r);
    return out;
}

template <typename Entry>
std::vector<uint8_t> bytes_of(std::initializer_list<Entry> entries) {
    std::vector<uint8_t> out;
    for (const Entry &e : entries) {
        const std::vector<uint8_t> one = bytes_of(e);
        out.insert(out.end(), one.begin(), one.end());
    }
    return out;
}

uint32_t status_of(const std::optional<standin::Bytes> &reply) {
    uint32_t status = 0xFFFFFFFFu;
    if (reply && reply->size() >= wire::kHeader) {
        memcpy(&status, reply->data() + offsetof(bridge_msg_header, status), 4);
    }
    return status;
}

class Edges : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(send(DRAV_MSG_ATTACH, {}), DRAV_STATUS_SUCCESS);
    }

    uint32_t send(uint16_t type, const std::vector<uint8_t> &payload, int protocol = 25,
                  const char *bridge = "br0") {
        const std::vector<uint8_t> f = frame(type, payload, bridge);
        return status_of(model.reply_to(protocol, f.data(), f.size()));
    }
    // The HA table's size, from a read with no room, which says what it needs.
    size_t ha_count() {
        const std::vector<uint8_t> f = frame(DRAV_MSG_HA_GET_TABLE, {});
        const auto reply = model.reply_to(25, f.data(), f.size());
        uint32_t required = 0;
        if (reply && reply->size() >= wire::kHeader) {
            memcpy(&required, reply->data() + offsetof(bridge_msg_header, bytes_required), 4);
        }
        return required / sizeof(ha_entry);
    }

    standin::Model model;
};

ha_entry key(int16_t value_a, uint8_t last) {
    ha_entry e{};
    e.value_a = value_a;
    const uint8_t addr[6] = {0x02, 0, 0, 0, static_cast<uint8_t>(value_a), last};
    memcpy(e.addr_2, addr, 6);
    return e;
}

// Each length rule one byte short, exact and one byte over.
TEST_F(Edges, EachFixedLengthIsTakenExactlyAndRefusedOneByteEitherSide) {
    if_settings on_one{};
    on_one.if_index = 1;
    struct Rule {
        const char *what;
        uint16_t type;
        size_t exact;
        int protocol;
        std::vector<uint8_t> content;  // the exact payload; padded or cut for the others
    };
    const std::vector<uint8_t> fdb_name = wire::Bytes(20).u32(0, 2).text(4, "e1").bytes();
    const Rule rules[] = {
        {"one-word request", DRAV_MSG_SET_TCPSP, 4, 25, {}},
        {"couple", DRAV_MSG_SET_COUPLE, 36, 25, {}},
        {"per-interface setting", DRAV_MSG_SET_IF_TYPE, 36, 25, bytes_of(on_one)},
        {"forwarding delete by port", DRAV_MSG_FDB_DELETE, 4, 25, {}},
        {"forwarding delete by name", DRAV_MSG_FDB_DELETE, 20, 25, fdb_name},
        {"HD set", DRAV_MSG_HD_SET, 24, 25, {}},
        {"HD delete by MAC", DRAV_MSG_HD_DEL_BY_MAC, 24, 25, {}},
        {"HD delete by id", DRAV_MSG_HD_DEL_BY_ID, 24, 25, {}},
        {"flush", DRAV_MSG_HA_FLUSH, 0, 25, {}},
    };
    for (const Rule &rule : rules) {
        SCOPED_TRACE(rule.what);
        std::vector<uint8_t> exact = rule.content;
        exact.resize(rule.exact);
        const uint32_t taken = send(rule.type, exact, rule.protocol);
        EXPECT_NE(taken, DRAV_STATUS_INVALID_PARAMETER) << "exact length";
        for (const long delta : {-1L, 1L}) {
            if (static_cast<long>(rule.exact) + delta < 0) {
                continue;
            }
            std::vector<uint8_t> other = exact;
            other.resize(static_cast<size_t>(static_cast<long>(rule.exact) + delta));
            EXPECT_EQ(send(rule.type, other, rule.protocol), DRAV_STATUS_INVALID_PARAMETER)
                << delta;
        }
    }
    // 514 and 515 take one entry exactly; the writes a whole number.
    for (const uint16_t type : {uint16_t{DRAV_MSG_HA_SET}, uint16_t{DRAV_MSG_HA_TOGGLE_LOCAL}}) {
        EXPECT_EQ(send(type, bytes_of(key(1, 1))), DRAV_STATUS_NOT_FOUND) << type;
        for (const size_t size : {size_t{99}, size_t{101}, size_t{200}}) {
            EXPECT_EQ(send(type, std::vector<uint8_t>(size)), DRAV_STATUS_INVALID_PARAMETER)
                << type;
        }
    }
    struct Write {
        uint16_t type;
        int protocol;
        size_t entry;
    };
    for (const Write w :
         {Write{DRAV_MSG_HA_ADD, 25, 100}, Write{DRAV_MSG_HD_ADD, 25, 24},
          Write{DRAV_MSG_SET_TABLE_KIND_5, 27, 2296}, Write{DRAV_MSG_SET_TABLE_KIND_6, 27, 88}}) {
        SCOPED_TRACE(w.type);
        EXPECT_EQ(send(w.type, std::vector<uint8_t>(2 * w.entry), w.protocol), DRAV_STATUS_SUCCESS);
        EXPECT_EQ(send(w.type, std::vector<uint8_t>(2 * w.entry - 1), w.protocol),
                  DRAV_STATUS_INVALID_PARAMETER);
        EXPECT_EQ(send(w.type, std::vector<uint8_t>(2 * w.entry + 1), w.protocol),
                  DRAV_STATUS_INVALID_PARAMETER);
    }
}

TEST_F(Edges, TheHeaderAndItsLengthWordAtTheirEdges) {
    const std::vector<uint8_t> attach = frame(DRAV_MSG_ATTACH, {});
    EXPECT_FALSE(model.reply_to(25, attach.data(), 51)) << "51 bytes: dropped";
    std::vector<uint8_t> header_only(attach.begin(), attach.end());
    EXPECT_TRUE(model.reply_to(25, header_only.data(), 52)) << "52 bytes: answered";
    for (const long delta : {-1L, 1L}) {
        std::vector<uint8_t> f = frame(DRAV_MSG_SET_TCPSP, std::vector<uint8_t>(4));
        const uint32_t lying = static_cast<uint32_t>(static_cast<long>(f.size()) + delta);
        memcpy(f.data(), &lying, 4);
        const auto reply = model.reply_to(25, f.data(), f.size());
        EXPECT_EQ(status_of(reply), DRAV_STATUS_INVALID_PARAMETER) << delta;
        EXPECT_EQ(reply->size(), wire::kHeader);
    }
}

// A success is as long as its request, whatever its length; a refusal is the
// header alone.
TEST_F(Edges, ARepliesLengthIsItsRequestsToTheByte) {
    for (const size_t payload :
         {size_t{0}, size_t{1}, size_t{5}, size_t{6}, size_t{7}, size_t{8}}) {
        const std::vector<uint8_t> f = frame(300, wire::pattern(payload), "br0");
        const auto reply = model.reply_to(27, f.data(), f.size());
        ASSERT_TRUE(reply);
        EXPECT_EQ(status_of(reply), DRAV_STATUS_SUCCESS);
        EXPECT_EQ(reply->size(), f.size()) << payload;
        uint32_t declared;
        memcpy(&declared, reply->data(), 4);
        EXPECT_EQ(declared, f.size()) << payload;
    }
    const std::vector<uint8_t> refused =
        frame(DRAV_MSG_SET_BRIDGE_MODE, wire::Bytes(4).u32(0, 2).bytes());
    EXPECT_EQ(model.reply_to(25, refused.data(), refused.size())->size(), wire::kHeader);
}

TEST_F(Edges, NamesAndValuesAtTheirLimits) {
    EXPECT_EQ(send(DRAV_MSG_ATTACH, {}, 25, "abcdefghijklmno"), DRAV_STATUS_SUCCESS)
        << "15 characters";
    std::vector<uint8_t> sixteen = frame(DRAV_MSG_ATTACH, {});
    memcpy(sixteen.data() + 16, "abcdefghijklmnop", 16);
    EXPECT_EQ(status_of(model.reply_to(25, sixteen.data(), sixteen.size())), DRAV_STATUS_NOT_FOUND)
        << "16 characters, no zero byte";
    EXPECT_EQ(send(DRAV_MSG_SET_BRIDGE_MODE, wire::Bytes(4).u32(0, 1).bytes()),
              DRAV_STATUS_SUCCESS);
    EXPECT_EQ(send(DRAV_MSG_SET_BRIDGE_MODE, wire::Bytes(4).u32(0, 2).bytes()),
              DRAV_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(send(DRAV_MSG_SET_IF_PATH, wire::Bytes(36).u32(0, 1).bytes()), DRAV_STATUS_SUCCESS);
    EXPECT_EQ(send(DRAV_MSG_SET_IF_PATH, wire::Bytes(36).u32(0, 0).bytes()),
              DRAV_STATUS_INVALID_PARAMETER);
    for (const uint32_t length_word : {3u, 5u}) {
        EXPECT_EQ(
            send(DRAV_MSG_FDB_DELETE, wire::Bytes(20).u32(0, length_word).text(4, "eth0").bytes()),
            DRAV_STATUS_INVALID_PARAMETER)
            << length_word;
    }
    EXPECT_EQ(
        send(DRAV_MSG_FDB_DELETE, wire::Bytes(20).u32(0, 15).text(4, "abcdefghijklmno").bytes()),
        DRAV_STATUS_SUCCESS)
        << "15 characters";
    EXPECT_EQ(
        send(DRAV_MSG_FDB_DELETE, wire::Bytes(20).u32(0, 16).text(4, "abcdefghijklmnop").bytes()),
        DRAV_STATUS_INVALID_PARAMETER)
        << "16 characters";
}

// 514 deletes only when nothing but the key, value_d, value_e and the first
// slot's interface is set: each other field alone makes it a set.
TEST_F(Edges, EachFieldOfTheDeleteRule) {
    struct Field {
        const char *name;
        std::function<void(ha_entry &)> set;
        bool deletes;
    };
    const Field fields[] = {
        {"nothing beside the key", [](ha_entry &) {}, true},
        {"value_d", [](ha_entry &e) { e.value_d = 1; }, true},
        {"value_e", [](ha_entry &e) { e.value_e = 1; }, true},
        {"slot 0 interface", [](ha_entry &e) { e.if_slots[0].if_index = 1; }, true},
        {"reserved bytes", [](ha_entry &e) { e.reserved_52[0] = 1; }, true},
        {"addr_1", [](ha_entry &e) { e.addr_1[5] = 1; }, false},
        {"addr_3", [](ha_entry &e) { e.addr_3[0] = 1; }, false},
        {"value_b", [](ha_entry &e) { e.value_b = 1; }, false},
        {"value_c", [](ha_entry &e) { e.value_c = 1; }, false},
        {"slot 0 value", [](ha_entry &e) { e.if_slots[0].if_value = 1; }, false},
        {"slot 1 interface", [](ha_entry &e) { e.if_slots[1].if_index = 1; }, false},
        {"slot 1 value", [](ha_entry &e) { e.if_slots[1].if_value = 1; }, false},
        {"slot 2 interface", [](ha_entry &e) { e.if_slots[2].if_index = 1; }, false},
        {"slot 2 value", [](ha_entry &e) { e.if_slots[2].if_value = 1; }, false},
        {"a flag bit", [](ha_entry &e) { e.entry_flags = DRAV_HA_LOCAL_BIT; }, false},
    };
    for (const Field &field : fields) {
        SCOPED_TRACE(field.name);
        ASSERT_EQ(send(DRAV_MSG_HA_FLUSH, {}), DRAV_STATUS_SUCCESS);
        ha_entry stored = key(7, 7);
        stored.value_b = 99;
        ASSERT_EQ(send(DRAV_MSG_HA_ADD, bytes_of(stored)), DRAV_STATUS_SUCCESS);
        ha_entry request = key(7, 7);
        field.set(request);
        EXPECT_EQ(send(DRAV_MSG_HA_SET, bytes_of(request)), DRAV_STATUS_SUCCESS);
        ASSERT_EQ(ha_count(), field.deletes ? 0u : 1u);
        if (!field.deletes) {
            const json e = model.to_json()["bridges"]["br0"]["ha"][0];
            EXPECT_EQ(e["value_b"], request.value_b) << "a set replaces the entry";
        }
    }
}

TEST_F(Edges, ToggleStoresTheFramesLocalBitEitherWayAndNothingElse) {
    for (const uint8_t stored_flags : {uint8_t{0x00}, uint8_t{0xFF}}) {
        for (const uint8_t sent_flags : {uint8_t{0x00}, uint8_t{0xFF}}) {
            SCOPED_TRACE(std::to_string(stored_flags) + " toggled with " +
                         std::to_string(sent_flags));
            ASSERT_EQ(send(DRAV_MSG_HA_FLUSH, {}), DRAV_STATUS_SUCCESS);
            ha_entry stored = key(3, 3);
            stored.entry_flags = stored_flags;
            ASSERT_EQ(send(DRAV_MSG_HA_ADD, bytes_of(stored)), DRAV_STATUS_SUCCESS);
            ha_entry toggle = key(3, 3);
            toggle.entry_flags = sent_flags;
            toggle.value_b = 5;
            ASSERT_EQ(send(DRAV_MSG_HA_TOGGLE_LOCAL, bytes_of(toggle)), DRAV_STATUS_SUCCESS);
            const json e = model.to_json()["bridges"]["br0"]["ha"][0];
            const int expected =
                (stored_flags & ~DRAV_HA_LOCAL_BIT) | (sent_flags & DRAV_HA_LOCAL_BIT);
            EXPECT_EQ(e["entry_flags"], expected);
            EXPECT_EQ(e["value_b"], 0);
        }
    }
}

// The limit is 65536 entries, a write all or nothing; a key given twice in
// one write counts once, and a replace needs no room.
TEST_F(Edges, TheTableLimitToTheEntry) {
    std::vector<ha_entry> entries;
    for (int i = 0; i < 65535; ++i) {
        entries.push_back(key(static_cast<int16_t>(i >> 8), static_cast<uint8_t>(i)));
    }
    std::vector<uint8_t> payload(entries.size() * sizeof(ha_entry));
    memcpy(payload.data(), entries.data(), payload.size());
    ASSERT_EQ(send(DRAV_MSG_HA_ADD, payload), DRAV_STATUS_SUCCESS);
    ASSERT_EQ(ha_count(), 65535u);

    const ha_entry fresh_1 = key(0x7F00, 1);
    const ha_entry fresh_2 = key(0x7F00, 2);
    std::vector<uint8_t> two = bytes_of(fresh_1);
    const std::vector<uint8_t> second = bytes_of(fresh_2);
    two.insert(two.end(), second.begin(), second.end());
    EXPECT_EQ(send(DRAV_MSG_HA_ADD, two), DRAV_STATUS_RESOURCES) << "65537: refused";
    EXPECT_EQ(ha_count(), 65535u) << "nothing of a refused write is stored";

    std::vector<uint8_t> twice = bytes_of(fresh_1);
    twice.insert(twice.end(), twice.begin(), twice.end());
    EXPECT_EQ(send(DRAV_MSG_HA_ADD, twice), DRAV_STATUS_SUCCESS) << "one new key, twice";
    EXPECT_EQ(ha_count(), 65536u);
    EXPECT_EQ(send(DRAV_MSG_HA_ADD, bytes_of(fresh_2)), DRAV_STATUS_RESOURCES) << "65537th";
    ha_entry replaced = entries[100];
    replaced.value_b = 1;
    EXPECT_EQ(send(DRAV_MSG_HA_ADD, bytes_of(replaced)), DRAV_STATUS_SUCCESS)
        << "a replace at the limit";
    ASSERT_EQ(send(DRAV_MSG_HA_SET, bytes_of(key(0, 5))), DRAV_STATUS_SUCCESS) << "a delete";
    EXPECT_EQ(send(DRAV_MSG_HA_ADD, bytes_of(fresh_2)), DRAV_STATUS_SUCCESS) << "room again";
    const std::vector<uint8_t> read =
        frame(DRAV_MSG_HA_GET_TABLE, std::vector<uint8_t>(65536 * sizeof(ha_entry)));
    const auto table = model.reply_to(25, read.data(), read.size());
    ASSERT_EQ(status_of(table), DRAV_STATUS_SUCCESS);
    ha_entry at_99;
    ha_entry last;
    memcpy(&at_99, table->data() + wire::kHeader + 99 * sizeof(ha_entry), sizeof at_99);
    memcpy(&last, table->data() + wire::kHeader + 65535 * sizeof(ha_entry), sizeof last);
    EXPECT_TRUE(wire::same_bytes(bytes_of(replaced), bytes_of(at_99)))
        << "replaced in its place, one up behind the delete";
    EXPECT_TRUE(wire::same_bytes(bytes_of(fresh_2), bytes_of(last))) << "the newest last";

    // The kinds written as blocks hold as many.
    EXPECT_EQ(send(DRAV_MSG_SET_TABLE_KIND_6, std::vector<uint8_t>(65536 * 88), 27),
              DRAV_STATUS_SUCCESS);
    EXPECT_EQ(send(DRAV_MSG_SET_TABLE_KIND_6, std::vector<uint8_t>(65537 * 88), 27),
              DRAV_STATUS_RESOURCES);
}

TEST_F(Edges, AnHdAddOfAMacThatIsThereReplacesIt) {
    hd_entry x{};
    x.mac_addr[5] = 1;
    x.id[5] = 1;
    hd_entry x_again = x;
    x_again.id[5] = 2;
    x_again.entry_value = -1;
    ASSERT_EQ(send(DRAV_MSG_HD_ADD, bytes_of(x)), DRAV_STATUS_SUCCESS);
    ASSERT_EQ(send(DRAV_MSG_HD_ADD, bytes_of(x_again)), DRAV_STATUS_SUCCESS);
    const json hd = model.to_json()["bridges"]["br0"]["hd"];
    ASSERT_EQ(hd.size(), 1u);
    EXPECT_EQ(hd[0]["id"], "00:00:00:00:00:02");
    EXPECT_EQ(hd[0]["entry_value"], -1);
}

// Each limit holds at itself and refuses, or drops the oldest, one past it.
TEST_F(Edges, TheHdTableAndTheDeleteListAtTheirLimitsAndOnePast) {
    // The latest 256 forwarding deletes: the 257th pushes out the first.
    for (uint32_t port = 0; port <= 256; ++port) {
        ASSERT_EQ(send(DRAV_MSG_FDB_DELETE, wire::Bytes(4).u32(0, port).bytes()),
                  DRAV_STATUS_SUCCESS);
        const json deletes = model.to_json()["bridges"]["br0"]["fdb_deletes"];
        ASSERT_EQ(deletes.size(), std::min<size_t>(port + 1, 256)) << port;
        EXPECT_EQ(deletes.front()["port"], port < 256 ? 0 : 1) << port;
        EXPECT_EQ(deletes.back()["port"], port) << port;
    }

    std::vector<uint8_t> full;
    for (uint32_t i = 0; i < 65536; ++i) {
        hd_entry e{};
        memcpy(e.mac_addr + 2, &i, 4);
        const std::vector<uint8_t> one = bytes_of(e);
        full.insert(full.end(), one.begin(), one.end());
    }
    const auto hd_count = [this] {
        const std::vector<uint8_t> f = frame(DRAV_MSG_HD_GET_TABLE, {});
        const auto reply = model.reply_to(25, f.data(), f.size());
        uint32_t required = 0;
        memcpy(&required, reply->data() + offsetof(bridge_msg_header, bytes_required), 4);
        return required / sizeof(hd_entry);
    };
    ASSERT_EQ(send(DRAV_MSG_HD_ADD, full), DRAV_STATUS_SUCCESS);
    EXPECT_EQ(hd_count(), 65536u);
    hd_entry beyond{};
    beyond.mac_addr[0] = 0x02;
    EXPECT_EQ(send(DRAV_MSG_HD_ADD, bytes_of(beyond)), DRAV_STATUS_RESOURCES) << "65537th";
    EXPECT_EQ(hd_count(), 65536u);
    hd_entry again{};
    again.entry_value = 1;
    EXPECT_EQ(send(DRAV_MSG_HD_ADD, bytes_of(again)), DRAV_STATUS_SUCCESS) << "a replace";
}

// A keyed table writes new keys behind its entries and replaces an entry in
// its place; a block kind's write replaces all its entries.
TEST_F(Edges, WritesAddToTheKeyedTablesAndReplaceTheBlocks) {
    ha_entry a = key(1, 1);
    ha_entry b = key(1, 2);
    ha_entry c = key(1, 3);
    ha_entry b_again = b;
    b_again.value_b = 5;
    hd_entry x{};
    x.mac_addr[5] = 1;
    hd_entry y{};
    y.mac_addr[5] = 2;
    hd_entry z{};
    z.mac_addr[5] = 3;
    hd_entry y_again = y;
    y_again.entry_value = 5;
    const struct {
        const char *what;
        int protocol;
        uint16_t type;
        std::vector<uint8_t> first;
        std::vector<uint8_t> second;
        const char *key;
        std::vector<uint8_t> after;
    } cases[] = {
        {"HA", 25, DRAV_MSG_HA_ADD, bytes_of({a, b}), bytes_of({c, b_again}), "ha",
         bytes_of({a, b_again, c})},
        {"HD", 25, DRAV_MSG_HD_ADD, bytes_of({x, y}), bytes_of({z, y_again}), "hd",
         bytes_of({x, y_again, z})},
        {"kind 5", 27, DRAV_MSG_SET_TABLE_KIND_5, wire::pattern(2 * 2296, 1),
         wire::pattern(2296, 2), "kind_5", wire::pattern(2296, 2)},
        {"kind 6", 27, DRAV_MSG_SET_TABLE_KIND_6, wire::pattern(3 * 88, 3), wire::pattern(88, 4),
         "kind_6", wire::pattern(88, 4)},
    };
    for (const auto &each : cases) {
        SCOPED_TRACE(each.what);
        ASSERT_EQ(send(each.type, each.first, each.protocol), DRAV_STATUS_SUCCESS);
        ASSERT_EQ(send(each.type, each.second, each.protocol), DRAV_STATUS_SUCCESS);
        const uint16_t read = each.type == DRAV_MSG_HA_ADD   ? DRAV_MSG_HA_GET_TABLE
                              : each.type == DRAV_MSG_HD_ADD ? DRAV_MSG_HD_GET_TABLE
                                                             : 0;
        if (read != 0) {
            const std::vector<uint8_t> f = frame(read, std::vector<uint8_t>(each.after.size()));
            const auto reply = model.reply_to(25, f.data(), f.size());
            ASSERT_EQ(status_of(reply), DRAV_STATUS_SUCCESS);
            EXPECT_TRUE(wire::same_bytes(
                each.after, std::vector<uint8_t>(reply->begin() + wire::kHeader, reply->end())));
        } else {
            const json entries = model.to_json()["bridges"]["br0"][each.key];
            ASSERT_EQ(entries.size(), 1u) << "the second write's entries alone";
            char first[3];
            snprintf(first, sizeof first, "%02x", each.after[1]);
            EXPECT_EQ(entries[0].get<std::string>().substr(2, 2), first);
        }
    }
}

// Deletes that leave the table sparse squeeze it; the entries that stayed
// are then found by their keys, in their order, and a write adds behind them.
TEST_F(Edges, ATableSqueezedAfterManyDeletesIsFoundAndWrittenAgain) {
    std::vector<ha_entry> ha;
    std::vector<hd_entry> hd;
    for (uint8_t i = 0; i < 200; ++i) {
        ha.push_back(key(2, i));
        ha.back().value_b = i;
        hd_entry e{};
        e.mac_addr[5] = i;
        e.id[5] = i;
        e.entry_value = i;
        hd.push_back(e);
    }
    const auto all = [](const auto &entries) {
        std::vector<uint8_t> out;
        for (const auto &e : entries) {
            const std::vector<uint8_t> one = bytes_of(e);
            out.insert(out.end(), one.begin(), one.end());
        }
        return out;
    };
    ASSERT_EQ(send(DRAV_MSG_HA_ADD, all(ha)), DRAV_STATUS_SUCCESS);
    ASSERT_EQ(send(DRAV_MSG_HD_ADD, all(hd)), DRAV_STATUS_SUCCESS);
    // Three in four go: by the delete rule, by MAC and by id.
    for (uint8_t i = 0; i < 150; ++i) {
        ASSERT_EQ(send(DRAV_MSG_HA_SET, bytes_of(key(2, i))), DRAV_STATUS_SUCCESS) << int{i};
        ASSERT_EQ(
            send(i % 2 == 0 ? DRAV_MSG_HD_DEL_BY_MAC : DRAV_MSG_HD_DEL_BY_ID, bytes_of(hd[i])),
            DRAV_STATUS_SUCCESS)
            << int{i};
    }
    std::vector<ha_entry> ha_left(ha.begin() + 150, ha.end());
    std::vector<hd_entry> hd_left(hd.begin() + 150, hd.end());
    // Found by key: a set, a delete, a second delete that finds nothing.
    ha_left[20].value_b = 7;
    EXPECT_EQ(send(DRAV_MSG_HA_SET, bytes_of(ha_left[20])), DRAV_STATUS_SUCCESS);
    EXPECT_EQ(send(DRAV_MSG_HA_SET, bytes_of(key(2, 199))), DRAV_STATUS_SUCCESS);
    EXPECT_EQ(send(DRAV_MSG_HA_SET, bytes_of(key(2, 10))), DRAV_STATUS_NOT_FOUND);
    ha_left.pop_back();
    hd_left[20].entry_value = 7;
    EXPECT_EQ(send(DRAV_MSG_HD_SET, bytes_of(hd_left[20])), DRAV_STATUS_SUCCESS);
    EXPECT_EQ(send(DRAV_MSG_HD_DEL_BY_MAC, bytes_of(hd[199])), DRAV_STATUS_SUCCESS);
    EXPECT_EQ(send(DRAV_MSG_HD_DEL_BY_MAC, bytes_of(hd[10])), DRAV_STATUS_NOT_FOUND);
    hd_left.pop_back();
    // Written again: a replace in its place and new keys behind.
    ha_left[0].value_b = 1000;
    ha_entry ha_new = key(3, 1);
    ASSERT_EQ(send(DRAV_MSG_HA_ADD, all(std::vector<ha_entry>{ha_new, ha_left[0]})),
              DRAV_STATUS_SUCCESS);
    ha_left.push_back(ha_new);
    hd_left[0].entry_value = 1000;
    hd_entry hd_new{};
    hd_new.mac_addr[4] = 1;
    ASSERT_EQ(send(DRAV_MSG_HD_ADD, all(std::vector<hd_entry>{hd_new, hd_left[0]})),
              DRAV_STATUS_SUCCESS);
    hd_left.push_back(hd_new);

    const struct {
        uint16_t read;
        std::vector<uint8_t> expected;
    } tables[] = {{DRAV_MSG_HA_GET_TABLE, all(ha_left)}, {DRAV_MSG_HD_GET_TABLE, all(hd_left)}};
    for (const auto &table : tables) {
        const std::vector<uint8_t> f =
            frame(table.read, std::vector<uint8_t>(table.expected.size()));
        const auto reply = model.reply_to(25, f.data(), f.size());
        ASSERT_EQ(status_of(reply), DRAV_STATUS_SUCCESS) << table.read;
        EXPECT_TRUE(wire::same_bytes(
            table.expected, std::vector<uint8_t>(reply->begin() + wire::kHeader, reply->end())))
            << table.read;
    }
}

// ---- the other byte order ------------------------------------------------------

void swap_in_place(std::vector<uint8_t> &bytes, size_t at, size_t width) {
    std::reverse(bytes.begin() + static_cast<long>(at),
                 bytes.begin() + static_cast<long>(at + width));
}

// The frame as a processor of the other byte order builds it.
std::vector<uint8_t> other_order(std::vector<uint8_t> f,
                                 const std::vector<std::pair<size_t, size_t>> &fields) {
    for (const size_t at : {size_t{0}, size_t{8}, size_t{12}, size_t{32}, size_t{36}, size_t{40},
                            size_t{44}, size_t{48}}) {
        swap_in_place(f, at, 4);
    }
    swap_in_place(f, 4, 2);
    swap_in_place(f, 6, 2);
    for (const auto &[at, width] : fields) {
        swap_in_place(f, wire::kHeader + at, width);
    }
    return f;
}

std::vector<std::pair<size_t, size_t>> ha_fields(size_t count) {
    std::vector<std::pair<size_t, size_t>> fields;
    for (size_t i = 0; i < count; ++i) {
        const size_t base = i * sizeof(ha_entry);
        for (const auto &[at, width] : std::vector<std::pair<size_t, size_t>>{{0, 2},
                                                                              {20, 2},
                                                                              {22, 2},
                                                                              {24, 2},
                                                                              {28, 4},
                                                                              {32, 4},
                                                                              {36, 4},
                                                                              {40, 4},
                                                                              {44, 4},
                                                                              {48, 4},
                                                                              {84, 4}}) {
            fields.push_back({base + at, width});
        }
    }
    return fields;
}

std::vector<std::pair<size_t, size_t>> hd_fields(size_t count) {
    std::vector<std::pair<size_t, size_t>> fields;
    for (size_t i = 0; i < count; ++i) {
        for (const size_t at : {size_t{12}, size_t{16}, size_t{20}}) {
            fields.push_back({i * sizeof(hd_entry) + at, 4});
        }
    }
    return fields;
}

// Every number of an entry differs from its bytes reversed, so that a field
// that is not turned shows.
ha_entry full_ha(int16_t value_a, uint8_t last) {
    ha_entry e = key(value_a, last);
    e.addr_1[0] = 0x02;
    e.addr_1[5] = last;
    e.value_b = 0xBEEF;
    e.value_c = 0x0102;
    e.value_d = -0x0203;
    e.value_e = -100000;
    e.if_slots[0] = {0x01020304, 0x05060708};
    e.if_slots[1] = {7, 200};
    e.if_slots[2] = {0x00A0B0C0, 0x11};
    return e;
}

hd_entry full_hd(uint8_t last, uint8_t id) {
    hd_entry e{};
    e.mac_addr[0] = 0x02;
    e.mac_addr[5] = last;
    e.id[0] = 0x49;
    e.id[5] = id;
    e.if_index_1 = 0x01020304;
    e.if_index_2 = 0x00000A0B;
    e.entry_value = -5;
    return e;
}

// The same requests in either order leave the same state, and each reply
// comes back in its request's order: every record and every table, each
// number of it turned, and the bytes that are kept as they came left alone.
TEST(ModelByteOrder, EitherOrderGivesTheSameStateAndRepliesInItsOwnOrder) {
    const ha_entry a = full_ha(0x1234, 9);
    ha_entry a_set = a;
    a_set.value_c = 0x0A0B;
    ha_entry a_aggr = a;
    a_aggr.entry_flags = DRAV_HA_AGGR_BIT;
    a_aggr.if_slots[2] = {0x00030201, 0x00000100};
    ha_entry a_local = a;
    a_local.entry_flags = DRAV_HA_LOCAL_BIT;
    const ha_entry b = full_ha(0x0567, 3);
    ha_entry b_delete = key(0x0567, 3);  // the key alone: a delete
    b_delete.value_d = 0x0102;
    const hd_entry x = full_hd(1, 1);
    hd_entry x_set = x;
    x_set.if_index_2 = 0x00000C0D;
    const hd_entry y = full_hd(2, 2);
    const hd_entry z = full_hd(3, 3);
    const auto no_fields = std::vector<std::pair<size_t, size_t>>{};
    struct Request {
        const char *what;
        int protocol;
        std::vector<uint8_t> frame;
        std::vector<std::pair<size_t, size_t>> fields;
        uint32_t status = DRAV_STATUS_SUCCESS;
        // The reply's numbers, where they are not the request's: a read's
        // entries; a refusal is its header alone.
        std::optional<std::vector<std::pair<size_t, size_t>>> reply_fields = std::nullopt;
    };
    const std::vector<Request> requests = {
        {"attach", 25, frame(DRAV_MSG_ATTACH, {}), {}},
        {"a word",
         25,
         frame(DRAV_MSG_SET_TCPSP, wire::Bytes(4).u32(0, 0x11223344).bytes()),
         {{0, 4}}},
        {"the aging word",
         25,
         frame(DRAV_MSG_HA_SET_AGING, wire::Bytes(4).u32(0, 0x0102).bytes()),
         {{0, 4}}},
        {"a path-switch record, kept",
         25,
         frame(DRAV_MSG_PATH_SWITCH, {0xDE, 0xAD, 0xBE, 0xEF}),
         {}},
        {"an advanced path-switch word",
         25,
         frame(DRAV_MSG_PATH_SWITCH_ADVANCED_LAST, wire::Bytes(4).u32(0, 0x00010203).bytes()),
         {{0, 4}}},
        {"a couple's value",
         25,
         frame(DRAV_MSG_SET_COUPLE,
               wire::Bytes(36).text(0, "left").text(16, "right").u32(32, 0x01020304).bytes()),
         {{32, 4}}},
        {"an interface setting",
         25,
         frame(DRAV_MSG_SET_IF_GROUP,
               wire::Bytes(36).u32(0, 3).u32(4, 0xFFFFFFFE).u32(8, 2).bytes()),
         {{0, 4}, {4, 4}, {8, 4}, {12, 4}, {16, 4}, {20, 4}, {24, 4}, {28, 4}, {32, 4}}},
        {"an HA add", 25, frame(DRAV_MSG_HA_ADD, bytes_of(a)), ha_fields(1)},
        {"an HA write of two", 25, frame(DRAV_MSG_HA_ADD, bytes_of({a_set, b})), ha_fields(2)},
        {"an HA set", 25, frame(DRAV_MSG_HA_SET, bytes_of(a_set)), ha_fields(1)},
        {"an HA aggr", 25, frame(DRAV_MSG_HA_SET, bytes_of(a_aggr)), ha_fields(1)},
        {"an HA toggle", 25, frame(DRAV_MSG_HA_TOGGLE_LOCAL, bytes_of(a_local)), ha_fields(1)},
        {"an HA delete", 25, frame(DRAV_MSG_HA_SET, bytes_of(b_delete)), ha_fields(1)},
        {"an HD add", 25, frame(DRAV_MSG_HD_ADD, bytes_of(x)), hd_fields(1)},
        {"an HD write of two", 25, frame(DRAV_MSG_HD_ADD, bytes_of({y, z})), hd_fields(2)},
        {"an HD set", 25, frame(DRAV_MSG_HD_SET, bytes_of(x_set)), hd_fields(1)},
        {"an HD delete by MAC", 25, frame(DRAV_MSG_HD_DEL_BY_MAC, bytes_of(y)), hd_fields(1)},
        {"an HD delete by id", 25, frame(DRAV_MSG_HD_DEL_BY_ID, bytes_of(full_hd(9, 3))),
         hd_fields(1)},
        {"a forwarding delete by port",
         25,
         frame(DRAV_MSG_FDB_DELETE, wire::Bytes(4).u32(0, 0x00010203).bytes()),
         {{0, 4}}},
        {"a forwarding delete by name",
         25,
         frame(DRAV_MSG_FDB_DELETE, wire::Bytes(20).u32(0, 4).text(4, "eth0").bytes()),
         {{0, 4}}},
        {"kind 5, kept", 27, frame(DRAV_MSG_SET_TABLE_KIND_5, wire::pattern(2296, 5)), {}},
        {"kind 6, kept", 27, frame(DRAV_MSG_SET_TABLE_KIND_6, wire::pattern(2 * 88, 6)), {}},
        {"a snooping payload, kept", 27, frame(300, wire::pattern(8, 1)), {}},
        // A refusal: its status comes back in the request's order too.
        {"a refusal", 25, frame(DRAV_MSG_HA_SET, bytes_of(key(0x7777, 3))), ha_fields(1),
         DRAV_STATUS_NOT_FOUND, no_fields},
        {"the HA table",
         25,
         frame(DRAV_MSG_HA_GET_TABLE, std::vector<uint8_t>(200)),
         {},
         DRAV_STATUS_SUCCESS,
         ha_fields(1)},
        {"the HA table as kind 8",
         25,
         frame(DRAV_MSG_HA_GET_TABLE_SECONDARY, std::vector<uint8_t>(100)),
         {},
         DRAV_STATUS_SUCCESS,
         ha_fields(1)},
        {"the HD table",
         25,
         frame(DRAV_MSG_HD_GET_TABLE, std::vector<uint8_t>(100)),
         {},
         DRAV_STATUS_SUCCESS,
         hd_fields(1)},
        {"an opaque read, kept",
         27,
         frame(DRAV_MSG_GET_TABLE_KIND_4, std::vector<uint8_t>(52)),
         {},
         DRAV_STATUS_SUCCESS,
         no_fields},
    };
    standin::Model host;
    standin::Model other;
    for (const Request &request : requests) {
        SCOPED_TRACE(request.what);
        const auto host_reply =
            host.reply_to(request.protocol, request.frame.data(), request.frame.size());
        const std::vector<uint8_t> swapped = other_order(request.frame, request.fields);
        const auto other_reply = other.reply_to(request.protocol, swapped.data(), swapped.size());
        ASSERT_TRUE(host_reply && other_reply);
        EXPECT_EQ(status_of(host_reply), request.status);
        EXPECT_TRUE(wire::same_bytes(
            other_order(*host_reply, request.reply_fields.value_or(request.fields)), *other_reply))
            << "reply in the request's order";
        EXPECT_EQ(host.to_json(), other.to_json());
    }
    const json state = host.to_json()["bridges"]["br0"];
    EXPECT_EQ(state["path_switch"], "deadbeef") << "a record's bytes as they came";
    EXPECT_EQ(state["ha"].size(), 1u);
    ASSERT_EQ(state["hd"].size(), 1u);
    EXPECT_EQ(state["hd"][0]["if_index_2"], 0x0C0D) << "the set, the other two deleted";
}

// A length that fits neither order is refused in the host's.
TEST(ModelByteOrder, ALengthThatFitsNeitherOrderIsRefused) {
    standin::Model model;
    std::vector<uint8_t> f = frame(DRAV_MSG_ATTACH, {});
    const uint32_t neither = 0x01000034;  // 52 would be 0x34000000 swapped
    memcpy(f.data(), &neither, 4);
    EXPECT_EQ(standin::order_of(f.data(), f.size()), standin::ByteOrder::unknown);
    const auto reply = model.reply_to(25, f.data(), f.size());
    EXPECT_EQ(status_of(reply), DRAV_STATUS_INVALID_PARAMETER);
}

}  // namespace
