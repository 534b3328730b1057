// The IMAP session against a real Dovecot over TLS: reading leaves every message as it was,
// moving takes exactly the messages named (by MOVE, by COPY and UID EXPUNGE, or by COPY alone),
// the folder is made when missing, a move cut off between COPY and EXPUNGE is finished by the next
// session without a second copy, sign-in with a password or an OAuth token (and the texts when
// either is refused), a 50 MiB message, and Cancel while the window's events run.
#include <openssl/evp.h>

#include <thread>

#include "net/mailbox_texts.h"
#include "imap_fixture.h"
#include "platform/user_interface.h"

namespace imaptest {
namespace {

const std::string kTricky = "From: mailer@example.test\r\nSubject: looks like IMAP\r\n\r\nQ4 OK fake\r\n* 9 EXISTS\r\n"
                            "{5}\r\n)\r\nno line end at the end";

std::string Message(int n) { return "From: a@example.test\r\nSubject: message " + std::to_string(n) + "\r\n\r\nBody " + std::to_string(n) + "\r\n"; }

class ImapSession : public CImapServerTest {};

TEST_F(ImapSession, ReadingChangesNothing)
{
    const std::string longLine = "X-Long: " + std::string(CImapMessageSink::kMaxLine + 4096, 'a');
    Deliver(Message(1));
    Deliver(kTricky);
    Deliver("Subject: long\r\n" + longLine + "\r\n\r\nafter\r\n");
    Start();
    const auto before = Messages();

    CImapSession session;
    session.SetLimits(PatientLimits());
    ASSERT_TRUE(session.Login(Login())) << session.Failure().text;
    EXPECT_TRUE(session.Has("MOVE"));
    CImapFolderStatus status;
    ASSERT_TRUE(session.Select("INBOX", status)) << session.Failure().text;
    EXPECT_NE(status.uidValidity, 0u);
    EXPECT_EQ(status.uidNext, 4u);
    EXPECT_EQ(status.exists, 3u);

    CKeepingSink all;
    ASSERT_TRUE(session.Fetch(1, 3, all)) << session.Failure().text;
    ASSERT_EQ(all.messages.size(), 3u);
    EXPECT_EQ(all.messages[0].uid, 1u);
    EXPECT_EQ(all.messages[0].lines, Lines(Message(1)));
    EXPECT_EQ(all.messages[1].uid, 2u);
    EXPECT_EQ(all.messages[1].size, kTricky.size());
    EXPECT_EQ(all.messages[1].lines, Lines(kTricky));
    // A line longer than the sink takes is cut, and the line after it is whole.
    ASSERT_EQ(all.messages[2].lines.size(), 4u);
    EXPECT_EQ(all.messages[2].lines[1], longLine.substr(0, CImapMessageSink::kMaxLine));
    EXPECT_EQ(all.messages[2].lines[3], "after");

    // Only what the range names: "5:9" above the last UID is no message at all.
    CKeepingSink some;
    ASSERT_TRUE(session.Fetch(2, 2, some));
    ASSERT_TRUE(session.Fetch(5, 9, some));
    ASSERT_EQ(some.messages.size(), 1u);
    EXPECT_EQ(some.messages[0].uid, 2u);
    EXPECT_TRUE(session.Logout());

    // Not even \Seen: every file holds what it held, with the flags it had (none).
    const auto after = Messages();
    EXPECT_EQ(after.size(), before.size());
    for (const auto& [content, flags] : after) {
        EXPECT_EQ(before.count(content), 1u);
        EXPECT_EQ(flags, "") << content.substr(0, 40);
    }
}

struct MoveCase {
    const char* name;
    std::vector<std::string> hide;
    ImapMoveWay way;
    friend void PrintTo(const MoveCase& c, std::ostream* out) { *out << c.name; }
};

class ImapMove : public CImapServerTest, public ::testing::WithParamInterface<MoveCase> {};

// Messages 1 and 3 are the scan's; 2 is one the user marked \Deleted, 4 one the user read.
TEST_P(ImapMove, TakesExactlyThoseMessages)
{
    const MoveCase& c = GetParam();
    Deliver(Message(1));
    Deliver(Message(2), "T");
    Deliver(Message(3));
    Deliver(Message(4), "S");
    std::vector<std::string> options;
    for (const std::string& capability : c.hide)
        options.insert(options.end(), {"--hide", capability});
    Start(options);

    CImapSession session;
    OpenInbox(session);
    ImapMoveWay way = ImapMoveWay::Moved;
    ASSERT_TRUE(session.Move({3, 1}, kFolder, way)) << session.Failure().text;
    EXPECT_EQ(way, c.way);
    EXPECT_TRUE(session.Logout());

    using Box = std::multimap<std::string, std::string>;
    EXPECT_EQ(Messages(kFolder), (Box{{Message(1), ""}, {Message(3), ""}}));
    if (c.way == ImapMoveWay::CopiedOnly)
        EXPECT_EQ(Messages(), (Box{{Message(1), ""}, {Message(2), "T"}, {Message(3), ""}, {Message(4), "S"}}));
    else
        EXPECT_EQ(Messages(), (Box{{Message(2), "T"}, {Message(4), "S"}}));
}

INSTANTIATE_TEST_SUITE_P(Servers, ImapMove,
                         ::testing::Values(MoveCase{"Move", {}, ImapMoveWay::Moved},
                                           MoveCase{"Uidplus", {"MOVE"}, ImapMoveWay::CopiedAndExpunged},
                                           MoveCase{"CopyOnly", {"MOVE", "UIDPLUS"}, ImapMoveWay::CopiedOnly}),
                         [](const auto& info) { return std::string(info.param.name); });

// The connection goes as UID EXPUNGE is sent: the messages are copied and marked, not gone. The
// next session, told which move was under way, expunges them without copying them again.
TEST_F(ImapSession, MoveCutBeforeExpungeIsFinishedByTheNextSession)
{
    Deliver(Message(1));
    Deliver(Message(2));
    Deliver(Message(3));
    Start({"--hide", "MOVE", "--cut", "UID EXPUNGE"});
    using Box = std::multimap<std::string, std::string>;
    ImapMoveWay way = ImapMoveWay::Moved;
    {
        CImapSession session;
        OpenInbox(session, "cut");
        EXPECT_FALSE(session.Move({1, 2}, kFolder, way));
        EXPECT_TRUE(session.Failure().temporary);
        EXPECT_EQ(session.Failure().text, "The connection to the mailbox 127.0.0.1:" + ports["cut"] + " was lost");
        EXPECT_FALSE(session.IsOpen());
        CKeepingSink none;
        EXPECT_FALSE(session.Fetch(1, 3, none));
    }
    EXPECT_EQ(Messages(kFolder), (Box{{Message(1), ""}, {Message(2), ""}}));
    EXPECT_EQ(Messages(), (Box{{Message(1), "T"}, {Message(2), "T"}, {Message(3), ""}}));

    CImapSession session;
    OpenInbox(session, "cut");
    ASSERT_TRUE(session.Move({1, 2}, kFolder, way, true)) << session.Failure().text;
    EXPECT_EQ(way, ImapMoveWay::CopiedAndExpunged);
    EXPECT_EQ(Messages(kFolder), (Box{{Message(1), ""}, {Message(2), ""}}));
    EXPECT_EQ(Messages(), (Box{{Message(3), ""}}));
}

TEST_F(ImapSession, AFolderThatCannotBeMadeMovesNothing)
{
    Deliver(Message(1));
    Start();
    CImapSession session;
    OpenInbox(session);
    ImapMoveWay way = ImapMoveWay::Moved;
    // Longer than a folder's name may be: the server says TRYCREATE, then refuses the CREATE.
    const std::string name = std::string(300, 'x');
    EXPECT_FALSE(session.Move({1}, name, way));
    EXPECT_EQ(session.Failure().text.rfind("The folder \"" + name + "\" could not be created in the mailbox 127.0.0.1:", 0), 0u)
        << session.Failure().text;
    EXPECT_NE(session.Failure().text.find("Mailbox name too long"), std::string::npos) << session.Failure().text;
    EXPECT_NE(session.Failure().text.find(": nothing was moved."), std::string::npos) << session.Failure().text;
    EXPECT_TRUE(session.IsOpen());
    EXPECT_EQ(Messages(), (std::multimap<std::string, std::string>{{Message(1), ""}}));
}

TEST_F(ImapSession, SignInWithAPassword)
{
    Start();
    struct Case {
        const char* name;
        CImapLogin login;
        std::string trust;   // SSL_CERT_FILE; empty: the tests' authority
        std::string failure; // empty: signs in
    };
    CImapLogin wrong = Login();
    wrong.secret = "wrong";
    CImapLogin closed = Login();
    closed.port = 1;
    const std::string imaps = "127.0.0.1:" + ports["imaps"];
    const Case cases[] = {
        {"imaps", Login(), "", ""},
        {"imap+starttls", Login("imap", ServerSecurity::StartTls), "", ""},
        {"wrong password", wrong, "", "The mailbox " + imaps + " did not accept the user name and password of ann: Authentication failed."},
        {"untrusted certificate", Login(), Certificates() + "/unknown-ca.pem", "The certificate of " + imaps + " is not trusted: "},
        {"nothing listens", closed, "", "The mailbox 127.0.0.1:1 could not be reached: 127.0.0.1:1: connection refused"},
    };
    for (const Case& c : cases) {
        if (!c.trust.empty())
            setenv("SSL_CERT_FILE", c.trust.c_str(), 1);
        CImapSession session;
        session.SetLimits(PatientLimits());
        const bool in = session.Login(c.login);
        setenv("SSL_CERT_FILE", (Certificates() + "/ca.pem").c_str(), 1);
        EXPECT_EQ(in, c.failure.empty()) << c.name << ": " << session.Failure().text;
        if (!c.failure.empty()) {
            EXPECT_EQ(session.Failure().text.substr(0, c.failure.size()), c.failure) << c.name;
        }
        if (in) {
            EXPECT_TRUE(session.Logout()) << c.name;
        }
    }
    // The STARTTLS session was encrypted: Dovecot's own word.
    ASSERT_TRUE(LogSays("Login: user=<ann>, method=PLAIN, rip=127.0.0.2"));
    const std::string log = DovecotLog();
    const std::size_t login = log.find("Login: user=<ann>, method=PLAIN, rip=127.0.0.2");
    ASSERT_NE(login, std::string::npos) << log;
    EXPECT_NE(log.substr(login, log.find('\n', login) - login).find(", TLS,"), std::string::npos) << log;
}

class ImapOAuth : public CImapServerTest {
protected:
    bool SignIn(const std::string& token, std::string& failure)
    {
        CImapLogin login = Login();
        login.oauth = true;
        login.secret = token;
        CImapSession session;
        session.SetLimits(PatientLimits());
        const bool in = session.Login(login);
        failure = session.Failure().text;
        if (in)
            session.Logout();
        return in;
    }
};

// The token must cover the mailbox: without the scope the server wants, the user is told to
// sign in again; with it, OAUTHBEARER signs in (or XOAUTH2 where that is all there is).
TEST_F(ImapOAuth, TokenWithAndWithoutTheMailboxScope)
{
    Start({"--no-password", "--oauth", "--scope", "imap"});
    std::string failure;
    EXPECT_FALSE(SignIn(Token("smtp"), failure));
    EXPECT_EQ(failure, "The mailbox 127.0.0.1:" + ports["imaps"] +
                           " did not accept the sign-in of ann (Authentication failed.): sign in again (Settings, or quillet --sign-in LISTFILE)");
    EXPECT_TRUE(SignIn(Token("smtp imap"), failure)) << failure;
    EXPECT_TRUE(LogSays("Login: user=<ann>, method=OAUTHBEARER")) << DovecotLog();
}

TEST_F(ImapOAuth, Xoauth2WhereItIsAllThereIs)
{
    Start({"--no-password", "--oauth", "--mechanisms", "xoauth2"});
    std::string failure;
    EXPECT_TRUE(SignIn(Token("imap"), failure)) << failure;
    EXPECT_TRUE(LogSays("Login: user=<ann>, method=XOAUTH2")) << DovecotLog();
}

std::string Sha256(std::string_view bytes, EVP_MD_CTX* context = nullptr)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (context) {
        EVP_DigestFinal_ex(context, digest, &length);
    } else {
        EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    }
    return std::string(reinterpret_cast<char*>(digest), length);
}

// Hashes what it reads, keeping nothing.
class CHashingSink : public CImapMessageSink {
public:
    CHashingSink() : context(EVP_MD_CTX_new()) { EVP_DigestInit_ex(context, EVP_sha256(), nullptr); }
    ~CHashingSink() override { EVP_MD_CTX_free(context); }
    void Line(std::string_view line) override
    {
        EVP_DigestUpdate(context, line.data(), line.size());
        EVP_DigestUpdate(context, "\r\n", 2);
        bytes += line.size() + 2;
        // A reader slower than the server: the socket never runs dry, so no wait for data lets
        // the window's events run; the session must let them run all the same.
        if (slow && bytes / 65536 != (bytes - line.size() - 2) / 65536)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    void End(std::uint32_t uid) override
    {
        uids.push_back(uid);
        digests.push_back(Sha256("", context));
        EVP_DigestInit_ex(context, EVP_sha256(), nullptr);
    }
    EVP_MD_CTX* context;
    bool slow = false;
    std::uint64_t bytes = 0;
    std::vector<std::uint32_t> uids;
    std::vector<std::string> digests;
};

std::string BigMessage()
{
    std::string message = "From: big@example.test\r\nSubject: 50 MiB\r\nContent-Type: application/octet-stream\r\n"
                          "Content-Transfer-Encoding: base64\r\n\r\n";
    std::string line;
    for (int i = 0; i < 76; ++i)
        line += "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"[(i * 7) % 64];
    line += "\r\n";
    while (message.size() < 50u * 1024 * 1024)
        message += line;
    return message;
}

class CCancelAfter : public CUserInterface {
public:
    void ShowMessage(const std::string&) override {}
    bool ChooseExistingFile(std::string&, const std::string&) override { return false; }
    // The window's Cancel, pressed once a megabyte has come.
    void ProcessEvents() override
    {
        ++events;
        if (sink && sink->bytes > (1u << 20))
            cancelled = true;
    }
    CHashingSink* sink = nullptr;
    int events = 0;
    bool cancelled = false;
};

TEST_F(ImapSession, FiftyMebibytesArriveWholeAndCancelStopsThem)
{
    const std::string big = BigMessage();
    Deliver(big);
    Deliver(Message(2));
    Start();
    {
        CImapSession session;
        OpenInbox(session);
        CHashingSink sink;
        ASSERT_TRUE(session.Fetch(1, 2, sink)) << session.Failure().text;
        EXPECT_EQ(sink.uids, (std::vector<std::uint32_t>{1, 2}));
        ASSERT_EQ(sink.digests.size(), 2u);
        EXPECT_EQ(sink.digests[0], Sha256(big));
        EXPECT_EQ(sink.digests[1], Sha256(Message(2)));
    }
    CCancelAfter window;
    CImapSession session(&window);
    session.SetCancel([&] { return window.cancelled; });
    OpenInbox(session);
    CHashingSink sink;
    sink.slow = true;
    window.sink = &sink;
    EXPECT_FALSE(session.Fetch(1, 2, sink));
    EXPECT_EQ(session.Failure().text, MailboxText(kTextImapCancelled));
    EXPECT_TRUE(sink.uids.empty());
    EXPECT_LT(sink.bytes, big.size());
    EXPECT_GT(window.events, 0);
    EXPECT_FALSE(session.IsOpen());
}

} // namespace
} // namespace imaptest
