// The POP3 login: scripted dialogues byte for byte, and a real dovecot on loopback.
#include <gtest/gtest.h>

#include "support/child_server.h"
#include "support/scripted_server.h"
#include "pop3/pop3_session.h"
#include "support/transport_test_support.h"

namespace {

// One scripted dialogue and what the session must make of it; `quit` is the expected second Quit
// result and stays 1 except where the server refuses the logout.
struct Pop3Case {
    const char* name;
    CScript script;
    int login;
    std::string errorText;     // after Login, or after Quit when Login succeeded
    std::string sent;          // everything the client sent, QUIT included
    int quit = 1;
};

// Each `sent` shows where the client stops: a refused greeting sends nothing, a refused user sends
// no PASS, and QUIT goes out only after a successful login.
std::vector<Pop3Case> Pop3Cases()
{
    const char* full = "USER ann\r\nPASS secret\r\nQUIT\r\n";
    std::vector<Pop3Case> cases;
    cases.push_back({"accepted", CScript().Send("+OK ready\r\n").Reply("+OK").Reply("+OK in").Reply("+OK bye"), 1,
                     "OK", full});
    // A greeting starting with lowercase "-err" is expected to log in, so only the exact "-ERR"
    // prefix is taken as a refusal.
    cases.push_back({"lowercase -err counts as acceptance",
                     CScript().Send("-err odd but fine\r\n").Reply("+OK").Reply("+OK").Reply("+OK"), 1, "OK", full});
    // The greeting arrives in three pieces 20 ms apart; USER must not go out before the whole line
    // up to CRLF has been read.
    cases.push_back({"greeting split across packets",
                     CScript().SendPieces({"+OK Dove", "cot re", "ady.\r\n"}, 20ms).Reply("-ERR no such user"), 0,
                     "Bad user name", "USER ann\r\n"});
    cases.push_back({"greeting refused", CScript().Send("-ERR busy\r\n"), 0, "Server didn't connect", ""});
    cases.push_back({"user refused", CScript().Send("+OK\r\n").Reply("-ERR who?"), 0, "Bad user name", "USER ann\r\n"});
    cases.push_back({"password refused", CScript().Send("+OK\r\n").Reply("+OK").Reply("-ERR [AUTH] failed"), 0,
                     "Invalid username/password combination", "USER ann\r\nPASS secret\r\n"});
    // A hang-up where the PASS reply belongs is reported as a refused password, not as a socket
    // error.
    cases.push_back({"hang-up instead of the password reply", CScript().Send("+OK\r\n").Reply("+OK").Line().Close(), 0,
                     "Invalid username/password combination", "USER ann\r\nPASS secret\r\n"});
    cases.push_back({"hang-up instead of the greeting", CScript().Close(), 0, "Server didn't connect", ""});
    // The server never answers USER, so the reply wait runs out and the text is "Socket Error".
    cases.push_back({"silent server", CScript().Send("+OK\r\n").Hang(), 0, "Socket Error", "USER ann\r\n"});
    // Login succeeds, but the refused QUIT makes Quit return 0, and its error text replaces "OK".
    cases.push_back({"logout refused", CScript().Send("+OK\r\n").Reply("+OK").Reply("+OK").Reply("-ERR cannot"), 1,
                     "Error while QUITting", full, 0});
    // Closing the connection after QUIT still counts as a clean logout.
    cases.push_back({"hang-up after QUIT", CScript().Send("+OK\r\n").Reply("+OK").Reply("+OK").Line().Close(), 1, "OK",
                     full});
    return cases;
}

TEST(Pop3Session, Dialogues)
{
    for (Pop3Case& c : Pop3Cases()) {
        SCOPED_TRACE(c.name);
        // A fresh server per case, so `Received` holds only this dialogue's bytes.
        CScriptedServer server(c.script);
        {
            CPop3Session pop("127.0.0.1", server.Port(), "ann", "secret");
            // Only the silent server's wait is meant to run out; every other answer comes, if
            // late on a busy machine.
            CTransportLimits limits = PatientLimits();
            // Only the silent-server case shortens the wait to 200 ms; with the patient limits it
            // would stall the suite.
            if (c.errorText == "Socket Error")
                limits.replyWait = 200ms;
            pop.SetLimits(limits);
            EXPECT_EQ(pop.Login(), c.login);
            EXPECT_EQ(pop.LoggedIn(), c.login != 0);
            if (c.login) {
                // A second Login while logged in returns 1 without sending anything; the byte
                // comparison after the session's scope proves it.
                EXPECT_EQ(pop.Login(), 1);   // already in: nothing sent
                EXPECT_EQ(pop.Quit(), c.quit);
                EXPECT_FALSE(pop.LoggedIn());
            }
            EXPECT_EQ(pop.GetErrorText(), c.errorText);
            // Quit while logged out returns 1 and sends nothing, and it leaves the error text
            // unchanged.
            EXPECT_EQ(pop.Quit(), 1);   // logged out: nothing sent
        }
        // Checked after the session is destroyed, so anything it sent while going away would show
        // here too.
        EXPECT_EQ(server.Received(), c.sent);
    }
}

// A line break in a credential would smuggle in a command of its own: it is never sent.
TEST(Pop3Session, CredentialWithLineBreakIsNotSent)
{
    CScript script;
    script.Send("+OK\r\n").Reply("+OK");
    CScriptedServer server(script);
    {
        // The length 11 is explicit so that every byte, CR and LF included, is part of the
        // password.
        CPop3Session pop("127.0.0.1", server.Port(), "ann", std::string("pw\r\nDELE 1", 11));
        pop.SetLimits(ShortLimits());
        EXPECT_EQ(pop.Login(), 0);
        EXPECT_EQ(pop.GetErrorText(), "Invalid username/password combination");
    }
    // Only USER reached the server: a password holding CR LF makes Login fail before PASS is
    // written; it is not stripped and sent.
    EXPECT_EQ(server.Received(), "USER ann\r\n");
}

// An unreachable POP server keeps the program's words and says beneath them which server and
// why: the same cause texts as the SMTP connection's.
TEST(Pop3Session, UnreachableServerSaysWhy)
{
    // Takes the port of a server that is closed again at once, so nothing listens there when Login
    // connects.
    int freePort;
    {
        CScriptedServer server(CScript{});
        freePort = server.Port();
    }
    const std::string port = std::to_string(freePort);
    struct {
        std::string host;
        std::string detail;
    } cases[] = {
        {"127.0.0.1", "127.0.0.1:" + port + ": connection refused"},
        {"::1", "[::1]:" + port + ": connection refused"},
        {"no-such-host.invalid", "no-such-host.invalid: no such host"},
    };
    for (const auto& c : cases) {
        CPop3Session pop(c.host, freePort, "ann", "secret");
        EXPECT_EQ(pop.Login(), 0) << c.host;
        EXPECT_EQ(pop.GetErrorText(), "Unable to connect to server") << c.host;
        EXPECT_EQ(pop.Failure().detail, c.detail) << c.host;
        // Each of the three causes is marked temporary.
        EXPECT_TRUE(pop.Failure().temporary) << c.host;
    }
}

TEST(Pop3Session, UnreachableServer)
{
    int freePort;
    {
        CScriptedServer server(CScript{});
        freePort = server.Port();
    }
    CPop3Session pop("127.0.0.1", freePort, "ann", "secret");
    EXPECT_EQ(pop.Login(), 0);
    EXPECT_EQ(pop.GetErrorText(), "Unable to connect to server");
    CPop3Session nowhere("no-such-host.invalid", 110, "ann", "secret");
    EXPECT_EQ(nowhere.Login(), 0);
    EXPECT_EQ(nowhere.GetErrorText(), "Unable to connect to server");
}

TEST(Pop3Session, SettersChangeOnlyWhatIsGiven)
{
    // A default session has port 110 and the error text "OK".
    CPop3Session pop;
    EXPECT_EQ(pop.GetPort(), 110);
    EXPECT_EQ(pop.GetErrorText(), "OK");
    // With no host given, the port of 995 is ignored and the port stays 110.
    pop.SetServer(std::nullopt, 995);
    EXPECT_EQ(pop.GetPort(), 110);
    pop.SetServer("pop.test", 1110);
    EXPECT_EQ(pop.GetHost(), "pop.test");
    EXPECT_EQ(pop.GetPort(), 1110);
    // With no password given, the user name is not set either: the two change only together.
    pop.SetCredentials("ann", std::nullopt);
    EXPECT_EQ(pop.GetUserName(), "");
    pop.SetCredentials("ann", "pw");
    EXPECT_EQ(pop.GetUserName(), "ann");
    EXPECT_EQ(pop.GetPassword(), "pw");
}

// dovecot, started from a generated configuration on a free port.
class RealPop3 : public testing::Test {
protected:
    // Starts the helper script on a free port with these credentials; a port of 0 means it did not
    // start, and Failure says why.
    void SetUp() override
    {
        ASSERT_FALSE(folder.Path().empty());
        server = std::make_unique<CChildServer>(
            "pop3_server.py", std::vector<std::string>{"--folder", folder.Path(), "--user", "ann", "--password", "s3cret"});
        ASSERT_NE(server->Port(), 0) << server->Failure();
    }

    CScratchFolder folder;
    std::unique_ptr<CChildServer> server;
};

TEST_F(RealPop3, LoginAndQuitWithTheRightPassword)
{
    CPop3Session pop("127.0.0.1", server->Port(), "ann", "s3cret");
    pop.SetLimits(PatientLimits());
    ASSERT_EQ(pop.Login(), 1) << pop.GetErrorText();
    EXPECT_EQ(pop.Quit(), 1) << pop.GetErrorText();
    // `rfind` with position 0 tests only for a prefix: the reply to QUIT must begin with "+OK".
    EXPECT_EQ(pop.LastReply().rfind("+OK", 0), 0u) << pop.LastReply();
}

TEST_F(RealPop3, WrongPasswordIsRefused)
{
    CPop3Session pop("localhost", server->Port(), "ann", "wrong");
    pop.SetLimits(PatientLimits());
    EXPECT_EQ(pop.Login(), 0);
    EXPECT_EQ(pop.GetErrorText(), "Invalid username/password combination");
    EXPECT_FALSE(pop.LoggedIn());
}

}  // namespace
