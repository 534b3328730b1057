// The two channels, the blocking one of the POP3 login and the poll loop's one of the SMTP session,
// and the SMTP reply reader, against the scripted loopback server: both keep the same rules.
#include <gtest/gtest.h>

#include <string>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <memory>
#include <tuple>
#include <vector>

#include "platform/user_interface.h"
#include "support/scripted_server.h"
#include "net/loop_channel.h"
#include "net/reply_reader.h"
#include "support/blocking_channel.h"

namespace {

// Counts ProcessEvents calls, so a test can show that a channel keeps handing control to the user
// interface while it waits.
struct CCountingEvents : CSilentUserInterface {
    int calls = 0;
    void ProcessEvents() override { ++calls; }
};

// Short limits keep the failure tests quick: a missing reply is given up after 300 ms, waited out
// in 10 ms slices.
CTransportLimits ShortLimits()
{
    CTransportLimits limits;
    limits.replyWait = 300ms;
    limits.dataEndWait = 300ms;
    limits.slice = 10ms;
    return limits;
}

// Either channel behind one face, so every rule below is checked on both.
class CTestChannel {
public:
    virtual ~CTestChannel() = default;
    virtual bool Create() = 0;
    virtual bool Connect(const std::string& host, int port) = 0;
    virtual long Send(std::string_view data) = 0;
    // One receive (blocking channel) or one whole reply (loop channel): -1 when nothing came.
    virtual long Receive(std::chrono::milliseconds wait) = 0;
    // Returns 1 when the reply's code suits step and 0 otherwise. lastReply and errorText are
    // filled as the table's cases pin them.
    virtual int ReadSmtpReply(int step, std::string& lastReply, std::string& errorText,
                              std::chrono::milliseconds wait) = 0;
    virtual bool IsOpen() const = 0;
    virtual int LastError() const = 0;
};

// Adapts CSocketChannel. Receive makes one read into a 1024-byte stack buffer, and SMTP replies go
// through the free ReadSmtpReply, which reads from the channel itself.
class CBlockingTestChannel : public CTestChannel {
public:
    CBlockingTestChannel(CUserInterface* events, const CTransportLimits& limits) : channel(events, limits) {}
    bool Create() override { return channel.Create(); }
    bool Connect(const std::string& host, int port) override { return channel.Connect(host, port); }
    long Send(std::string_view data) override { return channel.Send(data); }
    long Receive(std::chrono::milliseconds wait) override
    {
        char buffer[1024];
        return channel.Receive(buffer, sizeof buffer, wait);
    }
    int ReadSmtpReply(int step, std::string& lastReply, std::string& errorText, std::chrono::milliseconds wait) override
    {
        // The leading :: reaches the free function, which this member's own name would otherwise
        // hide.
        return ::ReadSmtpReply(channel, step, lastReply, errorText, wait);
    }
    bool IsOpen() const override { return channel.IsOpen(); }
    int LastError() const override { return channel.LastError(); }

private:
    CSocketChannel channel;
};

// CLoopChannel is handed the CPollLoop in the initializer list. Members are built in declaration
// order, so loop must stay declared before channel or the channel would receive a loop not yet
// constructed.
class CLoopTestChannel : public CTestChannel {
public:
    CLoopTestChannel(CUserInterface* events, const CTransportLimits& limits) : loop(events), channel(loop, limits) {}
    bool Create() override { return channel.Create(); }
    bool Connect(const std::string& host, int port) override { return channel.Connect(host, port); }
    long Send(std::string_view data) override { return channel.Send(data); }
    long Receive(std::chrono::milliseconds wait) override
    {
        std::string reply;
        return channel.ReadReply(ReplyShape::Line, wait, reply);
    }
    int ReadSmtpReply(int step, std::string& lastReply, std::string& errorText, std::chrono::milliseconds wait) override
    {
        std::string reply;
        // The loop channel splits reading from judging. ReadReply gathers one whole SMTP reply,
        // and JudgeSmtpReply applies the step's code check to its length and text. Both channels
        // must therefore give identical results for the same bytes on the wire.
        const long length = channel.ReadReply(ReplyShape::Smtp, wait, reply);
        return JudgeSmtpReply(step, length, reply, lastReply, errorText);
    }
    bool IsOpen() const override { return channel.IsOpen(); }
    int LastError() const override { return channel.LastError(); }

private:
    CPollLoop loop;
    CLoopChannel channel;
};

enum class ChannelKind { Blocking, Loop };

std::string KindName(ChannelKind kind) { return kind == ChannelKind::Blocking ? "Blocking" : "Loop"; }
// Lets gtest print a channel kind by name in failure messages instead of as a raw value.
void PrintTo(ChannelKind kind, std::ostream* out) { *out << KindName(kind); }

// events defaults to null, so most channels run without a user interface. Only the event-counting
// test passes one.
std::unique_ptr<CTestChannel> MakeChannel(ChannelKind kind, const CTransportLimits& limits = ShortLimits(),
                                          CUserInterface* events = nullptr)
{
    if (kind == ChannelKind::Blocking)
        return std::make_unique<CBlockingTestChannel>(events, limits);
    return std::make_unique<CLoopTestChannel>(events, limits);
}

const auto kBothChannels = testing::Values(ChannelKind::Blocking, ChannelKind::Loop);

struct ReplyCase {
    const char* name;
    std::vector<std::string> pieces;   // the reply as the server writes it
    int step;
    int result;
    std::string lastReply;
    std::string errorText;
    bool thenClose = false;   // the server hangs up after the reply instead of sending "250 next"
};

void PrintTo(const ReplyCase& c, std::ostream* out) { *out << c.name; }

// "250 " (4 bytes), 1018 x's and CRLF (2 bytes) make exactly 1024 bytes, a reply that must come
// through whole.
const std::string kLong1024 = "250 " + std::string(1018, 'x') + "\r\n";

// The error text begins with the code as the reader parsed it. A lone "2" fails even though it
// starts like a 2xx code, while "250 ok" cut off by a hang-up still passes. Multi-line replies are
// assembled whatever the packet boundaries, and bare LF counts as a line end. QUIT refuses 250.
const ReplyCase kReplyCases[] = {
    {"greeting accepted", {"220 ready\r\n"}, kStepGreeting, 1, "220 ready\r\n", ""},
    {"greeting refused", {"554 go away\r\n"}, kStepGreeting, 0, "554 go away\r\n", "554:SMTP server not available"},
    {"single digit then hang-up", {"2"}, kStepOk, 0, "2", "2:SMTP server error", true},
    {"single digit line", {"2\r\n"}, kStepOk, 0, "2\r\n", "2:SMTP server error"},
    {"unterminated line then hang-up", {"250 ok"}, kStepOk, 1, "250 ok", "", true},
    {"no digits shows 0", {"hello\r\n"}, kStepOk, 0, "hello\r\n", "0:SMTP server error"},
    {"leading blank and sign", {" +250 odd\r\n"}, kStepOk, 0, " +250 odd\r\n", "2:SMTP server error"},
    {"code alone on its line", {"354\r\n"}, kStepData, 1, "354\r\n", ""},
    {"multi-line in one packet", {"250-one\r\n250-two\r\n250 three\r\n"}, kStepOk, 1,
     "250-one\r\n250-two\r\n250 three\r\n", ""},
    {"multi-line split mid-line", {"250-o", "ne\r\n25", "0-two\r", "\n250 three\r\n"}, kStepOk, 1,
     "250-one\r\n250-two\r\n250 three\r\n", ""},
    {"split after a continuation line", {"220-first\r\n", "220 second\r\n"}, kStepGreeting, 1,
     "220-first\r\n220 second\r\n", ""},
    {"LF-only lines", {"250-a\n250 b\n"}, kStepOk, 1, "250-a\n250 b\n", ""},
    {"exactly 1024 bytes", {kLong1024}, kStepOk, 1, kLong1024, ""},
    {"wrong code of the QUIT step", {"250 bye\r\n"}, kStepQuit, 0, "250 bye\r\n",
     "250:SMTP server didn't terminate session"},
};

// Pairs every table row with every channel kind, so each rule is checked on both channels.
class ReplyReader : public testing::TestWithParam<std::tuple<ReplyCase, ChannelKind>> {};

// Each reply is followed by "250 next": it must come out as a reply of its own.
TEST_P(ReplyReader, ReadsWholeReplyAndNothingMore)
{
    const ReplyCase& c = std::get<0>(GetParam());
    CScript script;
    // The pieces go out 30 ms apart, so the reader sees separate arrivals and must keep reading
    // across them.
    script.SendPieces(c.pieces, 30ms);
    if (c.thenClose)
        script.Close();
    else
        script.Send("250 next\r\n");
    CScriptedServer server(script);
    auto channel = MakeChannel(std::get<1>(GetParam()));
    ASSERT_TRUE(channel->Connect("127.0.0.1", server.Port()));

    // lastReply starts as "previous", so each case shows that the read overwrites it.
    std::string lastReply = "previous", errorText;
    EXPECT_EQ(channel->ReadSmtpReply(c.step, lastReply, errorText, 2s), c.result);
    EXPECT_EQ(lastReply, c.lastReply);
    EXPECT_EQ(errorText, c.errorText);

    // After a hang-up there is no further reply to read.
    if (c.thenClose)
        return;
    std::string next;
    // Reading "250 next" as a reply of its own shows that the first read kept nothing beyond the
    // end of its reply and lost none of the bytes after it.
    EXPECT_EQ(channel->ReadSmtpReply(kStepOk, next, errorText, 2s), 1);
    EXPECT_EQ(next, "250 next\r\n");
}

// gtest names allow only letters, digits and underscores, so every other character of the case
// name becomes '_' and the channel kind is appended. The cast to unsigned char keeps isalnum
// defined for bytes above 127.
INSTANTIATE_TEST_SUITE_P(Table, ReplyReader, testing::Combine(testing::ValuesIn(kReplyCases), kBothChannels),
                         [](const auto& info) {
                             std::string name = std::get<0>(info.param).name;
                             for (char& ch : name)
                                 if (!isalnum(static_cast<unsigned char>(ch)))
                                     ch = '_';
                             return name + "_" + KindName(std::get<1>(info.param));
                         });

class ReplyReaderWire : public testing::TestWithParam<ChannelKind> {};
class SocketChannel : public testing::TestWithParam<ChannelKind> {};

// With 5 ms between bytes each receive may bring a single byte. The end of the multi-line reply
// must still be found, and "221 bye" must not be mixed into it.
TEST_P(ReplyReaderWire, OneByteAtATime)
{
    CScript script;
    script.SendBytewise("250-a\r\n250 b\r\n", 5ms).Send("221 bye\r\n");
    CScriptedServer server(script);
    auto channel = MakeChannel(GetParam());
    ASSERT_TRUE(channel->Connect("127.0.0.1", server.Port()));
    std::string reply, errorText;
    EXPECT_EQ(channel->ReadSmtpReply(kStepOk, reply, errorText, 2s), 1);
    EXPECT_EQ(reply, "250-a\r\n250 b\r\n");
    EXPECT_EQ(channel->ReadSmtpReply(kStepQuit, reply, errorText, 2s), 1);
    EXPECT_EQ(reply, "221 bye\r\n");
}

// After the long first reply, the shorter second one must replace it entirely, with no tail of the
// first left in reply.
TEST_P(ReplyReaderWire, ShorterReplyReplacesLonger)
{
    CScript script;
    script.Send("250 a much longer first reply\r\n").Line().Send("250 ok\r\n");
    CScriptedServer server(script);
    auto channel = MakeChannel(GetParam());
    ASSERT_TRUE(channel->Connect("127.0.0.1", server.Port()));
    std::string reply, errorText;
    ASSERT_EQ(channel->ReadSmtpReply(kStepOk, reply, errorText, 2s), 1);
    channel->Send("NOOP\r\n");
    ASSERT_EQ(channel->ReadSmtpReply(kStepOk, reply, errorText, 2s), 1);
    EXPECT_EQ(reply, "250 ok\r\n");
}

// A hang-up before any byte fails the greeting with code 0 and clears lastReply. A timeout, in the
// next test, leaves lastReply as it was.
TEST_P(ReplyReaderWire, PeerClosedBeforeReplyFailsWithCodeZero)
{
    CScript script;
    script.Close();
    CScriptedServer server(script);
    auto channel = MakeChannel(GetParam());
    ASSERT_TRUE(channel->Connect("127.0.0.1", server.Port()));
    std::string reply = "old", errorText;
    EXPECT_EQ(channel->ReadSmtpReply(kStepGreeting, reply, errorText, 2s), 0);
    EXPECT_EQ(reply, "");
    EXPECT_EQ(errorText, "0:SMTP server not available");
}

// The server sends one continuation line and then stays silent. After 200 ms the read fails with
// ETIMEDOUT, and lastReply is untouched. With 10 ms slices a 200 ms wait leaves room for far more
// than the 3 event calls demanded, so the count shows the wait was sliced rather than spent in one
// block.
TEST_P(ReplyReaderWire, SilentPeerTimesOutLikeAReceiveFailureAndEventsRun)
{
    CScript script;
    script.Send("250-first line only\r\n").Hang();
    CScriptedServer server(script);
    CCountingEvents events;
    auto channel = MakeChannel(GetParam(), ShortLimits(), &events);
    ASSERT_TRUE(channel->Connect("127.0.0.1", server.Port()));
    std::string reply = "old", errorText;
    EXPECT_EQ(channel->ReadSmtpReply(kStepOk, reply, errorText, 200ms), 0);
    EXPECT_EQ(reply, "old");
    EXPECT_EQ(errorText, "SMTP Authentication could not be completed");
    EXPECT_EQ(channel->LastError(), ETIMEDOUT);
    EXPECT_GT(events.calls, 3);
}

// Fifty lines of 26 bytes ("250-", 20 letters, CRLF) plus "250 end\r\n" make 1309 bytes, far past
// the 100-byte cap. The reply keeps only its first 100 bytes yet still counts as success. The rest
// is read and discarded, so "221 bye" comes out as a reply of its own.
TEST_P(ReplyReaderWire, AbsurdlyLongReplyIsCutAndDrained)
{
    CTransportLimits limits = ShortLimits();
    limits.maxReplyBytes = 100;
    std::string huge;
    for (int i = 0; i < 50; ++i)
        huge += "250-" + std::string(20, 'a' + i % 26) + "\r\n";
    huge += "250 end\r\n";
    CScript script;
    script.Send(huge).Send("221 bye\r\n");
    CScriptedServer server(script);
    auto channel = MakeChannel(GetParam(), limits);
    ASSERT_TRUE(channel->Connect("127.0.0.1", server.Port()));
    std::string reply, errorText;
    EXPECT_EQ(channel->ReadSmtpReply(kStepOk, reply, errorText, 2s), 1);
    EXPECT_EQ(reply, huge.substr(0, 100));
    EXPECT_EQ(channel->ReadSmtpReply(kStepQuit, reply, errorText, 2s), 1);
    EXPECT_EQ(reply, "221 bye\r\n");
}

// Four hundred continuation lines with no final line, followed by silence. Past the 64-byte cap,
// the reader must fail within its wait instead of waiting forever for a last line.
TEST_P(ReplyReaderWire, EndlessReplyFailsInsteadOfHanging)
{
    CTransportLimits limits = ShortLimits();
    limits.maxReplyBytes = 64;
    std::string endless;
    for (int i = 0; i < 400; ++i)
        endless += "250-more\r\n";
    CScript script;
    script.Send(endless).Hang();
    CScriptedServer server(script);
    auto channel = MakeChannel(GetParam(), limits);
    ASSERT_TRUE(channel->Connect("127.0.0.1", server.Port()));
    std::string reply, errorText;
    EXPECT_EQ(channel->ReadSmtpReply(kStepOk, reply, errorText, 2s), 0);
    EXPECT_EQ(errorText, "SMTP Authentication could not be completed");
}

// Each host is connected to a fresh server listening on IPv4, or on IPv6 for "::1". Reading the
// greeting shows that the connection carries data.
TEST_P(SocketChannel, ConnectsByNameDottedAddressAndIpv6)
{
    struct {
        const char* host;
        bool ipv6;
    } cases[] = {{"127.0.0.1", false}, {"localhost", false}, {"::1", true}};
    for (const auto& c : cases) {
        CScript script;
        script.Send("220 hi\r\n");
        CScriptedServer server(script, c.ipv6);
        auto channel = MakeChannel(GetParam());
        ASSERT_TRUE(channel->Create());
        ASSERT_TRUE(channel->Connect(c.host, server.Port())) << c.host;
        std::string reply, errorText;
        EXPECT_EQ(channel->ReadSmtpReply(kStepGreeting, reply, errorText, 2s), 1) << c.host;
    }
}

// The inner scope lets the server close its listener, leaving a port that refuses connections. A
// name under the reserved .invalid domain cannot resolve, so it must fail with a nonzero error.
TEST_P(SocketChannel, RefusedAndUnknownHostsFailToConnect)
{
    int freePort;
    {
        CScriptedServer server(CScript{});
        freePort = server.Port();
    }
    auto channel = MakeChannel(GetParam());
    EXPECT_FALSE(channel->Connect("127.0.0.1", freePort));
    EXPECT_FALSE(channel->IsOpen());
    EXPECT_FALSE(channel->Connect("no-such-host.invalid", 25));
    EXPECT_NE(channel->LastError(), 0);
}

TEST_P(SocketChannel, SendsALargeBufferWhole)
{
    // 8 MiB of 'q', with a letter every 4099 bytes. Because the stride is odd, the marks land at
    // shifting offsets inside power-of-two chunks, so lost or reordered chunks show in the
    // comparison.
    std::string big(8 * 1024 * 1024, 'q');
    for (std::size_t i = 0; i < big.size(); i += 4099)
        big[i] = static_cast<char>('a' + i % 26);
    CScriptedServer server(CScript{});
    {
        // The channel is destroyed before the comparison, so its connection is closed by the time
        // the server's copy is checked.
        auto channel = MakeChannel(GetParam());
        ASSERT_TRUE(channel->Connect("127.0.0.1", server.Port()));
        EXPECT_EQ(channel->Send(big), static_cast<long>(big.size()));
    }
    EXPECT_EQ(server.Received(), big);
}

TEST_P(SocketChannel, SendOnClosedChannelFails)
{
    // The channel was never connected, so send and receive must both report -1.
    auto channel = MakeChannel(GetParam(), CTransportLimits{});
    EXPECT_EQ(channel->Send("x"), -1);
    EXPECT_EQ(channel->Receive(10ms), -1);
}

}  // namespace

namespace {

// A peer whose connection waits in the kernel's backlog, unread, until it is accepted.
struct CUnreadPeer {
    // The socket is made as a member initializer so the constructor can bind it. The zeroed
    // address has port 0, so the kernel picks a free port, which getsockname reads back.
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    int connection = -1;
    int port = 0;

    CUnreadPeer()
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        // Listening with backlog 1 and never accepting before Drain means the client's connect
        // completes in the kernel but nothing reads. The buffers fill and the client's sends
        // stall.
        if (::bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(listener, 1) != 0)
            ADD_FAILURE() << "unread peer: bind/listen";
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
    }
    ~CUnreadPeer()
    {
        if (connection >= 0)
            ::close(connection);
        ::close(listener);
    }
    // Accepts the connection (once) and reads until nothing more comes for a while.
    std::string Drain()
    {
        // The connection is accepted only on the first Drain, so later calls keep reading the same
        // connection.
        if (connection < 0)
            connection = ::accept(listener, nullptr, nullptr);
        std::string got;
        char buffer[65536];
        for (;;) {
            pollfd p{connection, POLLIN, 0};
            // 200 ms without data ends the drain. recv returning 0 or an error ends it as well.
            if (::poll(&p, 1, 200) <= 0)
                return got;
            ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
            if (n <= 0)
                return got;
            got.append(buffer, static_cast<std::size_t>(n));
        }
    }
};

// Sends give up after 200 ms, while a reply may be waited for five minutes. A test that finishes
// in seconds therefore shows the reply wait was skipped, not waited out.
CTransportLimits StallLimits()
{
    CTransportLimits limits;
    limits.sendWait = 200ms;
    limits.slice = 10ms;
    limits.replyWait = std::chrono::minutes(5);
    return limits;
}

TEST_P(SocketChannel, AfterAFailedSendNothingWaitsForTheFullLimit)
{
    CUnreadPeer peer;
    const CTransportLimits limits = StallLimits();
    auto channel = MakeChannel(GetParam(), limits);
    ASSERT_TRUE(channel->Create());
    ASSERT_TRUE(channel->Connect("127.0.0.1", peer.port));
    // 64 MiB cannot fit into an unread peer's buffers, so the send stalls and fails with ETIMEDOUT
    // once sendWait passes.
    EXPECT_EQ(channel->Send(std::string(64 << 20, 'x')), -1);
    EXPECT_EQ(channel->LastError(), ETIMEDOUT);

    // The rule: once a send has failed, later sends and receives fail at once.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(channel->Send("\r\n.\r\n"), -1);
    EXPECT_EQ(channel->Receive(limits.replyWait), -1);
    // Without the rule each call above would wait out its limit: minutes, not seconds.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

// Once the peer reads again there is room, and still nothing more goes out: it would land in the
// middle of what was cut off.
TEST_P(SocketChannel, AfterAFailedSendNothingMoreIsSent)
{
    CUnreadPeer peer;
    auto channel = MakeChannel(GetParam(), StallLimits());
    ASSERT_TRUE(channel->Connect("127.0.0.1", peer.port));
    ASSERT_EQ(channel->Send(std::string(64 << 20, 'x')), -1);
    // The drained bytes are all 'x', so only a prefix of the large send reached the peer and
    // nothing else.
    const std::string cut = peer.Drain();
    EXPECT_EQ(cut.find_first_not_of('x'), std::string::npos);
    // Even with room again, QUIT is refused and the peer receives nothing further.
    EXPECT_EQ(channel->Send("QUIT\r\n"), -1);
    EXPECT_EQ(peer.Drain(), "");
}

// Both suites run once for each channel kind, with the test names suffixed Blocking or Loop.
INSTANTIATE_TEST_SUITE_P(Both, ReplyReaderWire, kBothChannels, [](const auto& info) { return KindName(info.param); });
INSTANTIATE_TEST_SUITE_P(Both, SocketChannel, kBothChannels, [](const auto& info) { return KindName(info.param); });

}  // namespace
