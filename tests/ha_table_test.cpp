// HA table requests: the bytes on the wire, the interface lookups and the
// refusals.
#include <net/if.h>
#include <stdlib.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "dravctl.h"
#include "lookups.hpp"
#include "standin_test.hpp"

namespace {

using lookups::index_of;
using lookups::Names;
using lookups::Recorded;

// The addresses differ from each other, so one that lands in another's place shows up as a
// difference in the frame.
const uint8_t kAddr1[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
const uint8_t kAddr2[6] = {0x02, 0xA1, 0xB2, 0xC3, 0xD4, 0xE5};
const uint8_t kAddr3[6] = {0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54};
// No interface of the machine may have this name, since the tests count on its lookup failing.
constexpr const char kNoSuchIf[] = "nosuch-if";

// Frame offsets of the entry's fields in a single-entry request.
enum : size_t {
    kValueA = 52,
    kAddr1At = 54,
    kAddr2At = 60,
    kAddr3At = 66,
    kValueB = 72,
    kValueC = 74,
    kValueD = 76,
    kSlot0Index = 80,
    kSlot0Value = 84,
    kSlot1Index = 88,
    kSlot1Value = 92,
    kSlot2Index = 96,
    kSlot2Value = 100,
    kValueE = 136,
    kFlags = 140,
};

// 152 is the 52-byte header plus the 100-byte entry, and the last argument is the size of that
// entry.
wire::Bytes entry_request(uint16_t type, const std::string &bridge = "br0") {
    return wire::request(152, type, bridge, 100);
}

// A whole entry with every byte its own, flags byte included.
ha_entry patterned_entry(uint8_t flags) {
    ha_entry entry;
    auto *bytes = reinterpret_cast<uint8_t *>(&entry);
    for (size_t i = 0; i < sizeof entry; ++i) {
        // 7 is odd, so the values do not repeat within 256 steps and the 100 bytes all differ:
        // byte 0 is 3, byte 36 is 255 and byte 37 wraps round to 6. A byte moved on the way is
        // therefore noticed.
        bytes[i] = static_cast<uint8_t>(i * 7 + 3);
    }
    entry.entry_flags = flags;
    return entry;
}

// A library call, the exact frame it must send, and the interface names it must look up, in order.
struct RequestCase {
    const char *label;
    std::function<int()> call;
    wire::Bytes expected;
    Names lookups;
};

// Builds the table anew at each call. The records that the lambdas use are static because the
// calls run after this function has returned, and a lambda without captures can still name a
// static.
std::vector<RequestCase> request_cases() {
    const uint32_t lo = index_of("lo");
    static const ha_aggr_ifs lo_then_null = {{"lo", nullptr, "lo"}, {200, 7, 9}};
    static const ha_aggr_ifs first_missing = {{kNoSuchIf, "lo", "lo"}, {1, 200, 3}};
    static const ha_entry toggled = patterned_entry(0x14);
    // The frame expected for the toggle is the same entry with bit 0x10 inverted: 0x14 becomes
    // 0x04, and the other 99 bytes stay as they are.
    ha_entry sent_toggle = toggled;
    sent_toggle.entry_flags = 0x04;

    // Several arguments are wider than their fields on purpose, to pin down that the low 16 bits
    // are sent: 0x7FFF1234 gives 0x1234, 0x10004 gives 4 and -1 gives 0xFFFF. The last argument
    // keeps all 32 bits, so -2 is sent as 0xFFFFFFFE.
    return {
        {"add",
         [] {
             return bridgeAddHATableEntries("br0", 0x7FFF1234, kAddr1, kAddr2, kAddr3, 0xBEEF,
                                            0x0102, "lo", 0x12345678, -2);
         },
         entry_request(513)
             .u16(kValueA, 0x1234)
             .raw(kAddr1At, kAddr1, 6)
             .raw(kAddr2At, kAddr2, 6)
             .raw(kAddr3At, kAddr3, 6)
             .u16(kValueB, 0xBEEF)
             .u16(kValueC, 0x0102)
             .u16(kValueD, 0x5678)
             .u32(kSlot0Index, lo)
             .u32(kValueE, 0xFFFFFFFEu),
         {"lo"}},
        {"set",
         [] {
             return bridgeSetHATableEntries("br-lan", -1, kAddr1, kAddr2, 7, 8, "lo",
                                            static_cast<int32_t>(0xFFFF0009u), 0x01020304);
         },
         entry_request(514, "br-lan")
             .u16(kValueA, 0xFFFF)
             .raw(kAddr1At, kAddr1, 6)
             .raw(kAddr2At, kAddr2, 6)
             .u16(kValueB, 7)
             .u16(kValueC, 8)
             .u16(kValueD, 9)
             .u32(kSlot0Index, lo)
             .u32(kValueE, 0x01020304),
         {"lo"}},
        // A null name ends the list: the third name is not looked up.
        {"aggr_null_second_name",
         [] { return bridgeSetHATableAggrEntry("br0", 3, kAddr2, &lo_then_null, 0x10004, 5); },
         entry_request(514)
             .u16(kValueA, 3)
             .raw(kAddr2At, kAddr2, 6)
             .u16(kValueD, 4)
             .u32(kSlot0Index, lo)
             .u32(kSlot0Value, 200)
             .u32(kValueE, 5)
             .u8(kFlags, 0x04),
         {"lo"}},
        {"aggr_first_name_missing",
         [] { return bridgeSetHATableAggrEntry("br0", 3, kAddr2, &first_missing, 4, 5); },
         entry_request(514)
             .u16(kValueA, 3)
             .raw(kAddr2At, kAddr2, 6)
             .u16(kValueD, 4)
             .u32(kSlot1Index, lo)
             .u32(kSlot1Value, 200)
             .u32(kSlot2Index, lo)
             .u32(kSlot2Value, 3)
             .u32(kValueE, 5),
         {kNoSuchIf, "lo", "lo"}},
        // No interface here is called "0000".
        {"delete",
         [] { return bridgeDelHATableEntries("br0", 5, kAddr2, 0x10006, 77); },
         entry_request(514)
             .u16(kValueA, 5)
             .raw(kAddr2At, kAddr2, 6)
             .u16(kValueD, 6)
             .u32(kValueE, 77),
         {"0000"}},
        {"toggle",
         [] { return bridgeToggleLocalBit("br0", &toggled); },
         entry_request(515).raw(wire::kHeader, &sent_toggle, sizeof sent_toggle),
         {}},
        {"aging",
         [] { return bridgeSetHATableAgingParams("br0", -300); },
         wire::request(56, 516, "br0", 4).u32(52, static_cast<uint32_t>(-300)),
         {}},
        {"flush", [] { return bridgeFlushHATable("br0"); }, wire::request(52, 517, "br0", 0), {}},
    };
}

// The parameter is an index into request_cases(), so each test builds the table and takes one row
// from it.
class HaRequests : public StandinTest, public ::testing::WithParamInterface<size_t> {};

TEST_P(HaRequests, SendOneExactFrameOnProtocol25) {
    const RequestCase c = request_cases()[GetParam()];
    const Recorded recorded = lookups::record(c.call);
    EXPECT_EQ(recorded.result, 0);
    // The lookups are compared in order and number, so a lookup too many fails the test even when
    // the frame is right.
    EXPECT_EQ(recorded.lookups, c.lookups);
    const standin::Frame sent = only_frame();
    EXPECT_EQ(sent.protocol, 25);
    EXPECT_TRUE(wire::same_bytes(c.expected, sent.bytes));
}

// Whatever the failure status, the caller gets the same -1. Each status is set before the call
// that is to meet it.
TEST_P(HaRequests, NonZeroStatusGivesMinusOne) {
    const RequestCase c = request_cases()[GetParam()];
    for (const uint32_t status : kFailureStatuses) {
        answer_status(status);
        EXPECT_EQ(c.call(), -1) << "status " << status;
    }
}

// The range ends at the table's size, so a new row is run without any change here. The label
// becomes part of the test's name, so it must be unique and made of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Requests, HaRequests, ::testing::Range<size_t>(0, request_cases().size()),
                         [](const auto &test) {
                             return std::string(request_cases()[test.param].label);
                         });

// A call that must fail before anything is sent. An empty list of lookups means that it must fail
// before it looks up an interface as well.
struct RefusalCase {
    const char *label;
    std::function<int()> call;
    Names lookups;
};

// Each row has one bad argument and otherwise usable ones, so the refusal can be put down to that
// argument. An unknown interface refuses add and set after one lookup, whereas an aggregate entry
// with an unknown name is still sent, with that slot left zero.
std::vector<RefusalCase> refusal_cases() {
    // A null name ends the list, so the two names after it do not count and the record is empty.
    static const ha_aggr_ifs first_null = {{nullptr, "lo", "lo"}, {1, 2, 3}};
    // This record is usable, which leaves the null address as the reason for the refusal.
    static const ha_aggr_ifs lo_only = {{"lo", nullptr, nullptr}, {1, 0, 0}};
    return {
        {"add_unknown_interface",
         [] {
             return bridgeAddHATableEntries("br0", 1, kAddr1, kAddr2, kAddr3, 2, 3, kNoSuchIf, 4,
                                            5);
         },
         {kNoSuchIf}},
        {"set_unknown_interface",
         [] { return bridgeSetHATableEntries("br0", 1, kAddr1, kAddr2, 2, 3, kNoSuchIf, 4, 5); },
         {kNoSuchIf}},
        {"add_null_interface",
         [] {
             return bridgeAddHATableEntries("br0", 1, kAddr1, kAddr2, kAddr3, 2, 3, nullptr, 4, 5);
         },
         {}},
        {"add_null_addr_1",
         [] {
             return bridgeAddHATableEntries("br0", 1, nullptr, kAddr2, kAddr3, 2, 3, "lo", 4, 5);
         },
         {}},
        {"add_null_addr_2",
         [] {
             return bridgeAddHATableEntries("br0", 1, kAddr1, nullptr, kAddr3, 2, 3, "lo", 4, 5);
         },
         {}},
        {"add_null_addr_3",
         [] {
             return bridgeAddHATableEntries("br0", 1, kAddr1, kAddr2, nullptr, 2, 3, "lo", 4, 5);
         },
         {}},
        {"set_null_addr_1",
         [] { return bridgeSetHATableEntries("br0", 1, nullptr, kAddr2, 2, 3, "lo", 4, 5); },
         {}},
        {"set_null_addr_2",
         [] { return bridgeSetHATableEntries("br0", 1, kAddr1, nullptr, 2, 3, "lo", 4, 5); },
         {}},
        {"aggr_null_record",
         [] { return bridgeSetHATableAggrEntry("br0", 1, kAddr2, nullptr, 4, 5); },
         {}},
        {"aggr_null_first_name",
         [] { return bridgeSetHATableAggrEntry("br0", 1, kAddr2, &first_null, 4, 5); },
         {}},
        {"aggr_null_addr_2",
         [] { return bridgeSetHATableAggrEntry("br0", 1, nullptr, &lo_only, 4, 5); },
         {}},
        {"delete_null_addr_2", [] { return bridgeDelHATableEntries("br0", 1, nullptr, 4, 5); }, {}},
        {"toggle_null_entry", [] { return bridgeToggleLocalBit("br0", nullptr); }, {}},
    };
}

// Takes its row by index from refusal_cases(), in the same way as HaRequests does from its own
// table.
class HaRefusals : public StandinTest, public ::testing::WithParamInterface<size_t> {};

// A refusal shows in the return value alone: nothing is printed on standard output and no frame
// reaches the module.
TEST_P(HaRefusals, GiveMinusOneAndSendNothing) {
    const RefusalCase c = refusal_cases()[GetParam()];
    testsys::CapturedOutput out(1);
    const Recorded recorded = lookups::record(c.call);
    // The capture ends before the other checks, so that their own failure messages go to the real
    // output.
    EXPECT_EQ(out.finish(), "");
    EXPECT_EQ(recorded.result, -1);
    EXPECT_EQ(recorded.lookups, c.lookups);
    EXPECT_EQ(module->frame_count(), 0u);
}

// The range follows the table's size here too, and the labels have to be valid and unique as test
// names.
INSTANTIATE_TEST_SUITE_P(Requests, HaRefusals, ::testing::Range<size_t>(0, refusal_cases().size()),
                         [](const auto &test) {
                             return std::string(refusal_cases()[test.param].label);
                         });

class HaTable : public StandinTest {};

// Slot i belongs to name i: a name without an interface leaves a zero slot,
// and the names after it stay in their own slots.
TEST_F(HaTable, AggrSlotsKeepTheirNamesPositions) {
    REQUIRE_VETH_PAIR();
    // Two different interfaces are needed: with "lo" in both places, swapped slots would give the
    // same frame.
    const uint32_t dvt0 = index_of("dvt0");
    const uint32_t dvt1 = index_of("dvt1");
    const ha_aggr_ifs ifs = {{"dvt0", kNoSuchIf, "dvt1"}, {10, 20, 30}};
    const Recorded recorded =
        lookups::record([&] { return bridgeSetHATableAggrEntry("br0", 1, kAddr2, &ifs, 2, 3); });
    ASSERT_EQ(recorded.result, 0);
    EXPECT_EQ(recorded.lookups, (Names{"dvt0", kNoSuchIf, "dvt1"}));
    // Slot 1 is left out of the expected frame, so the value 20 must be dropped together with the
    // name that has no interface. 30 stays in slot 2 and does not move up.
    const wire::Bytes expected = entry_request(514)
                                     .u16(kValueA, 1)
                                     .raw(kAddr2At, kAddr2, 6)
                                     .u16(kValueD, 2)
                                     .u32(kSlot0Index, dvt0)
                                     .u32(kSlot0Value, 10)
                                     .u32(kSlot2Index, dvt1)
                                     .u32(kSlot2Value, 30)
                                     .u32(kValueE, 3)
                                     .u8(kFlags, 0x04);
    EXPECT_TRUE(wire::same_bytes(expected, only_frame().bytes));
}

// The delete call takes no interface name but looks up "0000". The table above covers the usual
// case, where no such interface exists and the index stays zero; here there is one, and its index
// must be sent.
TEST_F(HaTable, DeleteSendsTheIndexOfAnInterfaceNamed0000) {
    std::string why;
    // Creating interfaces takes rights that a test run may not have, so a failure here skips the
    // test.
    if (!testsys::create_veth("0000", "dvt9", why)) {
        GTEST_SKIP() << "needs an interface named 0000: " << why;
    }
    // The index is read and the call made while the interface exists. The link is then removed
    // before the first assertion, because a failed ASSERT returns at once and would leave it on
    // the machine. Removing one end of a veth pair removes the other too.
    const uint32_t index = index_of("0000");
    const int result = bridgeDelHATableEntries("br0", 5, kAddr2, 6, 7);
    (void)!system("ip link del 0000 >/dev/null 2>&1");
    ASSERT_NE(index, 0u);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(only_frame().u32(kSlot0Index), index);
}

// Only the frame's copy changes; the module's reply, here all 0xCC, does not
// reach the caller's entry either.
TEST_F(HaTable, ToggleInvertsTheLocalBitAndLeavesTheCallersEntryAlone) {
    struct {
        uint8_t flags;
        uint8_t sent;
    } const cases[] = {{0x00, 0x10}, {0x10, 0x00}, {0x14, 0x04}, {0xFF, 0xEF}, {0xEF, 0xFF}};
    for (const auto &c : cases) {
        const ha_entry entry = patterned_entry(c.flags);
        // A copy from before the call, to compare the caller's entry with afterwards.
        const ha_entry before = entry;
        standin::Reply reply;
        // The payload is as long as an entry, so a library that copied the reply back would
        // overwrite the whole of it and the comparison below would fail.
        reply.payload.assign(100, 0xCC);
        module->answer(reply);
        ASSERT_EQ(bridgeToggleLocalBit("br0", &entry), 0);

        ha_entry sent = entry;
        sent.entry_flags = c.sent;
        // The module keeps the frames of the earlier rounds, so the last one belongs to this call.
        const standin::Frame frame = module->frames().back();
        EXPECT_TRUE(wire::same_bytes(entry_request(515).raw(wire::kHeader, &sent, sizeof sent),
                                     frame.bytes))
            << "flags " << int{c.flags};
        EXPECT_EQ(memcmp(&entry, &before, sizeof entry), 0) << "flags " << int{c.flags};
    }
}

// entry_flags is one byte at record offset 88 on every processor; on the
// big-endian device it is the top byte of the word there.
TEST_F(HaTable, EntryFlagsIsTheByteAtRecordOffset88) {
    // With every other byte zero, the toggle sends nothing but the bit 0x10 in its flags.
    const ha_entry zero = {};
    const ha_aggr_ifs lo = {{"lo", nullptr, nullptr}, {0, 0, 0}};
    ASSERT_EQ(bridgeToggleLocalBit("br0", &zero), 0);
    ASSERT_EQ(bridgeSetHATableAggrEntry("br0", 0, kAddr2, &lo, 0, 0), 0);
    const auto frames = module->frames();
    // Both frames must be there before they are indexed.
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].bytes.at(kFlags), 0x10);
    EXPECT_EQ(frames[1].bytes.at(kFlags), 0x04);
    if (wire::big_endian_host()) {
        // As the top byte of a 32-bit word the flags are shifted by 24 bits: 0x10 becomes 1 << 28
        // and 0x04 becomes 1 << 26. On a little-endian host the same byte is the lowest, and the
        // word equals the flag itself.
        EXPECT_EQ(frames[0].u32(kFlags), 1u << 28);
        EXPECT_EQ(frames[1].u32(kFlags), 1u << 26);
    } else {
        EXPECT_EQ(frames[0].u32(kFlags), 0x10u);
        EXPECT_EQ(frames[1].u32(kFlags), 0x04u);
    }
}

}  // namespace
