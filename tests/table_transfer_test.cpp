// Table buffers and whole-table transfer: the bytes on the wire, the entry
// count and the three messages.
#include <string.h>

#include <iterator>
#include <string>
#include <tuple>
#include <vector>

#include "dravctl.h"
#include "standin_test.hpp"

namespace {

// Owns one table buffer for the length of a test.
class TableBuf {
public:
    // Holds whatever the allocation returned, null included; bytes(), frame() and header() are
    // usable only with a non-null payload.
    TableBuf(uint32_t payload_size, const char *bridge)
        : payload_(bridgeAllocTableBuf(payload_size, bridge)) {}
    ~TableBuf() {
        bridgeFreeTableBuf(payload_);
    }
    TableBuf(const TableBuf &) = delete;
    TableBuf &operator=(const TableBuf &) = delete;

    void *get() const {
        return payload_;
    }
    uint8_t *bytes() const {
        return static_cast<uint8_t *>(payload_);
    }
    // The frame's header lies in front of the payload.
    uint8_t *frame() const {
        return bytes() - wire::kHeader;
    }
    // Reads the live buffer, so after a transfer it shows what the reply left in the header, not
    // what the allocation wrote.
    const bridge_msg_header &header() const {
        return *reinterpret_cast<const bridge_msg_header *>(frame());
    }

private:
    void *payload_;
};

struct Outcome {
    int result;
    std::string printed;
};

// Runs one transfer with descriptor 1 redirected and returns the result with the printed text. The
// capture ends before the caller's EXPECTs run, so gtest's own failure messages do not land in it.
Outcome transfer(uint32_t kind, uint32_t *entry_count, void *table_buf, int32_t direction) {
    testsys::CapturedOutput out(1);
    const int result = bridgeTableAction(nullptr, kind, entry_count, table_buf, direction);
    return {result, out.finish()};
}

std::string too_small(const std::string &requested, const std::string &allocated) {
    return "bridgeTableAction: Buffer too small (requested " + requested + ", allocated " +
           allocated + ")\n";
}

const std::string kInvalid = "bridgeTableAction: Invalid request\n";

// What each table kind sends; 65535 is a direction that the kind lacks.
constexpr uint16_t kLacking = 65535;

struct KindRow {
    const char *label;
    uint32_t kind;
    uint32_t entry_size;
    uint16_t get_type;
    uint16_t set_type;
    int protocol;
};

// A row's position must equal the numeric value of its kind, because Capacity indexes this table
// with the kind itself. The nine rows take positions 0 to 8, and the test of invalid requests
// starts at 9.
const KindRow kKinds[] = {
    {"ha", DRAV_TABLE_HA, 100, 512, 513, 25},
    {"hd", DRAV_TABLE_HD, 24, 768, 769, 25},
    {"fdb", DRAV_TABLE_FDB, 16, 1024, kLacking, 25},
    {"kind3", DRAV_TABLE_KIND_3, 104, 17, kLacking, 27},
    {"kind4", DRAV_TABLE_KIND_4, 52, 16, kLacking, 27},
    {"kind5", DRAV_TABLE_KIND_5, 2296, kLacking, 13, 27},
    {"kind6", DRAV_TABLE_KIND_6, 88, kLacking, 14, 27},
    {"kind7", DRAV_TABLE_KIND_7, 36, 9, kLacking, 25},
    {"ha_secondary", DRAV_TABLE_HA_SECONDARY, 100, 518, kLacking, 25},
};

class EveryKind : public StandinTest,
                  public ::testing::WithParamInterface<std::tuple<size_t, bool>> {};

// Two entries' worth of bytes go out behind the header as the buffer holds
// them, in either direction; the module's bytes_returned, one byte short of
// two entries, comes back as one entry of the kind's size.
TEST_P(EveryKind, SendsTheEntriesWithTheKindsTypeAndProtocol) {
    const KindRow &row = kKinds[std::get<0>(GetParam())];
    const bool set = std::get<1>(GetParam());
    const uint32_t size = 2 * row.entry_size;
    const TableBuf buf(size, "br-tables");
    ASSERT_NE(buf.get(), nullptr);
    const std::vector<uint8_t> entries = wire::pattern(size, 7);
    memcpy(buf.bytes(), entries.data(), size);

    standin::Reply reply;
    // For ha, size is 200 and 199 / 100 gives 1: a partial entry is dropped, not rounded up. The
    // count starts at 2, so one left untouched would fail.
    reply.bytes_returned = size - 1;
    module->answer(reply);
    uint32_t count = 2;
    const Outcome outcome =
        transfer(row.kind, &count, buf.get(), set ? DRAV_TABLE_SET : DRAV_TABLE_GET);

    EXPECT_EQ(outcome.result, 0);
    EXPECT_EQ(outcome.printed, "");
    EXPECT_EQ(count, 1u);
    const standin::Frame sent = only_frame();
    EXPECT_EQ(sent.protocol, row.protocol);
    // For an hd get this is a 100-byte frame: 52 of header and 48 of entries, with type 768 and
    // capacity 48. Comparing whole frames also catches a stray byte in the fields that request()
    // leaves zero.
    wire::Bytes expected =
        wire::request(wire::kHeader + size, set ? row.set_type : row.get_type, "br-tables", size);
    expected.raw(wire::kHeader, entries.data(), size);
    EXPECT_TRUE(wire::same_bytes(expected, sent.bytes));
}

INSTANTIATE_TEST_SUITE_P(Kinds, EveryKind,
                         ::testing::Combine(::testing::Range<size_t>(0, std::size(kKinds)),
                                            ::testing::Bool()),
                         [](const auto &test) {
                             // Makes names such as ha_set and fdb_get. gtest wants them unique and
                             // made of letters, digits and underscores, so the labels in kKinds
                             // must keep to that.
                             return std::string(kKinds[std::get<0>(test.param)].label) +
                                    (std::get<1>(test.param) ? "_set" : "_get");
                         });

class TableTransfer : public StandinTest {};

TEST_F(TableTransfer, EveryNonZeroDirectionSets) {
    const TableBuf buf(100, "br0");
    // Zero alone is a get. The values 2, -1 and the two extremes would expose a check for 1 or for
    // positive numbers only.
    for (const int32_t direction : {0, 1, 2, -1, INT32_MIN, INT32_MAX}) {
        uint32_t count = 1;
        EXPECT_EQ(transfer(DRAV_TABLE_HA, &count, buf.get(), direction).result, 0);
        // The frames add up over the loop, so the newest is read here; only_frame() would fail
        // from the second pass on.
        EXPECT_EQ(module->frames().back().u16(4), direction == 0 ? 512 : 513) << direction;
    }
}

// A get for no entries is how a caller asks how many there are: the request
// is the header alone, whatever the capacity.
TEST_F(TableTransfer, CountZeroSendsTheHeaderAloneAndTakesTheModulesCount) {
    const TableBuf buf(0, "br0");
    standin::Reply reply;
    // 168 bytes at 24 an entry give 7, although the buffer has room for none: the count follows
    // bytes_returned and is not limited by the capacity.
    reply.bytes_returned = 7 * 24;
    module->answer(reply);
    uint32_t count = 0;
    const Outcome outcome = transfer(DRAV_TABLE_HD, &count, buf.get(), DRAV_TABLE_GET);
    EXPECT_EQ(outcome.result, 0);
    EXPECT_EQ(count, 7u);
    EXPECT_TRUE(wire::same_bytes(wire::request(52, 768, "br0", 0), only_frame().bytes));
}

struct CapacityCase {
    const char *label;
    uint32_t kind;
    uint32_t capacity;
    uint32_t count;
    const char *requested;  // as printed; null: the transfer is sent
};

// gtest finds this overload through the argument's type, so it must stay in the same namespace as
// CapacityCase. Without it a failing parameter is printed as raw bytes.
void PrintTo(const CapacityCase &c, std::ostream *os) {
    *os << c.label;
}

class Capacity : public StandinTest, public ::testing::WithParamInterface<CapacityCase> {};

// A transfer is refused once count times entry size exceeds the allocated capacity; being equal is
// allowed. A refusal returns -1, prints both sizes, leaves the count as it was and sends no frame.
TEST_P(Capacity, RefusesMoreBytesThanTheBufferWasAllocatedWith) {
    const CapacityCase c = GetParam();
    const TableBuf buf(c.capacity, "br0");
    uint32_t count = c.count;
    const Outcome outcome = transfer(c.kind, &count, buf.get(), DRAV_TABLE_GET);
    if (c.requested == nullptr) {
        EXPECT_EQ(outcome.result, 0);
        EXPECT_EQ(outcome.printed, "");
        // Widened to 64 bits before multiplying, so the expectation itself cannot wrap. In
        // below_by_a_byte it is 52 + 2 * 100 = 252 bytes.
        EXPECT_EQ(only_frame().bytes.size(),
                  wire::kHeader + uint64_t{c.count} * kKinds[c.kind].entry_size);
        return;
    }
    EXPECT_EQ(outcome.result, -1);
    EXPECT_EQ(outcome.printed, too_small(c.requested, std::to_string(c.capacity)));
    EXPECT_EQ(count, c.count) << "a refused transfer leaves the count alone";
    EXPECT_EQ(module->frame_count(), 0u);
}

// In above_two_to_31 the product is 21474837 * 100 = 2147483700, which as a signed 32-bit number
// reads 2147483700 - 4294967296 = -2147483596. In product_wraps_to_four it is 4294967300, and the
// 4 left in 32 bits would pass a check against 100.
INSTANTIATE_TEST_SUITE_P(
    Edges, Capacity,
    ::testing::Values(CapacityCase{"exactly_full", DRAV_TABLE_HA, 300, 3, nullptr},
                      CapacityCase{"one_entry_more", DRAV_TABLE_HA, 300, 4, "400"},
                      CapacityCase{"one_byte_short", DRAV_TABLE_HA, 299, 3, "300"},
                      CapacityCase{"below_by_a_byte", DRAV_TABLE_HA, 299, 2, nullptr},
                      CapacityCase{"large_entry", DRAV_TABLE_KIND_5, 2296, 2, "4592"},
                      CapacityCase{"capacity_zero", DRAV_TABLE_FDB, 0, 1, "16"},
                      // Beyond 2^31 the %d prints the count of bytes as a negative number.
                      CapacityCase{"above_two_to_31", DRAV_TABLE_HA, 100, 21474837, "-2147483596"},
                      // Products that do not fit in 32 bits: wrapped, they would read as 0
                      // and 4 bytes and pass. They print as the largest 32-bit number.
                      CapacityCase{"product_wraps_to_zero", DRAV_TABLE_FDB, 100, 0x10000000u, "-1"},
                      CapacityCase{"product_wraps_to_four", DRAV_TABLE_HA, 100, 42949673u, "-1"},
                      CapacityCase{"largest_count", DRAV_TABLE_KIND_5, 100, UINT32_MAX, "-1"}),
    [](const auto &test) { return std::string(test.param.label); });

TEST_F(TableTransfer, InvalidRequestsAreRefusedBeforeAnythingIsSent) {
    const TableBuf buf(400, "br0");
    // 9 is the first value past the rows of kKinds. The two largest would be negative in a signed
    // comparison and slip under an upper limit.
    for (const uint32_t kind : {9u, 10u, 0x80000000u, UINT32_MAX}) {
        uint32_t count = 1;
        const Outcome outcome = transfer(kind, &count, buf.get(), DRAV_TABLE_GET);
        EXPECT_EQ(outcome.result, -1) << kind;
        EXPECT_EQ(outcome.printed, kInvalid) << kind;
        EXPECT_EQ(count, 1u) << kind;
    }
    uint32_t count = 1;
    Outcome outcome = transfer(DRAV_TABLE_HA, &count, nullptr, DRAV_TABLE_GET);
    EXPECT_EQ(outcome.result, -1);
    EXPECT_EQ(outcome.printed, kInvalid);
    EXPECT_EQ(count, 1u);

    outcome = transfer(DRAV_TABLE_HA, nullptr, buf.get(), DRAV_TABLE_GET);
    EXPECT_EQ(outcome.result, -1);
    EXPECT_EQ(outcome.printed, kInvalid);

    EXPECT_EQ(module->frame_count(), 0u);
}

struct StatusCase {
    uint32_t status;
    const char *name;
};

void PrintTo(const StatusCase &c, std::ostream *os) {
    *os << "status " << c.status;
}

class FailedTransfer : public StandinTest, public ::testing::WithParamInterface<StatusCase> {};

// The count then says how many entries the module would need.
TEST_P(FailedTransfer, PrintsTheStatusNameAndTakesTheRequiredCount) {
    const StatusCase c = GetParam();
    const TableBuf buf(48, "br0");
    standin::Reply reply;
    reply.status = c.status;
    reply.bytes_returned = 48;
    // 130 / 24 gives 5, and the 10 bytes left over are dropped. bytes_returned would give 48 / 24
    // = 2, the same as the initial count, so the 5 can only come from bytes_required.
    reply.bytes_required = 5 * 24 + 10;
    module->answer(reply);
    uint32_t count = 2;
    const Outcome outcome = transfer(DRAV_TABLE_HD, &count, buf.get(), DRAV_TABLE_SET);
    EXPECT_EQ(outcome.result, -1);
    EXPECT_EQ(outcome.printed,
              std::string("bridgeTableAction: netlink failed, error: ") + c.name + " \n");
    EXPECT_EQ(count, 5u);
}

INSTANTIATE_TEST_SUITE_P(Statuses, FailedTransfer,
                         ::testing::Values(StatusCase{1, "DRAV_STATUS_NOT_SUPPORTED"},
                                           StatusCase{2, "DRAV_STATUS_RESOURCES"},
                                           StatusCase{3, "DRAV_STATUS_INVALID_PARAMETER"},
                                           StatusCase{4, "DRAV_STATUS_BUFFER_OVERFLOW"},
                                           StatusCase{5, "DRAV_STATUS_FAILURE"},
                                           StatusCase{6, "DRAV_STATUS_NOT_FOUND"},
                                           // No name of their own: never read past the name table.
                                           StatusCase{7, "DRAV_STATUS_UNKNOWN"},
                                           StatusCase{0xFFFFFFFFu, "DRAV_STATUS_UNKNOWN"}),
                         [](const auto &test) {
                             return "status_" + std::to_string(test.param.status);
                         });

// With no reply the header holds what the buffer held: zero in a fresh one.
TEST_F(TableTransfer, TimedOutTransferOnAFreshBufferFailsAfterTwoSecondsWithCountZero) {
    const TableBuf buf(200, "br0");
    standin::Reply reply;
    reply.silent = true;
    module->answer(reply);
    uint32_t count = 2;
    // The clock starts when this is constructed, so it stands right before the transfer; any work
    // in between would be counted as waiting.
    const ReplyWait wait;
    const Outcome outcome = transfer(DRAV_TABLE_HA, &count, buf.get(), DRAV_TABLE_GET);
    EXPECT_EQ(outcome.result, -1);
    EXPECT_EQ(outcome.printed, "bridgeTableAction: netlink failed, error: DRAV_STATUS_FAILURE \n");
    // Not left at 2: a failure takes the count from the header's required bytes, and 0 / 100 is 0.
    EXPECT_EQ(count, 0u);
    EXPECT_TRUE(wait.ended_after_the_wait());
}

// A reply may leave any payload_capacity in the header. The buffer keeps
// sending that word as it holds it, but the check stays with the block that
// was allocated: trusting the header would send and receive past it.
TEST_F(TableTransfer, ReplyCannotWidenTheBuffer) {
    const TableBuf buf(200, "br0");
    standin::Reply widening;
    // Far above the 200 bytes allocated and also above the 300 that the second transfer asks for,
    // so a check against the header would let that one through.
    widening.payload_capacity = 100000;
    widening.bytes_returned = 200;
    module->answer(widening);
    uint32_t count = 2;
    ASSERT_EQ(transfer(DRAV_TABLE_HA, &count, buf.get(), DRAV_TABLE_GET).result, 0);
    ASSERT_EQ(buf.header().payload_capacity, 100000u);

    count = 3;
    const Outcome outcome = transfer(DRAV_TABLE_HA, &count, buf.get(), DRAV_TABLE_GET);
    EXPECT_EQ(outcome.result, -1);
    EXPECT_EQ(outcome.printed, too_small("300", "200"));
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(module->frame_count(), 1u);

    // Two entries are 200 bytes and fill the allocation exactly, which shows that the buffer stays
    // usable after a refusal.
    count = 2;
    EXPECT_EQ(transfer(DRAV_TABLE_HA, &count, buf.get(), DRAV_TABLE_GET).result, 0);
    const auto frames = module->frames();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[1].u32(32), 100000u);
}

TEST_F(TableTransfer, WrittenEntriesReadBack) {
    ha_entry written[3] = {};
    for (int i = 0; i < static_cast<int>(std::size(written)); ++i) {
        ha_entry &e = written[i];
        e.value_a = static_cast<int16_t>(100 + i);
        memset(e.addr_1, 0x10 + i, sizeof e.addr_1);
        memset(e.addr_2, 0x20 + i, sizeof e.addr_2);
        e.value_d = static_cast<int16_t>(-i);
        e.if_slots[0].if_index = static_cast<uint32_t>(i + 1);
        e.if_slots[2].if_value = 200;
        e.value_e = 0x01020300 + i;
        e.entry_flags = i == 1 ? DRAV_HA_LOCAL_BIT : 0;
    }
    const TableBuf out(sizeof written, "br0");
    memcpy(out.bytes(), written, sizeof written);
    auto count = static_cast<uint32_t>(std::size(written));
    ASSERT_EQ(transfer(DRAV_TABLE_HA, &count, out.get(), DRAV_TABLE_SET).result, 0);
    const standin::Frame write = only_frame();
    wire::Bytes expected = wire::request(352, 513, "br0", 300);
    for (size_t i = 0; i < std::size(written); ++i) {
        const size_t at = wire::kHeader + 100 * i;
        expected.u16(at, static_cast<uint16_t>(100 + i))
            .raw(at + 2, std::vector<uint8_t>(6, static_cast<uint8_t>(0x10 + i)).data(), 6)
            .raw(at + 8, std::vector<uint8_t>(6, static_cast<uint8_t>(0x20 + i)).data(), 6)
            .u16(at + 24, static_cast<uint16_t>(-static_cast<int>(i)))
            .u32(at + 28, static_cast<uint32_t>(i + 1))
            .u32(at + 48, 200)
            .u32(at + 84, static_cast<uint32_t>(0x01020300 + i))
            .u8(at + 88, static_cast<uint8_t>(i == 1 ? 0x10 : 0));
    }
    ASSERT_TRUE(wire::same_bytes(expected, write.bytes));

    // The module answers a get with the entries it was given.
    standin::Reply reply;
    reply.payload.assign(write.bytes.begin() + wire::kHeader, write.bytes.end());
    reply.bytes_returned = 300;
    module->answer(reply);
    const TableBuf in(5 * sizeof(ha_entry), "br0");
    count = 5;
    ASSERT_EQ(transfer(DRAV_TABLE_HA, &count, in.get(), DRAV_TABLE_GET).result, 0);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(memcmp(in.bytes(), written, sizeof written), 0);
}

struct AllocCase {
    const char *label;
    uint32_t payload_size;
    const char *bridge;
    const char *expected_name;
};

void PrintTo(const AllocCase &c, std::ostream *os) {
    *os << c.label;
}

// Built on the plain gtest fixture: these cases have no scripted module and are not skipped where
// CAP_NET_ADMIN is lacking.
class Alloc : public ::testing::Test, public ::testing::WithParamInterface<AllocCase> {};

// The header in front of the payload is as bridgeInitBuf prepares it, and
// every payload byte is zero.
TEST_P(Alloc, PreparesTheHeaderInFrontOfAZeroPayload) {
    const AllocCase c = GetParam();
    const TableBuf buf(c.payload_size, c.bridge);
    ASSERT_NE(buf.get(), nullptr);
    // Copies from the header's first byte to the payload's last, 52 + payload_size bytes, so one
    // comparison covers both.
    const std::vector<uint8_t> frame(buf.frame(), buf.bytes() + c.payload_size);
    EXPECT_TRUE(
        wire::same_bytes(wire::prepared(wire::kHeader + c.payload_size, c.expected_name), frame));
}

// The 28 characters of long_name come out as the first 15, which leaves the last byte of the
// 16-byte name field zero.
INSTANTIATE_TEST_SUITE_P(Buffers, Alloc,
                         ::testing::Values(AllocCase{"named", 300, "br0", "br0"},
                                           AllocCase{"capacity_zero", 0, "br0", "br0"},
                                           AllocCase{"null_name", 24, nullptr, ""},
                                           AllocCase{"long_name", 40,
                                                     "a-bridge-name-longer-than-15",
                                                     "a-bridge-name-l"}),
                         [](const auto &test) { return std::string(test.param.label); });

// A frame length of payload_size + 52 must fit in 32 bits, and the block
// must not come out smaller than asked on a 32-bit size_t.
TEST(AllocSize, SizesWhoseBlockDoesNotFitGiveNull) {
    // UINT32_MAX - 51 is the smallest size whose frame length overflows: adding 52 gives exactly
    // 2^32.
    std::vector<uint32_t> sizes = {UINT32_MAX, UINT32_MAX - 51};
    if (sizeof(size_t) == sizeof(uint32_t)) {
        // These give frame lengths from UINT32_MAX down to UINT32_MAX - 3, which still fit in 32
        // bits, so the refusal has to come from the size of the whole block. With a 64-bit size_t
        // that block size does not overflow and the allocation could succeed, so they are left out
        // there.
        for (uint32_t below = 52; below <= 55; ++below) {
            sizes.push_back(UINT32_MAX - below);
        }
    }
    for (const uint32_t size : sizes) {
        void *buf = bridgeAllocTableBuf(size, "br0");
        EXPECT_EQ(buf, nullptr) << size;
        // Freeing the expected null must do nothing; were a block returned after all, this
        // releases it.
        bridgeFreeTableBuf(buf);
    }
    bridgeFreeTableBuf(nullptr);
}

}  // namespace
