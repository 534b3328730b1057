// Secure connections against the scripted server speaking TLS with certificates made for the
// test: the STARTTLS, SMTPS, STLS and POP3S dialogues byte for byte (decrypted), and every way TLS
// can fail to be had, each ending before a password or a message is sent.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include <openssl/ssl.h>

#include "support/child_server.h"
#include "support/scripted_server.h"
#include "support/scratch_folder.h"
#include "support/smtp_dialogue.h"
#include "codec/base64.h"
#include "pop3/pop3_session.h"
#include "net/server_address.h"
#include "support/transport_test_support.h"

namespace {

// Shorthand for building the AUTH LOGIN lines the client is expected to send.
std::string Base64(const std::string& text) { return Base64Encode(text); }

// The test authority is trusted through SSL_CERT_FILE, as a user's own would be.
class Tls : public testing::Test {
protected:
    // Makes the certificates once for the whole suite. A failing script stops the suite and shows
    // the script's output. SSL_CERT_FILE must point at the test authority before any connection,
    // so that certificate checks go through the default trust store.
    static void SetUpTestSuite()
    {
        folder = std::make_unique<CScratchFolder>();
        std::string output;
        const int status = RunCommand("/usr/bin/python3 '" + std::string(QUILLET_TEST_DATA) +
                                          "/servers/tls_certs.py' '" + folder->Path() + "' 2>&1",
                                      &output);
        ASSERT_EQ(status, 0) << output;
        setenv("SSL_CERT_FILE", (folder->Path() + "/ca.pem").c_str(), 1);
    }
    // The variable is cleared before the folder it names is removed.
    static void TearDownTestSuite()
    {
        unsetenv("SSL_CERT_FILE");
        folder.reset();
    }

    // Appends a TLS handshake step to the script with the pair name.pem and name.key from the
    // suite's folder. Other names ("expired", "other-name", "unknown-ca") pick the other pairs the
    // script made. It returns the script so that further steps chain after it.
    static CScript& Handshake(CScript& s, const std::string& name = "server", int maxVersion = 0)
    {
        return s.Tls(folder->Path() + "/" + name + ".pem", folder->Path() + "/" + name + ".key", maxVersion);
    }

    static std::unique_ptr<CScratchFolder> folder;
};
std::unique_ptr<CScratchFolder> Tls::folder;

// The keyword is written in lower case, and StartTlsDialogue still succeeds with it, so the client
// must match the capability without regard to case.
const std::string kEhloStartTls = "250-test.example greets you\r\n250-PIPELINING\r\n250 starttls";
// A fixed Date and From keep the bytes after DATA the same on every run.
const std::string kHeader = "Date: 14 Nov 23 22:13 GMT\r\nFrom: Ann <ann@example.com>\r\n\r\n";

// After the handshake: EHLO again, CRAM-MD5 refused, AUTH LOGIN accepted, one copy, QUIT.
CScript& AuthenticatedCopy(CScript& s)
{
    // The second EHLO lists only AUTH LOGIN, yet kAuthenticatedCopy shows the client trying
    // CRAM-MD5 first. The 504 sends it on to LOGIN, whose two 334 prompts it answers with the
    // base64 of the user name and then the password.
    s.Reply("250-test.example\r\n250 AUTH LOGIN")
        .Reply("504 no CRAM-MD5")
        .Reply("334 VXNlcm5hbWU6")
        .Reply("334 UGFzc3dvcmQ6")
        .Reply("235 welcome");
    // Copy adds the replies for one message's MAIL, RCPT and DATA, and the 221 answers QUIT.
    return Copy(s, 1).Reply("221 bye");
}
// The exact decrypted bytes the server receives while AuthenticatedCopy's replies are played, in
// the same order. The body "Hello" is followed by its own CRLF and then the CRLF that comes before
// the lone dot.
const std::string kAuthenticatedCopy = "EHLO 127.0.0.1\r\nAUTH CRAM-MD5\r\nAUTH LOGIN\r\n" + Base64("ann") + "\r\n" +
                                       Base64("s3cret") + "\r\n" + kMail + Rcpt("r0@x.test") + "DATA\r\n" + kHeader +
                                       "Hello\r\n\r\n.\r\nQUIT\r\n";

// What a client sent that gave up on TLS: `sent` in the clear, then at most its TLS hello to a
// server that answered it with something else, and nothing of a login or a message.
void ExpectNothingAfter(const std::string& received, const std::string& sent)
{
    EXPECT_EQ(received.substr(0, sent.size()), sent);
    // std::min keeps substr in range when fewer bytes arrived than `sent`. That case has already
    // failed the prefix check, and `rest` is then empty.
    const std::string rest = received.substr(std::min(sent.size(), received.size()));
    // Anything after the clear-text part may only be the start of a TLS handshake record, which is
    // the client's hello.
    EXPECT_TRUE(rest.empty() || rest[0] == '\x16') << rest;
    // The whole received text is searched. "s3cret" is the password CTlsRun uses and "secret" is
    // the one the POP3 cases use.
    for (const char* secret : {"AUTH", "USER", "MAIL", "s3cret", "secret"})
        EXPECT_EQ(received.find(secret), std::string::npos) << secret;
}

// Counts ProcessEvents calls, which lets a test tell how many slices of a wait ran.
struct CCountingUi : CSilentUserInterface {
    void ProcessEvents() override { ++calls; }
    int calls = 0;
};

// Members are built in the order they are declared, so the server is listening before `rig` is
// built with its port.
struct CTlsRun {
    CScriptedServer server;
    CSessionRig rig;
    char* logBuffer = nullptr;
    std::size_t logSize = 0;
    // open_memstream keeps logBuffer and logSize current only after a flush or a close.
    std::FILE* log = open_memstream(&logBuffer, &logSize);

    CTlsRun(CScript script, const std::string& scheme) : server(std::move(script)), rig(server.Port())
    {
        rig.session.ParseServerSpec(scheme + "://127.0.0.1:" + std::to_string(server.Port()), 25);
        rig.session.SetCredentials("ann", "s3cret");
    }
    // The stream is closed before its buffer is freed, because the stream writes into that buffer
    // until it is closed.
    ~CTlsRun()
    {
        std::fclose(log);
        std::free(logBuffer);
    }
    // Returns 0 without delivering if Connect fails. Otherwise it returns Deliver's result, and
    // Quit's result plays no part.
    int Send()
    {
        if (!rig.Connect())
            return 0;
        CMailMessage m = MessageWithHeader(kHeader, 1);
        const int sent = rig.Deliver(m, log);
        rig.session.Quit();
        return sent;
    }
    // Flushes first so that the buffer holds everything written so far.
    std::string Log()
    {
        std::fflush(log);
        return std::string(logBuffer, logSize);
    }
};

TEST(ServerAddress, Table)
{
    using S = ServerSecurity;
    struct {
        const char* setting;
        ServerProtocol protocol;
        S security;
        bool known;
        const char* host;
        int port, copySize;
    } cases[] = {
        {"relay", ServerProtocol::Smtp, S::Plain, true, "relay", 0, 0},
        {"relay:2525:5", ServerProtocol::Smtp, S::Plain, true, "relay", 2525, 5},
        {"smtp://relay:26", ServerProtocol::Smtp, S::Plain, true, "relay", 26, 0},
        {"SMTP+STARTTLS://mail.example.com", ServerProtocol::Smtp, S::StartTls, true, "mail.example.com", 0, 0},
        {"smtps://mail.example.com::9", ServerProtocol::Smtp, S::Tls, true, "mail.example.com", 0, 9},
        {"smtp+starttls://[2001:db8::1]:2587:3", ServerProtocol::Smtp, S::StartTls, true, "2001:db8::1", 2587, 3},
        {"[::1]", ServerProtocol::Smtp, S::Plain, true, "::1", 0, 0},
        {"[::1", ServerProtocol::Smtp, S::Plain, true, "[::1", 0, 0},
        {"pop3s://relay", ServerProtocol::Smtp, S::Plain, false, "relay", 0, 0},
        {"pop.example.com", ServerProtocol::Pop3, S::Plain, true, "pop.example.com", 0, 0},
        {"::1", ServerProtocol::Pop3, S::Plain, true, "::1", 0, 0},   // a bare host, as it always was
        {"pop3+stls://pop.example.com:1110", ServerProtocol::Pop3, S::StartTls, true, "pop.example.com", 1110, 0},
        {"pop3s://[::1]", ServerProtocol::Pop3, S::Tls, true, "::1", 0, 0},
        {"[::1]:1995", ServerProtocol::Pop3, S::Plain, true, "::1", 1995, 0},
        {"smtps://pop.example.com", ServerProtocol::Pop3, S::Plain, false, "pop.example.com", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setting);
        const CServerAddress a = ParseServerAddress(c.setting, c.protocol);
        EXPECT_EQ(a.security, c.security);
        EXPECT_EQ(a.knownScheme, c.known);
        EXPECT_EQ(a.host, c.host);
        EXPECT_EQ(a.port, c.port);
        EXPECT_EQ(a.copySize, c.copySize);
    }
    // A scheme without a port takes that scheme's port: 587 for STARTTLS, 465 for SMTPS and 25 for
    // plain SMTP. Port 1 is never connected to here.
    CSessionRig rig(1);
    for (auto [setting, port] : {std::pair{"smtp+starttls://m", 587}, {"smtps://m", 465}, {"smtp://m", 25}}) {
        rig.session.ParseServerSpec(setting, 25);
        EXPECT_EQ(rig.session.Port(), port) << setting;
    }
    // For POP3, pop3s gives 995, while STLS and a bare host both give 110.
    CPop3Session pop;
    for (auto [setting, port] : {std::pair{"pop3s://m", 995}, {"pop3+stls://m", 110}, {"m", 110}}) {
        pop.SetServer(setting, 0);
        EXPECT_EQ(pop.GetPort(), port) << setting;
    }
}

// A password crosses a network unencrypted only over a plain connection to another machine.
TEST(ServerAddress, PasswordInClear)
{
    const struct {
        const char* setting;
        bool inClear;
    } cases[] = {
        {"mail.example.com", true},           {"smtp://mail.example.com:587", true},
        {"192.0.2.7:25:5", true},             {"[2001:db8::1]:25", true},
        {"128.0.0.1", true},                  {"127.0.0.1.example.com", true},
        {"smtp+starttls://mail.example.com", false}, {"SMTPS://mail.example.com", false},
        {"127.0.0.1:2525", false},            {"127.8.9.10", false},
        {"localhost", false},                 {"LocalHost:25", false},
        {"[::1]:2525", false},                {"", false},
        {"pop3s://mail.example.com", false},   // no scheme this server has: the run refuses it
    };
    for (const auto& c : cases)
        EXPECT_EQ(PasswordInClear(c.setting), c.inClear) << c.setting;
}

// STARTTLS, EHLO again, then authentication as over a plain connection; the log says how the
// connection is encrypted.
TEST_F(Tls, StartTlsDialogue)
{
    CScript s;
    // The greeting and the first EHLO are in clear, then the 220 answers STARTTLS. The handshake
    // and everything after it follow.
    s.Send("220 test ESMTP\r\n").Reply(kEhloStartTls).Reply("220 2.0.0 go ahead");
    AuthenticatedCopy(Handshake(s));
    CTlsRun run(s, "smtp+starttls");
    EXPECT_EQ(run.Send(), 1) << run.rig.session.GetErrorText();
    // "<TLS>" marks where the received bytes turn into decrypted ones. The client sends EHLO again
    // because the capabilities read before TLS no longer hold.
    EXPECT_EQ(run.server.Received(), "EHLO 127.0.0.1\r\nSTARTTLS\r\n<TLS>" + kAuthenticatedCopy);
    // rfind at position 0 tests whether the log starts with this text.
    EXPECT_EQ(run.Log().rfind("\r\nEncrypted connection to 127.0.0.1: TLSv1.3, TLS_", 0), 0u) << run.Log();
    EXPECT_NE(run.Log().find("\r\nMessage started: "), std::string::npos);
}

TEST_F(Tls, ImplicitTlsDialogue)
{
    CScript s;
    // With implicit TLS the handshake comes before the greeting, so the first bytes exchanged are
    // TLS.
    Handshake(s).Send("220 test ESMTP\r\n");
    AuthenticatedCopy(s);
    CTlsRun run(s, "smtps");
    EXPECT_EQ(run.Send(), 1) << run.rig.session.GetErrorText();
    EXPECT_EQ(run.server.Received(), "<TLS>" + kAuthenticatedCopy);
}

// TLS 1.2 is the oldest version spoken.
TEST_F(Tls, Tls12IsEnough)
{
    CScript s;
    // Capping the server at TLS 1.2 still lets the run succeed, and the log reports that version.
    Handshake(s, "server", TLS1_2_VERSION).Send("220 test ESMTP\r\n");
    AuthenticatedCopy(s);
    CTlsRun run(s, "smtps");
    EXPECT_EQ(run.Send(), 1) << run.rig.session.GetErrorText();
    EXPECT_EQ(run.Log().rfind("\r\nEncrypted connection to 127.0.0.1: TLSv1.2, ", 0), 0u) << run.Log();
}

// The name the user wrote is the one sent for server name indication and checked against the
// certificate.
TEST_F(Tls, ServerReachedByName)
{
    CScript s;
    // The 500 pushes the client to HELO. The received text shows EHLO carrying the written name,
    // localhost, while HELO carries client.test.
    Handshake(s).Send("220 test ESMTP\r\n").Reply("500 no EHLO").Reply("250 hello").Reply("221 bye");
    CScriptedServer server(s);
    CSessionRig rig(server.Port());
    rig.session.ParseServerSpec("smtps://localhost:" + std::to_string(server.Port()), 25);
    EXPECT_EQ(rig.Connect(), 1) << rig.session.GetErrorText();
    EXPECT_EQ(rig.session.Quit(), 1);
    EXPECT_EQ(server.Received(), "<TLS>EHLO localhost\r\nHELO client.test\r\nQUIT\r\n");
}

// Bytes a server (or a man in the middle) sends after its 220 to STARTTLS and before the
// handshake are dropped, never read as the answer to the EHLO that follows it.
TEST_F(Tls, PlainBytesBeforeTheHandshakeAreDropped)
{
    CScript s;
    // Line() takes the STARTTLS command. The same clear packet then carries the 220 and a forged
    // EHLO reply offering AUTH PLAIN. The expected bytes show CRAM-MD5 and LOGIN but no PLAIN, so
    // the forged reply was never read.
    s.Send("220 test ESMTP\r\n").Reply(kEhloStartTls).Line().Send("220 go ahead\r\n250-injected\r\n250 AUTH PLAIN\r\n");
    AuthenticatedCopy(Handshake(s));
    CTlsRun run(s, "smtp+starttls");
    EXPECT_EQ(run.Send(), 1) << run.rig.session.GetErrorText();
    EXPECT_EQ(run.server.Received(), "EHLO 127.0.0.1\r\nSTARTTLS\r\n<TLS>" + kAuthenticatedCopy);
}

// No downgrade: whenever TLS cannot be had the connection ends there, before any password or
// message, with a text that names the server and the reason.
TEST_F(Tls, NoDowngrade)
{
    struct {
        const char* name;
        const char* scheme;
        std::function<void(CScript&)> script;
        std::string text;
        // The bytes allowed to reach the server in clear before the client gives up.
        std::string sent;
        bool stalls = false;   // the server goes quiet: only then is a short wait meant to run out
    } cases[] = {
        {"STARTTLS not offered", "smtp+starttls",
         [](CScript& s) { s.Send("220 test\r\n").Reply("250-test\r\n250 AUTH LOGIN").Hang(); },
         "The server 127.0.0.1 does not offer STARTTLS: nothing was sent without encryption", "EHLO 127.0.0.1\r\n"},
        {"EHLO refused", "smtp+starttls", [](CScript& s) { s.Send("220 test\r\n").Reply("502 no").Hang(); },
         "The server 127.0.0.1 does not offer STARTTLS: nothing was sent without encryption", "EHLO 127.0.0.1\r\n"},
        {"STARTTLS refused", "smtp+starttls",
         [](CScript& s) { s.Send("220 test\r\n").Reply(kEhloStartTls).Reply("454 4.7.0 TLS not available").Hang(); },
         "The server 127.0.0.1 refused STARTTLS: 454 4.7.0 TLS not available", "EHLO 127.0.0.1\r\nSTARTTLS\r\n"},
        {"closed instead of answering STARTTLS", "smtp+starttls",
         [](CScript& s) { s.Send("220 test\r\n").Reply(kEhloStartTls).Line().Close(); },
         "The server 127.0.0.1 did not answer STARTTLS", "EHLO 127.0.0.1\r\nSTARTTLS\r\n"},
        {"garbage instead of a TLS record", "smtp+starttls",
         [](CScript& s) {
             // Read as a TLS record header, this text makes OpenSSL report a wrong version number.
             s.Send("220 test\r\n").Reply(kEhloStartTls).Reply("220 go").Send("this is no TLS record\r\n").Hang();
         },
         "The secure connection to 127.0.0.1 failed: wrong version number", "EHLO 127.0.0.1\r\nSTARTTLS\r\n"},
        {"closed mid-handshake", "smtp+starttls",
         [](CScript& s) { s.Send("220 test\r\n").Reply(kEhloStartTls).Reply("220 go").Pause(50ms).Close(); },
         "The server 127.0.0.1 closed the connection during the secure handshake", "EHLO 127.0.0.1\r\nSTARTTLS\r\n"},
        {"stalled handshake", "smtp+starttls",
         [](CScript& s) { s.Send("220 test\r\n").Reply(kEhloStartTls).Reply("220 go").Hang(); },
         "The server 127.0.0.1 did not complete the secure handshake in time", "EHLO 127.0.0.1\r\nSTARTTLS\r\n", true},
        {"certificate for another name", "smtp+starttls",
         [](CScript& s) { Handshake(s.Send("220 test\r\n").Reply(kEhloStartTls).Reply("220 go"), "other-name"); },
         "The certificate of 127.0.0.1 is for another name", "EHLO 127.0.0.1\r\nSTARTTLS\r\n<TLS>"},
        {"expired certificate", "smtps", [](CScript& s) { Handshake(s, "expired"); },
         "The certificate of 127.0.0.1 has expired", "<TLS>"},
        {"unknown authority", "smtps", [](CScript& s) { Handshake(s, "unknown-ca"); },
         "The certificate of 127.0.0.1 is not trusted: unable to get local issuer certificate", "<TLS>"},
        {"server speaking TLS 1.1 at most", "smtps", [](CScript& s) { Handshake(s, "server", TLS1_1_VERSION); },
         "The secure connection to 127.0.0.1 failed: tlsv1 alert protocol version", "<TLS>"},
        {"plain greeting where TLS was due", "smtps", [](CScript& s) { s.Send("220 plain text here\r\n").Hang(); },
         "The secure connection to 127.0.0.1 failed: wrong version number", ""},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        CScript s;
        c.script(s);
        CTlsRun run(s, c.scheme);
        CTransportLimits limits = PatientLimits();
        if (c.stalls)
            limits.replyWait = 300ms;
        run.rig.session.SetLimits(limits);
        EXPECT_EQ(run.rig.Connect(), 0);
        EXPECT_EQ(run.rig.session.State(), SmtpState::Failed);
        EXPECT_TRUE(run.rig.session.SecureConnectionFailed());
        EXPECT_EQ(run.rig.session.GetErrorText(), c.text);
        EXPECT_FALSE(run.rig.session.First().Channel().IsOpen());
        // In the certificate cases `sent` ends in "<TLS>": the handshake took place, but nothing
        // encrypted followed it.
        ExpectNothingAfter(run.server.Received(), c.sent);
    }
}

// After the server's closing alert every reply ends at once, as after a plain hang-up, even
// though the server keeps the connection open: no wait for the reply limit.
TEST_F(Tls, ClosingAlertEndsEveryLaterReply)
{
    CScript s;
    // After HELO the server reads one more line, sends its TLS closing alert and keeps the socket
    // open.
    Handshake(s).Send("220 test\r\n").Reply("500 no EHLO").Reply("250 hello").Line().TlsClose().Hang();
    CScriptedServer server(s);
    CCountingUi ui;
    CFixedPlatform platform;
    CSmtpLanes session(ui, platform);
    CTransportLimits limits = ShortLimits();
    // Long limits make the time spent visible: if the client waited for the limit, the Deliver and
    // Quit replies would take 30 s and thousands of event calls.
    limits.replyWait = limits.dataEndWait = 30s;
    session.SetLimits(limits);
    session.ParseServerSpec("smtps://127.0.0.1:" + std::to_string(server.Port()), 25);
    ASSERT_EQ(session.Connect(), 1) << session.GetErrorText();
    CMailMessage m = MessageWithHeader(kHeader, 1);
    EXPECT_EQ(session.Deliver(m, nullptr), 0);
    EXPECT_EQ(session.GetErrorText(), "0:SMTP server error");
    // Counts only the calls made while Quit waits.
    ui.calls = 0;
    EXPECT_EQ(session.Quit(), 0);
    EXPECT_EQ(session.GetErrorText(), "0:SMTP server didn't terminate session");
    EXPECT_LT(ui.calls, 300);   // a wait for the limit runs 3000 slices of 10 ms
}

// A handshake that stalls keeps the window alive: events run between the slices of its wait.
TEST_F(Tls, EventsRunDuringTheHandshake)
{
    CCountingUi ui;
    CScript s;
    // The server goes quiet after its 220, so the handshake stalls until replyWait runs out.
    s.Send("220 test\r\n").Reply(kEhloStartTls).Reply("220 go").Hang();
    CScriptedServer server(s);
    CFixedPlatform platform;
    CSmtpSession session(ui, platform);
    CTransportLimits limits = ShortLimits();
    limits.replyWait = 500ms;
    session.SetLimits(limits);
    session.ParseServerSpec("smtp+starttls://127.0.0.1:" + std::to_string(server.Port()), 25);
    // Counts only the calls made during Connect.
    ui.calls = 0;
    EXPECT_EQ(session.Connect(), 0);
    EXPECT_GE(ui.calls, 10);   // 500 ms of 10 ms slices
}

TEST_F(Tls, UnknownSchemeConnectsNowhere)
{
    CSessionRig rig(1);
    // The scheme is refused before any connection is made, so port 1 is never tried.
    rig.session.ParseServerSpec("smtp+tls://mail.example.com", 25);
    EXPECT_EQ(rig.Connect(), 0);
    EXPECT_EQ(rig.session.GetErrorText(),
              "The server setting smtp+tls://mail.example.com names an unknown scheme: use smtp, smtp+starttls or smtps");
}

TEST_F(Tls, Pop3Dialogues)
{
    struct {
        const char* name;
        const char* scheme;
        std::function<void(CScript&)> script;
        int login;
        std::string text;
        std::string sent;
    } cases[] = {
        {"STLS", "pop3+stls",
         [](CScript& s) {
             // "+OK begin TLS" answers STLS, and then come the handshake and the replies to USER,
             // PASS and QUIT. A successful login leaves the text "OK".
             Handshake(s.Send("+OK ready\r\n").Reply("+OK begin TLS")).Reply("+OK").Reply("+OK in").Reply("+OK bye");
         },
         1, "OK", "STLS\r\n<TLS>USER ann\r\nPASS secret\r\nQUIT\r\n"},
        {"POP3S", "pop3s",
         [](CScript& s) { Handshake(s).Send("+OK ready\r\n").Reply("+OK").Reply("+OK in").Reply("+OK bye"); }, 1,
         "OK", "<TLS>USER ann\r\nPASS secret\r\nQUIT\r\n"},
        {"STLS refused", "pop3+stls", [](CScript& s) { s.Send("+OK ready\r\n").Reply("-ERR not here").Hang(); }, 0,
         "The server 127.0.0.1 refused STLS: -ERR not here", "STLS\r\n"},
        {"POP3S with a certificate for another name", "pop3s", [](CScript& s) { Handshake(s, "other-name"); }, 0,
         "The certificate of 127.0.0.1 is for another name", "<TLS>"},
        {"STLS answered with garbage", "pop3+stls",
         [](CScript& s) { s.Send("+OK ready\r\n").Reply("+OK go").Send("nonsense\r\n").Hang(); }, 0,
         "The secure connection to 127.0.0.1 failed: wrong version number", "STLS\r\n"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        CScript s;
        c.script(s);
        CScriptedServer server(s);
        {
            CPop3Session pop(std::string(c.scheme) + "://127.0.0.1:" + std::to_string(server.Port()), 0, "ann",
                             "secret");
            pop.SetLimits(PatientLimits());
            EXPECT_EQ(pop.Login(), c.login);
            if (c.login) {
                EXPECT_EQ(pop.Quit(), 1);
            }
            EXPECT_EQ(pop.GetErrorText(), c.text);
        }
        // Only a successful dialogue is compared byte for byte. A failed one is checked to have
        // sent nothing beyond its clear-text part.
        if (c.login)
            EXPECT_EQ(server.Received(), c.sent);
        else
            ExpectNothingAfter(server.Received(), c.sent);
    }
}

}  // namespace
