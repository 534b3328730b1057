// The session's states by name, and sessions sharing one poll loop: each moves on while another
// one waits, in the one thread, with its own deadlines.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>

#include "support/scripted_server.h"
#include "support/smtp_dialogue.h"
#include "support/transport_test_support.h"

namespace {

const std::string kHeader = "Date: 14 Nov 23 22:13 GMT\r\nFrom: Ann <ann@example.com>\r\nTo: list <ann@example.com>\r\n"
                            "Subject: Hi\r\nMIME-Version: 1.0\r\n\r\n";
const std::string kOneCopy = kMail + Rcpt("r0@x.test") + "DATA\r\n" + kHeader + "Hello\r\n\r\n.\r\n";

bool Holds(CScriptedServer* server, const std::string& text)
{
    return server && server->ReceivedSoFar().find(text) != std::string::npos;
}

TEST(SmtpState, EveryStateHasItsOwnPrintableName)
{
    const std::pair<SmtpState, const char*> names[] = {
        {SmtpState::Closed, "Closed"},
        {SmtpState::Connecting, "Connecting"},
        {SmtpState::Greeting, "Greeting"},
        {SmtpState::Ehlo, "Ehlo"},
        {SmtpState::CramMd5, "CramMd5"},
        {SmtpState::CramMd5Response, "CramMd5Response"},
        {SmtpState::Login, "Login"},
        {SmtpState::LoginUser, "LoginUser"},
        {SmtpState::LoginPassword, "LoginPassword"},
        {SmtpState::LoginPlain, "LoginPlain"},
        {SmtpState::LoginPlainUser, "LoginPlainUser"},
        {SmtpState::LoginPlainPassword, "LoginPlainPassword"},
        {SmtpState::LoginPlainCancel, "LoginPlainCancel"},
        {SmtpState::Helo, "Helo"},
        {SmtpState::Open, "Open"},
        {SmtpState::Ready, "Ready"},
        {SmtpState::Mail, "Mail"},
        {SmtpState::Rcpt, "Rcpt"},
        {SmtpState::Data, "Data"},
        {SmtpState::Content, "Content"},
        {SmtpState::EndOfData, "EndOfData"},
        {SmtpState::Rset, "Rset"},
        {SmtpState::Quit, "Quit"},
        {SmtpState::Failed, "Failed"},
    };
    for (const auto& [state, name] : names) {
        EXPECT_STREQ(SmtpStateName(state), name);
        EXPECT_EQ(testing::PrintToString(state), name);
    }
    // No value up to the last is left without a name of its own.
    std::set<std::string> seen;
    for (int i = 0; i <= static_cast<int>(SmtpState::Failed); ++i) {
        const std::string name = SmtpStateName(static_cast<SmtpState>(i));
        EXPECT_NE(name, "?") << i;
        EXPECT_TRUE(seen.insert(name).second) << name;
    }
    EXPECT_EQ(testing::PrintToString(static_cast<SmtpState>(99)), "SmtpState(99)");
}

TEST(SmtpState, AFailedExpectationNamesTheStates)
{
    CSessionRig rig(1);
    EXPECT_NONFATAL_FAILURE(EXPECT_EQ(rig.session.State(), SmtpState::EndOfData), "Which is: Closed");
    EXPECT_NONFATAL_FAILURE(EXPECT_NE(rig.session.State(), SmtpState::Closed), "actual: Closed vs Closed");
}

// The states a whole run passes through, as a session on its own loop rests between operations.
// A run started while the connect dialogue is under way waits for it to end.
TEST(SmtpState, ARunGoesFromClosedToReadyAndBack)
{
    CScript script = Opening();
    Copy(script, 1).Reply("221 bye");
    CScriptedServer server(script);
    CSessionRig rig(server.Port());
    EXPECT_EQ(rig.session.State(), SmtpState::Closed);
    rig.session.First().BeginConnect();
    EXPECT_EQ(rig.session.State(), SmtpState::Connecting);
    CMailMessage m = MessageWithHeader(kHeader, 1);
    EXPECT_EQ(rig.Deliver(m, nullptr), 1);
    EXPECT_EQ(rig.session.First().Connected(), 1);
    EXPECT_EQ(rig.session.State(), SmtpState::Ready);
    EXPECT_EQ(rig.session.Quit(), 1);
    EXPECT_EQ(rig.session.State(), SmtpState::Closed);
    EXPECT_EQ(server.Received(), kOpening + kOneCopy + "QUIT\r\n");
}

// Two sessions on one loop, each held up by the other's server: A's server greets only once B's
// server has B's DATA, and B's server answers B's end of data only once A has said HELO. Neither
// session can finish unless the loop that one of them runs also moves the other on.
TEST(SharedLoop, TwoSessionsProgressSideBySide)
{
    std::atomic<CScriptedServer*> serverOfA{nullptr}, serverOfB{nullptr};
    const CScript opening = Opening();
    CScript scriptA;
    scriptA.Await([&] { return Holds(serverOfB, "DATA\r\n"); });
    scriptA.steps.insert(scriptA.steps.end(), opening.steps.begin(), opening.steps.end());
    Copy(scriptA, 1).Reply("221 bye");
    CScript scriptB = Opening();
    scriptB.Reply("250 sender ok").Reply("250 recipient ok").Reply("354 go ahead").Data()
        .Await([&] { return Holds(serverOfA, "HELO client.test\r\n"); })
        .Send("250 queued\r\n")
        .Reply("221 bye");

    CPollLoop loop;   // outlives both sessions
    CScriptedServer a(scriptA), b(scriptB);
    serverOfA = &a;
    serverOfB = &b;
    CSessionRig ra(a.Port(), "127.0.0.1", &loop), rb(b.Port(), "127.0.0.1", &loop);

    ra.session.First().BeginConnect();
    EXPECT_EQ(ra.session.State(), SmtpState::Connecting);
    ASSERT_EQ(rb.Connect(), 1);
    EXPECT_EQ(ra.session.State(), SmtpState::Greeting);   // connected meanwhile, not yet greeted

    CMailMessage m = MessageWithHeader(kHeader, 1);
    EXPECT_EQ(rb.Deliver(m, nullptr), 1);
    EXPECT_EQ(rb.session.GetErrorText(), "");
    // A's dialogue ran inside B's wait for the end of data: it has said HELO at least.
    EXPECT_TRUE(ra.session.State() == SmtpState::Helo || ra.session.State() == SmtpState::Ready)
        << ra.session.State();
    EXPECT_EQ(rb.session.Quit(), 1);

    EXPECT_EQ(ra.Connect(), 1);   // waits for whatever is left of the dialogue
    EXPECT_EQ(ra.session.State(), SmtpState::Ready);
    CMailMessage n = MessageWithHeader(kHeader, 1);
    EXPECT_EQ(ra.Deliver(n, nullptr), 1);
    EXPECT_EQ(ra.session.Quit(), 1);

    EXPECT_EQ(b.Received(), kOpening + kOneCopy + "QUIT\r\n");
    EXPECT_EQ(a.Received(), kOpening + kOneCopy + "QUIT\r\n");
}

// A's server never greets. A's wait runs out while B waits for its end-of-data reply (which B's
// server sends only once A has given up and hung up): the deadline of one session is kept by
// whichever session runs the loop, and B's run goes on unharmed.
TEST(SharedLoop, OneSessionTimesOutWhileTheOtherWaits)
{
    CScriptedServer silent(CScript().Hang());
    CScript script = Opening();
    script.Reply("250 sender ok").Reply("250 recipient ok").Reply("354 go ahead").Data()
        .Await([&] { return silent.PeerClosed(); })
        .Send("250 queued\r\n")
        .Reply("221 bye");
    CScriptedServer talking(script);

    CPollLoop loop;
    CSessionRig ra(silent.Port(), "127.0.0.1", &loop), rb(talking.Port(), "127.0.0.1", &loop);
    CTransportLimits quick = ShortLimits();
    quick.replyWait = 300ms;
    ra.session.SetLimits(quick);   // B keeps 2 s for its end of data

    ra.session.First().BeginConnect();
    ASSERT_EQ(rb.Connect(), 1);
    CMailMessage m = MessageWithHeader(kHeader, 1);
    EXPECT_EQ(rb.Deliver(m, nullptr), 1);
    EXPECT_EQ(ra.session.State(), SmtpState::Failed);
    EXPECT_EQ(ra.session.GetErrorText(), "Server didn't respond");
    EXPECT_EQ(ra.session.First().Connected(), 0);
    EXPECT_FALSE(ra.session.First().Channel().IsOpen());
    EXPECT_EQ(rb.session.Quit(), 1);
    EXPECT_EQ(talking.Received(), kOpening + kOneCopy + "QUIT\r\n");
    EXPECT_EQ(silent.Received(), "");
}

// The user interface's events run between slices while a session waits on its own loop.
TEST(SharedLoop, EventsRunWhileASessionWaits)
{
    struct CCountingUi : CSilentUserInterface {
        int calls = 0;
        void ProcessEvents() override { ++calls; }
    } ui;
    CScript script;
    script.Pause(200ms).Send("220 late\r\n").Reply("500 no EHLO").Reply("250 hello").Reply("221 bye");
    CScriptedServer server(script);
    CFixedPlatform platform;
    CSmtpSession session(ui, platform);
    session.ParseServerSpec("127.0.0.1:" + std::to_string(server.Port()), 25);
    session.SetLimits(ShortLimits());   // 10 ms slices
    EXPECT_EQ(session.Connect(), 1);
    EXPECT_GT(ui.calls, 5);
    EXPECT_EQ(session.Quit(), 1);
    EXPECT_EQ(server.Received(), kOpening + "QUIT\r\n");
}

}  // namespace
