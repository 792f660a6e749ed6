// Per-interface settings: the bytes on the wire, and the interface names that
// stop a request before it is sent.
#include <net/if.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "dravctl.h"
#include "standin_test.hpp"

namespace {

using Setter = std::function<int(const char *if_name)>;

// The seven setters, for what goes the same way for all of them.
std::vector<std::pair<const char *, Setter>> setters() {
    // Each entry fixes the bridge and the values, so a test varies only the interface name. A new
    // setter has to be added here to get the status and name checks, and in wire_cases() for its
    // bytes.
    return {
        {"group", [](const char *n) { return bridgeSetIFGroup("br0", n, 7, 9); }},
        {"broadcast", [](const char *n) { return bridgeSetIFBroadcast("br0", n, 1); }},
        {"type", [](const char *n) { return bridgeSetIFType("br0", n, 2); }},
        {"compat", [](const char *n) { return bridgeSetIFCompat("br0", n, 3); }},
        {"class", [](const char *n) { return bridgeSetIFClass("br0", n, 4); }},
        {"path", [](const char *n) { return bridgeSetIFPath("br0", n, 5); }},
        {"needha", [](const char *n) { return bridgeSetNeedha("br0", n, 1); }},
    };
}

// The frame that a setter sends for `if_name`: the index at payload offset 0
// and `words` (payload offset, value); every other word zero.
wire::Bytes settings_frame(uint16_t type, const char *if_name,
                           const std::vector<std::pair<size_t, uint32_t>> &words) {
    // The 88 bytes are 52 of header and 36 of payload. The payload is nine 32-bit words: the index
    // at 0, the group's two values at 4 and 8, then one word for each other setter, from broadcast
    // at 12 to needha at 32.
    wire::Bytes frame = wire::request(88, type, "br0", 36);
    frame.u32(wire::kHeader, if_nametoindex(if_name));
    for (const auto &[offset, value] : words) {
        // Offsets in `words` count from the payload, so the header size is added here. Offset 12,
        // for example, lands 12 bytes past the header.
        frame.u32(wire::kHeader + offset, value);
    }
    return frame;
}

// `words` lists only the words expected to be non-zero, apart from the index, which
// settings_frame() fills in itself.
struct WireCase {
    const char *label;
    Setter call;
    uint16_t type;
    std::vector<std::pair<size_t, uint32_t>> words;
};

// Broadcast and needha are sent as flags: 5 and -1 both become 1, and 0 gives an empty word list
// because the word stays zero. The other setters pass their bits unchanged, so -1 is expected as
// 0xFFFFFFFF and INT32_MIN as 0x80000000. The compat value has four different bytes, which would
// expose a wrong byte order.
std::vector<WireCase> wire_cases() {
    return {
        {"group_7_9",
         [](const char *n) { return bridgeSetIFGroup("br0", n, 7, 9); },
         257,
         {{4, 7}, {8, 9}}},
        {"group_all_bits",
         [](const char *n) { return bridgeSetIFGroup("br0", n, -1, INT32_MIN); },
         257,
         {{4, 0xFFFFFFFFu}, {8, 0x80000000u}}},
        {"broadcast_0", [](const char *n) { return bridgeSetIFBroadcast("br0", n, 0); }, 258, {}},
        {"broadcast_5",
         [](const char *n) { return bridgeSetIFBroadcast("br0", n, 5); },
         258,
         {{12, 1}}},
        {"broadcast_minus_1",
         [](const char *n) { return bridgeSetIFBroadcast("br0", n, -1); },
         258,
         {{12, 1}}},
        {"type_minus_1",
         [](const char *n) { return bridgeSetIFType("br0", n, -1); },
         259,
         {{16, 0xFFFFFFFFu}}},
        {"compat",
         [](const char *n) { return bridgeSetIFCompat("br0", n, 0x01020304); },
         260,
         {{20, 0x01020304u}}},
        {"class_min",
         [](const char *n) { return bridgeSetIFClass("br0", n, INT32_MIN); },
         261,
         {{24, 0x80000000u}}},
        {"path",
         [](const char *n) { return bridgeSetIFPath("br0", n, 0x7FFFFFFF); },
         262,
         {{28, 0x7FFFFFFFu}}},
        {"needha_0", [](const char *n) { return bridgeSetNeedha("br0", n, 0); }, 263, {}},
        {"needha_5", [](const char *n) { return bridgeSetNeedha("br0", n, 5); }, 263, {{32, 1}}},
        {"needha_minus_1",
         [](const char *n) { return bridgeSetNeedha("br0", n, -1); },
         263,
         {{32, 1}}},
    };
}

class IfSettingsWire : public StandinTest, public ::testing::WithParamInterface<size_t> {};

// Comparing the whole frame also proves the negative: a setter that wrote into another setter's
// word would differ from settings_frame(), which leaves that word zero.
TEST_P(IfSettingsWire, SendsTheIndexAndOnlyItsOwnField) {
    const WireCase c = wire_cases()[GetParam()];
    EXPECT_EQ(c.call("lo"), 0);
    const standin::Frame sent = only_frame();
    EXPECT_EQ(sent.protocol, 25);
    EXPECT_TRUE(wire::same_bytes(settings_frame(c.type, "lo", c.words), sent.bytes));
}

// The parameter is an index into wire_cases(), which is rebuilt for the test body and again for
// the name. The labels must stay unique, as GoogleTest rejects duplicate test names.
INSTANTIATE_TEST_SUITE_P(Cases, IfSettingsWire, ::testing::Range<size_t>(0, wire_cases().size()),
                         [](const auto &test) {
                             return std::string(wire_cases()[test.param].label);
                         });

class IfSettings : public StandinTest {};

// Uses "lo" so that the name resolves and the answered status is what decides the result.
TEST_F(IfSettings, NonZeroStatusGivesMinusOne) {
    for (const auto &[label, call] : setters()) {
        for (const uint32_t status : kFailureStatuses) {
            answer_status(status);
            EXPECT_EQ(call("lo"), -1) << label << ", status " << status;
        }
    }
}

TEST_F(IfSettings, NameOfNoInterfaceIsRefusedBeforeAnythingIsSent) {
    for (const auto &[label, call] : setters()) {
        // The last name has 27 characters, more than the 15 and a terminator that IFNAMSIZ leaves
        // room for on Linux. The first would fit but is expected to match no interface.
        for (const char *name : {"no-such-if0", "", "a-name-longer-than-ifnamsiz"}) {
            EXPECT_EQ(call(name), -1) << label << " \"" << name << "\"";
        }
        EXPECT_EQ(call(nullptr), -1) << label << " with a null name";
    }
    // One count at the end covers all 28 calls, seven setters with four names each.
    EXPECT_EQ(module->frame_count(), 0u);
}

// Two different setters run back to back on one bridge. The second frame must have zero at offset
// 16, where the first carried 11, so nothing of an earlier request may remain in a later one.
TEST_F(IfSettings, EachRequestIsAWholeRecordOfItsOwn) {
    ASSERT_EQ(bridgeSetIFType("br0", "lo", 11), 0);
    ASSERT_EQ(bridgeSetIFClass("br0", "lo", 12), 0);
    const auto frames = module->frames();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_TRUE(wire::same_bytes(settings_frame(259, "lo", {{16, 11}}), frames[0].bytes));
    EXPECT_TRUE(wire::same_bytes(settings_frame(261, "lo", {{24, 12}}), frames[1].bytes));
}

TEST_F(IfSettings, CarriesTheIndexOfTheNamedInterface) {
    REQUIRE_VETH_PAIR();
    // Also fails when neither interface exists, since both lookups then give 0. With equal
    // indexes, a frame naming the wrong interface would go unnoticed.
    ASSERT_NE(if_nametoindex("dvt0"), if_nametoindex("dvt1"));
    // dvt1 goes first and dvt0 second, each with a different setter, so each frame has to carry
    // the index looked up for its own call.
    ASSERT_EQ(bridgeSetIFPath("br0", "dvt1", 5), 0);
    ASSERT_EQ(bridgeSetIFGroup("br0", "dvt0", 7, 9), 0);
    const auto frames = module->frames();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_TRUE(wire::same_bytes(settings_frame(262, "dvt1", {{28, 5}}), frames[0].bytes));
    EXPECT_TRUE(wire::same_bytes(settings_frame(257, "dvt0", {{4, 7}, {8, 9}}), frames[1].bytes));
}

}  // namespace
