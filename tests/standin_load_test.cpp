// The stand-in under load and at the model's limit, through the redirect
// and the shipped library: many client processes at once with one that
// floods without reading, and whole tables of 65536 entries both ways.
#include <net/if.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "address.hpp"
#include "children.hpp"
#include "dravctl.h"
#include "server/server.hpp"
#include "system.hpp"
#include "wire.hpp"

namespace {

using nlohmann::json;

class StandinLoad : public ::testing::Test {
protected:
    void SetUp() override {
        if (!testsys::has_net_admin()) {
            GTEST_SKIP() << "needs CAP_NET_ADMIN: every exchange forces its socket buffer sizes";
        }
        // The process id keeps test processes that run at the same time from sharing a name.
        name = "load" + std::to_string(getpid());
        served = std::make_unique<standin::BackgroundServer>(name);
        setenv(standin::kEnvironmentVariable, name.c_str(), 1);
        ASSERT_EQ(bridgeAttach("br0"), 0);
    }
    // Also runs after a skipped SetUp; served is then still null and the reset does nothing.
    void TearDown() override {
        unsetenv(standin::kEnvironmentVariable);
        served.reset();
    }

    std::string name;
    std::unique_ptr<standin::BackgroundServer> served;
};

// Keeps the low 8 bits after the shift: for 300, shift 8 gives 1 and shift 0 gives 44.
uint8_t byte_of(unsigned value, unsigned shift) {
    return static_cast<uint8_t>(value >> shift);
}

// The address of client c's i-th entry: unique across clients.
void addr_of(unsigned c, unsigned i, uint8_t (&addr)[6]) {
    // One byte holds c and two hold i, so addresses stay unique only while c is below 256 and i
    // below 65536.
    const uint8_t a[6] = {0x02, 0x00, byte_of(c, 0), byte_of(i, 8), byte_of(i, 0), 0x01};
    memcpy(addr, a, 6);
}

// Sends attach frames as fast as it can and never reads a reply.
[[noreturn]] void flood(const std::string &name) {
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un any{};
    any.sun_family = AF_UNIX;
    // Binding with nothing but the family makes Linux pick an abstract address, so the server has
    // somewhere to send the replies that pile up unread here.
    bind(fd, reinterpret_cast<const sockaddr *>(&any), sizeof(sa_family_t));
    // The frame is built once, so that the loop does nothing but send.
    const std::vector<uint8_t> attach = [] {
        wire::Bytes f = wire::request(52, DRAV_MSG_ATTACH, "br0", 0);
        return f.u32(0, 52).bytes();
    }();
    const standin::UnixAddress module = standin::module_address(name.c_str(), 25);
    for (;;) {
        sendto(fd, attach.data(), attach.size(), 0, module.raw(), module.length);
    }
}

// 64 processes of 1000 adds each, beside one that floods: not one request
// fails, and the table holds exactly what was sent.
TEST_F(StandinLoad, SixtyFourClientsAndAFlooderLoseNoRequest) {
    constexpr unsigned kClients = 64;
    constexpr unsigned kAdds = 1000;
    const uint32_t lo = if_nametoindex("lo");
    fflush(nullptr);
    const pid_t flooder = fork();
    if (flooder == 0) {
        flood(name);
    }
    // Each client is a forked child, so its count comes back through the exit status, and the call
    // returns only when all of them have ended.
    const unsigned failed = testsys::failures_in_children(kClients, [](unsigned c) {
        unsigned own = 0;
        for (unsigned i = 0; i < kAdds; ++i) {
            uint8_t addr[6];
            addr_of(c, i, addr);
            // The client number and the index travel in the entry itself, and are read back below
            // as value_a and value_e. Any nonzero return adds one failure.
            own += bridgeAddHATableEntries("br0", static_cast<int>(c), addr, addr, addr, 1, 2, "lo",
                                           3, static_cast<int32_t>(i)) != 0;
        }
        return own;
    });
    kill(flooder, SIGKILL);
    waitpid(flooder, nullptr, 0);
    EXPECT_EQ(failed, 0u) << "requests that failed";

    const json ha = served->server().state()["bridges"]["br0"]["ha"];
    // 64 * 1000 = 64000 entries, which stays under the table limit of 65536. With the size right,
    // the range checks and the duplicate check below prove that no entry is missing.
    ASSERT_EQ(ha.size(), kClients * kAdds);
    std::vector<bool> seen(kClients * kAdds);
    for (const json &e : ha) {
        const unsigned c = e["value_a"].get<unsigned>();
        const unsigned i = e["value_e"].get<unsigned>();
        // Both bounds must hold before seen is indexed, hence ASSERT and not EXPECT.
        ASSERT_LT(c, kClients);
        ASSERT_LT(i, kAdds);
        uint8_t addr[6];
        addr_of(c, i, addr);
        char text[18];
        // Client 3 with index 300 (0x012c) gives 02:00:03:01:2c:01: 17 characters and the
        // terminator.
        snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", addr[0], addr[1], addr[2],
                 addr[3], addr[4], addr[5]);
        EXPECT_EQ(e["addr_2"], text);
        EXPECT_EQ(e["if_slots"][0]["if_index"], lo);
        EXPECT_FALSE(seen[c * kAdds + i]) << c << " " << i;
        seen[c * kAdds + i] = true;
    }
}

template <typename Entry>
std::vector<Entry> distinct(size_t count) {
    std::vector<Entry> entries(count);
    for (size_t i = 0; i < count; ++i) {
        auto *bytes = reinterpret_cast<uint8_t *>(&entries[i]);
        for (size_t b = 0; b < sizeof(Entry); ++b) {
            // Entry 3 starts 21, 22, 23 and so on, modulo 256. This filling repeats every 256
            // entries, so it cannot tell entries apart without the key written over it.
            bytes[b] = static_cast<uint8_t>(i * 7 + b);
        }
        // The key, unique: HA (value_a, addr_2), HD mac_addr.
        const size_t key_at = sizeof(Entry) == sizeof(ha_entry) ? offsetof(ha_entry, addr_2) : 0;
        // Three bytes of index are needed because the largest table made here has 65537 entries:
        // index 65536 becomes 02 00 00 01 00 00.
        const uint8_t key[6] = {0x02,
                                0,
                                0,
                                byte_of(static_cast<unsigned>(i), 16),
                                byte_of(static_cast<unsigned>(i), 8),
                                byte_of(static_cast<unsigned>(i), 0)};
        memcpy(bytes + key_at, key, 6);
    }
    return entries;
}

// The outcome of one table call; count is the value the library left behind the pointer, not
// necessarily the one passed in.
struct Transfer {
    int result;
    uint32_t count;
};

Transfer transfer(uint32_t kind, int direction, std::vector<uint8_t> &bytes, uint32_t count) {
    void *buffer = bridgeAllocTableBuf(static_cast<uint32_t>(bytes.size()), "br0");
    if (buffer == nullptr) {
        // -2 means that no buffer was given, kept apart from the -1 that the test expects for a
        // refused table.
        return {-2, 0};
    }
    if (direction == DRAV_TABLE_SET && !bytes.empty()) {
        memcpy(buffer, bytes.data(), bytes.size());
    }
    testsys::CapturedOutput out(1);
    const int result = bridgeTableAction(nullptr, kind, &count, buffer, direction);
    out.finish();
    // Copied whatever the result was, so a caller has to check result before it trusts the bytes.
    if (direction == DRAV_TABLE_GET && !bytes.empty()) {
        memcpy(bytes.data(), buffer, bytes.size());
    }
    bridgeFreeTableBuf(buffer);
    return {result, count};
}

// Frames far beyond what one datagram carries, both ways, with the
// library's calls as they are.
TEST_F(StandinLoad, WholeTablesAtTheLimitGoBothWays) {
    struct Kind {
        const char *what;
        uint32_t write_kind;
        uint32_t read_kind;  // the kind that reads them back; 0xFF: none
        size_t entry_size;
        std::vector<uint8_t> bytes;
    };
    const auto raw = [](const auto &entries) {
        std::vector<uint8_t> bytes(entries.size() * sizeof(entries[0]));
        memcpy(bytes.data(), entries.data(), bytes.size());
        return bytes;
    };
    Kind kinds[] = {
        {"HA", DRAV_TABLE_HA, DRAV_TABLE_HA, sizeof(ha_entry), raw(distinct<ha_entry>(65536))},
        {"HD", DRAV_TABLE_HD, DRAV_TABLE_HD, sizeof(hd_entry), raw(distinct<hd_entry>(65536))},
        {"kind 6", DRAV_TABLE_KIND_6, 0xFF, 88, wire::pattern(65536 * 88, 6)},
        {"kind 5, 2048 entries", DRAV_TABLE_KIND_5, 0xFF, 2296, wire::pattern(2048 * 2296, 5)},
    };
    for (Kind &kind : kinds) {
        SCOPED_TRACE(kind.what);
        const auto count = static_cast<uint32_t>(kind.bytes.size() / kind.entry_size);
        const Transfer written = transfer(kind.write_kind, DRAV_TABLE_SET, kind.bytes, count);
        EXPECT_EQ(written.result, 0);
        if (kind.read_kind == 0xFF) {
            const json state = served->server().state()["bridges"]["br0"];
            const char *key = kind.write_kind == DRAV_TABLE_KIND_6 ? "kind_6" : "kind_5";
            ASSERT_EQ(state[key].size(), count);
            std::string last;
            for (size_t b = kind.bytes.size() - kind.entry_size; b < kind.bytes.size(); ++b) {
                char cell[3];
                snprintf(cell, sizeof cell, "%02x", kind.bytes[b]);
                last += cell;
            }
            EXPECT_EQ(state[key][count - 1], last);
            continue;
        }
        std::vector<uint8_t> back(kind.bytes.size());
        const Transfer read = transfer(kind.read_kind, DRAV_TABLE_GET, back, count);
        EXPECT_EQ(read.result, 0);
        EXPECT_EQ(read.count, count);
        EXPECT_TRUE(back == kind.bytes) << "the entries read back are the ones written";
    }
    // One entry more than the model holds: refused, and the table is as it was.
    const struct {
        const char *what;
        uint32_t kind;
        std::vector<uint8_t> beyond;
    } beyond[] = {
        {"HA", DRAV_TABLE_HA, raw(distinct<ha_entry>(65537))},
        {"HD", DRAV_TABLE_HD, raw(distinct<hd_entry>(65537))},
    };
    for (const auto &kind : beyond) {
        SCOPED_TRACE(kind.what);
        std::vector<uint8_t> bytes = kind.beyond;
        EXPECT_EQ(transfer(kind.kind, DRAV_TABLE_SET, bytes, 65537).result, -1);
        std::vector<uint8_t> none(0);
        EXPECT_EQ(transfer(kind.kind, DRAV_TABLE_GET, none, 0).count, 65536u);
    }
}

}  // namespace
