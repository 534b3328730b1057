// OAuth 2.0 sign-in in the SMTP session against the scripted server over TLS: OAUTHBEARER
// (RFC 7628) when EHLO lists it, else XOAUTH2, an initial response too long for the AUTH line,
// and every refusal ending Connect with the server's status and nothing sent after it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "support/child_server.h"
#include "support/scripted_server.h"
#include "support/loopback.h"
#include "support/scratch_folder.h"
#include "support/smtp_dialogue.h"
#include "codec/base64.h"
#include "support/transport_test_support.h"

namespace {

std::string Base64(const std::string& text)
{
    return Base64Encode(text);
}

const std::string kToken = "eyJhbGciOiJSUzI1NiJ9.eyJzdWIiOiJhbm4ifQ.c2lnbmF0dXJl";
const std::string kHeader = "Date: 14 Nov 23 22:13 GMT\r\nFrom: Ann <ann@example.com>\r\n\r\n";
const std::string kCopy = kMail + Rcpt("r0@x.test") + "DATA\r\n" + kHeader + "Hello\r\n\r\n.\r\nQUIT\r\n";

std::string Bearer(const std::string& user, const std::string& token, int port)
{
    return Base64("n,a=" + user + ",\x01host=127.0.0.1\x01port=" + std::to_string(port) + "\x01" + "auth=Bearer " +
                  token + "\x01\x01");
}

std::string XOAuth2(const std::string& user, const std::string& token)
{
    return Base64("user=" + user + "\x01" + "auth=Bearer " + token + "\x01\x01");
}

class OAuth : public testing::Test {
protected:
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
    static void TearDownTestSuite()
    {
        unsetenv("SSL_CERT_FILE");
        folder.reset();
    }
    // An smtps server whose EHLO answer is `ehlo`, then `rest`.
    static CScript Server(const std::string& ehlo)
    {
        CScript s;
        s.Tls(folder->Path() + "/server.pem", folder->Path() + "/server.key").Send("220 test ESMTP\r\n").Reply(ehlo);
        return s;
    }

    static std::unique_ptr<CScratchFolder> folder;
};
std::unique_ptr<CScratchFolder> OAuth::folder;

struct CRig {
    CScriptedServer server;
    CSessionRig rig;
    CRig(CScript script, const std::string& user, const std::string& token) : server(std::move(script)), rig(server.Port())
    {
        rig.session.ParseServerSpec("smtps://127.0.0.1:" + std::to_string(server.Port()), 25);
        rig.session.SetCredentials(user, token);
        rig.session.SetSignIn(1);
    }
    int Send()
    {
        if (!rig.Connect())
            return 0;
        CMailMessage m = MessageWithHeader(kHeader, 1);
        const int sent = rig.Deliver(m, nullptr);
        rig.session.Quit();
        return sent;
    }
};

TEST_F(OAuth, MechanismFollowsTheEhloReply)
{
    const std::string longToken(700, 't');
    struct {
        const char* name;
        std::string ehlo;
        std::string token;
        std::function<std::string(int port)> dialogue;   // the client's lines up to its copy
        std::vector<std::string> replies;                // the server's, after EHLO's
    } cases[] = {
        {"OAUTHBEARER listed", "250-test\r\n250-AUTH PLAIN XOAUTH2 OAUTHBEARER\r\n250 8BITMIME", kToken,
         [](int port) { return "AUTH OAUTHBEARER " + Bearer("ann", kToken, port) + "\r\n"; }, {"235 2.7.0 ok"}},
        {"only XOAUTH2 listed", "250-test\r\n250 AUTH LOGIN XOAUTH2", kToken,
         [](int) { return "AUTH XOAUTH2 " + XOAuth2("ann", kToken) + "\r\n"; }, {"235 2.7.0 ok"}},
        {"neither listed: XOAUTH2", "250 test", kToken,
         [](int) { return "AUTH XOAUTH2 " + XOAuth2("ann", kToken) + "\r\n"; }, {"235 2.7.0 ok"}},
        // RFC 4954 4: no initial response that would make the line longer than 512 octets.
        {"long token after an empty prompt", "250-test\r\n250 AUTH OAUTHBEARER", longToken,
         [&](int port) { return "AUTH OAUTHBEARER\r\n" + Bearer("ann", longToken, port) + "\r\n"; },
         {"334 ", "235 2.7.0 ok"}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        CScript s = Server(c.ehlo);
        for (const std::string& reply : c.replies)
            s.Reply(reply);
        Copy(s, 1).Reply("221 bye");
        CRig run(s, "ann", c.token);
        EXPECT_EQ(run.Send(), 1) << run.rig.session.GetErrorText();
        EXPECT_EQ(run.server.Received(), "<TLS>EHLO 127.0.0.1\r\n" + c.dialogue(run.server.Port()) + kCopy);
    }
}

// The JSON challenge is answered as each mechanism asks, the 535 read, and the run ends with
// the status (and scope): no other method, no HELO, no MAIL.
TEST_F(OAuth, RefusalsEndConnectWithTheStatus)
{
    const std::string bearerEhlo = "250-test\r\n250 AUTH OAUTHBEARER XOAUTH2";
    struct {
        const char* name;
        std::string ehlo;
        std::vector<std::string> replies;
        std::string answer;   // the client's line after its AUTH
        std::string text;
        std::string status;
    } cases[] = {
        {"OAUTHBEARER, expired", bearerEhlo,
         {"334 " + Base64(R"({"status":"401","schemes":"bearer","scope":"https://mail.test/"})"),
          "535 5.7.8 Authentication credentials invalid"},
         "AQ==\r\n", "The server 127.0.0.1 refused the access token (status 401, scope https://mail.test/)", "401"},
        {"XOAUTH2, invalid", "250-test\r\n250 AUTH XOAUTH2",
         {"334 " + Base64(R"({"status":"400","schemes":"Bearer"})"), "535 5.7.8 Username and Password not accepted"},
         "\r\n", "The server 127.0.0.1 refused the access token (status 400)", "400"},
        {"challenge that is not JSON", bearerEhlo, {"334 bm90IGpzb24=", "535 5.7.8 no"}, "AQ==\r\n",
         "The server 127.0.0.1 refused the access token (status ?)", "?"},
        {"refused without a challenge", bearerEhlo, {"535 5.7.139 Authentication unsuccessful, basic auth is disabled"},
         "", "The server 127.0.0.1 did not accept OAuth 2.0 sign-in: 535 5.7.139 Authentication unsuccessful, basic auth is disabled", ""},
        {"mechanism unknown", bearerEhlo, {"504 5.5.4 Unrecognized authentication type"}, "",
         "The server 127.0.0.1 did not accept OAuth 2.0 sign-in: 504 5.5.4 Unrecognized authentication type", ""},
        {"EHLO refused", "500 no EHLO", {}, "", "The server 127.0.0.1 did not accept OAuth 2.0 sign-in: 500 no EHLO", ""},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        CScript s = Server(c.ehlo);
        for (const std::string& reply : c.replies)
            s.Reply(reply);
        s.Line().Close();   // whatever comes next is recorded, and answered by nothing
        CRig run(s, "ann", kToken);
        EXPECT_EQ(run.rig.Connect(), 0);
        EXPECT_EQ(run.rig.session.GetErrorText(), c.text);
        EXPECT_EQ(run.rig.session.TokenStatus(), c.status);
        EXPECT_TRUE(run.rig.session.SecureConnectionFailed()) << "a POP login would mend nothing";
        const std::string received = run.server.Received();
        const std::size_t auth = received.find("AUTH ");
        ASSERT_EQ(c.replies.empty(), auth == std::string::npos) << received;
        const std::string after = auth == std::string::npos ? received.substr(received.find("\r\n") + 2)
                                                            : received.substr(received.find("\r\n", auth) + 2);
        EXPECT_EQ(after, c.answer) << received;
    }
}

// No token ever goes over a connection without TLS: Connect fails before connecting at all.
TEST_F(OAuth, PlainConnectionIsRefusedBeforeConnecting)
{
    const int closed = ClosedPort();
    CSessionRig rig(closed);
    rig.session.SetCredentials("ann", kToken);
    rig.session.SetSignIn(1);
    EXPECT_EQ(rig.Connect(), 0);
    EXPECT_EQ(rig.session.GetErrorText(), "Signing in with OAuth 2.0 needs a secure connection, and the server setting 127.0.0.1:" +
                                         std::to_string(closed) + " asks for none: use smtps:// or smtp+starttls://");
    EXPECT_TRUE(rig.session.SecureConnectionFailed());
    EXPECT_EQ(rig.session.GetErrorText().find(kToken), std::string::npos);
}

}  // namespace
