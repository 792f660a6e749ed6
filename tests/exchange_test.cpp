// The netlink exchange, against the scripted stand-in.
#include <errno.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "dravctl.h"
#include "address.hpp"
#include "standin_test.hpp"

namespace {

// A frame in 4-byte-aligned storage, with room behind it to show what the
// exchange writes past the message length.
struct Storage {
    // The storage is rounded up to whole words: a frame of 57 bytes with 64 of slack takes (57 +
    // 64 + 3) / 4 = 31 words, 124 bytes. Each byte starts as 0xA5, so an untouched one is
    // recognisable in either byte order. bridgeInitBuf is told only frame_len, so the slack keeps
    // its pattern until an exchange writes there.
    explicit Storage(size_t frame_len, size_t slack = 64, const char *bridge = "br0")
        : words((frame_len + slack + 3) / 4, 0xA5A5A5A5u) {
        bridgeInitBuf(words.data(), static_cast<uint32_t>(frame_len), bridge);
    }
    void *frame() {
        return words.data();
    }
    uint8_t *bytes() {
        return reinterpret_cast<uint8_t *>(words.data());
    }
    bridge_msg_header &header() {
        return *reinterpret_cast<bridge_msg_header *>(words.data());
    }

    std::vector<uint32_t> words;
};

class Exchange : public StandinTest {};

TEST_F(Exchange, SendsTheFrameWithItsNetlinkHeaderCompleted) {
    Storage s(56);
    // What the exchange writes goes out as it writes it, whatever the frame
    // held there (a table buffer holds the last reply's header).
    s.header().nlmsg_len = 0xDEADBEEFu;
    s.header().nlmsg_type = 0xBEEF;
    s.header().nlmsg_flags = 0xFFFF;
    s.header().nlmsg_pid = 0x12345u;
    s.header().nlmsg_seq = 7;  // not the exchange's to write
    s.header().reserved = 9;
    const uint32_t payload = 0x01020304u;
    memcpy(s.bytes() + 52, &payload, 4);

    EXPECT_EQ(netlink_msg(1, s.frame(), 4, 25), 0u);

    const standin::Frame sent = only_frame();
    EXPECT_EQ(sent.protocol, 25);
    // 56 is the 52-byte header plus the 4-byte payload. The sequence number at offset 8 and the
    // reserved word at 36 must carry the values set above, while the junk in length, type, flags
    // and port id must be gone.
    wire::Bytes expected = wire::request(56, 1, "br0", 4);
    expected.u32(8, 7).u32(36, 9).u32(52, 0x01020304u);
    EXPECT_TRUE(wire::same_bytes(expected, sent.bytes));
}

struct LengthCase {
    int32_t payload_len;
    uint32_t message_len;
};

class MessageLength : public StandinTest, public ::testing::WithParamInterface<LengthCase> {};

TEST_P(MessageLength, IsHeaderPlusPayloadRoundedUpToFour) {
    const LengthCase c = GetParam();
    // Sized to the unpadded length on purpose: with a payload of 1 the frame is 53 bytes and the
    // message 56, so the three padding bytes come out of the slack.
    Storage s(52 + c.payload_len);
    EXPECT_EQ(netlink_msg(1, s.frame(), c.payload_len, 25), 0u);
    const standin::Frame sent = only_frame();
    EXPECT_EQ(sent.bytes.size(), c.message_len);
    // The length word at offset 0 must agree with the size of the datagram, padding included.
    EXPECT_EQ(sent.u32(0), c.message_len);
}

INSTANTIATE_TEST_SUITE_P(Lengths, MessageLength,
                         ::testing::Values(LengthCase{0, 52}, LengthCase{1, 56}, LengthCase{2, 56},
                                           LengthCase{3, 56}, LengthCase{4, 56},
                                           LengthCase{100, 152}, LengthCase{101, 156}));

TEST_F(Exchange, MessageTypeKeepsItsLowSixteenBits) {
    // Only the low half of the argument fits the 16-bit type field: -1 becomes 0xFFFF, 0x12345
    // loses its leading 1, and 1536 + 65536 is 1536 again.
    struct {
        int32_t msg_type;
        uint16_t on_wire;
    } const cases[] = {{-1, 65535}, {0x12345, 0x2345}, {1536 + 65536, 1536}, {773, 773}};
    for (const auto &c : cases) {
        Storage s(52);
        EXPECT_EQ(netlink_msg(c.msg_type, s.frame(), 0, 25), 0u);
        // Frames pile up over the loop, so the newest one belongs to this case.
        EXPECT_EQ(module->frames().back().u16(4), c.on_wire) << c.msg_type;
    }
}

TEST_F(Exchange, ReturnsTheModulesStatus) {
    // The all-ones value shows that a status comes back at its full 32 bits, both as the return
    // value and in the frame's header.
    for (const uint32_t status : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 7u, 0xFFFFFFFFu}) {
        standin::Reply reply;
        reply.status = status;
        module->answer(reply);
        Storage s(52);
        EXPECT_EQ(netlink_msg(4, s.frame(), 0, 25), status);
        EXPECT_EQ(s.header().status, status);
    }
}

TEST_F(Exchange, ReplyOverwritesTheFrameUpToTheMessageLengthOnly) {
    standin::Reply reply;
    reply.status = 3;
    reply.bytes_returned = 44;
    reply.bytes_required = 48;
    reply.payload = {1, 2, 3, 4, 5, 6, 7, 8};
    reply.length = 300;  // longer than the request: cut to its 60 bytes
    module->answer(reply);

    // 52 + 5 = 57 rounds up to 60, and the storage is 124 bytes long, so the bytes examined past
    // the message are still inside it.
    Storage s(57);  // payload 5, message length 60
    EXPECT_EQ(netlink_msg(1, s.frame(), 5, 25), 3u);
    EXPECT_EQ(s.header().bytes_returned, 44u);
    EXPECT_EQ(s.header().bytes_required, 48u);
    // Eight reply bytes arrive although the request carried five: the three padding bytes up to
    // offset 60 belong to the message and are overwritten too.
    for (size_t i = 0; i < 8; ++i) {
        EXPECT_EQ(s.bytes()[52 + i], i + 1) << "reply payload byte " << i;
    }
    for (size_t i = 60; i < 60 + 32; ++i) {
        EXPECT_EQ(s.bytes()[i], 0xA5) << "byte " << i << " lies past the message length";
    }
}

struct ShortReplyCase {
    size_t length;
    uint32_t result;
};

class ShortReply : public StandinTest, public ::testing::WithParamInterface<ShortReplyCase> {};

// A reply that does not reach past the header has no status of its own; the
// frame's earlier status word must not be taken for one.
TEST_P(ShortReply, WithoutAWholeHeaderIsAFailure) {
    const ShortReplyCase c = GetParam();
    standin::Reply reply;
    reply.length = c.length;
    // The reply claims success, so that only its length can turn the result into a failure: 51
    // bytes is one short of the header, 52 is the first length accepted.
    reply.status = 0;
    module->answer(reply);
    Storage s(56);
    EXPECT_EQ(netlink_msg(1, s.frame(), 4, 25), c.result) << "reply of " << c.length << " bytes";
}

INSTANTIATE_TEST_SUITE_P(Lengths, ShortReply,
                         ::testing::Values(ShortReplyCase{0, DRAV_STATUS_FAILURE},
                                           ShortReplyCase{4, DRAV_STATUS_FAILURE},
                                           ShortReplyCase{40, DRAV_STATUS_FAILURE},
                                           ShortReplyCase{44, DRAV_STATUS_FAILURE},
                                           ShortReplyCase{51, DRAV_STATUS_FAILURE},
                                           ShortReplyCase{52, DRAV_STATUS_SUCCESS}));

TEST_F(Exchange, ProtocolThatNothingServesFailsWithoutSending) {
    Storage s(52);
    EXPECT_EQ(netlink_msg(4, s.frame(), 0, 26), static_cast<uint32_t>(DRAV_STATUS_FAILURE));
    EXPECT_EQ(module->frame_count(), 0u);
}

TEST_F(Exchange, BadArgumentsFailWithoutSending) {
    Storage s(52);
    EXPECT_EQ(netlink_msg(4, nullptr, 0, 25), static_cast<uint32_t>(DRAV_STATUS_FAILURE));
    // 52 + -1 is 51, still positive, so the payload length itself has to be rejected and not just
    // the sum. INT32_MIN covers the far end of the range.
    EXPECT_EQ(netlink_msg(4, s.frame(), -1, 25), static_cast<uint32_t>(DRAV_STATUS_FAILURE));
    EXPECT_EQ(netlink_msg(4, s.frame(), INT32_MIN, 25), static_cast<uint32_t>(DRAV_STATUS_FAILURE));
    EXPECT_EQ(module->frame_count(), 0u);
}

TEST_F(Exchange, NoReplyFailsAfterTwoSeconds) {
    standin::Reply reply;
    reply.silent = true;
    module->answer(reply);
    Storage s(52);
    // Started right before the call, so that it times the exchange and not the setup.
    const ReplyWait wait;
    EXPECT_EQ(netlink_msg(4, s.frame(), 0, 25), static_cast<uint32_t>(DRAV_STATUS_FAILURE));
    EXPECT_TRUE(wait.ended_after_the_wait());
}

TEST_F(Exchange, LateReplyWithinTheWaitIsTaken) {
    standin::Reply reply;
    reply.delay_ms = 500;
    // A status that is neither success nor the failure value of a timeout, so the result can only
    // have come from the delayed reply.
    reply.status = 6;
    module->answer(reply);
    Storage s(52);
    EXPECT_EQ(netlink_msg(4, s.frame(), 0, 25), 6u);
}

TEST_F(Exchange, DatagramFromAnotherSenderIsDropped) {
    standin::Reply reply;
    reply.foreign_datagrams = 2;
    reply.status = 0;
    module->answer(reply);
    Storage s(52);
    EXPECT_EQ(netlink_msg(4, s.frame(), 0, 25), 0u);
    EXPECT_EQ(s.header().status, 0u);
}

// Dropped datagrams must not restart the wait: the two seconds hold for the
// whole exchange.
TEST_F(Exchange, ForeignDatagramsDoNotStretchTheWait) {
    standin::Reply reply;
    // Eight datagrams 300 ms apart span about 2.4 s, more than the two-second wait. If each one
    // restarted it, the exchange would end only some two seconds after the last.
    reply.foreign_datagrams = 8;
    reply.foreign_interval_ms = 300;
    reply.silent = true;
    module->answer(reply);
    Storage s(52);
    const ReplyWait wait;
    EXPECT_EQ(netlink_msg(4, s.frame(), 0, 25), static_cast<uint32_t>(DRAV_STATUS_FAILURE));
    EXPECT_TRUE(wait.ended_after_the_wait());
}

// Does nothing, but has to exist: by default SIGALRM ends the process, and an ignored signal would
// not interrupt a blocked call.
void on_alarm(int) {}

// Installs a SIGALRM handler without SA_RESTART and arms a one-shot timer.
class AlarmIn {
public:
    explicit AlarmIn(int ms) {
        struct sigaction action {};
        action.sa_handler = on_alarm;
        sigemptyset(&action.sa_mask);
        sigaction(SIGALRM, &action, &previous_);
        itimerval timer{};
        // The microsecond field must stay below one million, hence the split: 1000 ms is 1 s and 0
        // us, 200 ms is 0 s and 200000 us. The interval stays zero, which makes the timer fire
        // once.
        timer.it_value.tv_sec = ms / 1000;
        timer.it_value.tv_usec = (ms % 1000) * 1000;
        setitimer(ITIMER_REAL, &timer, nullptr);
    }
    ~AlarmIn() {
        itimerval off{};
        // Disarmed before the old handler returns; the other way round, a late alarm could meet
        // the default action and end the test program.
        setitimer(ITIMER_REAL, &off, nullptr);
        sigaction(SIGALRM, &previous_, nullptr);
    }

private:
    struct sigaction previous_ {};
};

TEST_F(Exchange, SignalDuringTheWaitDoesNotFailTheRequest) {
    standin::Reply reply;
    reply.delay_ms = 700;
    reply.status = 0;
    module->answer(reply);
    Storage s(52);
    // Fires at 200 ms, well before the reply at 700 ms, so the signal lands while the exchange is
    // waiting.
    const AlarmIn alarm(200);
    EXPECT_EQ(netlink_msg(4, s.frame(), 0, 25), 0u);
    // One frame: the interrupted wait is resumed and the request is not sent a second time.
    EXPECT_EQ(module->frame_count(), 1u);
}

TEST_F(Exchange, SignalDuringTheWaitKeepsTheDeadline) {
    standin::Reply reply;
    reply.silent = true;
    module->answer(reply);
    Storage s(52);
    // Halfway through the wait: starting the two seconds afresh after the signal would stretch the
    // exchange to about three.
    const AlarmIn alarm(1000);
    const ReplyWait wait;
    EXPECT_EQ(netlink_msg(4, s.frame(), 0, 25), static_cast<uint32_t>(DRAV_STATUS_FAILURE));
    EXPECT_TRUE(wait.ended_after_the_wait());
}

// A module whose receive queue is full: the non-blocking send fails, and the
// exchange gives up at once instead of waiting for a reply that cannot come.
TEST_F(Exchange, FailedSendFailsWithoutWaiting) {
    // A name of its own keeps this socket's address apart from the one the fixture's module is
    // bound to.
    const std::string name = module->name() + "-full";
    const int stuck = socket(AF_UNIX, SOCK_DGRAM, 0);
    const standin::UnixAddress address = standin::module_address(name.c_str(), 25);
    ASSERT_EQ(bind(stuck, address.raw(), address.length), 0);
    // Non-blocking, so that a full queue ends the loop below with EAGAIN instead of hanging the
    // test. Nothing ever reads from the stuck socket.
    const int filler = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    const char datagram[52] = {};
    int queued = 0;
    while (sendto(filler, datagram, sizeof datagram, 0, address.raw(), address.length) > 0) {
        // An upper bound, in case the queue never fills.
        ASSERT_LT(++queued, 1 << 20);
    }
    ASSERT_EQ(errno, EAGAIN);

    // From here the exchange is directed to the stuck socket.
    setenv(standin::kEnvironmentVariable, name.c_str(), 1);
    Storage s(52);
    const ReplyWait wait;
    EXPECT_EQ(netlink_msg(4, s.frame(), 0, 25), static_cast<uint32_t>(DRAV_STATUS_FAILURE));
    EXPECT_TRUE(wait.ended_before_the_wait());
    close(filler);
    close(stuck);
}

TEST_F(Exchange, FailedBindDoesNotStopTheExchange) {
    // Another socket of this process holds the port id first.
    const int holder = socket(AF_NETLINK, SOCK_RAW, 25);
    ASSERT_GE(holder, 0);
    sockaddr_nl own{};
    own.nl_family = AF_NETLINK;
    own.nl_pid = static_cast<uint32_t>(getpid());
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr *>(&own), sizeof own), 0);
    // Proves the precondition: a second bind to this port id is refused, so the exchange's own
    // bind will meet the same refusal.
    const int again = socket(AF_NETLINK, SOCK_RAW, 25);
    EXPECT_NE(bind(again, reinterpret_cast<sockaddr *>(&own), sizeof own), 0);
    EXPECT_EQ(errno, EADDRINUSE);
    close(again);

    Storage s(52);
    EXPECT_EQ(netlink_msg(4, s.frame(), 0, 25), 0u);
    EXPECT_EQ(module->frame_count(), 1u);
    close(holder);
}

TEST_F(Exchange, SocketOnDescriptorZeroIsUsedAndClosed) {
    const int saved_stdin = dup(0);
    ASSERT_GE(saved_stdin, 0);
    // A new descriptor takes the lowest free number, so the exchange's socket becomes descriptor
    // 0, which a check such as fd > 0 would mistake for no socket.
    close(0);
    Storage s(52);
    const uint32_t status = netlink_msg(4, s.frame(), 0, 25);
    // Asked before dup2 puts stdin back, which would make descriptor 0 open again. The
    // expectations wait until stdin is restored.
    const bool zero_still_open = fcntl(0, F_GETFD) != -1;
    dup2(saved_stdin, 0);
    close(saved_stdin);
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(module->frame_count(), 1u);
    EXPECT_FALSE(zero_still_open) << "the socket on descriptor 0 was not closed";
}

TEST_F(Exchange, EverySocketIsClosed) {
    // dup returns the lowest free number, so a descriptor leaked below makes the same probe return
    // a higher one afterwards.
    const int before = dup(0);
    close(before);
    for (int i = 0; i < 3; ++i) {
        Storage s(52);
        standin::Reply reply;
        reply.status = static_cast<uint32_t>(i);  // success and failures alike
        module->answer(reply);
        netlink_msg(4, s.frame(), 0, 25);
        Storage t(52);
        netlink_msg(4, t.frame(), 0, 26);  // no socket at all
    }
    const int after = dup(0);
    close(after);
    EXPECT_EQ(after, before) << "an exchange left a descriptor open";
}

TEST_F(Exchange, PortIdIsTheProcessId) {
    Storage s(52);
    EXPECT_EQ(netlink_msg(4, s.frame(), 0, 25), 0u);
    // Offset 12 is the port id in the netlink header.
    EXPECT_EQ(only_frame().u32(12), static_cast<uint32_t>(getpid()));
}

// A child made by fork() must not speak with its parent's port id: the two
// would bind the same address.
TEST_F(Exchange, ForkedChildUsesItsOwnProcessId) {
    Storage s(52);
    ASSERT_EQ(netlink_msg(4, s.frame(), 0, 25), 0u);  // the parent's id is cached now

    // The child's request reaches the same module, so its frame is recorded behind the parent's
    // and the two can be compared.
    const int child_status = testsys::run_in_child([] {
        std::vector<uint32_t> frame(13);
        bridgeInitBuf(frame.data(), 52, "child");
        return netlink_msg(5, frame.data(), 0, 25) == 0 ? 0 : 1;
    });
    EXPECT_EQ(child_status, 0);

    const auto frames = module->frames();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].u32(12), static_cast<uint32_t>(getpid()));
    EXPECT_NE(frames[1].u32(12), static_cast<uint32_t>(getpid()));
    // Port id 0 is the kernel's own address in netlink, so a child may not fall back to it.
    EXPECT_NE(frames[1].u32(12), 0u);
}

TEST_F(Exchange, WithoutNetAdminPrintsTheSendBufferMessageAndSendsNothing) {
    // Set up before the fork, so that the child inherits the captured stderr.
    testsys::CapturedOutput err(2);
    const int child_status = testsys::run_in_child([] {
        if (!testsys::drop_net_admin()) {
            // An exit status of its own tells a failed setup from a failed expectation.
            return 2;
        }
        std::vector<uint32_t> frame(13);
        bridgeInitBuf(frame.data(), 52, "br0");
        const uint32_t status = netlink_msg(4, frame.data(), 0, 25);
        const int attach = bridgeAttach("br0");
        return status == DRAV_STATUS_FAILURE && attach == -1 ? 0 : 1;
    });
    const std::string printed = err.finish();
    ASSERT_NE(child_status, 2) << "could not drop CAP_NET_ADMIN";
    EXPECT_EQ(child_status, 0);
    const std::string line = std::string("Setsockopt SO_SNDBUF: ") + strerror(EPERM) + "\n";
    // One message from the direct exchange and one from bridgeAttach, with nothing else printed.
    EXPECT_EQ(printed, line + line);
    EXPECT_EQ(module->frame_count(), 0u);
}

}  // namespace
