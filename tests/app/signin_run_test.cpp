// Where a run takes its password or token from, with a keeper standing in for the desktop
// keyring: the kept password over the list file's, a keyring that fails ending the run before
// any connection, and a kept token never sent over a plain connection.
#include <gtest/gtest.h>

#include <ctime>
#include <fstream>
#include <map>
#include <memory>

#include "send_run.h"
#include "signin/token_keeper.h"
#include "support/loopback.h"
#include "support/scratch_folder.h"
#include "support/test_files.h"
#include "codec/base64.h"
#include "support/scripted_server.h"
#include "support/transport_test_support.h"

namespace {

class CFakeKeeper : public CTokenKeeper {
public:
    bool Load(const std::string& key, COAuthTokens& tokens, bool& found, std::string& failure) override
    {
        found = this->tokens.count(key) != 0;
        if (found)
            tokens = this->tokens[key];
        failure = broken;
        return broken.empty();
    }
    bool Store(const std::string& key, const COAuthTokens& tokens, std::string& failure) override
    {
        this->tokens[key] = tokens;
        failure = broken;
        return broken.empty();
    }
    bool LoadPassword(const std::string& key, std::string& password, bool& found, std::string& failure) override
    {
        found = passwords.count(key) != 0;
        if (found)
            password = passwords[key];
        failure = broken;
        return broken.empty();
    }
    bool StorePassword(const std::string& key, const std::string& password, std::string& failure) override
    {
        passwords[key] = password;
        failure = broken;
        return broken.empty();
    }

    std::map<std::string, COAuthTokens> tokens;
    std::map<std::string, std::string> passwords;
    std::string broken;   // set: the keyring is locked or absent
};

std::string Base64(const std::string& text)
{
    return Base64Encode(text);
}

struct CKeyringRun {
    CScratchFolder folder;
    CMemorySettingsStore settings;
    CSilentUserInterface ui;
    std::shared_ptr<CFakeKeeper> keeper = std::make_shared<CFakeKeeper>();

    CSendResult Run(const std::string& server, const std::string& listPassword)
    {
        const std::string dir = folder.Path();
        std::ofstream(dir + "/note.msg", std::ios::binary) << "From: a@example.com\r\nTo: \r\nSubject: Hi\r\n\r\nHello\r\n";
        std::ofstream(dir + "/note.lst", std::ios::binary)
            << "0\r\n" << server << "\r\n127.0.0.1\r\nann\r\n" << listPassword << "\r\n" << dir << "/note.msg";
        CSendContext context(settings, ui);
        context.tokenKeeper = keeper;
        context.LoadList(dir + "/note.lst");
        return context.Send(0, "b@example.com");
    }
};

// AUTH LOGIN as ann, then the connection drops: what password came is all that matters.
CScript LoginScript()
{
    CScript s;
    s.Send("220 test\r\n").Reply("250-test\r\n250 AUTH LOGIN").Reply("504 no").Reply("334 VXNlcm5hbWU6")
        .Reply("334 UGFzc3dvcmQ6").Line().Close();
    return s;
}

TEST(SignInRun, KeyringPasswordStandsForTheListFiles)
{
    struct {
        const char* name;
        bool kept;
        std::string sent;
    } cases[] = {
        {"kept in the keyring", true, "kept-pw"},
        {"nothing kept yet: the list file's", false, "list-pw"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CScriptedServer server(LoginScript());
        CKeyringRun run;
        run.settings.Write(kKeyring, 1);
        const std::string smtp = "127.0.0.1:" + std::to_string(server.Port());
        if (c.kept)
            run.keeper->passwords[PasswordKey(smtp, "ann")] = "kept-pw";
        run.Run(smtp, "list-pw");
        const std::string received = server.Received();
        EXPECT_NE(received.find(Base64(c.sent) + "\r\n"), std::string::npos) << received;
        EXPECT_EQ(received.find(Base64(c.kept ? "list-pw" : "kept-pw")), std::string::npos) << received;
    }
}

// A locked keyring ends the run with its reason before any connection (the port is closed: a
// connection would say "Unable to connect").
TEST(SignInRun, KeyringThatFailsEndsTheRunFirst)
{
    for (int signIn : {0, 1}) {
        CKeyringRun run;
        run.settings.Write(kKeyring, 1);
        run.settings.Write(kSignIn, signIn);
        run.keeper->broken = "The desktop keyring could not be used: the collection is locked";
        const CSendResult result = run.Run("smtps://127.0.0.1:" + std::to_string(ClosedPort()), "list-pw");
        EXPECT_EQ(result.outcome, SendOutcome::Failed) << signIn;
        EXPECT_EQ(result.text, run.keeper->broken) << signIn;
    }
}

// A fresh kept token, a server setting without TLS: refused before connecting, the token unsent.
TEST(SignInRun, KeptTokenNeverGoesOverAPlainConnection)
{
    CKeyringRun run;
    run.settings.Write(kSignIn, 1);
    run.settings.WriteText(kOAuthIssuer.name, "https://issuer.test");
    const int port = ClosedPort();
    run.keeper->tokens[TokenKey("https://issuer.test", "ann")] = {"fresh-token", "refresh", std::time(nullptr) + 3600};
    const CSendResult result = run.Run("127.0.0.1:" + std::to_string(port), "list-pw");
    EXPECT_EQ(result.outcome, SendOutcome::Failed);
    EXPECT_EQ(result.text, "Signing in with OAuth 2.0 needs a secure connection, and the server setting 127.0.0.1:" +
                               std::to_string(port) + " asks for none: use smtps:// or smtp+starttls://");
}

// The stored access token serves a run only while more than a minute of it is left, its expiry
// known and the server not having just refused it; anything else is refreshed first.
TEST(SignInRun, AccessTokenFreshness)
{
    const std::int64_t now = 1800000000;
    const struct {
        const char* name;
        COAuthTokens tokens;
        bool expired;
        bool fresh;
    } cases[] = {
        {"an hour left", {"access", "refresh", now + 3600}, false, true},
        {"61 seconds left", {"access", "refresh", now + 61}, false, true},
        {"a minute left", {"access", "refresh", now + 60}, false, false},
        {"half a minute left", {"access", "refresh", now + 30}, false, false},
        {"ran out an hour ago", {"access", "refresh", now - 3600}, false, false},
        {"expiry unknown", {"access", "refresh", 0}, false, false},
        {"no access token", {"", "refresh", now + 3600}, false, false},
        {"refused as expired", {"access", "refresh", now + 3600}, true, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(AccessTokenFresh(c.tokens, now, c.expired), c.fresh) << c.name;

    // A run's token source gives a fresh token as it is kept, and goes for a new one otherwise (no
    // authorization server answers here, so that fails).
    CFakeKeeper keeper;
    const COAuthSettings settings{"https://issuer.invalid", "client", "", "smtp"};
    const auto source = MakeTokenSource(settings, "ann", keeper);
    for (const std::int64_t left : {3600, 30}) {
        keeper.tokens[TokenKey(settings.issuer, "ann")] = {"kept-access", "kept-refresh", std::time(nullptr) + left};
        std::string token, failure;
        EXPECT_EQ(source(false, token, failure), left > 60) << left << ": " << failure;
        EXPECT_EQ(token, left > 60 ? "kept-access" : "") << left;
    }
}

}  // namespace
