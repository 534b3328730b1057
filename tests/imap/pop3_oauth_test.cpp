// POP3 sign-in with an OAuth access token against a real Dovecot validating the tokens of a real
// authorization server: OAUTHBEARER over pop3s and pop3+stls (the token too long for the AUTH
// line, so after the server's "+ "), XOAUTH2 where that is all there is, the text for a token that
// does not cover the mailbox, and no token ever sent without TLS.
#include "imap_fixture.h"
#include "pop3/pop3_session.h"

namespace imaptest {
namespace {

class Pop3OAuth : public CImapServerTest {
protected:
    bool SignIn(const std::string& setting, const std::string& token, std::string& failure)
    {
        CPop3Session pop(setting, 0, kUser, token);
        pop.SetLimits(PatientLimits());
        pop.SetOAuth(true);
        const bool in = pop.Login() == 1;
        failure = pop.errorText;
        if (in) {
            EXPECT_EQ(pop.Quit(), 1);
        }
        return in;
    }
};

TEST_F(Pop3OAuth, SignsInWithATokenOverTlsOnly)
{
    Start({"--no-password", "--oauth", "--scope", "pop3"});
    const std::string good = Token("imap pop3");
    ASSERT_GT(good.size(), 255u);
    const std::string pop3s = "pop3s://127.0.0.1:" + ports["pop3s"];
    struct Case {
        const char* name;
        std::string setting, token, failure;
    };
    const Case cases[] = {
        {"pop3s", pop3s, good, ""},
        {"pop3+stls", "pop3+stls://127.0.0.1:" + ports["pop3"], good, ""},
        {"scope not covered", pop3s, Token("smtp"),
         "The mailbox 127.0.0.1:" + ports["pop3s"] +
             " did not accept the sign-in of ann (invalid_token): sign in again (Settings, or quillet --sign-in LISTFILE)"},
        {"no TLS", "pop3://127.0.0.1:" + ports["pop3"], good,
         "Signing in to the mailbox with OAuth 2.0 needs a secure connection, and pop3://127.0.0.1:" + ports["pop3"] +
             " asks for none: use imaps://, imap+starttls://, pop3s:// or pop3+stls://"},
    };
    for (const Case& c : cases) {
        std::string failure;
        EXPECT_EQ(SignIn(c.setting, c.token, failure), c.failure.empty()) << c.name << ": " << failure;
        if (!c.failure.empty()) {
            EXPECT_EQ(failure, c.failure) << c.name;
        }
    }
    const std::string login = "pop3-login: Info: Login: user=<ann>, method=OAUTHBEARER";
    ASSERT_TRUE(LogSays(login, 2));
    // The plain connection never got as far as AUTH.
    EXPECT_TRUE(Await([&] {
        const std::string log = DovecotLog();
        const std::size_t plain = log.find("(no auth attempts in ");
        return plain != std::string::npos && log.find("rip=127.0.0.2, lip=127.0.0.1, session=", plain) != std::string::npos;
    })) << DovecotLog();
    const std::string log = DovecotLog();
    std::size_t logins = 0;
    for (std::size_t at = log.find(login); at != std::string::npos; at = log.find(login, at + 1)) {
        ++logins;
        EXPECT_NE(log.substr(at, log.find('\n', at) - at).find(", TLS"), std::string::npos);
    }
    EXPECT_EQ(logins, 2u) << log;
}

TEST_F(Pop3OAuth, Xoauth2WhereItIsAllThereIs)
{
    Start({"--no-password", "--oauth", "--mechanisms", "xoauth2"});
    std::string failure;
    EXPECT_TRUE(SignIn("pop3s://127.0.0.1:" + ports["pop3s"], Token("pop3"), failure)) << failure;
    EXPECT_TRUE(LogSays("pop3-login: Info: Login: user=<ann>, method=XOAUTH2")) << DovecotLog();
}

} // namespace
} // namespace imaptest
