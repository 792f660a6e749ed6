// The model at the edges of its answers: each length rule, each limit, each
// field of the delete rule, the toggle, and frames of the other byte order.
// The model is pure, so these drive it frame by frame.
#include <string.h>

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

// Copies the record as it lies in memory, so Record must be trivially copyable and laid out as the
// payload is.
template <typename Record>
std::vector<uint8_t> bytes_of(const Record &r) {
    std::vector<uint8_t> out(sizeof r);
    memcpy(out.data(), &r, sizeof r);
    return out;
}

// Gives 0xFFFFFFFF for a missing reply or one shorter than a header. The word is read in the
// host's order, so a reply in the other order has to be turned before it comes here.
uint32_t status_of(const std::optional<standin::Bytes> &reply) {
    uint32_t status = 0xFFFFFFFFu;
    if (reply && reply->size() >= wire::kHeader) {
        memcpy(&status, reply->data() + offsetof(bridge_msg_header, status), 4);
    }
    return status;
}

// Each test gets a model of its own with br0 attached, the bridge that send() names unless told
// otherwise. Tests that need more of a reply than its status call the model directly.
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
        // With no payload there is no room for entries, and bytes_required tells the table's size:
        // 300 bytes are 3 entries of 100. A missing or short reply also counts as 0.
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

// An entry with nothing but its key set, value_a and addr_2. The low byte of value_a is repeated
// in the address: key(0x1234, 9) has 02:00:00:00:34:09.
ha_entry key(int16_t value_a, uint8_t last) {
    ha_entry e{};
    e.value_a = value_a;
    const uint8_t addr[6] = {0x02, 0, 0, 0, static_cast<uint8_t>(value_a), last};
    memcpy(e.addr_2, addr, 6);
    return e;
}

// Each length rule one byte short, exact and one byte over.
TEST_F(Edges, EachFixedLengthIsTakenExactlyAndRefusedOneByteEitherSide) {
    // An interface is named so that the exact payload is not refused for its content: bad values
    // get INVALID_PARAMETER as well, which would pass for a length refusal.
    if_settings on_one{};
    on_one.if_index = 1;
    struct Rule {
        const char *what;
        uint16_t type;
        size_t exact;
        int protocol;
        std::vector<uint8_t> content;  // the exact payload; padded or cut for the others
    };
    // The form by name carries the name's length first, 2 for "e1", and the two have to agree for
    // the same reason.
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
        // Fills up with zeros, so a rule with no content of its own sends an all-zero payload of
        // the right length.
        exact.resize(rule.exact);
        const uint32_t taken = send(rule.type, exact, rule.protocol);
        // Only the length is on trial. Another refusal is fine here, since a zeroed request may
        // find nothing to act on.
        EXPECT_NE(taken, DRAV_STATUS_INVALID_PARAMETER) << "exact length";
        for (const long delta : {-1L, 1L}) {
            // The flush takes 0 bytes and has no shorter neighbour; -1 turned into a size would be
            // enormous.
            if (static_cast<long>(rule.exact) + delta < 0) {
                continue;
            }
            std::vector<uint8_t> other = exact;
            // Both neighbours of both forwarding deletes are tried this way: 3 and 5 bytes, 19 and
            // 21.
            other.resize(static_cast<size_t>(static_cast<long>(rule.exact) + delta));
            EXPECT_EQ(send(rule.type, other, rule.protocol), DRAV_STATUS_INVALID_PARAMETER)
                << delta;
        }
    }
    // 514 and 515 take one entry exactly; the writes a whole number.
    for (const uint16_t type : {uint16_t{DRAV_MSG_HA_SET}, uint16_t{DRAV_MSG_HA_TOGGLE_LOCAL}}) {
        // The table is empty, so NOT_FOUND shows that the length was accepted and the key looked
        // up.
        EXPECT_EQ(send(type, bytes_of(key(1, 1))), DRAV_STATUS_NOT_FOUND) << type;
        // 200 bytes are two whole entries, which the writes below would take but these two types
        // refuse.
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
        // Two entries are sent so that a multiple is seen to work, not just a single one. For the
        // 100-byte entry 200 bytes pass, and 199 and 201 are refused.
        EXPECT_EQ(send(w.type, std::vector<uint8_t>(2 * w.entry), w.protocol), DRAV_STATUS_SUCCESS);
        EXPECT_EQ(send(w.type, std::vector<uint8_t>(2 * w.entry - 1), w.protocol),
                  DRAV_STATUS_INVALID_PARAMETER);
        EXPECT_EQ(send(w.type, std::vector<uint8_t>(2 * w.entry + 1), w.protocol),
                  DRAV_STATUS_INVALID_PARAMETER);
    }
}

TEST_F(Edges, TheHeaderAndItsLengthWordAtTheirEdges) {
    const std::vector<uint8_t> attach = frame(DRAV_MSG_ATTACH, {});
    // The buffer holds all 52 bytes, but the model is told of 51. Without a whole header it gives
    // no reply at all, not even a refusal.
    EXPECT_FALSE(model.reply_to(25, attach.data(), 51)) << "51 bytes: dropped";
    std::vector<uint8_t> header_only(attach.begin(), attach.end());
    EXPECT_TRUE(model.reply_to(25, header_only.data(), 52)) << "52 bytes: answered";
    for (const long delta : {-1L, 1L}) {
        std::vector<uint8_t> f = frame(DRAV_MSG_SET_TCPSP, std::vector<uint8_t>(4));
        // The frame is 56 bytes long and all of them are handed over; only its length word says 55
        // or 57.
        const uint32_t lying = static_cast<uint32_t>(static_cast<long>(f.size()) + delta);
        memcpy(f.data(), &lying, 4);
        const auto reply = model.reply_to(25, f.data(), f.size());
        EXPECT_EQ(status_of(reply), DRAV_STATUS_INVALID_PARAMETER) << delta;
        // The refusal drops the payload: 52 bytes for a request of 56.
        EXPECT_EQ(reply->size(), wire::kHeader);
    }
}

// A success is as long as its request, whatever its length; a refusal is the
// header alone.
TEST_F(Edges, ARepliesLengthIsItsRequestsToTheByte) {
    // Lengths between multiples of 4 show that nothing is rounded: 5 bytes of payload give a reply
    // of 57, not 60.
    for (const size_t payload :
         {size_t{0}, size_t{1}, size_t{5}, size_t{6}, size_t{7}, size_t{8}}) {
        const std::vector<uint8_t> f = frame(300, wire::pattern(payload), "br0");
        const auto reply = model.reply_to(27, f.data(), f.size());
        ASSERT_TRUE(reply);
        EXPECT_EQ(status_of(reply), DRAV_STATUS_SUCCESS);
        EXPECT_EQ(reply->size(), f.size()) << payload;
        uint32_t declared;
        memcpy(&declared, reply->data(), 4);
        // The reply's own length word has to give the unrounded length too.
        EXPECT_EQ(declared, f.size()) << payload;
    }
    const std::vector<uint8_t> refused =
        frame(DRAV_MSG_SET_BRIDGE_MODE, wire::Bytes(4).u32(0, 2).bytes());
    // Mode 2 is out of range, so the 56-byte request comes back as 52 bytes.
    EXPECT_EQ(model.reply_to(25, refused.data(), refused.size())->size(), wire::kHeader);
}

TEST_F(Edges, NamesAndValuesAtTheirLimits) {
    // 15 characters and the closing zero fill the 16-byte name field.
    EXPECT_EQ(send(DRAV_MSG_ATTACH, {}, 25, "abcdefghijklmno"), DRAV_STATUS_SUCCESS)
        << "15 characters";
    std::vector<uint8_t> sixteen = frame(DRAV_MSG_ATTACH, {});
    // The name is written over the whole field, bytes 16 to 31, leaving no zero before
    // payload_capacity at 32. The model must not read on into that word as if it were part of the
    // name.
    memcpy(sixteen.data() + 16, "abcdefghijklmnop", 16);
    EXPECT_EQ(status_of(model.reply_to(25, sixteen.data(), sixteen.size())), DRAV_STATUS_NOT_FOUND)
        << "16 characters, no zero byte";
    // 1 is the highest mode taken, 2 the first refused.
    EXPECT_EQ(send(DRAV_MSG_SET_BRIDGE_MODE, wire::Bytes(4).u32(0, 1).bytes()),
              DRAV_STATUS_SUCCESS);
    EXPECT_EQ(send(DRAV_MSG_SET_BRIDGE_MODE, wire::Bytes(4).u32(0, 2).bytes()),
              DRAV_STATUS_INVALID_PARAMETER);
    // The first word tells the two requests apart: 1 is taken and 0 refused, with the length right
    // in both.
    EXPECT_EQ(send(DRAV_MSG_SET_IF_PATH, wire::Bytes(36).u32(0, 1).bytes()), DRAV_STATUS_SUCCESS);
    EXPECT_EQ(send(DRAV_MSG_SET_IF_PATH, wire::Bytes(36).u32(0, 0).bytes()),
              DRAV_STATUS_INVALID_PARAMETER);
    // The length word has to match the text: "eth0" has 4 characters, so 3 and 5 are both refused.
    for (const uint32_t length_word : {3u, 5u}) {
        EXPECT_EQ(
            send(DRAV_MSG_FDB_DELETE, wire::Bytes(20).u32(0, length_word).text(4, "eth0").bytes()),
            DRAV_STATUS_INVALID_PARAMETER)
            << length_word;
    }
    // Nothing was added under this name, yet the delete succeeds: a forwarding delete by name does
    // not report a missing entry here.
    EXPECT_EQ(
        send(DRAV_MSG_FDB_DELETE, wire::Bytes(20).u32(0, 15).text(4, "abcdefghijklmno").bytes()),
        DRAV_STATUS_SUCCESS)
        << "15 characters";
    // The length word agrees with the text, but 16 characters leave no room for the closing zero
    // in the field.
    EXPECT_EQ(
        send(DRAV_MSG_FDB_DELETE, wire::Bytes(20).u32(0, 16).text(4, "abcdefghijklmnop").bytes()),
        DRAV_STATUS_INVALID_PARAMETER)
        << "16 characters";
}

// 514 deletes only when nothing but the key, value_d, value_e and the first
// slot's interface is set: each other field alone makes it a set.
TEST_F(Edges, EachFieldOfTheDeleteRule) {
    // One change to a request that otherwise holds only the key, and whether 514 still takes it as
    // a delete.
    struct Field {
        const char *name;
        std::function<void(ha_entry &)> set;
        bool deletes;
    };
    // The first five rows leave the request a delete, the other ten make it a set. Slot 0 is
    // split: its interface does not count, its value does. In slots 1 and 2 both count. Reserved
    // bytes are ignored.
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
        // Starts each row from an empty table, so that the count afterwards, 0 or 1, comes from
        // this row alone.
        ASSERT_EQ(send(DRAV_MSG_HA_FLUSH, {}), DRAV_STATUS_SUCCESS);
        ha_entry stored = key(7, 7);
        // A value that no request below carries, so an entry left as it was can be told from a
        // replaced one.
        stored.value_b = 99;
        ASSERT_EQ(send(DRAV_MSG_HA_ADD, bytes_of(stored)), DRAV_STATUS_SUCCESS);
        ha_entry request = key(7, 7);
        field.set(request);
        // A delete and a set both answer with success, so the status cannot tell which one
        // happened; the count below does.
        EXPECT_EQ(send(DRAV_MSG_HA_SET, bytes_of(request)), DRAV_STATUS_SUCCESS);
        // Has to stop the test on a mismatch, since the set case goes on to read the entry at
        // index 0.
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
            // Without the flush the entry of the previous combination would still be there under
            // the same key.
            ASSERT_EQ(send(DRAV_MSG_HA_FLUSH, {}), DRAV_STATUS_SUCCESS);
            ha_entry stored = key(3, 3);
            stored.entry_flags = stored_flags;
            ASSERT_EQ(send(DRAV_MSG_HA_ADD, bytes_of(stored)), DRAV_STATUS_SUCCESS);
            ha_entry toggle = key(3, 3);
            toggle.entry_flags = sent_flags;
            // Differs from the stored 0, to show that the toggle takes over the flag bit and no
            // other field.
            toggle.value_b = 5;
            ASSERT_EQ(send(DRAV_MSG_HA_TOGGLE_LOCAL, bytes_of(toggle)), DRAV_STATUS_SUCCESS);
            const json e = model.to_json()["bridges"]["br0"]["ha"][0];
            // The local bit comes from the request and the other bits from the store. Despite its
            // name the toggle assigns the bit: 0xFF sent to 0xFF stays 0xFF, and 0x00 sent to it
            // clears the local bit alone.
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
        // The number's high byte goes into value_a and its low byte into the address, which makes
        // every key different: 259 gives value_a 1 and last byte 3. value_a stays at 255 or below,
        // clear of the 0x7F00 used for the fresh keys.
        entries.push_back(key(static_cast<int16_t>(i >> 8), static_cast<uint8_t>(i)));
    }
    std::vector<uint8_t> payload(entries.size() * sizeof(ha_entry));
    memcpy(payload.data(), entries.data(), payload.size());
    ASSERT_EQ(send(DRAV_MSG_HA_ADD, payload), DRAV_STATUS_SUCCESS);
    // One place is left, which the following writes depend on.
    ASSERT_EQ(ha_count(), 65535u);

    const ha_entry fresh_1 = key(0x7F00, 1);
    const ha_entry fresh_2 = key(0x7F00, 2);
    std::vector<uint8_t> two = bytes_of(fresh_1);
    const std::vector<uint8_t> second = bytes_of(fresh_2);
    // One of the two entries would still fit. The write is refused as a whole, so the model has to
    // count the new keys before it stores the first.
    two.insert(two.end(), second.begin(), second.end());
    EXPECT_EQ(send(DRAV_MSG_HA_ADD, two), DRAV_STATUS_RESOURCES) << "65537: refused";
    EXPECT_EQ(ha_count(), 65535u) << "nothing of a refused write is stored";

    std::vector<uint8_t> twice = bytes_of(fresh_1);
    twice.insert(twice.end(), twice.begin(), twice.end());
    EXPECT_EQ(send(DRAV_MSG_HA_ADD, twice), DRAV_STATUS_SUCCESS) << "one new key, twice";
    EXPECT_EQ(ha_count(), 65536u);
    EXPECT_EQ(send(DRAV_MSG_HA_ADD, bytes_of(fresh_2)), DRAV_STATUS_RESOURCES) << "65537th";
    // Number 100 has the key value_a 0, last byte 100, and sits at index 100, behind the entry
    // that is deleted below.
    ha_entry replaced = entries[100];
    replaced.value_b = 1;
    EXPECT_EQ(send(DRAV_MSG_HA_ADD, bytes_of(replaced)), DRAV_STATUS_SUCCESS)
        << "a replace at the limit";
    // A bare key is a delete under the rule for 514. It takes out index 5, so the table falls from
    // 65536 to 65535 and the entries behind it move up by one.
    ASSERT_EQ(send(DRAV_MSG_HA_SET, bytes_of(key(0, 5))), DRAV_STATUS_SUCCESS) << "a delete";
    EXPECT_EQ(send(DRAV_MSG_HA_ADD, bytes_of(fresh_2)), DRAV_STATUS_SUCCESS) << "room again";
    const std::vector<uint8_t> read =
        frame(DRAV_MSG_HA_GET_TABLE, std::vector<uint8_t>(65536 * sizeof(ha_entry)));
    // The request brings room for 65536 entries, exactly the full table, and the entries come back
    // in that room.
    const auto table = model.reply_to(25, read.data(), read.size());
    ASSERT_EQ(status_of(table), DRAV_STATUS_SUCCESS);
    ha_entry at_99;
    ha_entry last;
    // The replaced entry went from index 100 to 99 with the delete. Had the replace moved it to
    // the end, another entry would be found here.
    memcpy(&at_99, table->data() + wire::kHeader + 99 * sizeof(ha_entry), sizeof at_99);
    // Index 65535 is the last of the full table; fresh_1, added earlier, lies just before it.
    memcpy(&last, table->data() + wire::kHeader + 65535 * sizeof(ha_entry), sizeof last);
    EXPECT_TRUE(wire::same_bytes(bytes_of(replaced), bytes_of(at_99)))
        << "replaced in its place, one up behind the delete";
    EXPECT_TRUE(wire::same_bytes(bytes_of(fresh_2), bytes_of(last))) << "the newest last";

    // The kinds written as blocks hold as many.
    EXPECT_EQ(send(DRAV_MSG_SET_TABLE_KIND_6, std::vector<uint8_t>(65536 * 88), 27),
              DRAV_STATUS_SUCCESS);
    // These entries are all zero and so all alike, yet 65537 of them are too many: they are
    // counted one by one, not merged as equal HA keys are.
    EXPECT_EQ(send(DRAV_MSG_SET_TABLE_KIND_6, std::vector<uint8_t>(65537 * 88), 27),
              DRAV_STATUS_RESOURCES);
}

TEST_F(Edges, AnHdAddOfAMacThatIsThereReplacesIt) {
    hd_entry x{};
    x.mac_addr[5] = 1;
    x.id[5] = 1;
    // Copied from x, so the MAC stays the same while the id and the value change.
    hd_entry x_again = x;
    x_again.id[5] = 2;
    x_again.entry_value = -1;
    ASSERT_EQ(send(DRAV_MSG_HD_ADD, bytes_of(x)), DRAV_STATUS_SUCCESS);
    ASSERT_EQ(send(DRAV_MSG_HD_ADD, bytes_of(x_again)), DRAV_STATUS_SUCCESS);
    const json hd = model.to_json()["bridges"]["br0"]["hd"];
    // One entry proves that the MAC alone is the key; if the id were part of it there would be
    // two.
    ASSERT_EQ(hd.size(), 1u);
    EXPECT_EQ(hd[0]["id"], "00:00:00:00:00:02");
    EXPECT_EQ(hd[0]["entry_value"], -1);
}

// ---- the other byte order ------------------------------------------------------

void swap_in_place(std::vector<uint8_t> &bytes, size_t at, size_t width) {
    // Turning a field twice restores it, so the same helper serves requests and replies. The range
    // has to lie within the bytes, as nothing checks it.
    std::reverse(bytes.begin() + static_cast<long>(at),
                 bytes.begin() + static_cast<long>(at + width));
}

// The frame as a processor of the other byte order builds it.
std::vector<uint8_t> other_order(std::vector<uint8_t> f,
                                 const std::vector<std::pair<size_t, size_t>> &fields) {
    // The header's 32-bit words, then its two 16-bit fields at 4 and 6. The name at 16 to 31 is
    // left alone, being text.
    for (const size_t at : {size_t{0}, size_t{8}, size_t{12}, size_t{32}, size_t{36}, size_t{40},
                            size_t{44}, size_t{48}}) {
        swap_in_place(f, at, 4);
    }
    swap_in_place(f, 4, 2);
    swap_in_place(f, 6, 2);
    for (const auto &[at, width] : fields) {
        // Payload fields count from the end of the header: {0, 4} turns bytes 52 to 55. Whatever
        // is not listed, such as addresses and names, stays as it is.
        swap_in_place(f, wire::kHeader + at, width);
    }
    return f;
}

// Offset and width of the numbers in each of `count` entries laid end to end. The field at 20 in
// the second entry is found at 120. Bytes that are not listed have no order.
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

// The same requests in either order leave the same state, and each reply
// comes back in its request's order.
TEST(ModelByteOrder, EitherOrderGivesTheSameStateAndRepliesInItsOwnOrder) {
    // The values read differently when turned, 0x1234 as 0x3412, so a swap left out shows. The
    // negative ones check that the sign survives as well.
    ha_entry a = key(0x1234, 9);
    a.value_b = 0xBEEF;
    a.value_e = -100000;
    a.if_slots[1] = {7, 200};
    hd_entry x{};
    x.mac_addr[0] = 0x02;
    x.if_index_1 = 0x01020304;
    x.entry_value = -5;
    const std::vector<std::pair<size_t, size_t>> hd_fields = {{12, 4}, {16, 4}, {20, 4}};
    // `frame` is in the host's order, and `fields` lists the payload numbers to turn for the other
    // model. A field missing from the list would reach that model as a different number.
    struct Request {
        int protocol;
        std::vector<uint8_t> frame;
        std::vector<std::pair<size_t, size_t>> fields;
        uint32_t status = DRAV_STATUS_SUCCESS;
    };
    // The order matters: the attach comes first, and the HA add comes before the read that returns
    // its entry. The path switch lists no fields because its bytes are opaque to the model.
    const std::vector<Request> requests = {
        {25, frame(DRAV_MSG_ATTACH, {}), {}},
        {25, frame(DRAV_MSG_SET_TCPSP, wire::Bytes(4).u32(0, 0x11223344).bytes()), {{0, 4}}},
        {25, frame(DRAV_MSG_PATH_SWITCH, {0xDE, 0xAD, 0xBE, 0xEF}), {}},
        {25,
         frame(DRAV_MSG_SET_IF_GROUP,
               wire::Bytes(36).u32(0, 3).u32(4, 0xFFFFFFFE).u32(8, 2).bytes()),
         {{0, 4}, {4, 4}, {8, 4}, {12, 4}, {16, 4}, {20, 4}, {24, 4}, {28, 4}, {32, 4}}},
        {25, frame(DRAV_MSG_HA_ADD, bytes_of(a)), ha_fields(1)},
        {25, frame(DRAV_MSG_HD_ADD, bytes_of(x)), hd_fields},
        {25,
         frame(DRAV_MSG_FDB_DELETE, wire::Bytes(20).u32(0, 4).text(4, "eth0").bytes()),
         {{0, 4}}},
        // A refusal: its status comes back in the request's order too.
        {25, frame(DRAV_MSG_HA_SET, bytes_of(key(0x7777, 3))), ha_fields(1), DRAV_STATUS_NOT_FOUND},
        {25, frame(DRAV_MSG_HA_GET_TABLE, std::vector<uint8_t>(200)), {}},
    };
    // Two models, so that each sees a single byte order throughout and their states can be
    // compared at the end.
    standin::Model host;
    standin::Model other;
    for (const Request &request : requests) {
        const auto host_reply =
            host.reply_to(request.protocol, request.frame.data(), request.frame.size());
        const std::vector<uint8_t> swapped = other_order(request.frame, request.fields);
        const auto other_reply = other.reply_to(request.protocol, swapped.data(), swapped.size());
        ASSERT_TRUE(host_reply && other_reply);
        EXPECT_EQ(status_of(host_reply), request.status);
        // A success carries the request's payload back, so by default the same fields are turned
        // in the reply.
        std::vector<std::pair<size_t, size_t>> reply_fields = request.fields;
        uint16_t type;
        // Taken from the untouched frame, which is in the host's order.
        memcpy(&type, request.frame.data() + 4, sizeof type);
        if (type == DRAV_MSG_HA_GET_TABLE) {
            // The room of 200 bytes would hold two entries, but one is stored, so only the first
            // 100 bytes contain numbers to turn.
            reply_fields = ha_fields(1);  // the entry that the read wrote over the room
        } else if (request.status != DRAV_STATUS_SUCCESS) {
            reply_fields = {};  // a refusal is its header alone
        }
        // The whole reply is compared, so a header word or payload number left in the wrong order
        // fails, as does a text or address turned by mistake.
        EXPECT_TRUE(wire::same_bytes(other_order(*host_reply, reply_fields), *other_reply))
            << "reply in the request's order";
    }
    // Equal replies could still hide numbers stored the wrong way round; the states show those.
    EXPECT_EQ(host.to_json(), other.to_json());
    EXPECT_EQ(host.to_json()["bridges"]["br0"]["path_switch"], "deadbeef")
        << "a record's bytes as they came";
}

// A length that fits neither order is refused in the host's.
TEST(ModelByteOrder, ALengthThatFitsNeitherOrderIsRefused) {
    standin::Model model;
    std::vector<uint8_t> f = frame(DRAV_MSG_ATTACH, {});
    // Read as it stands this is 16777268 and turned it is 872415233, and the frame has 52 bytes,
    // so neither reading fits.
    const uint32_t neither = 0x01000034;  // 52 would be 0x34000000 swapped
    memcpy(f.data(), &neither, 4);
    EXPECT_EQ(standin::order_of(f.data(), f.size()), standin::ByteOrder::unknown);
    const auto reply = model.reply_to(25, f.data(), f.size());
    // status_of reads in the host's order, so finding the status here also shows which order the
    // refusal was written in.
    EXPECT_EQ(status_of(reply), DRAV_STATUS_INVALID_PARAMETER);
}

}  // namespace
