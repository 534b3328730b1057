// OAuth 2.0 sign-in of the built program against the real chain (tests/servers/oauth_chain.py):
// tokens from the npm authorization server through the PKCE flow, Dovecot's submission server
// validating them itself, a counting sink behind it. Every copy arrives once; refused tokens end
// the run with their status and nothing sent; no file the run leaves holds the token.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <chrono>
#include <memory>
#include <set>
#include <thread>
#include <string>

#include "support/desktop_session.h"
#include "support/scratch_folder.h"
#include "support/test_certificates.h"
#include "support/test_files.h"
#include "support/child_server.h"

namespace {

namespace fs = std::filesystem;

// The user the chain is started for and the list file normally names; the refusal cases swap in
// another name through WriteList.
constexpr const char* kUser = "mailer";

// Folder holding server.pem and server.key for the chain's TLS and ca.pem, which every client here
// trusts through SSL_CERT_FILE or --cacert.
std::string Certificates() { return TestCertificates(); }

// Every file under `folder`, recursively, with its bytes.
void ExpectNoFileHolds(const std::string& folder, const std::string& secret)
{
    // Fails once for each regular file whose contents contain the secret, naming its path; folders
    // and other entries are skipped.
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file())
            EXPECT_EQ(ReadFile(entry.path().string()).find(secret), std::string::npos) << entry.path();
    }
}

// Fixture for one chain per test: Start must run before Token, WriteList, Run or the helpers,
// since they all use chain, issuer and dir. The chain, and its received folder, stay up for the
// whole test, so counts add up across loop cases.
class SignInChain : public ::testing::Test {
protected:
    // `mechanisms` is the space-separated list of SASL mechanisms the submission server offers. A
    // port of 0 means the chain never came up, and its failure text is shown.
    void Start(const std::string& mechanisms)
    {
        chain = std::make_unique<CChildServer>(
            "oauth_chain.py", std::vector<std::string>{"--folder", chainFolder.Path(), "--user", kUser, "--tls-cert",
                                                       Certificates() + "/server.pem", "--tls-key",
                                                       Certificates() + "/server.key", "--mechanisms", mechanisms});
        ASSERT_NE(chain->Port(), 0) << chain->Failure();
        // The chain writes the issuer URL to this file; only its first line is kept, and with no
        // newline find gives npos and the whole text stays.
        issuer = ReadFile(chainFolder.Path() + "/issuer");
        issuer = issuer.substr(0, issuer.find('\n'));
        dir = scratch.Path();
        // The empty To: header is left for each recipient. The body uses two of members.csv's
        // column headers, FirstName and City.
        WriteFile(dir + "/welcome.msg",
                  "From: Club <club@example.test>\r\nTo: \r\nSubject: Welcome\r\n\r\nHello FirstName,\r\nsee you in City.\r\n");
        // Three members, so a complete run leaves exactly three .eml files at the sink.
        WriteFile(dir + "/members.csv", "Delimiter=;\r\nFirstName;E-Mail;City\r\n"
                                        "Ada;ada@example.test;London\r\nAlan;alan@example.test;Manchester\r\n"
                                        "Grace;grace@example.test;New York\r\n");
        WriteList(kUser);
    }

    void WriteList(const std::string& user)
    {
        WriteFile(dir + "/club.lst", "0\r\nsmtp+starttls://127.0.0.1:" + std::to_string(chain->Port()) +
                                         "\r\n127.0.0.1\r\n" + user + "\r\n\r\n" + dir + "/welcome.msg");
    }

    // An access token through the PKCE flow, living `ttl` seconds; kept in a file the password
    // command reads.
    std::string Token(int ttl = 3600)
    {
        // The token script prints JSON, and parse throws if it prints anything else. A non-zero
        // exit is recorded but parsing still goes ahead.
        std::string output;
        EXPECT_EQ(RunCommand("SSL_CERT_FILE='" + Certificates() + "/ca.pem' /usr/bin/python3 '" +
                                 std::string(QUILLET_TEST_DATA) + "/servers/oauth_token.py' '" + issuer + "' --ttl " +
                                 std::to_string(ttl),
                             &output),
                  0);
        const std::string token = nlohmann::json::parse(output)["access_token"].get<std::string>();
        // The token file sits in tokenFolder, outside dir, so ExpectNoFileHolds(dir, token) finds
        // only copies the program itself left behind.
        WriteFile(tokenFolder.Path() + "/token", token + "\n");
        return token;
    }

    int Run(const std::string& recipients, std::string& errorText)
    {
        // The config sits under the XDG_CONFIG_HOME that Run passes. Keys write "%20" for a space,
        // and the password command cats the token file each run.
        fs::create_directories(dir + "/config/Tavrix Software Inc.");
        WriteFile(dir + "/config/Tavrix Software Inc./Quillet.conf",
                  "[Settings]\nSign-in=1\nPassword%20command=cat " + tokenFolder.Path() + "/token\n");
        // Emptied before every run, so a loop case starts with no log from the one before.
        WriteFile(dir + "/club.log", "");
        // env -i clears the environment, so only the variables named here reach the program. HOME
        // and the XDG folders all point into dir, so the leak scans cover every file the run can
        // write.
        const std::string command = "cd '" + dir + "' && env -i PATH=/usr/bin:/bin HOME='" + dir + "' XDG_CONFIG_HOME='" +
                                    dir + "/config' XDG_STATE_HOME='" + dir + "/state' SSL_CERT_FILE='" + Certificates() +
                                    "/ca.pem' '" QUILLET_BINARY "' club.lst '" + recipients + "' welcome 2>'" + dir +
                                    "/stderr' >'" + dir + "/stdout'";
        // The exit status is what the tests check: 0 when all went out, 2 when a token was
        // refused.
        const int status = RunCommand(command);
        errorText = ReadFile(dir + "/stderr");
        return status;
    }

    // Counts the .eml files the sink has written so far, across the whole test.
    int Received() { return CountFiles(chainFolder.Path() + "/received", ".eml"); }
    std::string DovecotLog() { return ReadFile(chainFolder.Path() + "/dovecot.log"); }

    // The program's working folder: list, message, CSV, config, stderr and stdout.
    CScratchFolder scratch;
    CScratchFolder chainFolder;
    CScratchFolder tokenFolder;
    std::unique_ptr<CChildServer> chain;
    std::string issuer;
    std::string dir;
};

TEST_F(SignInChain, PersonalizedRunWithOAuthBearer)
{
    // Both mechanisms are offered, and the checks below require OAUTHBEARER to be picked and
    // XOAUTH2 never tried.
    Start("oauthbearer xoauth2");
    const std::string token = Token();
    std::string errorText;
    EXPECT_EQ(Run("./members.csv", errorText), 0) << errorText;
    EXPECT_EQ(Received(), 3);
    const std::string log = DovecotLog();
    EXPECT_NE(log.find("method=OAUTHBEARER"), std::string::npos) << log;
    // The log's ", TLS," marks a session that was encrypted after STARTTLS.
    EXPECT_NE(log.find(", TLS,"), std::string::npos) << log;
    EXPECT_EQ(log.find("method=XOAUTH2"), std::string::npos) << log;
    ExpectNoFileHolds(dir, token);
    EXPECT_EQ(errorText.find(token), std::string::npos);
}

TEST_F(SignInChain, XOAuth2WhenOAuthBearerIsNotListed)
{
    // Only XOAUTH2 is offered, so the run has to fall back to it.
    Start("xoauth2");
    const std::string token = Token();
    std::string errorText;
    EXPECT_EQ(Run("./members.csv", errorText), 0) << errorText;
    EXPECT_EQ(Received(), 3);
    EXPECT_NE(DovecotLog().find("method=XOAUTH2"), std::string::npos) << DovecotLog();
    ExpectNoFileHolds(dir, token);
}

// Dovecot's refusals, each with its status, status 2 and nothing sent or left behind.
TEST_F(SignInChain, RefusedTokensEndTheRun)
{
    Start("oauthbearer xoauth2");
    struct {
        const char* name;
        std::string user;
        int ttl;
        bool altered;
    } cases[] = {
        {"expired", kUser, 1, false},
        {"for another user", "someone-else", 3600, false},
        {"altered signature", kUser, 3600, true},
    };
    // WriteList and Token rewrite the list and token files each time, so no case inherits the user
    // or token of the one before.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WriteList(c.user);
        std::string token = Token(c.ttl);
        if (c.altered) {
            // Inside the signature, where every bit counts (its last character has spare bits).
            char& c = token[token.rfind('.') + 10];
            c = c == 'A' ? 'B' : 'A';
            // The altered token replaces the file's copy and is also the string the leak checks
            // below look for.
            WriteFile(tokenFolder.Path() + "/token", token + "\n");
        }
        // Only the expired case has a ttl of 1; the others use 3600.
        if (c.ttl == 1) {
            // Expired for certain: the token's exp is a whole second, and JWT validation allows no leeway.
            const auto until = std::chrono::system_clock::now() + std::chrono::milliseconds(2100);
            while (std::chrono::system_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        std::string errorText;
        EXPECT_EQ(Run("ada@example.test", errorText), 2);
        // rfind(prefix, 0) == 0 is a starts-with check, since the status number at the end varies.
        EXPECT_EQ(errorText.rfind("quillet: The server 127.0.0.1 refused the access token (status ", 0), 0u) << errorText;
        // Zero on the cumulative count means no case sent anything at all.
        EXPECT_EQ(Received(), 0);
        ExpectNoFileHolds(dir, token);
        EXPECT_EQ(errorText.find(token), std::string::npos);
    }
}

// The desktop: a D-Bus session with gnome-keyring's secrets unlocked from a test password,
// the program signing in from the command line and sending, the browser a script of curl.
class SignInDesktop : public SignInChain {
protected:
    // The config is replaced with issuer, client and scope and has no password command, so tokens
    // come only from the program's own sign-in. The default browser follows redirects back to the
    // program's callback.
    void SetUp() override
    {
        Start("oauthbearer xoauth2");
        fs::create_directories(dir + "/config/Tavrix Software Inc.");
        WriteFile(dir + "/config/Tavrix Software Inc./Quillet.conf",
                  "[Settings]\nSign-in=1\nOAuth%20issuer=" + issuer + "\nOAuth%20client=quillet-test\nOAuth%20scope=smtp\n");
        Browser("curl -sL --cacert '" + Certificates() + "/ca.pem' \"$1\" >/dev/null\n");
    }

    // owner_all makes the script executable, so it can be named in BROWSER.
    void Browser(const std::string& body) { WriteFile(dir + "/browser.sh", "#!/bin/sh\n" + body); fs::permissions(dir + "/browser.sh", fs::perms::owner_all); }

    // POSTs to the issuer's /test endpoints, which change how it behaves; with -f an HTTP error
    // makes curl exit non-zero and the check fail.
    void Control(const std::string& path)
    {
        EXPECT_EQ(RunCommand("curl -sf -X POST --cacert '" + Certificates() + "/ca.pem' '" + issuer + path + "'"), 0) << path;
    }

    // The JSON holds the refresh count and every token issued. The curl status is not checked, and
    // parse throws on empty output.
    nlohmann::json Issued()
    {
        std::string output;
        RunCommand("curl -sf --cacert '" + Certificates() + "/ca.pem' '" + issuer + "/test/issued'", &output);
        return nlohmann::json::parse(output);
    }

    // Runs `script` in a D-Bus session with the keyring unlocked (or, `keyring` false, with no
    // session bus at all); `quillet` in it is the program with the test's environment.
    void Desktop(const std::string& script, bool keyring = true)
    {
        // The same cleared environment as Run, plus leak-sanitizer suppressions; the keyring flag
        // picks between an unlocked keyring and no session bus.
        RunDesktop(dir,
                   "env -i PATH=/usr/bin:/bin HOME='" + dir + "' XDG_CONFIG_HOME='" + dir + "/config' XDG_STATE_HOME='" + dir +
                       "/state' SSL_CERT_FILE='" + Certificates() + "/ca.pem' LSAN_OPTIONS='suppressions=" QUILLET_TEST_DATA
                       "/app/qt_network.supp'",
                   QUILLET_BINARY, script, keyring);
    }

    // The status and the standard error that `name`'s step of a desktop script left.
    int Status(const std::string& name) { return std::atoi(ReadFile(dir + "/" + name + ".status").c_str()); }
    std::string Errors(const std::string& name) { return ReadFile(dir + "/" + name + ".err"); }

    // `name` is the stem of the .status, .err and .out files that Status, Errors and the tests
    // read back.
    static std::string Step(const std::string& name, const std::string& arguments, const std::string& environment = "")
    {
        return DesktopStep(name, arguments, environment);
    }
};

// PKCE in the browser, the keyring, and a run whose token was about to expire: refreshed first.
TEST_F(SignInDesktop, BrowserSignInThenARunWithARefreshedToken)
{
    // A 30-second token is not more than a minute from expiry, so the run must refresh it exactly
    // once before sending.
    Control("/test/ttl?seconds=30");
    // Read before the session and compared after, to show sign-in never writes into the list file.
    const std::string list = ReadFile(dir + "/club.lst");
    Desktop(Step("signin", "--sign-in club.lst", "BROWSER=./browser.sh") + Step("run", "club.lst ./members.csv welcome"));
    EXPECT_EQ(Status("signin"), 0) << Errors("signin");
    EXPECT_EQ(ReadFile(dir + "/signin.out"), "Signed in as mailer\n");
    EXPECT_EQ(Status("run"), 0) << Errors("run");
    EXPECT_EQ(Received(), 3);
    const nlohmann::json issued = Issued();
    EXPECT_EQ(issued["refreshes"], 1);
    EXPECT_EQ(ReadFile(dir + "/club.lst"), list);
    // HOME is dir, so the keyring's files are scanned along with the rest, for every token the
    // issuer ever handed out.
    for (const auto& token : issued["tokens"])
        ExpectNoFileHolds(dir, token.get<std::string>());
}

// A token the server calls expired before its stated time: one new one, and the run goes on.
TEST_F(SignInDesktop, TokenRefusedAsExpiredIsRefreshedOnce)
{
    // The token really lasts 1 second while the claim setting is raised to 3600, so the program
    // has no reason to refresh before sending.
    Control("/test/ttl?seconds=1");
    Control("/test/claim?seconds=3600");
    Desktop(Step("signin", "--sign-in club.lst", "BROWSER=./browser.sh"));
    ASSERT_EQ(Status("signin"), 0) << Errors("signin");
    // Waits past the 1-second lifetime, so the submission server refuses the kept token as
    // expired.
    const auto until = std::chrono::system_clock::now() + std::chrono::milliseconds(2100);
    while (std::chrono::system_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Long-lived tokens again before the run, so the one refreshed token is accepted.
    Control("/test/ttl?seconds=3600");
    Control("/test/claim?seconds=0");
    Desktop(Step("run", "club.lst ada@example.test welcome"));
    EXPECT_EQ(Status("run"), 0) << Errors("run");
    EXPECT_EQ(Received(), 1);
    EXPECT_EQ(Issued()["refreshes"], 1);
}

// The device grant from a terminal without a display or a browser: the code on standard error,
// the user approving it elsewhere.
TEST_F(SignInDesktop, DeviceSignInFromTheCommandLine)
{
    // With 2>&1 >signin.out, standard error goes down the pipe and standard output to the file.
    // ${line##* } keeps the line's last word, the user code, which curl approves. cat keeps
    // draining the pipe while the program finishes.
    Desktop("{ quillet --sign-in club.lst 2>&1 >signin.out; echo $? >signin.status; } | { read -r line; echo \"$line\" >device.line; "
            "curl -s --cacert '" + Certificates() + "/ca.pem' \"" + issuer + "/device?user_code=${line##* }\" >/dev/null; cat >/dev/null; }\n" +
            Step("run", "club.lst ada@example.test welcome"));
    EXPECT_EQ(Status("signin"), 0);
    // A starts-with check on the first line the program wrote to standard error.
    EXPECT_EQ(ReadFile(dir + "/device.line").rfind("To sign in, open " + issuer + "/device and enter the code ", 0), 0u)
        << ReadFile(dir + "/device.line");
    EXPECT_EQ(Status("run"), 0) << Errors("run");
    EXPECT_EQ(Received(), 1);
}

// A client secret, refresh token and device code holding "+", "&", "=", " " and "%" reach the
// server as they were, read by its form parser: the browser's sign-in, a run that refreshes its
// token, and the device grant all succeed, and every form carried the secret unaltered.
TEST_F(SignInDesktop, FormValuesArriveAsTheyWere)
{
    // Characters that mean something in a form body: plus, ampersand, equals and space. The scope
    // below also carries a space.
    const std::string secret = "p+q&r=s t";
    WriteFile(dir + "/config/Tavrix Software Inc./Quillet.conf",
              "[Settings]\nSign-in=1\nOAuth%20issuer=" + issuer +
                  "\nOAuth%20client=quillet-test\nOAuth%20scope=smtp send\nOAuth%20secret=" + secret + "\n");
    Control("/test/odd?on=1");
    Control("/test/ttl?seconds=30");
    // One session runs all three: the browser sign-in, a run that refreshes its 30-second token,
    // and then a device sign-in.
    Desktop(Step("signin", "--sign-in club.lst", "BROWSER=./browser.sh") + Step("run", "club.lst ada@example.test welcome") +
            "{ quillet --sign-in club.lst 2>&1 >device.out; echo $? >device.status; } | { read -r line; "
            "curl -s --cacert '" + Certificates() + "/ca.pem' \"" + issuer + "/device?user_code=${line##* }\" >/dev/null; "
            "cat >/dev/null; }\n");
    EXPECT_EQ(Status("signin"), 0) << Errors("signin");
    EXPECT_EQ(Status("run"), 0) << Errors("run");
    EXPECT_EQ(Received(), 1);
    EXPECT_EQ(Issued()["refreshes"], 1);
    EXPECT_EQ(Status("device"), 0) << ReadFile(dir + "/device.out");
    std::string output;
    RunCommand("curl -sf --cacert '" + Certificates() + "/ca.pem' '" + issuer + "/test/forms'", &output);
    const nlohmann::json forms = nlohmann::json::parse(output);
    std::set<std::string> grants;
    for (const auto& form : forms) {
        SCOPED_TRACE(form.dump());
        EXPECT_EQ(form["client_id"], "quillet-test");
        // The device authorization request is checked for its scope only. Every other form must
        // carry the secret unchanged and is recorded by its grant type.
        if (form["path"] == "/device_authorization") {
            EXPECT_EQ(form["scope"], "smtp send");
            grants.insert("device request");
            continue;
        }
        EXPECT_EQ(form["client_secret"], secret);
        grants.insert(form["grant_type"].get<std::string>());
    }
    // Set equality: every one of the four kinds of request appeared, and no other kind did.
    EXPECT_EQ(grants, (std::set<std::string>{"authorization_code", "refresh_token", "device request",
                                             "urn:ietf:params:oauth:grant-type:device_code"}));
}

TEST_F(SignInDesktop, FailuresEndWithTheirOwnText)
{
    // This browser does not follow the redirect. It captures the callback URL, replaces its state
    // value with "forged" and fetches that instead.
    const std::string forged = "url=$(curl -s -o /dev/null -w '%{redirect_url}' --cacert '" + Certificates() +
                               "/ca.pem' \"$1\"); curl -s \"$(echo \"$url\" | sed 's/state=[^&]*/state=forged/')\" >/dev/null\n";
    // arrange runs before the script, step names whose .status and .err are checked, and text is
    // the expected start of that step's error.
    struct {
        const char* name;
        std::function<void()> arrange;
        std::string script;
        std::string step;
        std::string text;
        bool keyring = true;
    } cases[] = {
        {"revoked refresh token",
         [&] { Control("/test/ttl?seconds=30"); },
         Step("signin", "--sign-in club.lst", "BROWSER=./browser.sh") + "curl -sf -X POST --cacert '" + Certificates() +
             "/ca.pem' '" + issuer + "/test/revoke'\n" + Step("run", "club.lst ada@example.test welcome"),
         "run", "quillet: The sign-in of " + issuer + " has expired or was revoked: sign in again (Settings, or quillet --sign-in LISTFILE)\n"},
        {"wrong state", [&] { Browser(forged); }, Step("signin", "--sign-in club.lst", "BROWSER=./browser.sh"), "signin",
         "quillet: The sign-in answer did not carry the state it was sent with, and was not accepted\n"},
        {"discovery missing", [&] { Control("/test/discovery?mode=missing"); },
         Step("signin", "--sign-in club.lst", "BROWSER=./browser.sh"), "signin",
         "quillet: The OAuth issuer " + issuer + " has no discovery document: HTTP 404\n"},
        {"discovery not JSON", [&] { Control("/test/discovery?mode=garbage"); },
         Step("signin", "--sign-in club.lst", "BROWSER=./browser.sh"), "signin",
         "quillet: The discovery document of " + issuer + " is not JSON\n"},
        {"discovery for another issuer", [&] { Control("/test/discovery?mode=other-issuer"); },
         Step("signin", "--sign-in club.lst", "BROWSER=./browser.sh"), "signin",
         "quillet: The discovery document at " + issuer + "/.well-known/openid-configuration is for the issuer " +
             issuer + "/other, not " + issuer + ", and was not used\n"},
        {"discovery naming an http token endpoint", [&] { Control("/test/discovery?mode=http-token"); },
         Step("signin", "--sign-in club.lst", "BROWSER=./browser.sh"), "signin",
         "quillet: The discovery document of " + issuer +
             " gives http://auth.quillet.test/token as its token_endpoint, which is not an https:// address, and was "
             "not used\n"},
        {"never signed in", [] {}, Step("run", "club.lst ada@example.test welcome"), "run",
         "quillet: mailer has not signed in at " + issuer + ": sign in first (Settings, or quillet --sign-in LISTFILE)\n"},
        {"no keyring", [] {}, Step("run", "club.lst ada@example.test welcome"), "run", "quillet: The desktop keyring could not be used: ", false},
    };
    // Each case first restores a good discovery document and the plain browser and deletes the
    // keyring folder, so no case starts signed in; "never signed in" depends on that.
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        Control("/test/discovery?mode=ok");
        Browser("curl -sL --cacert '" + Certificates() + "/ca.pem' \"$1\" >/dev/null\n");
        fs::remove_all(dir + "/.local/share/keyrings");
        c.arrange();
        Desktop(c.script, c.keyring);
        EXPECT_EQ(Status(c.step), 2);
        // A prefix compare. The "no keyring" text ends at the colon because the reason that
        // follows can vary.
        EXPECT_EQ(Errors(c.step).substr(0, c.text.size()), c.text);
        // The count covers all cases so far, so any case that sent a message fails here and in
        // every later case.
        EXPECT_EQ(Received(), 0);
    }
}

}  // namespace
