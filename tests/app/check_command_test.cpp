// The check before sending from the command line, as a user runs it against a real DNS server
// (unbound, tests/check/test_dns.h): `--check` prints what it found and lists the undeliverable
// addresses, connecting to no mail server; with "Check before sending" an unattended run refuses
// to start on a FAIL and sends on a clean check; with the setting off, a run sends as before.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "check/test_dns.h"
#include "support/await.h"
#include "support/loopback.h"
#include "support/scratch_folder.h"
#include "support/test_files.h"
#include "support/child_server.h"

namespace {

namespace fs = std::filesystem;

class CheckCommand : public ::testing::Test {
protected:
    static void SetUpTestSuite() { dns = new CTestDns(); }
    static void TearDownTestSuite()
    {
        delete dns;
        dns = nullptr;
    }

    void SetUp() override
    {
        ASSERT_TRUE(dns->Started()) << dns->Failure();
        dir = scratch.Path();
        fs::create_directories(dir + "/config/Tavrix Software Inc.");
        // A table of 40 members: 37 at a domain that does not exist, one at a null MX, one at a
        // likely typing error, one fine.
        std::string table = "Delimiter=;\r\nName;E-Mail\r\n";
        for (int i = 1; i <= 37; ++i)
            table += "Member " + std::to_string(i) + ";m" + std::to_string(i) + "@gone.test\r\n";
        table += "Nell;nell@nullmx.test\r\nGus;gus@gmial.com\r\nAda;ada@good.test\r\n";
        WriteFile(dir + "/members.csv", table);
        WriteFile(dir + "/news.msg", "From: News <news@good.test>\r\nTo: \r\nSubject: News\r\n\r\nHello Name\r\n");
        WriteList(silent.Port());
    }

    void WriteList(int port)
    {
        WriteFile(dir + "/club.lst",
                  "0\r\n127.0.0.1:" + std::to_string(port) + "\r\n127.0.0.1\r\nclub\r\nsecret\r\n" + dir + "/news.msg");
    }

    void WriteSettings(const std::string& lines)
    {
        WriteFile(dir + "/config/Tavrix Software Inc./Quillet.conf", "[Settings]\n" + lines);
    }

    // Runs the program with `arguments` as a user's shell would; its status, standard output
    // and standard error.
    int Run(const std::string& arguments, std::string& out, std::string& errors, const std::string& server = "")
    {
        const std::string command = "cd '" + dir + "' && env -i PATH=/usr/bin:/bin HOME='" + dir + "' XDG_CONFIG_HOME='" +
                                    dir + "/config' XDG_STATE_HOME='" + dir + "/state' XDG_DATA_HOME='" + dir +
                                    "/data' QUILLET_DNS=" + (server.empty() ? dns->Server() : server) + " '" QUILLET_BINARY
                                    "' " + arguments + " >'" + dir + "/stdout' 2>'" + dir + "/stderr'";
        const int status = RunCommand(command);
        out = ReadFile(dir + "/stdout");
        errors = ReadFile(dir + "/stderr");
        return status;
    }

    static CTestDns* dns;
    CScratchFolder scratch;
    std::string dir;
    // The SMTP server of a run that must not send: any connection is counted.
    CConnectionCounter silent;
    bool Connected() const
    {
        return Await([this] { return silent.Connections() > 0; }, std::chrono::milliseconds(200));
    }
};

CTestDns* CheckCommand::dns = nullptr;

TEST_F(CheckCommand, PrintsWhatItFoundAndListsTheAddressesThatWouldBounce)
{
    WriteSettings("DKIM%20domain=good.test\nDKIM%20selector=rsa\nDKIM%20key%20file=" + dns->Key("other.pem") + "\n");
    std::string out, errors;
    EXPECT_EQ(Run("--check club.lst ./members.csv news", out, errors), 2) << out << errors;
    EXPECT_FALSE(Connected());

    const std::string listed = [&] {
        for (const auto& entry : fs::directory_iterator(dir + "/state/quillet"))
            if (entry.path().filename().string().ends_with(".undeliverable.txt"))
                return entry.path().string();
        return std::string();
    }();
    ASSERT_FALSE(listed.empty()) << out << errors;
    EXPECT_NE(listed.find("/check-"), std::string::npos);
    std::string expected;
    for (int i = 1; i <= 37; ++i)
        expected += "m" + std::to_string(i) + "@gone.test\n";
    expected += "nell@nullmx.test\ngus@gmial.com\n";
    EXPECT_EQ(ReadFile(listed), expected);

    const std::string record = [&] {
        std::string key;
        RunCommand("openssl pkey -in '" + dns->Key("other.pem") + "' -pubout -outform DER | base64 -w0", &key);
        return "v=DKIM1; k=rsa; p=" + key;
    }();
    EXPECT_EQ(out,
              "OK spf: good.test publishes one SPF record, needing 1 of the 10 DNS lookups allowed: "
              "\"v=spf1 include:_spf.good.test -all\"\n"
              "OK dmarc: _dmarc.good.test publishes a DMARC policy: p=reject\n"
              "FAIL dkim: rsa._domainkey.good.test publishes another key than the key file " + dns->Key("other.pem") +
                  ": every copy would fail DKIM verification. Publish \"" + record +
                  "\" there, or set the key file whose public half is published.\n"
                  "OK alignment: The DKIM domain good.test aligns with the From domain good.test (relaxed), so DMARC "
                  "passes on the signature.\n"
                  "FAIL domain: gmial.com does not exist: the 1 recipient(s) there would bounce.\n"
                  "WARN typo: gmial.com looks like a typing error for gmail.com: 1 recipient(s) there. Correct the "
                  "addresses if gmail.com was meant.\n"
                  "FAIL domain: gone.test does not exist: the 37 recipient(s) there would bounce.\n"
                  "FAIL domain: nullmx.test takes no mail (null MX, RFC 7505): the 1 recipient(s) there would bounce.\n"
                  "Checked: 3 OK, 1 WARN, 4 FAIL; 40 recipient(s) at 4 domain(s). 39 address(es) at domains that take "
                  "no mail are listed in " + listed + ", one a line, for --do-not-send.\n");
    EXPECT_EQ(errors, "");

    // The list goes to --do-not-send as it is; the next check has nothing to say of those.
    EXPECT_EQ(RunCommand("cd '" + dir + "' && sed 's/^/--do-not-send=/' '" + listed + "' | env -i PATH=/usr/bin:/bin HOME='" +
                         dir + "' XDG_DATA_HOME='" + dir + "/data' xargs '" QUILLET_BINARY "' >/dev/null"),
              0);
    WriteSettings("");
    EXPECT_EQ(Run("--check club.lst ./members.csv news", out, errors), 0) << out << errors;
    EXPECT_TRUE(out.ends_with("\nChecked: 2 OK, 0 WARN, 0 FAIL; 1 recipient(s) at 1 domain(s).\n")) << out;
}

TEST_F(CheckCommand, BadInputGetsAClearAnswer)
{
    struct Case {
        const char* name;
        const char* arguments;
        const char* server;   // QUILLET_DNS; empty: the test's
        int status;
        const char* says;     // on standard error
    };
    const Case cases[] = {
        {"tokens missing", "--check club.lst ./members.csv", "", 2, "usage: quillet"},
        {"with --preview", "--check --preview out club.lst ./members.csv news", "", 2, "usage: quillet"},
        {"no recipients", "--check club.lst ./empty.csv news", "", 2, "Please enter address to send to"},
        {"a table with no address column", "--check club.lst ./notatable.csv news", "", 2, "Please enter address to send to"},
        {"a DNS server setting that is none", "--check club.lst ./members.csv news", "dns.example@53", 2,
         "The DNS resolver cannot be set up (dns.example@53)"},
    };
    WriteFile(dir + "/empty.csv", "");
    WriteFile(dir + "/notatable.csv", "Delimiter=;\r\nName;Town\r\nAda;Paris\r\n");
    for (const Case& c : cases) {
        std::string out, errors;
        EXPECT_EQ(Run(c.arguments, out, errors, c.server), c.status) << c.name << "\n" << out << errors;
        EXPECT_NE(errors.find(c.says), std::string::npos) << c.name << "\n" << errors;
        EXPECT_EQ(out, "") << c.name;
    }
    EXPECT_FALSE(Connected());
}

TEST_F(CheckCommand, AnUnattendedRunRefusesToStartOnAFail)
{
    CScratchFolder received;
    CChildServer smtp("smtp_server.py", {"--folder", received.Path(), "--user", "club", "--password", "secret"});
    ASSERT_NE(smtp.Port(), 0) << smtp.Failure();

    // Off (the default): the run sends as it always has, whatever the domains.
    WriteList(smtp.Port());
    std::string out, errors;
    EXPECT_EQ(Run("club.lst ./members.csv news", out, errors), 0) << errors;
    EXPECT_EQ(CountFiles(received.Path(), ".eml"), 40);

    // On: a FAIL stops the run before any connection.
    WriteList(silent.Port());
    WriteSettings("Check%20before%20sending=1\n");
    EXPECT_EQ(Run("club.lst ./members.csv news", out, errors), 2) << errors;
    EXPECT_FALSE(Connected());
    EXPECT_NE(errors.find("quillet: FAIL domain: gone.test does not exist: the 37 recipient(s) there would bounce.\n"),
              std::string::npos)
        << errors;
    EXPECT_NE(errors.find("quillet: WARN typo: gmial.com"), std::string::npos) << errors;
    EXPECT_EQ(errors.find("OK "), std::string::npos) << errors;
    EXPECT_TRUE(errors.ends_with("quillet: The check before sending found a FAIL: nothing was sent.\n")) << errors;

    // On, and nothing amiss (a time-out is a WARN, after the 5 seconds a query gets): it sends.
    WriteList(smtp.Port());
    EXPECT_EQ(Run("club.lst ada@good.test,bo@implicit.test,cy@slow.test news", out, errors), 0) << errors;
    EXPECT_NE(errors.find("quillet: WARN dns: No answer about slow.test (MX) within 5 seconds"), std::string::npos)
        << errors;
    EXPECT_EQ(CountFiles(received.Path(), ".eml"), 41);
}

} // namespace
