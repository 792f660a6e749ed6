// The model with numbers that our other fixtures leave at zero or small:
// the header a numbered request carries, in either byte order, and values at
// the ends of their widths, through the replies, the state and its text,
// and the trace.
#include <stdio.h>
#include <string.h>

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "dravctl.h"
#include "model/model.hpp"
#include "model/trace.hpp"
#include "wire.hpp"

namespace {

using nlohmann::json;
using wire::frame;

uint32_t status_of(const std::optional<standin::Bytes> &reply) {
    uint32_t status = 0xFFFFFFFFu;
    if (reply && reply->size() >= wire::kHeader) {
        memcpy(&status, reply->data() + offsetof(bridge_msg_header, status), 4);
    }
    return status;
}

std::vector<uint8_t> word(uint32_t value) {
    return wire::Bytes(4).u32(0, value).bytes();
}

// A model with bridge br0 attached.
standin::Model attached() {
    standin::Model model;
    const std::vector<uint8_t> attach = frame(DRAV_MSG_ATTACH, {});
    EXPECT_EQ(status_of(model.reply_to(25, attach.data(), attach.size())), 0u);
    return model;
}

// The mode is 0 or 1 as an unsigned word: every other value is refused and
// leaves the mode as it was, the ones whose top bit is set among them.
TEST(ModelWords, TheModeTakesZeroAndOneAndRefusesEveryOtherWord) {
    struct Case {
        uint32_t value;
        bool taken;
    };
    const Case cases[] = {{1, true},
                          {0, true},
                          {2, false},
                          {0x7FFFFFFFu, false},
                          {0x80000000u, false},
                          {0xFFFFFFFFu, false},
                          {0x00000101u, false},
                          {0x01000000u, false}};
    standin::Model model = attached();
    uint32_t mode = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        const std::vector<uint8_t> request = frame(DRAV_MSG_SET_BRIDGE_MODE, word(c.value));
        EXPECT_EQ(status_of(model.reply_to(25, request.data(), request.size())),
                  c.taken ? 0u : static_cast<uint32_t>(DRAV_STATUS_INVALID_PARAMETER));
        if (c.taken) {
            mode = c.value;
        }
        EXPECT_EQ(model.to_json()["bridges"]["br0"]["mode"], mode);
    }
}

template <typename Record>
std::vector<uint8_t> bytes_of(const Record &r) {
    std::vector<uint8_t> out(sizeof r);
    memcpy(out.data(), &r, sizeof r);
    return out;
}

// Bytes of a fixed-size text field: `text`, then zeros up to `size`.
std::vector<uint8_t> field(const std::string &text, size_t size) {
    std::vector<uint8_t> out(text.begin(), text.end());
    out.resize(size);
    return out;
}

std::vector<uint8_t> joined(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto &part : parts) {
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

// Interface indexes that no interface has here: traced as numbers alone.
constexpr uint32_t kTopIndex = 0xFFFFFFFFu;
constexpr uint32_t kHighIndex = 0x80000000u;

ha_entry widest_ha() {
    ha_entry e{};
    e.value_a = INT16_MIN;
    memset(e.addr_1, 0xFF, 6);
    memset(e.addr_2, 0x80, 6);
    e.addr_3[5] = 0x7F;
    e.value_b = UINT16_MAX;
    e.value_c = 0x8000;
    e.value_d = INT16_MAX;
    e.value_e = INT32_MIN;
    e.if_slots[0] = {kTopIndex, UINT32_MAX};
    e.if_slots[1] = {0, 0x80000000u};  // an empty slot with a value of its own
    e.entry_flags = 0xFF;
    return e;
}

hd_entry widest_hd() {
    hd_entry e{};
    memset(e.mac_addr, 0xFF, 6);
    e.id[0] = 0x80;
    e.if_index_1 = kTopIndex;
    e.if_index_2 = kHighIndex;
    e.entry_value = INT32_MIN;
    return e;
}

// Each trace line with its numbers at the ends of their widths, read as the
// fields are declared: signed where the field is, unsigned where it is not,
// and an unprintable byte as \xNN, the one just below the printable range's
// end (0x7F) and the ones above it too.
TEST(TraceExtremes, EachNumberAsItsFieldIsDeclared) {
    struct Case {
        const char *what;
        int protocol;
        uint16_t type;
        std::vector<uint8_t> payload;
        std::string line;
    };
    const Case cases[] = {
        {"an HA entry", 25, DRAV_MSG_HA_ADD, bytes_of(widest_ha()),
         "-> 25 HA_ADD \"br0\" value_a=-32768 addr_1=ff:ff:ff:ff:ff:ff addr_2=80:80:80:80:80:80 "
         "addr_3=00:00:00:00:00:7f value_b=65535 value_c=32768 value_d=32767 "
         "if_slots[0].if_index=4294967295 if_slots[0].if_value=4294967295 "
         "if_slots[1].if_index=0 if_slots[1].if_value=2147483648 value_e=-2147483648 "
         "entry_flags=0xff"},
        {"an HD entry", 25, DRAV_MSG_HD_ADD, bytes_of(widest_hd()),
         "-> 25 HD_ADD \"br0\" mac_addr=ff:ff:ff:ff:ff:ff id=80:00:00:00:00:00 "
         "if_index_1=4294967295 if_index_2=2147483648 entry_value=-2147483648"},
        {"the lowest word", 25, DRAV_MSG_SET_FLOOD_LIMIT, word(0x80000000u),
         "-> 25 SET_FLOOD_LIMIT \"br0\" flood_limit=-2147483648"},
        {"the highest word", 25, DRAV_MSG_HA_SET_AGING, word(0x7FFFFFFFu),
         "-> 25 HA_SET_AGING \"br0\" ha_aging=2147483647"},
        // The words that the module takes as unsigned: no sign at the top.
        {"the highest mode", 25, DRAV_MSG_SET_BRIDGE_MODE, word(0xFFFFFFFFu),
         "-> 25 SET_BRIDGE_MODE \"br0\" mode=4294967295"},
        {"the highest broadcast", 25, DRAV_MSG_SET_IF_BROADCAST,
         joined({word(kTopIndex), word(0), word(0), word(0xFFFFFFFFu), std::vector<uint8_t>(20)}),
         "-> 25 SET_IF_BROADCAST \"br0\" if_index=4294967295 broadcast=4294967295"},
        {"needha with its top bit", 25, DRAV_MSG_SET_IF_NEEDHA,
         joined({word(kTopIndex), std::vector<uint8_t>(28), word(0x80000000u)}),
         "-> 25 SET_IF_NEEDHA \"br0\" if_index=4294967295 needha=2147483648"},
        {"port -1", 25, DRAV_MSG_FDB_DELETE, word(0xFFFFFFFFu), "-> 25 FDB_DELETE \"br0\" port=-1"},
        {"the lowest port", 25, DRAV_MSG_FDB_DELETE, word(0x80000000u),
         "-> 25 FDB_DELETE \"br0\" port=-2147483648"},
        {"a name of 15 with the bytes about the printable range's end", 25, DRAV_MSG_FDB_DELETE,
         joined({word(15), field("~\x7f\x80\xff abcdefghij", 16)}),
         "-> 25 FDB_DELETE \"br0\" name_len=15 name=\"~\\x7f\\x80\\xff abcdefghij\""},
        {"a couple at the highest value", 25, DRAV_MSG_SET_COUPLE,
         joined({field("\x7f", 16), field(" ~", 16), word(0x7FFFFFFFu)}),
         "-> 25 SET_COUPLE \"br0\" name_1=\"\\x7f\" name_2=\" ~\" value=2147483647"},
        {"a setting of the highest index, both ends", 25, DRAV_MSG_SET_IF_GROUP,
         joined({word(kTopIndex), word(0x80000000u), word(0x7FFFFFFFu), std::vector<uint8_t>(24)}),
         "-> 25 SET_IF_GROUP \"br0\" if_index=4294967295 group_1=-2147483648 "
         "group_2=2147483647"},
    };
    for (const Case &c : cases) {
        const std::vector<uint8_t> f = frame(c.type, c.payload);
        EXPECT_EQ(standin::describe_request(c.protocol, f.data(), f.size()), c.line) << c.what;
    }
    // A length word that is not the datagram's, at either end of its width.
    for (const uint32_t declared : {0u, 0xFFFFFFFFu}) {
        std::vector<uint8_t> f = frame(DRAV_MSG_SET_TCPSP, word(1));
        memcpy(f.data(), &declared, sizeof declared);
        EXPECT_EQ(standin::describe_request(25, f.data(), f.size()),
                  "-> 25 SET_TCPSP \"br0\" nlmsg_len=" + std::to_string(declared) +
                      " of 56 bytes tcp_sp=1");
    }
}

// Every number of the state at an end of its width, set by requests, then
// written as text and loaded into a model of its own, which holds the same
// state: the entries with every field set (the shorts differing, so that two
// that trade places show), an interface of the highest index with each of
// its settings at an end, the words at both ends, a snooping payload of the
// highest type the model takes, a delete of the lowest port.
TEST(StateExtremes, EveryValueAtAnEndOfItsWidthGoesThroughTheTextAndBack) {
    ha_entry second = widest_ha();
    second.value_a = INT16_MAX;
    second.value_b = 1;
    second.value_c = UINT16_MAX;
    second.value_d = INT16_MIN;
    second.value_e = INT32_MAX;
    second.if_slots[2] = {1, 0x7FFFFFFFu};
    second.entry_flags = 0x80;
    hd_entry hd_second = widest_hd();
    hd_second.mac_addr[5] = 0x01;
    hd_second.entry_value = INT32_MAX;
    std::vector<uint8_t> settings = joined({word(kTopIndex), std::vector<uint8_t>(32)});
    struct Request {
        int protocol;
        uint16_t type;
        std::vector<uint8_t> payload;
    };
    std::vector<Request> requests = {
        {25, DRAV_MSG_ATTACH, {}},
        {25, DRAV_MSG_HA_ADD, joined({bytes_of(widest_ha()), bytes_of(second)})},
        {25, DRAV_MSG_HD_ADD, joined({bytes_of(widest_hd()), bytes_of(hd_second)})},
        {25, DRAV_MSG_SET_TCPSP, word(0x80000000u)},
        {25, DRAV_MSG_SET_FLOOD_LIMIT, word(0x7FFFFFFFu)},
        {25, DRAV_MSG_HA_SET_AGING, word(0xFFFFFFFFu)},
        {25, DRAV_MSG_PATH_SWITCH_ADVANCED_LAST, word(0x80000000u)},
        {25, DRAV_MSG_SET_COUPLE, joined({field("a", 16), field("b", 16), word(0x80000000u)})},
        {25, DRAV_MSG_FDB_DELETE, word(0x80000000u)},
        {27, 0xFFFF - 1, {0xFF, 0x00, 0x80}},
    };
    // Each setting of the interface at its lowest, then the ones with two
    // ends at their highest: the signed fields at INT32_MIN and INT32_MAX,
    // the flags at 1.
    for (const uint32_t value : {0x80000000u, 0x7FFFFFFFu}) {
        for (uint16_t type = DRAV_MSG_SET_IF_GROUP; type <= DRAV_MSG_SET_IF_NEEDHA; ++type) {
            std::vector<uint8_t> one = settings;
            for (size_t at = 4; at < one.size(); at += 4) {
                memcpy(one.data() + at, &value, 4);
            }
            requests.push_back({25, type, one});
        }
    }
    standin::Model model;
    for (const Request &r : requests) {
        const std::vector<uint8_t> f = frame(r.type, r.payload);
        ASSERT_EQ(status_of(model.reply_to(r.protocol, f.data(), f.size())), 0u) << r.type;
    }
    const json state = model.to_json();
    const json &br0 = state["bridges"]["br0"];
    ASSERT_EQ(br0["ha"].size(), 2u);
    EXPECT_EQ(br0["ha"][0]["value_e"], INT32_MIN);
    EXPECT_EQ(br0["ha"][0]["if_slots"][0]["if_value"], UINT32_MAX);
    EXPECT_EQ(br0["ha"][1]["value_c"], UINT16_MAX);
    EXPECT_EQ(br0["hd"][0]["if_index_1"], UINT32_MAX);
    EXPECT_EQ(br0["hd"][0]["entry_value"], INT32_MIN);
    ASSERT_TRUE(br0["interfaces"].contains("4294967295")) << br0["interfaces"].dump();
    EXPECT_EQ(br0["interfaces"]["4294967295"]["group_1"], INT32_MAX);

    FILE *text = tmpfile();
    ASSERT_NE(text, nullptr);
    ASSERT_TRUE(model.write_json(text));
    rewind(text);
    standin::Model loaded;
    try {
        loaded.load_text(text);
    } catch (const std::exception &error) {
        ADD_FAILURE() << "the written state does not load: " << error.what();
    }
    fclose(text);
    EXPECT_EQ(loaded.to_json(), state);

    standin::Model from_json;
    try {
        from_json.load(state);
    } catch (const std::exception &error) {
        ADD_FAILURE() << "the state does not load: " << error.what();
    }
    EXPECT_EQ(from_json.to_json(), state);
}

// One past each end of a field's width is refused by its path, and the
// ends themselves are taken.
TEST(StateExtremes, OnePastEachEndIsRefused) {
    const auto ha = [](const char *key, json value) {
        json e = {{"value_a", 0},
                  {"addr_1", "00:00:00:00:00:00"},
                  {"addr_2", "02:00:00:00:00:01"},
                  {"addr_3", "00:00:00:00:00:00"},
                  {"value_b", 0},
                  {"value_c", 0},
                  {"value_d", 0},
                  {"value_e", 0},
                  {"entry_flags", 0},
                  {"if_slots", json::array()}};
        for (int i = 0; i < 3; ++i) {
            e["if_slots"].push_back({{"if_index", 0}, {"if_value", 0}});
        }
        if (std::string(key).rfind("if_", 0) == 0) {
            e["if_slots"][0][key] = value;
        } else {
            e[key] = value;
        }
        return json{{"bridges", {{"br0", {{"mode", 0}, {"ha", json::array({e})}}}}}};
    };
    struct Case {
        const char *key;
        int64_t low;
        int64_t high;
    };
    const Case cases[] = {
        {"value_a", INT16_MIN, INT16_MAX}, {"value_b", 0, UINT16_MAX},
        {"value_c", 0, UINT16_MAX},        {"value_d", INT16_MIN, INT16_MAX},
        {"value_e", INT32_MIN, INT32_MAX}, {"entry_flags", 0, UINT8_MAX},
        {"if_index", 0, UINT32_MAX},       {"if_value", 0, UINT32_MAX},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.key);
        for (const int64_t taken : {c.low, c.high}) {
            standin::Model model;
            EXPECT_NO_THROW(model.load(ha(c.key, taken))) << taken;
        }
        for (const int64_t refused : {c.low - 1, c.high + 1}) {
            standin::Model model;
            EXPECT_THROW(model.load(ha(c.key, refused)), std::runtime_error) << refused;
        }
    }
    // The words of a setting and the plain words, signed or unsigned as the
    // module takes them: an unsigned one takes 4294967295 and refuses -1 by
    // its path and range, and a signed one takes its negative end.
    const struct {
        const char *key;
        bool setting;
        int64_t low;
        int64_t high;
    } words[] = {
        {"broadcast", true, 0, UINT32_MAX},      {"needha", true, 0, UINT32_MAX},
        {"group_1", true, INT32_MIN, INT32_MAX}, {"path", true, INT32_MIN, INT32_MAX},
        {"tcp_sp", false, INT32_MIN, INT32_MAX}, {"flood_limit", false, INT32_MIN, INT32_MAX},
    };
    const auto state_with = [](const char *key, bool setting, int64_t value) {
        json bridge = {{"mode", 0}};
        if (setting) {
            bridge["interfaces"] = {{"3", {{key, value}}}};
        } else {
            bridge[key] = value;
        }
        return json{{"bridges", {{"br0", bridge}}}};
    };
    for (const auto &w : words) {
        SCOPED_TRACE(w.key);
        for (const int64_t taken : {w.low, w.high}) {
            standin::Model model;
            ASSERT_NO_THROW(model.load(state_with(w.key, w.setting, taken))) << taken;
            const json state = model.to_json();
            const json &bridge = state["bridges"]["br0"];
            EXPECT_EQ(w.setting ? bridge["interfaces"]["3"][w.key] : bridge[w.key], taken)
                << "dumped as it was loaded";
        }
        for (const int64_t refused : {w.low - 1, w.high + 1}) {
            standin::Model model;
            try {
                model.load(state_with(w.key, w.setting, refused));
                ADD_FAILURE() << refused << " was taken";
            } catch (const std::runtime_error &error) {
                const std::string path = w.setting
                                             ? std::string("bridges.br0.interfaces.3.") + w.key
                                             : std::string("bridges.br0.") + w.key;
                EXPECT_EQ(std::string(error.what()), "state: " + path + ": out of range " +
                                                         std::to_string(w.low) + " to " +
                                                         std::to_string(w.high));
            }
        }
    }
}

}  // namespace
