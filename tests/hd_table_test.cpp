// HD table requests: the bytes on the wire and the interface lookups.
#include <net/if.h>

#include <functional>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include "dravctl.h"
#include "lookups.hpp"
#include "standin_test.hpp"

namespace {

using lookups::Names;

// The two values share no byte, so a frame that carried them in each other's place would not match
// the expected bytes.
const uint8_t kMac[DRAV_HD_MAC_ADDR_SIZE] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
const uint8_t kId[DRAV_HD_ID_SIZE] = {0xA0, 0xB1, 0xC2, 0xD3, 0xE4, 0xF5};
const uint8_t kZero[6] = {};

// Absolute byte offsets into a frame, not into its payload. The fields follow each other without
// gaps: 52 + 6 = 58 for the id, + 6 = 64 and + 4 = 68 for the two indexes, + 4 = 72 for the value,
// which ends at 76, the length that entry_frame() passes.
constexpr size_t kMacAt = 52;
constexpr size_t kIdAt = 58;
constexpr size_t kIndex1At = 64;
constexpr size_t kIndex2At = 68;
constexpr size_t kValueAt = 72;

// Each test starts with no lookups recorded.
class HdTest : public StandinTest {
protected:
    void SetUp() override {
        StandinTest::SetUp();
        // Comes after the base setup, so that any lookup made there cannot count towards a test's
        // expected names.
        lookups::clear();
    }
};

using lookups::index_of;

// Starts the expected frame for the four add, set and delete types. The cases write only the
// fields their call fills in, so a field left out must go out as zero. The flush has no payload
// and builds its own 52-byte frame.
wire::Bytes entry_frame(uint16_t type) {
    return wire::request(76, type, "br0", 24);
}

// One call together with the frame and the interface lookups it must produce. `expected` is a
// function so that the index of "lo" is read while the test runs, not when the list is built.
struct RequestCase {
    const char *label;
    std::function<int()> call;
    std::function<wire::Bytes()> expected;
    Names lookups;
};

std::vector<RequestCase> request_cases() {
    return {
        {"add",
         [] { return bridgeAddHDTableEntries("br0", kMac, kId, "lo", "lo", 1); },
         [] {
             const uint32_t lo = index_of("lo");
             return entry_frame(769)
                 .raw(kMacAt, kMac, 6)
                 .raw(kIdAt, kId, 6)
                 .u32(kIndex1At, lo)
                 .u32(kIndex2At, lo)
                 .u32(kValueAt, 1);
         },
         {"lo", "lo"}},
        {"add_negative_value",
         [] { return bridgeAddHDTableEntries("br0", kZero, kZero, "lo", "lo", -2); },
         [] {
             // The addresses are all zero here, so only the indexes and the value are written. The
             // value goes out as its two's complement bits: -2 becomes 0xFFFFFFFE.
             const uint32_t lo = index_of("lo");
             return entry_frame(769)
                 .u32(kIndex1At, lo)
                 .u32(kIndex2At, lo)
                 .u32(kValueAt, 0xFFFFFFFEu);
         },
         {"lo", "lo"}},
        {"set",
         [] { return bridgeSetHDTableEntries("br0", kMac, kId, "lo", "lo"); },
         [] {
             const uint32_t lo = index_of("lo");
             // A set takes no value, so the four bytes at kValueAt stay as entry_frame() left
             // them, though the frame is as long as that of an add.
             return entry_frame(770)
                 .raw(kMacAt, kMac, 6)
                 .raw(kIdAt, kId, 6)
                 .u32(kIndex1At, lo)
                 .u32(kIndex2At, lo);
         },
         {"lo", "lo"}},
        {"delete_by_mac",
         [] { return bridgeDelHDTableEntriesByMAC("br0", kMac); },
         [] { return entry_frame(771).raw(kMacAt, kMac, 6); },
         {}},
        {"delete_by_id",
         [] { return bridgeDelHDTableEntriesByID("br0", kId); },
         [] { return entry_frame(772).raw(kIdAt, kId, 6); },
         {}},
        {"flush",
         [] { return bridgeFlushHDTable("br0"); },
         [] { return wire::request(52, 773, "br0", 0); },
         {}},
    };
}

// The parameter is a position in request_cases(), and each test rebuilds the list to pick its
// case.
class HdRequests : public HdTest, public ::testing::WithParamInterface<size_t> {};

TEST_P(HdRequests, SendOneExactFrameOnProtocol25) {
    const RequestCase c = request_cases()[GetParam()];
    const wire::Bytes expected = c.expected();
    EXPECT_EQ(c.call(), 0);
    // Holds only because index_of(), already called while the expected frame was built, leaves no
    // record: "lo" given for both interfaces must show up as exactly two lookups.
    EXPECT_EQ(lookups::names(), c.lookups);
    const standin::Frame sent = only_frame();
    EXPECT_EQ(sent.protocol, 25);
    EXPECT_TRUE(wire::same_bytes(expected, sent.bytes));
}

TEST_P(HdRequests, NonZeroStatusGivesMinusOne) {
    const RequestCase c = request_cases()[GetParam()];
    for (const uint32_t status : kFailureStatuses) {
        answer_status(status);
        EXPECT_EQ(c.call(), -1) << "status " << status;
    }
}

// The range takes its end from the list, so a new case is run without a change here. Labels become
// part of the test names, so they must be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Requests, HdRequests, ::testing::Range<size_t>(0, request_cases().size()),
                         [](const auto &test) {
                             return std::string(request_cases()[test.param].label);
                         });

// The add and the set resolve their names the same way.
struct EntryCall {
    const char *label;
    std::function<int(const char *, const char *)> call;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the label for the
// parameter instead of the object's raw bytes.
void PrintTo(const EntryCall &c, std::ostream *os) {
    *os << c.label;
}

// Wraps both functions in one signature that leaves only the two names open. The add's extra
// value, 7, is fixed because no HdLookups test looks at it.
const EntryCall kEntryCalls[] = {
    {"add",
     [](const char *first, const char *second) {
         return bridgeAddHDTableEntries("br0", kMac, kId, first, second, 7);
     }},
    {"set",
     [](const char *first, const char *second) {
         return bridgeSetHDTableEntries("br0", kMac, kId, first, second);
     }},
};

class HdLookups : public HdTest, public ::testing::WithParamInterface<EntryCall> {};

TEST_P(HdLookups, FirstNameMissingIsRefusedWithoutLookingUpTheSecond) {
    EXPECT_EQ(GetParam().call("dvt-nosuch", "lo"), -1);
    // One recorded name shows that the call stopped at the first failure, although "lo" would have
    // resolved.
    EXPECT_EQ(lookups::names(), (Names{"dvt-nosuch"}));
    EXPECT_EQ(module->frame_count(), 0u);
}

TEST_P(HdLookups, SecondNameMissingIsRefused) {
    EXPECT_EQ(GetParam().call("lo", "dvt-nosuch"), -1);
    EXPECT_EQ(lookups::names(), (Names{"lo", "dvt-nosuch"}));
    EXPECT_EQ(module->frame_count(), 0u);
}

TEST_P(HdLookups, TwoInterfacesGoOutInTheOrderOfTheirNames) {
    REQUIRE_VETH_PAIR();
    const uint32_t first = index_of("dvt0");
    const uint32_t second = index_of("dvt1");
    // if_nametoindex() gives 0 for an unknown name. Indexes that were zero or equal would let the
    // order checks below pass without proving anything, so the test stops here.
    ASSERT_NE(first, 0u);
    ASSERT_NE(second, 0u);
    ASSERT_NE(first, second);

    // The second call swaps the names, so its frame must hold the same two indexes in exchanged
    // places. A fixed order, such as the lower index first, would fail one of the two.
    ASSERT_EQ(GetParam().call("dvt0", "dvt1"), 0);
    ASSERT_EQ(GetParam().call("dvt1", "dvt0"), 0);
    EXPECT_EQ(lookups::names(), (Names{"dvt0", "dvt1", "dvt1", "dvt0"}));
    const auto frames = module->frames();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].u32(kIndex1At), first);
    EXPECT_EQ(frames[0].u32(kIndex2At), second);
    EXPECT_EQ(frames[1].u32(kIndex1At), second);
    EXPECT_EQ(frames[1].u32(kIndex2At), first);
}

INSTANTIATE_TEST_SUITE_P(Functions, HdLookups, ::testing::ValuesIn(kEntryCalls),
                         [](const auto &test) { return std::string(test.param.label); });

// Null pointers where the requests read bytes or names: refused, nothing
// looked up with them and nothing sent.
TEST_F(HdTest, NullPointerArgumentsAreRefusedBeforeAnythingIsSent) {
    const std::function<int()> calls[] = {
        [] { return bridgeAddHDTableEntries("br0", nullptr, kId, "lo", "lo", 1); },
        [] { return bridgeAddHDTableEntries("br0", kMac, nullptr, "lo", "lo", 1); },
        [] { return bridgeAddHDTableEntries("br0", kMac, kId, nullptr, "lo", 1); },
        [] { return bridgeAddHDTableEntries("br0", kMac, kId, "lo", nullptr, 1); },
        [] { return bridgeSetHDTableEntries("br0", nullptr, kId, "lo", "lo"); },
        [] { return bridgeSetHDTableEntries("br0", kMac, nullptr, "lo", "lo"); },
        [] { return bridgeSetHDTableEntries("br0", kMac, kId, nullptr, "lo"); },
        [] { return bridgeSetHDTableEntries("br0", kMac, kId, "lo", nullptr); },
        [] { return bridgeDelHDTableEntriesByMAC("br0", nullptr); },
        [] { return bridgeDelHDTableEntriesByID("br0", nullptr); },
    };
    for (size_t i = 0; i < std::size(calls); ++i) {
        // Limits the names checked below to those of this one call.
        lookups::clear();
        EXPECT_EQ(calls[i](), -1) << "call " << i;
        // How many lookups happen is left open: with a null second name, "lo" may or may not have
        // been resolved first. Only a name other than "lo" is an error.
        for (const std::string &name : lookups::names()) {
            EXPECT_EQ(name, "lo") << "call " << i;
        }
    }
    // Checked once after the loop, so it covers all ten calls.
    EXPECT_EQ(module->frame_count(), 0u);
}

}  // namespace
