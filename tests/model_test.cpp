// The model of the module, driven through the shipped library: what each
// request does to the state, every answer the model gives, what it does with
// malformed datagrams, its state as JSON, and the dravctl-standin tool.
#include <fcntl.h>
#include <linux/netlink.h>
#include <sys/resource.h>
#include <net/if.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "address.hpp"
#include "endpoint/peer_queue.hpp"
#include "dravctl.h"
#include "server/server.hpp"
#include "system.hpp"
#include "wire.hpp"
#include "wire_description.h"

namespace {

using nlohmann::json;

// kMac1 and kMac2, and likewise kId1 and kId2, differ only in their last byte, so a lookup that
// compared fewer than all six bytes would take one for the other and leave the wrong entry in a
// table.
const uint8_t kA1[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
const uint8_t kA2[6] = {0x02, 0xA1, 0xB2, 0xC3, 0xD4, 0xE5};
const uint8_t kA3[6] = {0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54};
const uint8_t kB2[6] = {0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F};
const uint8_t kMac1[6] = {0x00, 0x16, 0x3E, 0x00, 0x00, 0x01};
const uint8_t kMac2[6] = {0x00, 0x16, 0x3E, 0x00, 0x00, 0x02};
const uint8_t kId1[6] = {0x49, 0x44, 0x00, 0x00, 0x00, 0x01};
const uint8_t kId2[6] = {0x49, 0x44, 0x00, 0x00, 0x00, 0x02};

// Counts the names given out in this process, so that a name is not used twice even when one test
// starts several servers.
std::atomic<int> servers_made{0};

// The process id keeps test programs that run at the same time apart, and the counter keeps the
// servers of one program apart. In process 4211 the first name is "m4211-0" and the next
// "m4211-1", since fetch_add returns the value before the addition.
std::string fresh_name() {
    return "m" + std::to_string(getpid()) + "-" + std::to_string(servers_made.fetch_add(1));
}

// The index is looked up rather than written as a constant, because the kernel assigns it.
// Expected entries and JSON keys are built from this value, so they match what the library stores
// for the name "lo".
uint32_t lo() {
    return if_nametoindex("lo");
}

// The entry that bridgeAddHATableEntries() builds on "lo".
ha_entry ha(int16_t value_a, const uint8_t *addr_1, const uint8_t *addr_2, const uint8_t *addr_3,
            uint16_t value_b, uint16_t value_c, int16_t value_d, int32_t value_e) {
    // The braces zero the whole entry, reserved bytes, flags and unused slots included. The tables
    // are compared byte for byte, so a byte left unset here would make a comparison fail at
    // random.
    ha_entry e{};
    e.value_a = value_a;
    memcpy(e.addr_1, addr_1, 6);
    memcpy(e.addr_2, addr_2, 6);
    // A null third address leaves addr_3 as zeros, which is how an entry looks after
    // bridgeSetHATableEntries(), a call that takes only two addresses.
    if (addr_3 != nullptr) {
        memcpy(e.addr_3, addr_3, 6);
    }
    e.value_b = value_b;
    e.value_c = value_c;
    e.value_d = value_d;
    e.value_e = value_e;
    e.if_slots[0].if_index = lo();
    return e;
}

// Passes on only what the library call has arguments for: flags, reserved bytes and slots of `e`
// are not sent, and the interface is "lo" whatever the entry says. An entry with any of those set
// has to go in through write_table() or raw() instead.
int add_ha(const ha_entry &e) {
    return bridgeAddHATableEntries("br0", e.value_a, e.addr_1, e.addr_2, e.addr_3, e.value_b,
                                   e.value_c, "lo", e.value_d, e.value_e);
}

// Both interface indexes are that of "lo", to agree with add_hd(), which names "lo" twice. The
// rest of the entry is zero for the byte comparisons.
hd_entry hd(const uint8_t *mac, const uint8_t *id, int32_t value) {
    hd_entry e{};
    memcpy(e.mac_addr, mac, 6);
    memcpy(e.id, id, 6);
    e.if_index_1 = lo();
    e.if_index_2 = lo();
    e.entry_value = value;
    return e;
}

int add_hd(const hd_entry &e) {
    return bridgeAddHDTableEntries("br0", e.mac_addr, e.id, "lo", "lo", e.entry_value);
}

// Lays the entries out one after another exactly as they are in memory, which is also the form
// that read_table() returns, so the two can be compared directly.
template <typename Entry>
std::vector<uint8_t> bytes_of(const std::vector<Entry> &entries) {
    std::vector<uint8_t> bytes(entries.size() * sizeof(Entry));
    // An empty vector may have a null data(), and memcpy must not be given a null pointer even for
    // zero bytes.
    if (!bytes.empty()) {
        memcpy(bytes.data(), entries.data(), bytes.size());
    }
    return bytes;
}

// One table read through a table buffer with room for `room` entries.
struct Read {
    int result;
    // What the library wrote back: on success the number of entries returned, and when the room
    // was too small the number that the table holds. A table of three entries read with room for
    // two gives result -1 and count 3.
    uint32_t count;
    std::vector<uint8_t> entries;  // the `count` entries returned
};

// Allocates a buffer, reads into it and copies the entries out before freeing it, so the result
// does not depend on the buffer. bridgeTableAction() is given no bridge name here: the name went
// into the buffer when it was allocated. Descriptor 1 is captured to keep what the call prints out
// of the test's own output.
Read read_table(uint32_t kind, uint32_t entry_size, uint32_t room, const char *bridge = "br0") {
    void *buffer = bridgeAllocTableBuf(room * entry_size, bridge);
    uint32_t count = room;
    testsys::CapturedOutput out(1);
    const int result = bridgeTableAction(nullptr, kind, &count, buffer, DRAV_TABLE_GET);
    out.finish();
    Read read{result, count, {}};
    // Both conditions guard the copy below. After an overflow `count` is larger than `room`, and
    // copying count * entry_size bytes would run past the end of the buffer.
    if (result == 0 && count <= room) {
        const auto *bytes = static_cast<const uint8_t *>(buffer);
        read.entries.assign(bytes, bytes + count * entry_size);
    }
    bridgeFreeTableBuf(buffer);
    return read;
}

// The counterpart of read_table() for DRAV_TABLE_SET on "br0". It sends the entries as they stand,
// so flags, slots and reserved bytes reach the model too, which add_ha() cannot do.
template <typename Entry>
int write_table(uint32_t kind, const std::vector<Entry> &entries) {
    const std::vector<uint8_t> bytes = bytes_of(entries);
    void *buffer = bridgeAllocTableBuf(static_cast<uint32_t>(bytes.size()), "br0");
    if (!bytes.empty()) {
        memcpy(buffer, bytes.data(), bytes.size());
    }
    // The library takes the number of entries here, while the buffer was allocated by its size in
    // bytes.
    uint32_t count = static_cast<uint32_t>(entries.size());
    testsys::CapturedOutput out(1);
    const int result = bridgeTableAction(nullptr, kind, &count, buffer, DRAV_TABLE_SET);
    bridgeFreeTableBuf(buffer);
    return result;
}

// A request of the caller's making through netlink_msg: its status, and the
// reply's header.
struct Raw {
    uint32_t status;
    bridge_msg_header header;
};

// Goes below the request functions, which report only 0 or -1, so that a test can see which status
// the model gave and can send types, sizes and protocols that no request function would.
Raw raw(int32_t type, const std::vector<uint8_t> &payload, int32_t protocol = 25,
        const char *bridge = "br0") {
    // The frame is built in 32-bit words so that its header is aligned. The size is rounded up and
    // one word is added: 4 bytes of payload after the 52-byte header give (52 + 4 + 3) / 4 + 1 =
    // 15 words, 60 bytes for a frame of 56.
    std::vector<uint32_t> storage((wire::kHeader + payload.size() + 3) / 4 + 1, 0);
    auto *frame = reinterpret_cast<uint8_t *>(storage.data());
    bridgeInitBuf(frame, static_cast<uint32_t>(wire::kHeader + payload.size()), bridge);
    if (!payload.empty()) {
        memcpy(frame + wire::kHeader, payload.data(), payload.size());
    }
    Raw result{netlink_msg(type, frame, static_cast<int32_t>(payload.size()), protocol), {}};
    // The reply has taken the place of the request in the same frame, so the header can be copied
    // only after netlink_msg() has returned. The copy outlives `storage`, which ends with this
    // function.
    memcpy(&result.header, frame, sizeof result.header);
    return result;
}

std::vector<uint8_t> word(uint32_t value) {
    return wire::Bytes(4).u32(0, value).bytes();
}

// Takes the bytes of the object as they are in memory. The record must have been zeroed when it
// was made, as ha(), hd() and the `{}` initialisers do, or stray bytes would go into the payload.
template <typename Record>
std::vector<uint8_t> record(const Record &r) {
    std::vector<uint8_t> bytes(sizeof r);
    memcpy(bytes.data(), &r, sizeof r);
    return bytes;
}

// Two lower-case digits for each byte, the form in which the state's JSON holds opaque entries.
// `cell` has a third character for the terminating zero that snprintf writes.
std::string hex_of(const std::vector<uint8_t> &bytes) {
    std::string text;
    char cell[3];
    for (const uint8_t byte : bytes) {
        snprintf(cell, sizeof cell, "%02x", byte);
        text += cell;
    }
    return text;
}

std::string mac_text(const uint8_t *a) {
    // Six pairs of digits, five colons and the terminating zero: 12 + 5 + 1 = 18.
    char text[18];
    snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", a[0], a[1], a[2], a[3], a[4],
             a[5]);
    return text;
}

class ModelTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp() also keeps the test body from running, so the tests of this fixture
        // need no check of their own. TearDown() still runs, and resetting the empty `served` does
        // nothing.
        if (!testsys::has_net_admin()) {
            GTEST_SKIP() << "needs CAP_NET_ADMIN: every exchange forces its socket buffer sizes "
                            "(run the tests as root)";
        }
        start();
    }
    void TearDown() override {
        // The variable belongs to the whole process. Left set, it would send the sockets of a
        // later test to a name that nothing serves any more.
        unsetenv(standin::kEnvironmentVariable);
        served.reset();
    }

    // Gives the test a server with the given state, empty by default, and points the library at
    // it. A test may call it again at any time: the old server is destroyed first, and the new one
    // has a new name, so nothing of the earlier state or of its queued datagrams can reach what
    // follows.
    void start(standin::Model model = {}) {
        served.reset();
        name = fresh_name();
        served = std::make_unique<standin::BackgroundServer>(name, std::move(model));
        setenv(standin::kEnvironmentVariable, name.c_str(), 1);
    }

    // Asks the server object in this process, without the control address. dumped() takes the
    // longer way through the text, so a test can compare what both show.
    json state() {
        return served->server().state();
    }

    // The state as a user of --dump gets it: the text the stand-in writes
    // for its control address, parsed.
    json dumped() {
        std::string why;
        const std::optional<std::string> text = standin::fetch_state(name, why);
        // EXPECT rather than ASSERT, because the ASSERT macros return without a value and this
        // function has one to return. After a failure the caller gets a null JSON value, and its
        // own checks fail in turn.
        EXPECT_TRUE(text.has_value()) << why;
        return text ? json::parse(*text) : json();
    }

    std::string name;
    std::unique_ptr<standin::BackgroundServer> served;
};

// ---- what the requests do to the tables -------------------------------------

struct Step {
    const char *label;
    // Kept as a function so that the call is made when the test reaches the step, against the
    // server started for that scenario, and not while the list is being built.
    std::function<int()> call;
    // Steps whose exact status matters call raw() and cast its status to int; the others can tell
    // only success from failure.
    int result;  // a request function's 0 or -1, or netlink_msg's status
};

// The steps run in order against a fresh server, and the two lists are compared with the tables in
// order and byte for byte, so they also fix where a replaced entry stays and where a new one goes.
struct Scenario {
    const char *label;
    std::vector<Step> steps;
    std::vector<ha_entry> ha;  // the HA table afterwards, in order
    std::vector<hd_entry> hd;
};

// The entries are named here once and combined below. The lambdas capture them by value, because
// they run after this function has returned and its locals are gone.
std::vector<Scenario> scenarios() {
    // An HA entry is found by value_a together with addr_2. The key of `a` is 0x1234 with kA2 and
    // that of `b` is -7 with kB2; the other fields take no part in the lookup.
    const ha_entry a = ha(0x1234, kA1, kA2, kA3, 0xBEEF, 0x0102, 0x5678, -2);
    const ha_entry b = ha(-7, kA3, kB2, kA1, 1, 2, 3, 4);
    // The same key as `a` with every other value changed, so the entry that ends up in the table
    // shows whether the second add replaced the first.
    ha_entry a_again = ha(0x1234, kA3, kA2, kA1, 9, 9, 9, 9);
    ha_entry a_set = ha(0x1234, kA3, kA2, nullptr, 0x0A0B, 0x0C0D, 11, 12);
    ha_entry a_local = a;
    a_local.entry_flags = DRAV_HA_LOCAL_BIT;
    // The entry is built from zeros and not from `a`, because the aggr request replaces everything
    // outside the key: addr_1, addr_3, value_b and value_c of `a` must be gone afterwards.
    ha_entry a_aggr{};
    a_aggr.value_a = a.value_a;
    memcpy(a_aggr.addr_2, kA2, 6);
    a_aggr.value_d = 21;
    a_aggr.value_e = 22;
    // Slot 1 stays zero: its name, "nosuch-if", has no index, and the value 7 given with it is
    // dropped as well. The third name keeps its place in slot 2 and does not move up to fill the
    // gap.
    a_aggr.if_slots[0] = {lo(), 200};
    a_aggr.if_slots[2] = {lo(), 9};
    a_aggr.entry_flags = DRAV_HA_AGGR_BIT;

    // x and y share kId1 and differ in MAC, so one delete by id takes both. z has a MAC and an id
    // of its own and must survive it.
    const hd_entry x = hd(kMac1, kId1, -5);
    const hd_entry y = hd(kMac2, kId1, 6);
    const hd_entry z = hd(kA3, kId2, 7);
    // The value is 0 because bridgeSetHDTableEntries() has no argument for one, and the -5 of `x`
    // is not kept.
    const hd_entry x_set = hd(kMac1, kId2, 0);

    // Static, so that the lambdas can use these without a capture and the pointer given to the
    // library is still valid when the step runs.
    static const ha_aggr_ifs aggr_ifs = {{"lo", "nosuch-if", "lo"}, {200, 7, 9}};
    static const ha_aggr_ifs no_ifs = {{"nosuch-if", nullptr, nullptr}, {1, 2, 3}};
    const auto attach = Step{"attach", [] { return bridgeAttach("br0"); }, 0};

    return {
        {"HA adds keep their order",
         {attach, {"add a", [=] { return add_ha(a); }, 0}, {"add b", [=] { return add_ha(b); }, 0}},
         {a, b},
         {}},
        {"HA add of a key that is there replaces the entry in its place",
         {attach,
          {"add a", [=] { return add_ha(a); }, 0},
          {"add b", [=] { return add_ha(b); }, 0},
          {"add a again", [=] { return add_ha(a_again); }, 0}},
         {a_again, b},
         {}},
        {"HA set replaces the whole entry; a missing key is not found",
         {attach,
          {"add a", [=] { return add_ha(a); }, 0},
          {"set a",
           [] {
               return bridgeSetHATableEntries("br0", 0x1234, kA3, kA2, 0x0A0B, 0x0C0D, "lo", 11,
                                              12);
           },
           0},
          {"set b (missing)",
           [] {
               // Sent through raw() because the request function would return -1 for any refusal,
               // while this step is about the exact status.
               return static_cast<int>(
                   raw(DRAV_MSG_HA_SET, record(ha(-7, kA3, kB2, nullptr, 1, 1, 1, 1))).status);
           },
           DRAV_STATUS_NOT_FOUND}},
         {a_set},
         {}},
        {"HA aggr stores its slots and the aggr bit",
         {attach,
          {"add a", [=] { return add_ha(a); }, 0},
          {"aggr a",
           [] { return bridgeSetHATableAggrEntry("br0", 0x1234, kA2, &aggr_ifs, 21, 22); }, 0}},
         {a_aggr},
         {}},
        {"HA aggr whose names all yield nothing deletes",
         {attach,
          {"add a", [=] { return add_ha(a); }, 0},
          {"add b", [=] { return add_ha(b); }, 0},
          {"aggr a", [] { return bridgeSetHATableAggrEntry("br0", 0x1234, kA2, &no_ifs, 21, 22); },
           0}},
         {b},
         {}},
        {"HA toggle stores only the local bit that the frame carries",
         {attach,
          {"add a", [=] { return add_ha(a); }, 0},
          {"toggle with other fields",
           [=] {
               // The frame differs from the stored entry in value_b and addr_1, yet the expected
               // a_local is `a` with DRAV_HA_LOCAL_BIT alone added. A model that stored the whole
               // frame would leave 777 and kB2 in the table. The copy is needed because the call
               // takes a pointer to a changeable entry.
               ha_entry other = a;
               other.value_b = 777;
               memcpy(other.addr_1, kB2, 6);
               return bridgeToggleLocalBit("br0", &other);
           },
           0},
          {"toggle b (missing)",
           [=] { return static_cast<int>(raw(DRAV_MSG_HA_TOGGLE_LOCAL, record(b)).status); },
           DRAV_STATUS_NOT_FOUND}},
         {a_local},
         {}},
        {"HA delete removes by key; a second delete is not found",
         {attach,
          {"add a", [=] { return add_ha(a); }, 0},
          {"add b", [=] { return add_ha(b); }, 0},
          {"delete a", [] { return bridgeDelHATableEntries("br0", 0x1234, kA2, 1, 2); }, 0},
          {"delete a again",
           [] {
               // Sends a DRAV_MSG_HA_SET that carries only the key. DRAV_STATUS_NOT_FOUND shows
               // that the delete before it took the entry out of the table and did not just clear
               // its values.
               ha_entry key{};
               key.value_a = 0x1234;
               memcpy(key.addr_2, kA2, 6);
               return static_cast<int>(raw(DRAV_MSG_HA_SET, record(key)).status);
           },
           DRAV_STATUS_NOT_FOUND}},
         {b},
         {}},
        {"HA whole-table write inserts each entry; flush empties",
         {attach,
          {"add a", [=] { return add_ha(a); }, 0},
          {"write b, a again",
           [=] {
               return write_table(DRAV_TABLE_HA, std::vector<ha_entry>{b, a_again});
           },
           0},
          {"flush", [] { return bridgeFlushHATable("br0"); }, 0},
          {"write a, b",
           [=] {
               return write_table(DRAV_TABLE_HA, std::vector<ha_entry>{a, b});
           },
           0}},
         {a, b},
         {}},
        {"HD adds, a set of a MAC that is there, a missing one not found",
         {attach,
          {"add x", [=] { return add_hd(x); }, 0},
          {"add y", [=] { return add_hd(y); }, 0},
          {"set x", [] { return bridgeSetHDTableEntries("br0", kMac1, kId2, "lo", "lo"); }, 0},
          {"set z (missing)",
           [=] { return static_cast<int>(raw(DRAV_MSG_HD_SET, record(z)).status); },
           DRAV_STATUS_NOT_FOUND}},
         {},
         {x_set, y}},
        {"HD deletes by MAC and by id",
         {attach,
          {"add x", [=] { return add_hd(x); }, 0},
          {"add y", [=] { return add_hd(y); }, 0},
          {"add z", [=] { return add_hd(z); }, 0},
          {"delete by id 1", [] { return bridgeDelHDTableEntriesByID("br0", kId1); }, 0},
          {"delete by id 1 again",
           [] {
               // kA1 is the MAC of no entry here, so the id alone could match. Nothing is found,
               // because the first delete by id removed both x and y.
               return static_cast<int>(raw(DRAV_MSG_HD_DEL_BY_ID, record(hd(kA1, kId1, 0))).status);
           },
           DRAV_STATUS_NOT_FOUND},
          {"add x", [=] { return add_hd(x); }, 0},
          {"delete z by MAC", [] { return bridgeDelHDTableEntriesByMAC("br0", kA3); }, 0},
          {"delete z by MAC again",
           [] {
               // The frame carries kId1, which x has at this point. The answer is still not found
               // and x stays in the table, so a delete by MAC must not look at the id.
               return static_cast<int>(
                   raw(DRAV_MSG_HD_DEL_BY_MAC, record(hd(kA3, kId1, 0))).status);
           },
           DRAV_STATUS_NOT_FOUND}},
         {},
         {x}},
        {"HD whole-table write replaces by MAC; flush empties",
         {attach,
          {"add x", [=] { return add_hd(x); }, 0},
          {"write y, x set",
           [=] {
               // The first entry is new and the second has a MAC that is already there, so a
               // single write covers both an insert and a replacement.
               return write_table(DRAV_TABLE_HD, std::vector<hd_entry>{y, x_set});
           },
           0},
          {"flush", [] { return bridgeFlushHDTable("br0"); }, 0},
          {"write z, x",
           [=] {
               // This write and the add of y after it show that the flush worked: from an empty
               // table the order becomes z, x, y. Had x_set and y still been there, x and y would
               // have kept the first two places and z would have come last.
               return write_table(DRAV_TABLE_HD, std::vector<hd_entry>{z, x});
           },
           0},
          {"add y", [=] { return add_hd(y); }, 0}},
         {},
         {z, x, y}},
        {"detach forgets the bridge and its tables",
         {attach,
          {"add a", [=] { return add_ha(a); }, 0},
          {"add x", [=] { return add_hd(x); }, 0},
          {"detach", [] { return bridgeDetach("br0"); }, 0},
          {"add while detached", [=] { return add_ha(b); }, -1},
          attach},
         {},
         {}},
    };
}

TEST_F(ModelTest, ScenariosLeaveTheTablesAsTheModuleWould) {
    for (const Scenario &scenario : scenarios()) {
        SCOPED_TRACE(scenario.label);
        // Each scenario begins with a server of its own, which is why each has to attach "br0"
        // again as its first step.
        start();
        for (const Step &step : scenario.steps) {
            // A failed step does not stop the scenario, so one run shows both the step that went
            // wrong and what it did to the tables.
            EXPECT_EQ(step.call(), step.result) << step.label;
        }
        // Read back with room to spare, byte for byte.
        const Read ha_read = read_table(DRAV_TABLE_HA, DRAV_HA_ENTRY_SIZE, 8);
        // The reads work only on an attached bridge, so a scenario has to end with "br0" attached.
        // That is why the one about detach attaches it a second time.
        ASSERT_EQ(ha_read.result, 0);
        EXPECT_EQ(ha_read.count, scenario.ha.size());
        EXPECT_TRUE(wire::same_bytes(bytes_of(scenario.ha), ha_read.entries));
        const Read hd_read = read_table(DRAV_TABLE_HD, DRAV_HD_ENTRY_SIZE, 8);
        ASSERT_EQ(hd_read.result, 0);
        EXPECT_EQ(hd_read.count, scenario.hd.size());
        EXPECT_TRUE(wire::same_bytes(bytes_of(scenario.hd), hd_read.entries));
    }
}

// ---- table reads -------------------------------------------------------------

TEST_F(ModelTest, AReadThatCannotHoldTheTableOverflowsAndGivesTheCount) {
    ASSERT_EQ(bridgeAttach("br0"), 0);
    std::vector<ha_entry> entries;
    for (int16_t i = 0; i < 3; ++i) {
        // The entries differ only in value_a, 0 to 2. That is part of the key, so the three adds
        // make three entries and none replaces another.
        entries.push_back(ha(i, kA1, kA2, kA3, 1, 2, 3, 4));
        ASSERT_EQ(add_ha(entries.back()), 0);
    }
    // Room for none and room for two: both are short of the three entries, and in both cases the
    // caller must learn the full number so that it can allocate enough and read again.
    for (const uint32_t room : {0u, 2u}) {
        SCOPED_TRACE(room);
        const Read read = read_table(DRAV_TABLE_HA, DRAV_HA_ENTRY_SIZE, room);
        EXPECT_EQ(read.result, -1);
        EXPECT_EQ(read.count, 3u) << "bytes_required / 100";
    }
    // Exactly the room needed, and kind 8, which gives the same entries.
    for (const uint32_t kind : {uint32_t{DRAV_TABLE_HA}, uint32_t{DRAV_TABLE_HA_SECONDARY}}) {
        const Read read = read_table(kind, DRAV_HA_ENTRY_SIZE, 3);
        EXPECT_EQ(read.result, 0) << kind;
        EXPECT_EQ(read.count, 3u) << kind;
        EXPECT_TRUE(wire::same_bytes(bytes_of(entries), read.entries)) << kind;
    }
    // The counts in the reply's header, on a read with room to spare.
    const Raw spare = raw(DRAV_MSG_HA_GET_TABLE, std::vector<uint8_t>(500));
    EXPECT_EQ(spare.status, DRAV_STATUS_SUCCESS);
    // The payload of a read request is the room that it offers. Of the 500 bytes offered, the
    // three entries of 100 bytes take 300, and both counts give that number rather than the size
    // of the room.
    EXPECT_EQ(spare.header.bytes_returned, 300u);
    EXPECT_EQ(spare.header.bytes_required, 300u);
    const Raw tight = raw(DRAV_MSG_HA_GET_TABLE, std::vector<uint8_t>(200));
    EXPECT_EQ(tight.status, DRAV_STATUS_BUFFER_OVERFLOW);
    // Two whole entries would fit into 200 bytes, but an overflowing read returns none at all;
    // only bytes_required tells what is needed.
    EXPECT_EQ(tight.header.bytes_returned, 0u);
    EXPECT_EQ(tight.header.bytes_required, 300u);
}

// ---- the answers -------------------------------------------------------------

struct Answer {
    const char *label;
    // Signed as in netlink_msg(), so -1 can be given; in the 16-bit type field of the header it
    // becomes 65535.
    int32_t type;
    std::vector<uint8_t> payload;
    int32_t protocol;
    const char *bridge;
    uint32_t status;
};

TEST_F(ModelTest, EveryRequestGetsTheModulesAnswer) {
    // The index stays 0 while if_type is set, so the refusal can only be about the index.
    if_settings no_index{};
    no_index.if_type = 5;
    if_settings on_lo{};
    on_lo.if_index = lo();
    // A printable 'A' followed by the control character 7 in the first name, in a payload of the
    // right size. The request must be refused for its content and not for its length.
    const std::vector<uint8_t> couple_bad_name = wire::Bytes(36).raw(0, {0x41, 0x07}).bytes();
    // The word at the start is the length of the name that follows: 4 for "eth0". The next payload
    // says 9 for the same text and must be refused.
    const std::vector<uint8_t> fdb_name = wire::Bytes(20).u32(0, 4).text(4, "eth0").bytes();
    const std::vector<uint8_t> fdb_name_bad_len = wire::Bytes(20).u32(0, 9).text(4, "eth0").bytes();
    // The requests go to one server in this order, and the checks after the loop depend on that.
    // The sizes are chosen to miss by a little: 152 bytes are one HA entry and 52 bytes more, and
    // 200 bytes are two whole entries where a set takes one.
    const Answer answers[] = {
        {"request on a bridge not attached", DRAV_MSG_SET_TCPSP, word(1), 25, "br1",
         DRAV_STATUS_NOT_FOUND},
        {"detach of a bridge not attached", DRAV_MSG_DETACH, {}, 25, "br1", DRAV_STATUS_NOT_FOUND},
        {"read on a bridge not attached",
         DRAV_MSG_HA_GET_TABLE,
         {},
         25,
         "br1",
         DRAV_STATUS_NOT_FOUND},
        {"snooping on a bridge not attached", 300, word(1), 27, "br1", DRAV_STATUS_NOT_FOUND},
        {"attach of a name that no bridge can have",
         DRAV_MSG_ATTACH,
         {},
         25,
         "a/b",
         DRAV_STATUS_NOT_FOUND},
        {"attach of an attached bridge", DRAV_MSG_ATTACH, {}, 25, "br0", DRAV_STATUS_SUCCESS},
        {"type the module does not know", drav_wire_unknown_type(), word(1), 25, "br0",
         DRAV_STATUS_NOT_SUPPORTED},
        {"type 65535 on 25", -1, {}, 25, "br0", DRAV_STATUS_NOT_SUPPORTED},
        {"type 65535 on 27", -1, {}, 27, "br0", DRAV_STATUS_NOT_SUPPORTED},
        {"a protocol 27 table type on 25",
         DRAV_MSG_SET_TABLE_KIND_5,
         {},
         25,
         "br0",
         DRAV_STATUS_NOT_SUPPORTED},
        {"event info of its own type on 27", 1000, word(7), 27, "br0", DRAV_STATUS_SUCCESS},
        {"word request with 8 bytes", DRAV_MSG_SET_TCPSP, std::vector<uint8_t>(8), 25, "br0",
         DRAV_STATUS_INVALID_PARAMETER},
        {"attach with a payload", DRAV_MSG_ATTACH, word(0), 25, "br0",
         DRAV_STATUS_INVALID_PARAMETER},
        {"flush with a payload", DRAV_MSG_HA_FLUSH, word(0), 25, "br0",
         DRAV_STATUS_INVALID_PARAMETER},
        {"HA write of a part entry", DRAV_MSG_HA_ADD, std::vector<uint8_t>(152), 25, "br0",
         DRAV_STATUS_INVALID_PARAMETER},
        {"HA set of two entries", DRAV_MSG_HA_SET, std::vector<uint8_t>(200), 25, "br0",
         DRAV_STATUS_INVALID_PARAMETER},
        {"HD write of a part entry", DRAV_MSG_HD_ADD, std::vector<uint8_t>(36), 25, "br0",
         DRAV_STATUS_INVALID_PARAMETER},
        {"kind 6 write of a part entry", DRAV_MSG_SET_TABLE_KIND_6, std::vector<uint8_t>(100), 27,
         "br0", DRAV_STATUS_INVALID_PARAMETER},
        {"couple of 32 bytes", DRAV_MSG_SET_COUPLE, std::vector<uint8_t>(32), 25, "br0",
         DRAV_STATUS_INVALID_PARAMETER},
        {"couple with an unprintable name", DRAV_MSG_SET_COUPLE, couple_bad_name, 25, "br0",
         DRAV_STATUS_INVALID_PARAMETER},
        {"forwarding delete of 8 bytes", DRAV_MSG_FDB_DELETE, std::vector<uint8_t>(8), 25, "br0",
         DRAV_STATUS_INVALID_PARAMETER},
        {"forwarding delete by name", DRAV_MSG_FDB_DELETE, fdb_name, 25, "br0",
         DRAV_STATUS_SUCCESS},
        {"forwarding delete by name of the wrong length", DRAV_MSG_FDB_DELETE, fdb_name_bad_len, 25,
         "br0", DRAV_STATUS_INVALID_PARAMETER},
        {"interface setting with index 0", DRAV_MSG_SET_IF_TYPE, record(no_index), 25, "br0",
         DRAV_STATUS_INVALID_PARAMETER},
        {"interface setting of 32 bytes", DRAV_MSG_SET_IF_TYPE, std::vector<uint8_t>(32), 25, "br0",
         DRAV_STATUS_INVALID_PARAMETER},
        {"interface setting", DRAV_MSG_SET_IF_PATH, record(on_lo), 25, "br0", DRAV_STATUS_SUCCESS},
        {"mode 2", DRAV_MSG_SET_BRIDGE_MODE, word(2), 25, "br0", DRAV_STATUS_INVALID_PARAMETER},
        {"mode 1", DRAV_MSG_SET_BRIDGE_MODE, word(1), 25, "br0", DRAV_STATUS_SUCCESS},
        {"read of kind 7, empty", DRAV_MSG_GET_TABLE_KIND_7, {}, 25, "br0", DRAV_STATUS_SUCCESS},
    };
    ASSERT_EQ(bridgeAttach("br0"), 0);
    for (const Answer &answer : answers) {
        // Compares the names of the statuses instead of their numbers, so that a failure prints
        // which status came and which was expected.
        EXPECT_STREQ(
            dravctl_status_debug[raw(answer.type, answer.payload, answer.protocol, answer.bridge)
                                     .status],
            dravctl_status_debug[answer.status])
            << answer.label;
    }
    // Refused requests change nothing.
    const json br0 = state()["bridges"]["br0"];
    // Mode 1 is there from the accepted request, and the refused mode 2 before it left no mark.
    // Every SET_TCPSP in the list was refused, so the key must be absent, and none of the requests
    // for "br1" may have created that bridge.
    EXPECT_EQ(br0["mode"], 1);
    EXPECT_FALSE(br0.contains("tcp_sp"));
    EXPECT_FALSE(state()["bridges"].contains("br1"));
}

// ---- malformed datagrams -------------------------------------------------------

class RawClient {
public:
    explicit RawClient(const std::string &name) : name_(name) {
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un any{};
        any.sun_family = AF_UNIX;
        // Binding with nothing but the address family makes Linux choose a free abstract address.
        // Without an address of its own the socket could not be sent a reply.
        bind(fd_, reinterpret_cast<const sockaddr *>(&any), sizeof(sa_family_t));
        const int room = 16 << 20;
        // The default send buffer would refuse the datagram of more than 8 MiB that one test
        // sends. Going beyond the system's limit takes CAP_NET_ADMIN.
        setsockopt(fd_, SOL_SOCKET, SO_SNDBUFFORCE, &room, sizeof room);
    }
    ~RawClient() {
        close(fd_);
    }

    ssize_t send(const std::vector<uint8_t> &bytes, int protocol = 25) {
        const standin::UnixAddress module = standin::module_address(name_.c_str(), protocol);
        return ::sendto(fd_, bytes.data(), bytes.size(), MSG_DONTWAIT, module.raw(), module.length);
    }
    // Sends `bytes` whole, waiting while the socket's buffer is full (an
    // ordinary user's buffer holds one large datagram until it is read).
    bool send_whole(const std::vector<uint8_t> &bytes) {
        for (int tries = 0; tries < 2000; ++tries) {
            if (send(bytes) == static_cast<ssize_t>(bytes.size())) {
                return true;
            }
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                return false;
            }
            usleep(1000);
        }
        return false;
    }
    // The next reply within `ms`, or nothing.
    std::optional<std::vector<uint8_t>> reply(int ms = 500) {
        pollfd waiting{fd_, POLLIN, 0};
        if (poll(&waiting, 1, ms) != 1) {
            return std::nullopt;
        }
        std::vector<uint8_t> bytes(1 << 16);
        const ssize_t got = recv(fd_, bytes.data(), bytes.size(), 0);
        bytes.resize(got < 0 ? 0 : static_cast<size_t>(got));
        return bytes;
    }

private:
    std::string name_;
    int fd_;
};

// A socket bound to an abstract address of the test's own.
int bound_unix_socket(const standin::UnixAddress &address) {
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && bind(fd, address.raw(), address.length) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// An answer that the model writes after its client's socket has closed does
// not reach the next socket bound to that address (the client's next
// request, on the same port id): the model is slow here, the first client
// asks for an attach and closes while the model works, and the next one,
// asking for the detach of a bridge that is not there, must get its own
// refusal rather than the attach's success.
TEST(StandinServer, AnAnswerAfterItsClientClosedDoesNotReachTheNextSocketOfItsAddress) {
    const standin::UnixAddress client =
        standin::abstract_address(fresh_name().c_str(), "client", 1);
    {
        const int probe = bound_unix_socket(client);
        ASSERT_GE(probe, 0);
        const bool diagnostics = standin::peer_queue(client.sun, client.length).has_value();
        close(probe);
        if (!diagnostics) {
            GTEST_SKIP() << "no socket diagnostics here (qemu-user): the model cannot tell";
        }
    }
    standin::ServerOptions options;
    options.respond = [](const standin::ReceivedFrame &request, standin::Model &model) {
        usleep(300000);
        return model.reply_to(request.protocol, request.frame, request.length);
    };
    const std::string name = fresh_name();
    standin::BackgroundServer served(name, {}, std::move(options));
    const standin::UnixAddress module = standin::module_address(name.c_str(), 25);
    const auto send_request = [&](int fd, int type, const char *bridge) {
        bridge_msg_header frame;
        bridgeInitBuf(&frame, sizeof frame, bridge);
        frame.nlmsg_len = sizeof frame;
        frame.nlmsg_type = static_cast<uint16_t>(type);
        return sendto(fd, &frame, sizeof frame, 0, module.raw(), module.length) ==
               static_cast<ssize_t>(sizeof frame);
    };

    const int first = bound_unix_socket(client);
    ASSERT_GE(first, 0);
    ASSERT_TRUE(send_request(first, DRAV_MSG_ATTACH, "bra"));
    usleep(100000);  // taken, and being answered
    close(first);
    const int next = bound_unix_socket(client);
    ASSERT_GE(next, 0);
    ASSERT_TRUE(send_request(next, DRAV_MSG_DETACH, "nosuch"));
    pollfd waiting{next, POLLIN, 0};
    ASSERT_EQ(poll(&waiting, 1, 3000), 1) << "no answer";
    bridge_msg_header reply{};
    ASSERT_EQ(recv(next, &reply, sizeof reply, 0), static_cast<ssize_t>(sizeof reply));
    EXPECT_EQ(reply.nlmsg_type, DRAV_MSG_DETACH) << "another request's answer";
    EXPECT_EQ(reply.status, static_cast<uint32_t>(DRAV_STATUS_NOT_FOUND));
    close(next);
    EXPECT_TRUE(served.server().state()["bridges"].contains("bra")) << "the attach was done";
}

TEST_F(ModelTest, MalformedDatagramsAreDroppedOrRefusedAndServingGoesOn) {
    ASSERT_EQ(bridgeAttach("br0"), 0);
    RawClient client(name);

    // Shorter than the header: no reply at all.
    for (const size_t size : {size_t{0}, size_t{1}, size_t{51}}) {
        client.send(wire::pattern(size));
        EXPECT_FALSE(client.reply(200)) << size << " bytes";
    }
    // A header whose nlmsg_len is not the datagram's: refused, header only.
    wire::Bytes lying = wire::request(60, DRAV_MSG_SET_TCPSP, "br0", 4);
    lying.u32(0, 56);
    client.send(lying.bytes());
    const auto refused = client.reply();
    ASSERT_TRUE(refused);
    ASSERT_EQ(refused->size(), wire::kHeader);
    EXPECT_EQ(wire::Bytes(4).raw(0, refused->data() + 40, 4).bytes(),
              word(DRAV_STATUS_INVALID_PARAMETER));

    // Garbage of every length up to a few entries, on both protocols, and a
    // burst that nobody reads.
    for (size_t size = 52; size < 420; size += 7) {
        std::vector<uint8_t> garbage = wire::pattern(size, static_cast<uint8_t>(size));
        memcpy(garbage.data(), &size, 4);
        client.send(garbage, size % 2 == 0 ? 25 : 27);
    }
    for (int i = 0; i < 200; ++i) {
        client.send(wire::pattern(64, static_cast<uint8_t>(i)));
    }
    // A datagram larger than the stand-in takes whole.
    client.send(std::vector<uint8_t>(DRAVCTL_LARGEST_DATAGRAM + 4096, 0xA5));

    // Still serving, with the bridge's state intact, once it has worked
    // through its queue (until then a send finds the queue full).
    int result = -1;
    for (int i = 0; i < 100 && result != 0; ++i) {
        result = bridgeSetTcpSP("br0", 42);
        if (result != 0) {
            usleep(20000);
        }
    }
    EXPECT_EQ(result, 0);
    EXPECT_EQ(state()["bridges"]["br0"]["tcp_sp"], 42);
}

// Replies to a socket that does not read wait for it as its receive buffer
// holds them, as the kernel keeps them for a netlink socket; beyond the
// buffer they are lost.
TEST_F(ModelTest, RepliesToASocketThatDoesNotReadWaitAsItsReceiveBufferHolds) {
    // The stand-in learns a client's buffer from the kernel's socket
    // diagnostics, which qemu-user does not pass on.
    const int diag = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    // The socket is opened only to find out whether diagnostics can be had here at all, and is
    // closed again at once.
    if (diag < 0) {
        GTEST_SKIP() << "no socket diagnostics here (" << strerror(errno)
                     << "): the stand-in cannot see a client's receive buffer";
    }
    close(diag);
    ASSERT_EQ(bridgeAttach("br0"), 0);
    constexpr int kSent = 60;
    struct Case {
        int receive_buffer;
        bool all;
    };
    // Each case binds a netlink port id of its own. The process id keeps programs that run side by
    // side apart, and the increment before each bind keeps the two cases apart.
    uint32_t port = 0x50000000u + static_cast<uint32_t>(getpid());
    // With 1 MiB all sixty replies of 52 bytes have to be kept. With 16 KiB some must be lost,
    // since the kernel charges a buffer with its bookkeeping for each datagram and not just with
    // the 52 bytes.
    for (const Case c : {Case{1 << 20, true}, Case{16 << 10, false}}) {
        SCOPED_TRACE(c.receive_buffer);
        const int fd = socket(AF_NETLINK, SOCK_RAW, 25);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(
            setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &c.receive_buffer, sizeof c.receive_buffer),
            0);
        sockaddr_nl local{};
        local.nl_family = AF_NETLINK;
        // The client picks its port id itself instead of leaving the choice to the kernel.
        local.nl_pid = ++port;
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local), 0);
        std::vector<uint8_t> frame =
            wire::request(52, DRAV_MSG_ATTACH, "br0", 0).u32(0, 52).bytes();
        sockaddr_nl kernel{};
        // nl_pid stays 0, which in netlink addresses the kernel and so is where the module would
        // be.
        kernel.nl_family = AF_NETLINK;
        // All requests go out before the first reply is read, so the replies have nowhere to wait
        // but the socket's receive buffer.
        for (int i = 0; i < kSent; ++i) {
            ASSERT_EQ(sendto(fd, frame.data(), frame.size(), 0,
                             reinterpret_cast<sockaddr *>(&kernel), sizeof kernel),
                      52);
        }
        // Each reply within the exchange's own wait of the one before, which
        // leaves room for a machine that is busy with other tests.
        int replies = 0;
        pollfd ready{fd, POLLIN, 0};
        while (poll(&ready, 1, 2000) == 1) {
            uint8_t reply[64];
            // The buffer has 64 bytes, more than a reply to an attach should have, so a reply that
            // is too long shows as a count other than 52 and ends the loop early.
            if (recv(fd, reply, sizeof reply, 0) != 52) {
                break;
            }
            ++replies;
        }
        close(fd);
        if (c.all) {
            EXPECT_EQ(replies, kSent);
        } else {
            // The bounds are wide because the exact number depends on how the kernel accounts for
            // a datagram: more than the queue alone would hold, but fewer than were sent.
            EXPECT_GT(replies, 11) << "more than the queue's own ten or so";
            EXPECT_LT(replies, kSent) << "no more than the buffer holds";
        }
    }
    EXPECT_EQ(bridgeSetTcpSP("br0", 5), 0) << "serving goes on";
}

// Every reply is one datagram no longer than its request, whatever the
// request; the model is pure, so this is checked on it directly.
TEST(ModelReplies, NeverLongerThanTheRequest) {
    standin::Model model;
    const auto attach = wire::request(52, DRAV_MSG_ATTACH, "br0", 0).bytes();
    ASSERT_TRUE(model.reply_to(25, attach.data(), attach.size()));
    for (uint32_t type : {1u, 9u, 257u, 512u, 513u, 514u, 518u, 768u, 769u, 1024u, 1026u, 300u}) {
        for (size_t size = 0; size < 1200; size += 44) {
            std::vector<uint8_t> frame = wire::pattern(52 + size, static_cast<uint8_t>(type));
            wire::Bytes header =
                wire::request(52, static_cast<uint16_t>(type), "br0", static_cast<uint32_t>(size));
            memcpy(frame.data(), header.bytes().data(), 52);
            const uint32_t length = static_cast<uint32_t>(frame.size());
            memcpy(frame.data(), &length, 4);
            for (const int protocol : {25, 27}) {
                const auto reply = model.reply_to(protocol, frame.data(), frame.size());
                ASSERT_TRUE(reply) << type << " " << size;
                EXPECT_GE(reply->size(), wire::kHeader);
                EXPECT_LE(reply->size(), frame.size()) << type << " " << size;
            }
        }
    }
    EXPECT_FALSE(model.reply_to(25, attach.data(), 51));
    EXPECT_FALSE(model.reply_to(25, nullptr, 100));
}

// ---- the state as JSON ---------------------------------------------------------

TEST_F(ModelTest, TheStateShowsEveryValueFieldByField) {
    ASSERT_EQ(bridgeAttach("br0"), 0);
    ASSERT_EQ(bridgeAttach("br9"), 0);
    ASSERT_EQ(add_ha(ha(-3, kA1, kA2, kA3, 0xBEEF, 7, -9, -100000)), 0);
    ASSERT_EQ(add_hd(hd(kMac1, kId1, -5)), 0);
    // Two interfaces of their own, so that each field shows its own.
    hd_entry apart = hd(kMac2, kId2, 6);
    apart.if_index_2 = 4000000;
    ASSERT_EQ(write_table(DRAV_TABLE_HD, std::vector<hd_entry>{hd(kMac1, kId1, -5), apart}), 0);
    ASSERT_EQ(bridgeSetBridgeMode("br0", 1), 0);
    ASSERT_EQ(bridgeSetTcpSP("br0", -1), 0);
    ASSERT_EQ(bridgeSetFollowRE("br0", 2), 0);
    ASSERT_EQ(bridgeSetFloodLimit("br0", 3), 0);
    ASSERT_EQ(bridgeSetCouple("br0", "left", "0123456789abcdef-cut", 4), 0);
    const uint8_t record_bytes[4] = {0xDE, 0xAD, 0xBE, 0xEF};
    ASSERT_EQ(bridgeSetPathSwitchParam("br0", record_bytes), 0);
    ASSERT_EQ(bridgeSetPathSwitchSwitchEndMarkerTimeout("br0", 5), 0);
    ASSERT_EQ(bridgeSetPathSwitchAdvancedParam("br0", 1539, 6), 0);
    ASSERT_EQ(bridgeSetEventInfo("br0", 0x01020304, 2000, 27), 0);
    const uint8_t snoop[5] = {1, 2, 3, 4, 5};
    ASSERT_EQ(bridgeSetSnoopingParam("br0", 300, snoop, sizeof snoop), 0);
    ASSERT_EQ(bridgeSetIFGroup("br0", "lo", -1, 2), 0);
    ASSERT_EQ(bridgeSetNeedha("br0", "lo", 5), 0);
    ASSERT_EQ(bridgeSetHATableAgingParams("br0", 300), 0);
    ASSERT_EQ(bridgeSetDravFdbHoldTime("br0", 15), 0);
    {
        testsys::CapturedOutput out(1);
        ASSERT_EQ(bridgeDelFdbByPort("br0", 3), 0);
        ASSERT_EQ(bridgeDelFdbByName("br0", "eth1"), 0);
    }

    // Parsed from its text, as a user of --dump gets it.
    const json all = dumped();
    ASSERT_EQ(all["bridges"].size(), 2u);
    EXPECT_EQ(all["bridges"]["br9"]["ha"], json::array());
    const json &b = all["bridges"]["br0"];
    EXPECT_EQ(b["mode"], 1);
    EXPECT_EQ(b["tcp_sp"], -1);
    EXPECT_EQ(b["follow_re"], 2);
    EXPECT_EQ(b["flood_limit"], 3);
    EXPECT_EQ(b["couple"],
              (json{{"name_1", "left"}, {"name_2", "0123456789abcdef"}, {"value", 4}}));
    EXPECT_EQ(b["path_switch"], "deadbeef");
    EXPECT_EQ(b["path_switch_advanced"], (json{{"1536", 5}, {"1539", 6}}));
    const std::string event = wire::big_endian_host() ? "01020304" : "04030201";
    EXPECT_EQ(b["snooping"], (json{{"2000", event}, {"300", "0102030405"}}));
    EXPECT_EQ(b["interfaces"],
              (json{{std::to_string(lo()), {{"group_1", -1}, {"group_2", 2}, {"needha", 1}}}}));
    EXPECT_EQ(b["ha_aging"], 300);
    EXPECT_EQ(b["fdb_hold_time"], 15);
    EXPECT_EQ(b["fdb_deletes"], (json{{{"port", 3}}, {{"name", "eth1"}}}));
    ASSERT_EQ(b["ha"].size(), 1u);
    const json &e = b["ha"][0];
    EXPECT_EQ(e["value_a"], -3);
    EXPECT_EQ(e["addr_1"], mac_text(kA1));
    EXPECT_EQ(e["addr_2"], "02:a1:b2:c3:d4:e5");
    EXPECT_EQ(e["addr_3"], mac_text(kA3));
    EXPECT_EQ(e["value_b"], 0xBEEF);
    EXPECT_EQ(e["value_c"], 7);
    EXPECT_EQ(e["value_d"], -9);
    EXPECT_EQ(e["value_e"], -100000);
    EXPECT_EQ(e["entry_flags"], 0);
    EXPECT_EQ(e["if_slots"], (json{{{"if_index", lo()}, {"if_value", 0}},
                                   {{"if_index", 0}, {"if_value", 0}},
                                   {{"if_index", 0}, {"if_value", 0}}}));
    EXPECT_EQ(b["hd"], (json{{{"mac_addr", "00:16:3e:00:00:01"},
                              {"id", "49:44:00:00:00:01"},
                              {"if_index_1", lo()},
                              {"if_index_2", lo()},
                              {"entry_value", -5}},
                             {{"mac_addr", mac_text(kMac2)},
                              {"id", mac_text(kId2)},
                              {"if_index_1", lo()},
                              {"if_index_2", 4000000},
                              {"entry_value", 6}}}));
    EXPECT_EQ(state(), all) << "the state, entry by entry, as it is whole";
}

TEST_F(ModelTest, ASavedStateLoadsIntoAModelThatAnswersTheSame) {
    ASSERT_EQ(bridgeAttach("br0"), 0);
    ha_entry odd = ha(5, kA1, kA2, kA3, 1, 2, 3, 4);
    odd.reserved_26[1] = 0x7F;  // reserved bytes survive too
    odd.reserved_89[10] = 0x01;
    odd.entry_flags = 0xFF;
    ASSERT_EQ(
        write_table(DRAV_TABLE_HA, std::vector<ha_entry>{ha(1, kA1, kB2, kA3, 1, 1, 1, 1), odd}),
        0);
    hd_entry apart = hd(kMac2, kId2, 9);
    apart.if_index_1 = 4000000;
    ASSERT_EQ(write_table(DRAV_TABLE_HD, std::vector<hd_entry>{apart}), 0);
    ASSERT_EQ(bridgeSetIFClass("br0", "lo", -4), 0);
    ASSERT_EQ(bridgeSetFollowRE("br0", -7), 0);  // plain words, kept by their rows' keys
    ASSERT_EQ(bridgeSetDravFdbHoldTime("br0", 45), 0);
    const std::vector<uint8_t> kind6 = wire::pattern(2 * 88, 3);
    ASSERT_EQ(raw(DRAV_MSG_SET_TABLE_KIND_6, kind6, 27).status, DRAV_STATUS_SUCCESS);

    json saved = dumped();
    const Read before = read_table(DRAV_TABLE_HA, DRAV_HA_ENTRY_SIZE, 4);
    EXPECT_EQ(saved["bridges"]["br0"]["kind_6"].size(), 2u);

    // Entries of the read-only opaque kinds get in only through a state.
    const std::vector<uint8_t> fdb = wire::pattern(16, 9);
    saved["bridges"]["br0"]["fdb"] = {hex_of(fdb)};
    standin::Model model;
    model.load(saved);
    start(std::move(model));

    EXPECT_EQ(state()["bridges"]["br0"]["ha"], saved["bridges"]["br0"]["ha"]);
    EXPECT_EQ(state(), saved);
    const Read after = read_table(DRAV_TABLE_HA, DRAV_HA_ENTRY_SIZE, 4);
    EXPECT_EQ(after.count, 2u);
    EXPECT_TRUE(wire::same_bytes(before.entries, after.entries));
    const Read fdb_read = read_table(DRAV_TABLE_FDB, 16, 1);
    EXPECT_EQ(fdb_read.result, 0);
    EXPECT_TRUE(wire::same_bytes(fdb, fdb_read.entries));
    const Read hd_read = read_table(DRAV_TABLE_HD, sizeof(hd_entry), 1);
    EXPECT_TRUE(wire::same_bytes(bytes_of(std::vector<hd_entry>{apart}), hd_read.entries));
}

// The state written to a device that takes nothing is no state: the writer
// says so, as --dump does (see the tool's outputs).
TEST(ModelState, WritingTheStateToAFullDeviceFails) {
    standin::Model model;
    model.load({{"bridges", {{"br0", {{"mode", 1}}}}}});
    FILE *full = fopen("/dev/full", "w");
    ASSERT_NE(full, nullptr);
    setvbuf(full, nullptr, _IONBF, 0);  // each write meets the device
    EXPECT_FALSE(model.write_json(full));
    fclose(full);
}

TEST(ModelState, LoadRefusesAStateThatDoesNotFitAndKeepsTheOldOne) {
    const json good = {{"bridges", {{"br0", {{"mode", 1}}}}}};
    // One reason for refusal each: no object at the top, a bridge name with a slash, a mode above
    // 1, text for a number, an HA entry without most of its fields, a MAC of two bytes, a
    // forwarding entry of 2 bytes instead of 16, interface index 0, and a snooping type that is
    // not accepted.
    const json bad_states[] = {
        json::array(),
        {{"bridges", {{"a/b", json::object()}}}},
        {{"bridges", {{"br0", {{"mode", 2}}}}}},
        {{"bridges", {{"br0", {{"tcp_sp", "x"}}}}}},
        {{"bridges", {{"br0", {{"ha", {{{"value_a", 1}}}}}}}}},
        {{"bridges",
          {{"br0",
            {{"hd",
              {{{"mac_addr", "00:11"},
                {"id", "00:00:00:00:00:00"},
                {"if_index_1", 1},
                {"if_index_2", 1},
                {"entry_value", 0}}}}}}}}},
        {{"bridges", {{"br0", {{"fdb", {"0011"}}}}}}},
        {{"bridges", {{"br0", {{"interfaces", {{"0", {{"path", 1}}}}}}}}}},
        {{"bridges", {{"br0", {{"snooping", {{"13", "00"}}}}}}}},
    };
    standin::Model model;
    // Loaded first, so that there is an earlier state to lose if a refused load stored a part of
    // the new one before it threw.
    model.load(good);
    for (const json &bad : bad_states) {
        EXPECT_THROW(model.load(bad), std::runtime_error) << bad.dump();
        // Checked after each refusal, not just once at the end. The dump of `good` has more keys
        // than its text, since empty tables are written out as arrays.
        EXPECT_EQ(model.to_json(),
                  json({{"bridges",
                         {{"br0", {{"mode", 1}, {"ha", json::array()}, {"hd", json::array()}}}}}}));
    }
}

// ---- an ordinary user --------------------------------------------------------

// A program run without CAP_NET_ADMIN adds entries and reads them back, with
// the redirect's setting; without it every request fails and nothing changes.
TEST_F(ModelTest, AnOrdinaryUserGetsItsEntriesBackWithTheSetting) {
    const ha_entry a = ha(3, kA1, kA2, kA3, 4, 5, 6, 7);
    const hd_entry x = hd(kMac1, kId1, 8);
    // The child reports through its exit status: 0 when all entries came back equal, 1 when an add
    // failed, 2 when it could not give up its rights, 3 when the entries read back were different.
    constexpr int kCouldNotDrop = 2;
    using testsys::Unprivileged;
    struct Case {
        const char *label;
        Unprivileged how;
        const char *setting;
    };
    const Case cases[] = {
        {"capability dropped, setting unset", Unprivileged::capability_dropped, nullptr},
        {"capability dropped, setting 1", Unprivileged::capability_dropped, "1"},
        {"nobody, setting unset", Unprivileged::as_nobody, nullptr},
        {"nobody, setting 1", Unprivileged::as_nobody, "1"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        // A uid of 0 here means that there is no such user to become.
        if (c.how == Unprivileged::as_nobody && testsys::nobody_uid() == 0) {
            continue;  // no user nobody here; the capability cases still run
        }
        start();
        // Attached by the parent, which still has the capability, so that in the child only the
        // adds and reads are put to the test.
        ASSERT_EQ(bridgeAttach("br0"), 0);
        testsys::CapturedOutput err(2);
        // Runs in a child because rights that are given up cannot be taken back: the parent needs
        // them for the next case and to look at the state. The setting made in the child's
        // environment ends with it as well.
        const int status = testsys::run_in_child([&] {
            if (!testsys::become(c.how)) {
                return kCouldNotDrop;
            }
            if (c.setting != nullptr) {
                setenv(standin::kUnprivilegedVariable, c.setting, 1);
            }
            // Without the setting the first add already fails and the second is not tried, so the
            // child ends with 1.
            if (add_ha(a) != 0 || add_hd(x) != 0) {
                return 1;
            }
            const Read ha_read = read_table(DRAV_TABLE_HA, DRAV_HA_ENTRY_SIZE, 4);
            const Read hd_read = read_table(DRAV_TABLE_HD, DRAV_HD_ENTRY_SIZE, 4);
            const bool same = ha_read.result == 0 && hd_read.result == 0 &&
                              ha_read.entries == bytes_of(std::vector<ha_entry>{a}) &&
                              hd_read.entries == bytes_of(std::vector<hd_entry>{x});
            return same ? 0 : 3;
        });
        err.finish();
        if (status == kCouldNotDrop) {
            GTEST_SKIP() << "could not give up CAP_NET_ADMIN";
        }
        // Read in the parent from the server itself, so it shows what really arrived and not what
        // the child believed.
        const json br0 = state()["bridges"]["br0"];
        if (c.setting != nullptr) {
            EXPECT_EQ(status, 0);
            EXPECT_EQ(br0["ha"].size(), 1u);
            EXPECT_EQ(br0["hd"].size(), 1u);
        } else {
            EXPECT_EQ(status, 1);
            EXPECT_EQ(br0["ha"], json::array());
            EXPECT_EQ(br0["hd"], json::array());
        }
    }
}

// ---- the tool ----------------------------------------------------------------

// The tool's command line, with the emulator in front where the tests run
// under one.
std::vector<std::string> tool_command(const std::vector<std::string> &args) {
    return testsys::emulated_command(DRAVCTL_TEST_EMULATOR, DRAVCTL_STANDIN_TOOL, args);
}

using testsys::spawn;

struct ToolRun {
    // The tool's own exit status, or -1 when it was killed by a signal or no pipe could be made.
    int exit_code;
    std::string out;
    std::string err;
};

ToolRun run_tool(std::initializer_list<std::string> args) {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) {
        return {-1, "", ""};
    }
    const int err_fd = testsys::temporary_file();
    const pid_t child = spawn(tool_command(args), pipe_fds[1], err_fd);
    close(pipe_fds[1]);
    std::string out;
    char chunk[4096];
    ssize_t got;
    while ((got = read(pipe_fds[0], chunk, sizeof chunk)) > 0) {
        out.append(chunk, static_cast<size_t>(got));
    }
    close(pipe_fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    const std::string err = testsys::file_contents(err_fd);
    close(err_fd);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out, err};
}

// How scripts wait for a stand-in: retry --dump until it answers.
ToolRun dump_when_ready(const std::string &name) {
    // Starts with a failure so that the loop runs at least once. It tries up to 200 times, 50 ms
    // apart, which is 10 s and the time of the runs themselves, and then returns the last failure
    // for the caller to judge.
    ToolRun dumped{1, "", ""};
    for (int i = 0; i < 200 && dumped.exit_code != 0; ++i) {
        dumped = run_tool({"--dump", name});
        if (dumped.exit_code != 0) {
            usleep(50000);
        }
    }
    return dumped;
}

TEST(StandinTool, ServesAModelThatDumpsItsStateAndStopsOnSigterm) {
    if (!testsys::has_net_admin()) {
        GTEST_SKIP() << "needs CAP_NET_ADMIN: every exchange forces its socket buffer sizes";
    }
    const std::string name = fresh_name();
    EXPECT_EQ(run_tool({"--dump", name}).exit_code, 1) << "nothing serves it yet";

    FILE *trace_file = tmpfile();
    ASSERT_NE(trace_file, nullptr);
    const int trace_fd = dup(fileno(trace_file));
    fclose(trace_file);
    const pid_t tool = spawn(tool_command({"--trace", name}), trace_fd);
    ToolRun dumped = dump_when_ready(name);
    ASSERT_EQ(dumped.exit_code, 0);
    EXPECT_EQ(json::parse(dumped.out), json({{"bridges", json::object()}}));

    setenv(standin::kEnvironmentVariable, name.c_str(), 1);
    EXPECT_EQ(bridgeAttach("br0"), 0);
    EXPECT_EQ(add_ha(ha(1, kA1, kA2, kA3, 2, 3, 4, 5)), 0);
    EXPECT_EQ(bridgeSetHATableEntries("br0", 9, kA1, kB2, 0, 0, "lo", 0, 0), -1);
    unsetenv(standin::kEnvironmentVariable);
    RawClient(name).send(wire::pattern(12));

    dumped = run_tool({"--dump", name});
    ASSERT_EQ(dumped.exit_code, 0);
    const json state = json::parse(dumped.out);
    ASSERT_EQ(state["bridges"]["br0"]["ha"].size(), 1u);
    EXPECT_EQ(state["bridges"]["br0"]["ha"][0]["addr_2"], "02:a1:b2:c3:d4:e5");

    // The dump is what --load reads: a second stand-in starts from it.
    char state_path[] = "dravctl-standin-state-XXXXXX";
    const int state_fd = mkstemp(state_path);
    ASSERT_GE(state_fd, 0);
    ASSERT_EQ(write(state_fd, dumped.out.data(), dumped.out.size()),
              static_cast<ssize_t>(dumped.out.size()));
    close(state_fd);
    const std::string second = fresh_name();
    const pid_t loaded = spawn(tool_command({"--load", state_path, second}), -1);
    const ToolRun reloaded = dump_when_ready(second);
    unlink(state_path);
    EXPECT_EQ(reloaded.exit_code, 0);
    EXPECT_EQ(json::parse(reloaded.out), state);

    for (const pid_t pid : {tool, loaded}) {
        kill(pid, SIGTERM);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    }
    EXPECT_EQ(run_tool({"--dump", name}).exit_code, 1) << "nothing left behind";

    // One line per request and per reply.
    lseek(trace_fd, 0, SEEK_SET);
    std::string trace;
    char chunk[4096];
    ssize_t got;
    while ((got = read(trace_fd, chunk, sizeof chunk)) > 0) {
        trace.append(chunk, static_cast<size_t>(got));
    }
    close(trace_fd);
    EXPECT_NE(trace.find("-> 25 ATTACH \"br0\"\n<- 25 ATTACH \"br0\" DRAV_STATUS_SUCCESS\n"),
              std::string::npos)
        << trace;
    EXPECT_NE(
        trace.find(
            "-> 25 HA_ADD \"br0\" value_a=1 addr_1=02:11:22:33:44:55 addr_2=02:a1:b2:c3:d4:e5"),
        std::string::npos)
        << trace;
    EXPECT_NE(trace.find("if_slots[0].if_index=" + std::to_string(lo()) +
                         " (lo) if_slots[0].if_value=0 value_e=5 entry_flags=0x00\n<- 25 HA_ADD "
                         "\"br0\" DRAV_STATUS_SUCCESS\n"),
              std::string::npos)
        << trace;
    EXPECT_NE(trace.find("-> 25 HA_SET \"br0\" set value_a=9"), std::string::npos) << trace;
    EXPECT_NE(
        trace.find("value_b=0 value_c=0 value_d=0 if_slots[0].if_index=" + std::to_string(lo()) +
                   " (lo) if_slots[0].if_value=0 value_e=0 entry_flags=0x00\n<- 25 HA_SET"),
        std::string::npos)
        << trace;
    EXPECT_NE(trace.find("<- 25 HA_SET \"br0\" DRAV_STATUS_NOT_FOUND\n"), std::string::npos)
        << trace;
    EXPECT_NE(trace.find("-> 25 dropped: 12 bytes, shorter than the 52-byte header\n"),
              std::string::npos)
        << trace;

    // A state that cannot be read, and a command line that makes no sense.
    EXPECT_EQ(run_tool({"--load", "no-such-state.json", fresh_name()}).exit_code, 1);
    EXPECT_EQ(run_tool({"--bogus", fresh_name()}).exit_code, 2);
    EXPECT_EQ(run_tool({}).exit_code, 2);
}

// A state file with a key that the state does not have, one key twice (a
// number's key in another form among them), or a key longer than any of
// the state's is refused by the key's path, named by its start.
TEST(StandinTool, AStateFileWithAKeyItDoesNotKnowIsRefusedByItsPath) {
    const std::string slot = R"({"if_index": 1, "if_value": 0})";
    const std::string entry =
        R"({"value_a": 1, "addr_1": "00:00:00:00:00:01", "addr_2": "00:00:00:00:00:02",
        "addr_3": "00:00:00:00:00:00", "value_b": 0, "value_c": 0, "value_d": 0, "value_e": 0,
        "entry_flags": 0, "if_slots": [)" +
        slot + "," + slot + "," + slot + "]";
    struct Bad {
        std::string text;
        std::string says;
    };
    const Bad bad[] = {
        {R"({"bridge": {"br0": {}}})", "bridge: unknown key"},
        {R"({"bridges": {"br0": {"fdb_hold_tim": 15}}})", "bridges.br0.fdb_hold_tim: unknown key"},
        {R"({"bridges": {"br0": {"mode": 1, "mode": 0}}})", "bridges.br0.mode: a key given twice"},
        {R"({"bridges": {"br0": {"ha": [)" + entry + R"(, "valeu_b": 1}]}}})",
         "bridges.br0.ha[0].valeu_b: unknown key"},
        {R"({"bridges": {"br0": {"ha": [)" + entry + R"(}, )" + entry +
             R"(, "value_b": 1, "value_b": 2}]}}})",
         "bridges.br0.ha[1].value_b: a key given twice"},
        {R"({"bridges": {"br0": {"hd": [{"mac_addr": "00:00:00:00:00:01", "id": "00:00:00:00:00:01",
            "if_index_1": 1, "if_index2": 1, "entry_value": 0}]}}})",
         "bridges.br0.hd[0].if_index2: unknown key"},
        {R"({"bridges": {"br0": {"interfaces": {"3": {"path": 1, "paht": 2}}}}})",
         "bridges.br0.interfaces.3.paht: unknown key"},
        {R"({"bridges": {"br0": {"couple": {"name_1": "a", "name_2": "b", "value": 1, "valeu": 2}}}})",
         "bridges.br0.couple.valeu: unknown key"},
        {R"({"bridges": {"br0": {"fdb_deletes": [{"port": 1}, {"prot": 2}]}}})",
         "bridges.br0.fdb_deletes[1].prot: unknown key"},
        // One number, one key: as --dump writes it.
        {R"({"bridges": {"br0": {"interfaces": {"3": {"path": 1}, "03": {"path": 2}}}}})",
         R"(bridges.br0.interfaces: "03" is not an interface index)"},
        {R"({"bridges": {"br0": {"snooping": {"300": "00", "0300": "01"}}}})",
         R"(bridges.br0.snooping: "0300" is not a message type)"},
        {R"({"bridges": {"br0": {"path_switch_advanced": {"01536": 5}}}})",
         R"(bridges.br0.path_switch_advanced: "01536" is not a message type)"},
        {R"({"bridges": {"br0": {"interfaces": {"+3": {"path": 1}}}}})",
         R"("+3" is not an interface index)"},
        // The longest key that may be read, and one past it.
        {R"({"bridges": {"br0": {")" + std::string(64, 'k') + R"(": 1}}})",
         "bridges.br0." + std::string(64, 'k') + ": unknown key"},
        {R"({"bridges": {"br0": {")" + std::string(65, 'k') + R"(": 1}}})",
         "65 bytes long; none is longer than 64"},
        {R"({"bridges": {"br0": {")" + std::string(1 << 20, 'k') + R"(": 1}}})",
         "1048576 bytes long; none is longer than 64"},
        // A name is said whole, its control bytes escaped: a NUL does not
        // cut the message, an escape sequence does not reach the terminal.
        {R"({"bridges": {"br\u0000x": {}}})", R"(bridges: "br\u0000x" cannot name a bridge)"},
        {R"({"bridges": {"br0": {"mo\u001b[2J\\de": 1}}})",
         R"(bridges.br0.mo\u001b[2J\\de: unknown key)"},
        // Sixteen objects and arrays deep is read (and found wrong by its
        // path); one more is refused as it opens.
        {R"({"bridges": {"br0": {"mode": )" + std::string(13, '[') + std::string(13, ']') + "}}}",
         "bridges.br0.mode: "},
        {R"({"bridges": {"br0": {"mode": )" + std::string(14, '[') + std::string(14, ']') + "}}}",
         "bridges.br0.mode[0][0][0][0][0][0][0][0][0][0][0][0][0]: objects and arrays nested "
         "deeper than 16"},
    };
    for (const Bad &b : bad) {
        SCOPED_TRACE(b.text);
        char path[] = "dravctl-standin-bad-XXXXXX";
        const int fd = mkstemp(path);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, b.text.data(), b.text.size()), static_cast<ssize_t>(b.text.size()));
        close(fd);
        const ToolRun run = run_tool({"--load", path, fresh_name()});
        unlink(path);
        EXPECT_EQ(run.exit_code, 1);
        EXPECT_NE(run.err.find(b.says), std::string::npos) << run.err.substr(0, 400);
        EXPECT_LT(run.err.size(), 400u) << "a key is named by its start";
    }
}

// A state file of nothing but "[" (6 MB of them) is refused at the depth
// that no state reaches, before the parser has built a value for each: the
// stand-in's memory stays near the file's size, not seventy times it.
TEST(StandinTool, ADeeplyNestedStateFileIsRefusedBeforeItCostsMemory) {
    char path[] = "dravctl-standin-deep-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    const std::string text(6u << 20, '[');
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
    const ToolRun run = run_tool({"--load", path, fresh_name()});
    unlink(path);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_NE(run.err.find("nested deeper than 16"), std::string::npos) << run.err.substr(0, 400);
    rusage used{};
    ASSERT_EQ(getrusage(RUSAGE_CHILDREN, &used), 0);
    EXPECT_LT(used.ru_maxrss, 160L << 10) << "kilobytes at most, of the stand-in";
}

// Nothing that a reader of the trace does stops the stand-in: one that
// stalls loses lines and is told how many, one that goes away ends the
// trace, and serving goes on throughout.
TEST(StandinTool, ATraceReaderThatStallsOrGoesAwayNeverStopsServing) {
    if (!testsys::has_net_admin()) {
        GTEST_SKIP() << "needs CAP_NET_ADMIN: every exchange forces its socket buffer sizes";
    }
    const std::string name = fresh_name();
    int trace[2];
    ASSERT_EQ(pipe(trace), 0);
    fcntl(trace[0], F_SETFD, FD_CLOEXEC);
    fcntl(trace[1], F_SETPIPE_SZ, 4096);  // the smallest pipe: the queue is what holds lines
    const pid_t tool = spawn(tool_command({"--trace", name}), trace[1]);
    close(trace[1]);
    ASSERT_EQ(dump_when_ready(name).exit_code, 0);
    setenv(standin::kEnvironmentVariable, name.c_str(), 1);
    ASSERT_EQ(bridgeAttach("br0"), 0);

    // Far more than the pipe and the stand-in's queue hold, unread.
    int failed = 0;
    for (int i = 0; i < 5000; ++i) {
        failed += bridgeSetTcpSP("br0", i) != 0;
    }
    EXPECT_EQ(failed, 0);
    // The reader catches up: the lines that it lost are counted in their place.
    std::string text;
    for (int round = 0; round < 3; ++round) {
        char chunk[65536];
        pollfd ready{trace[0], POLLIN, 0};
        while (poll(&ready, 1, 300) == 1) {
            const ssize_t got = read(trace[0], chunk, sizeof chunk);
            if (got <= 0) {
                break;
            }
            text.append(chunk, static_cast<size_t>(got));
        }
        EXPECT_EQ(bridgeSetTcpSP("br0", -1), 0);
    }
    EXPECT_NE(text.find("-> 25 SET_TCPSP \"br0\" tcp_sp=0\n"), std::string::npos);
    const size_t lost = text.find(" trace lines lost: the reader did not keep up\n");
    EXPECT_NE(lost, std::string::npos);
    EXPECT_NE(text.find("-> 25 SET_TCPSP \"br0\" tcp_sp=-1\n", lost), std::string::npos)
        << "the lines after the loss follow it";

    // The reader goes away, as `| head -n 2` does.
    close(trace[0]);
    for (int i = 0; i < 50; ++i) {
        EXPECT_EQ(bridgeSetTcpSP("br0", 7), 0) << i;
    }
    unsetenv(standin::kEnvironmentVariable);
    const ToolRun dumped = run_tool({"--dump", name});
    ASSERT_EQ(dumped.exit_code, 0);
    EXPECT_EQ(json::parse(dumped.out)["bridges"]["br0"]["tcp_sp"], 7);
    kill(tool, SIGTERM);
    int status = 0;
    ASSERT_EQ(waitpid(tool, &status, 0), tool);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

#if DRAVCTL_TEST_CAPTURE
// The 24-byte file header, then records of a 16-byte header and the bytes
// it counts: the number of whole records, or -1 where the file ends inside
// one. Only a stand-in with captures writes such files.
long whole_packets(const std::string &file) {
    if (file.size() < 24) {
        return -1;
    }
    size_t at = 24;
    long packets = 0;
    while (at < file.size()) {
        if (file.size() - at < 16) {
            return -1;
        }
        uint32_t captured;
        memcpy(&captured, file.data() + at + 8, 4);
        if (file.size() - at - 16 < captured) {
            return -1;
        }
        at += 16 + captured;
        ++packets;
    }
    return packets;
}
#endif

TEST(StandinTool, ACaptureThatCannotBeWrittenIsSaidAndEndsAtAPacket) {
#if !DRAVCTL_TEST_CAPTURE
    GTEST_SKIP() << "this dravctl-standin is built without --pcap";
#else
    if (!testsys::has_net_admin()) {
        GTEST_SKIP() << "needs CAP_NET_ADMIN: every exchange forces its socket buffer sizes";
    }
    // A file that cannot be written fails the start.
    for (const char *path : {"/dev/full", "/nonexistent-directory/capture.pcap"}) {
        const ToolRun run = run_tool({"--pcap", path, fresh_name()});
        EXPECT_EQ(run.exit_code, 1) << path;
        EXPECT_NE(run.err.find("pcap"), std::string::npos) << run.err;
    }

    // A file that fills up: the file-size limit stands for a full disk.
    char path[] = "dravctl-standin-capture-XXXXXX";
    const int capture_fd = mkstemp(path);
    ASSERT_GE(capture_fd, 0);
    close(capture_fd);
    const int err_fd = testsys::temporary_file();
    const std::string name = fresh_name();
    const pid_t tool = spawn(tool_command({"--pcap", path, name}), -1, err_fd, [] {
        signal(SIGXFSZ, SIG_IGN);
        const rlimit size{3000, 3000};
        return setrlimit(RLIMIT_FSIZE, &size) == 0;
    });
    ASSERT_EQ(dump_when_ready(name).exit_code, 0);
    setenv(standin::kEnvironmentVariable, name.c_str(), 1);
    int failed = 0;
    std::string said;
    // Said by the capture's writer as it meets the full file, soon after.
    for (int i = 0; i < 240 && said.find("--pcap") == std::string::npos; ++i) {
        if (i < 40) {
            failed += bridgeAttach("br0") != 0;
        } else {
            usleep(10000);
        }
        said = testsys::file_contents(err_fd);
    }
    EXPECT_NE(said.find(std::string("--pcap ") + path + ": "), std::string::npos) << said;
    EXPECT_NE(said.find(strerror(EFBIG)), std::string::npos) << said;
    // Said at once: by the request whose packet did not fit, and once.
    EXPECT_EQ(said.find("--pcap", said.find("--pcap") + 1), std::string::npos) << said;
    for (int i = 0; i < 20; ++i) {
        failed += bridgeSetTcpSP("br0", i) != 0;
    }
    EXPECT_EQ(failed, 0) << "serving goes on";
    unsetenv(standin::kEnvironmentVariable);
    int file = open(path, O_RDONLY);
    const std::string captured = testsys::file_contents(file);
    close(file);
    unlink(path);
    EXPECT_GT(whole_packets(captured), 0) << captured.size() << " bytes";
    kill(tool, SIGTERM);
    int status = 0;
    waitpid(tool, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "status " << status;
    close(err_fd);
#endif
}

// A capture into a pipe that nobody reads never holds up serving: packets
// beyond what waits for the reader are lost whole and counted, and the
// stand-in still stops on SIGTERM.
TEST(StandinTool, ACaptureReaderThatStallsNeverStopsServing) {
#if !DRAVCTL_TEST_CAPTURE
    GTEST_SKIP() << "this dravctl-standin is built without --pcap";
#else
    if (!testsys::has_net_admin()) {
        GTEST_SKIP() << "needs CAP_NET_ADMIN: every exchange forces its socket buffer sizes";
    }
    // Stopped once the reader has caught up (the loss is told at the end),
    // or while it takes nothing (the writer gives up on it).
    for (const bool caught_up : {true, false}) {
        SCOPED_TRACE(caught_up ? "stopped once the reader caught up" : "stopped while it stalls");
        const std::string name = fresh_name();
        int capture[2];
        ASSERT_EQ(pipe(capture), 0);
        fcntl(capture[0], F_SETFD, FD_CLOEXEC);
        fcntl(capture[1], F_SETPIPE_SZ, 4096);
        const int err_fd = testsys::temporary_file();
        const pid_t tool = spawn(tool_command({"--pcap", "/dev/stdout", name}), capture[1], err_fd);
        close(capture[1]);
        ASSERT_EQ(dump_when_ready(name).exit_code, 0);

        // Frames of the largest record, far more than the queue holds,
        // unread: each is refused (its length word is wrong), and each goes
        // to the capture.
        const std::vector<uint8_t> large(300000, 0x55);
        RawClient client(name);
        for (int i = 0; i < 120; ++i) {
            client.send(large);
            usleep(2000);
        }
        setenv(standin::kEnvironmentVariable, name.c_str(), 1);
        EXPECT_EQ(bridgeAttach("br0"), 0) << "served while the capture waits";

        // The reader catches up: what reaches it is whole packets.
        std::string stream;
        char chunk[65536];
        pollfd ready{capture[0], POLLIN, 0};
        while (poll(&ready, 1, 500) == 1) {
            const ssize_t got = read(capture[0], chunk, sizeof chunk);
            if (got <= 0) {
                break;
            }
            stream.append(chunk, static_cast<size_t>(got));
        }
        EXPECT_GT(whole_packets(stream), 2) << stream.size() << " bytes";
        if (!caught_up) {
            // The loss is told where the next packet follows it.
            EXPECT_EQ(bridgeSetTcpSP("br0", 9), 0);
            std::string said;
            for (int i = 0; i < 100 && said.find(" lost") == std::string::npos; ++i) {
                usleep(20000);
                said = testsys::file_contents(err_fd);
            }
            EXPECT_NE(said.find(" lost: the reader did not keep up"), std::string::npos) << said;
            for (int i = 0; i < 30; ++i) {
                client.send(large);
                usleep(2000);
            }
        }
        unsetenv(standin::kEnvironmentVariable);
        kill(tool, SIGTERM);
        int status = 0;
        ASSERT_EQ(waitpid(tool, &status, 0), tool);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
        const std::string said = testsys::file_contents(err_fd);
        EXPECT_NE(said.find("--pcap /dev/stdout: "), std::string::npos) << said;
        EXPECT_NE(said.find(" lost: the reader did not keep up"), std::string::npos) << said;
        close(capture[0]);
        close(err_fd);
    }
#endif
}

// A capture reader that never reads a byte is told at the end how many
// packets it lost: every one that did not reach it whole, those that
// waited in the queue and those that never fitted there alike.
TEST(StandinTool, ACaptureReaderThatNeverReadsIsToldEveryPacketLost) {
#if !DRAVCTL_TEST_CAPTURE
    GTEST_SKIP() << "this dravctl-standin is built without --pcap";
#else
    const std::string name = fresh_name();
    int capture[2];
    ASSERT_EQ(pipe(capture), 0);
    fcntl(capture[0], F_SETFD, FD_CLOEXEC);
    fcntl(capture[1], F_SETPIPE_SZ, 4096);
    const int err_fd = testsys::temporary_file();
    const pid_t tool = spawn(tool_command({"--pcap", "/dev/stdout", name}), capture[1], err_fd);
    close(capture[1]);
    ASSERT_EQ(dump_when_ready(name).exit_code, 0);
    // Large requests, each refused (its length word is wrong) with a reply
    // that is captured too: far more than the queue holds, and the first
    // does not fit the pipe. Each fits the socket buffer that an ordinary
    // user's socket has.
    constexpr int kSent = 60;
    const std::vector<uint8_t> large(150000, 0x55);
    RawClient client(name);
    for (int i = 0; i < kSent; ++i) {
        ASSERT_TRUE(client.send_whole(large)) << "request " << i << ": " << strerror(errno);
    }
    ASSERT_EQ(dump_when_ready(name).exit_code, 0);  // every request taken
    kill(tool, SIGTERM);
    int status = 0;
    ASSERT_EQ(waitpid(tool, &status, 0), tool);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    const std::string said = testsys::file_contents(err_fd);
    const std::string lost = "--pcap /dev/stdout: " + std::to_string(2 * kSent) +
                             " packets lost: the reader did not keep up";
    EXPECT_NE(said.find(lost), std::string::npos) << said;
    close(capture[0]);
    close(err_fd);
#endif
}

// Every output that fails (a full device) is said with its reason, and the
// tool ends with exit status 1; serving goes on while it can.
TEST(StandinTool, AnOutputThatCannotBeWrittenIsSaidAndTheExitIsOne) {
    if (!testsys::has_net_admin()) {
        GTEST_SKIP() << "needs CAP_NET_ADMIN: every exchange forces its socket buffer sizes";
    }
    const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0);
    const std::string name = fresh_name();
    const int err_fd = testsys::temporary_file();
    const pid_t tool = spawn(tool_command({"--trace", name}), full, err_fd);
    ASSERT_EQ(dump_when_ready(name).exit_code, 0);
    setenv(standin::kEnvironmentVariable, name.c_str(), 1);
    EXPECT_EQ(bridgeAttach("br0"), 0);
    std::string said;
    for (int i = 0; i < 100 && said.find("--trace") == std::string::npos; ++i) {
        EXPECT_EQ(bridgeSetTcpSP("br0", i), 0) << "serving goes on";
        usleep(10000);
        said = testsys::file_contents(err_fd);
    }
    unsetenv(standin::kEnvironmentVariable);
    EXPECT_NE(said.find(std::string("--trace: standard output: ") + strerror(ENOSPC)),
              std::string::npos)
        << said;

    // The state, to the same full device.
    const struct {
        std::vector<std::string> command;
        const char *says;
    } outputs[] = {
        {tool_command({"--dump", name}), "--dump: standard output: "},
    };
    for (const auto &output : outputs) {
        const int output_err = testsys::temporary_file();
        int status = 0;
        const pid_t child = spawn(output.command, full, output_err);
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << output.says << status;
        const std::string text = testsys::file_contents(output_err);
        EXPECT_NE(text.find(std::string(output.says) + strerror(ENOSPC)), std::string::npos)
            << text;
        close(output_err);
    }
    kill(tool, SIGTERM);
    int status = 0;
    ASSERT_EQ(waitpid(tool, &status, 0), tool);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "status " << status;
    close(err_fd);
    close(full);
}

// Every address of a stand-in has room for a name of 75 characters; a
// longer one is refused with its reason, wherever it is given.
TEST(StandinName, ANameTooLongForItsAddressesIsAClearError) {
    const std::string longest(standin::kMaxNameLength, 'n');
    const std::string too_long = longest + "x";
    // Ties the constant to the number in the messages below: if one changes, the texts have to
    // change with it.
    ASSERT_EQ(longest.size(), 75u);
    EXPECT_THROW(standin::Server{too_long}, std::runtime_error);
    const ToolRun run = run_tool({too_long});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_NE(run.err.find("longer than 75 characters"), std::string::npos) << run.err;
    const ToolRun dumped = run_tool({"--dump", too_long});
    EXPECT_EQ(dumped.exit_code, 1);
    EXPECT_NE(dumped.err.find("longer than 75 characters"), std::string::npos) << dumped.err;

    // Comes only here because the refusals above need no exchange and so can be checked by any
    // user.
    if (!testsys::has_net_admin()) {
        GTEST_SKIP() << "needs CAP_NET_ADMIN: every exchange forces its socket buffer sizes";
    }
    {
        // The longest name must not just be accepted but work, control address and protocol
        // addresses included. The block ends the server before the variable is given the longer
        // name.
        standin::BackgroundServer served(longest);
        setenv(standin::kEnvironmentVariable, longest.c_str(), 1);
        EXPECT_EQ(bridgeAttach("br0"), 0);
        EXPECT_EQ(served.server().state()["bridges"].size(), 1u);
    }
    setenv(standin::kEnvironmentVariable, too_long.c_str(), 1);
    testsys::CapturedOutput err(2);
    const int fd = socket(AF_NETLINK, SOCK_RAW, 25);
    // A second socket shows whether the message is printed again for each one.
    const int again = socket(AF_NETLINK, SOCK_RAW, 25);
    const std::string printed = err.finish();
    // Removed before the first check, so that a failure below cannot leave the name in the
    // environment of later tests.
    unsetenv(standin::kEnvironmentVariable);
    sockaddr_storage own{};
    socklen_t own_len = sizeof own;
    // The kernel may have nothing for this protocol, and then there is no descriptor to look at.
    // Where there is one, its address family shows that it was not redirected: it is an ordinary
    // netlink socket.
    if (fd >= 0) {
        EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr *>(&own), &own_len), 0);
        EXPECT_EQ(own.ss_family, AF_NETLINK) << "the kernel's socket";
        close(fd);
    }
    if (again >= 0) {
        close(again);
    }
    EXPECT_NE(printed.find("more than 75 characters"), std::string::npos) << printed;
    EXPECT_EQ(printed.find("more than 75", printed.find("more than 75") + 1), std::string::npos)
        << "said once";
}

// A frame of the other byte order gets its reply in that order, and the
// trace says which order it had.
TEST(StandinTool, AFrameOfTheOtherByteOrderIsAnsweredInItAndTracedAsSuch) {
    if (!testsys::has_net_admin()) {
        GTEST_SKIP() << "needs CAP_NET_ADMIN: every exchange forces its socket buffer sizes";
    }
    const std::string name = fresh_name();
    const int trace_fd = testsys::temporary_file();
    const pid_t tool = spawn(tool_command({"--trace", name}), trace_fd);
    ASSERT_EQ(dump_when_ready(name).exit_code, 0);
    std::vector<uint8_t> attach = wire::request(52, DRAV_MSG_ATTACH, "br0", 0).bytes();
    const uint32_t swapped_len = __builtin_bswap32(52u);
    const uint16_t swapped_type = __builtin_bswap16(static_cast<uint16_t>(DRAV_MSG_ATTACH));
    memcpy(attach.data(), &swapped_len, 4);
    memcpy(attach.data() + 4, &swapped_type, 2);
    RawClient client(name);
    client.send(attach);
    const auto reply = client.reply(2000);
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->size(), 52u);
    uint32_t declared;
    memcpy(&declared, reply->data(), 4);
    EXPECT_EQ(declared, swapped_len) << "the reply's length in the request's order";
    const ToolRun dumped = run_tool({"--dump", name});
    EXPECT_EQ(json::parse(dumped.out)["bridges"].size(), 1u);
    kill(tool, SIGTERM);
    waitpid(tool, nullptr, 0);
    const std::string other = wire::big_endian_host() ? "little-endian" : "big-endian";
    const std::string text = testsys::file_contents(trace_fd);
    close(trace_fd);
    EXPECT_NE(text.find("-> 25 ATTACH \"br0\" byte_order=" + other +
                        "\n<- 25 ATTACH \"br0\" DRAV_STATUS_SUCCESS byte_order=" + other + "\n"),
              std::string::npos)
        << text;
}

}  // namespace
