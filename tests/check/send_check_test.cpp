// The check before sending against a real DNS server (unbound on a private port, test_dns.h):
// what it finds for a sender whose domain is right, for each mistake the check exists to catch,
// for recipients' domains that take no mail, for answers that never come, and for the bulk and
// sign-in rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>

#include "check/send_check.h"
#include "check/test_dns.h"
#include "platform/platform.h"
#include "platform/user_interface.h"
#include "recipients/recipient_stream.h"
#include "support/loopback.h"
#include "support/scratch_folder.h"
#include "support/test_files.h"

namespace {

// The fixture shares one DNS server across the whole suite. Each test gets its own scratch folder
// for state files and a silent user interface to take the check's events.
class SendCheck : public ::testing::Test {
protected:
    // Starting unbound and making three keys is slow, so it is done once per suite.
    // TearDownTestSuite deletes the server and resets the pointer.
    static void SetUpTestSuite() { dns = new CTestDns(); }
    static void TearDownTestSuite()
    {
        delete dns;
        dns = nullptr;
    }
    // If the server never came up, each test stops here with the server's failure text, instead of
    // every check turning into DNS warnings.
    void SetUp() override { ASSERT_TRUE(dns->Started()) << dns->Failure(); }

    // A batch run from `from` to `recipients`, checked with `settings` (the DNS and folder filled in).
    CCheckReport Check(const std::string& from, const std::vector<std::string>& recipients, CCheckSettings settings = {},
                       const std::string& customHeaders = {}, const CProgressFactory& progress = {})
    {
        // Names are kept beside addresses by position, so each address gets one empty name.
        CMailMessage message;
        message.from = from;
        message.customHeaders = customHeaders;
        message.recipientAddresses = recipients;
        message.recipientNames = std::vector<std::string>(recipients.size());
        // Only an empty server is filled in, which lets a test pass an unusable server on purpose.
        if (settings.dnsServer.empty())
            settings.dnsServer = dns->Server();
        // Undeliverable lists are written under the test's own folder. The one-second time-out
        // bounds each wait for slow.test.
        settings.listFolder = folder.Path() + "/state";
        settings.timeout = std::chrono::milliseconds(1000);
        // The shared pointer keeps the recipient source alive for the whole call that reads from
        // it.
        const std::shared_ptr<CRecipientSource> source = RecipientsOf(message);
        return CheckBeforeSend(message, *source, settings, &events, SystemPlatform(), progress);
    }

    // Settings that sign as `domain` with `selector`, using a key file that CTestDns made;
    // everything else keeps its default.
    CCheckSettings Dkim(const std::string& domain, const std::string& selector, const std::string& key)
    {
        CCheckSettings settings;
        settings.dkimDomain = domain;
        settings.dkimSelector = selector;
        settings.dkimKeyFile = dns->Key(key);
        return settings;
    }

    // Every finding as its line, "OK spf: …".
    static std::vector<std::string> Lines(const CCheckReport& report)
    {
        std::vector<std::string> lines;
        for (const CFinding& finding : report.findings)
            lines.push_back(FindingLine(finding));
        return lines;
    }
    // The lines that begin with `prefix` ("FAIL domain: "), joined for a readable failure.
    static std::string With(const CCheckReport& report, const std::string& prefix)
    {
        std::string found;
        // rfind with a start position of 0 matches only at the beginning of the line, so this is a
        // prefix test.
        for (const std::string& line : Lines(report))
            if (line.rfind(prefix, 0) == 0)
                found += line + "\n";
        return found;
    }
    static std::string All(const CCheckReport& report)
    {
        std::string all;
        for (const std::string& line : Lines(report))
            all += line + "\n";
        // The summary and any failure text come last, so a failed expectation prints the whole
        // report.
        return all + report.Summary() + "\n" + report.failure;
    }

    static CTestDns* dns;
    CScratchFolder folder;
    CSilentUserInterface events;
};

CTestDns* SendCheck::dns = nullptr;

TEST_F(SendCheck, ADomainSetUpRightPassesEveryCheck)
{
    // The same check runs once with the RSA selector and once with the Ed25519 selector, both
    // published under good.test.
    for (const char* key : {"rsa", "ed"}) {
        // bücher.test, as a mail server looks it up: xn--bcher-kva.test.
        const CCheckReport report = Check("News <news@good.test>", {"ada@good.test", "bob@implicit.test", "cy@cname.test",
                                                                    "dee@B\xC3\xBC" "cher.test"},
                                          Dkim("good.test", key, std::string(key) + ".pem"));
        const std::string all = All(report);
        EXPECT_EQ(report.failure, "") << all;
        // A correct domain must give no WARN and no FAIL at all, not merely an empty failure text.
        EXPECT_EQ(report.Count(CheckLevel::Warn) + report.Count(CheckLevel::Fail), 0u) << all;
        // The SPF record came in two strings and through an include: one lookup.
        EXPECT_EQ(With(report, "OK spf: "),
                  "OK spf: good.test publishes one SPF record, needing 1 of the 10 DNS lookups allowed: "
                  "\"v=spf1 include:_spf.good.test -all\"\n")
            << all;
        EXPECT_EQ(With(report, "OK dmarc: "), "OK dmarc: _dmarc.good.test publishes a DMARC policy: p=reject\n") << all;
        EXPECT_NE(With(report, "OK dkim: ").find(std::string(key) + "._domainkey.good.test publishes the public half"),
                  std::string::npos)
            << all;
        EXPECT_NE(With(report, "OK alignment: "), "") << all;
        EXPECT_NE(With(report, "OK domain: implicit.test has no MX record"), "") << all;
        // Four recipients at four different domains, the UTF-8 name counted once as its own
        // domain.
        EXPECT_EQ(report.recipients, 4u);
        EXPECT_EQ(report.domains, 4u);
        EXPECT_TRUE(report.undeliverableFile.empty());
        // The summary spells out the counts per level and the recipient and domain totals in this
        // fixed form.
        EXPECT_EQ(report.Summary(), "Checked: " + std::to_string(report.Count(CheckLevel::Ok)) +
                                        " OK, 0 WARN, 0 FAIL; 4 recipient(s) at 4 domain(s).");
    }
}

TEST_F(SendCheck, TheSendersMistakesAreNamed)
{
    struct Case {
        const char* name;
        const char* from;
        CCheckSettings settings;
        // The line prefix is matched from the start of each finding, and `says` is looked for
        // anywhere within those lines.
        const char* line;   // a finding that must be there, from its start
        const char* says;   // and what it must say
    };
    const Case cases[] = {
        {"DKIM record for another key", "a@otherkey.test", Dkim("otherkey.test", "rsa", "rsa.pem"), "FAIL dkim: ",
         "rsa._domainkey.otherkey.test publishes another key than the key file"},
        {"no DKIM record for the selector", "a@good.test", Dkim("good.test", "nosuch", "rsa.pem"), "FAIL dkim: ",
         "nosuch._domainkey.good.test publishes no DKIM key"},
        {"an Ed25519 key where RSA is published", "a@good.test", Dkim("good.test", "rsa", "ed.pem"), "FAIL dkim: ",
         "publishes another key"},
        {"a key file that cannot be read", "a@good.test", Dkim("good.test", "rsa", "missing.pem"), "FAIL dkim: ",
         "The DKIM key file"},
        {"DKIM domain of another organization", "a@nodmarc.test", Dkim("good.test", "rsa", "rsa.pem"),
         "WARN alignment: ", "Copies from nodmarc.test go unsigned"},
        {"eleven lookups through includes", "a@eleven.test", {}, "FAIL spf: ", "needs more than the 10 DNS lookups allowed"},
        {"an SPF record that cannot be read", "a@broken.test", {}, "FAIL spf: ",
         "The SPF record of broken.test cannot be read (\"ip4:300.1.1.1\" is not an address and prefix length)"},
        {"two SPF records", "a@dup.test", {}, "FAIL spf: ", "dup.test publishes 2 SPF records"},
        {"a From domain that does not exist", "a@otherkey2.test", {}, "FAIL spf: ", "does not exist in the DNS"},
        {"no SPF record", "a@nomail.test", {}, "FAIL spf: ", "nomail.test publishes no SPF record"},
        {"no DMARC", "a@nodmarc.test", {}, "WARN dmarc: ", "nodmarc.test publishes no DMARC record"},
        {"no DMARC above either", "a@sub.nodmarc.test", {}, "WARN dmarc: ",
         "Neither sub.nodmarc.test nor its organizational domain nodmarc.test publishes a DMARC record"},
        {"DMARC from the organizational domain", "a@mail.good.test", {}, "OK dmarc: ",
         "mail.good.test has no DMARC record of its own; its organizational domain good.test publishes one"},
        {"a record of 700 bytes", "a@long.test", {}, "OK spf: ", "long.test publishes one SPF record"},
        {"a From that is no address", "nobody", {}, "FAIL sender: ", "is not an e-mail address"},
    };
    // Each case has one recipient at the correctly set up good.test, so any finding that matters
    // comes from the sender's side.
    for (const Case& c : cases) {
        const CCheckReport report = Check(c.from, {"ada@good.test"}, c.settings);
        const std::string lines = With(report, c.line);
        EXPECT_NE(lines.find(c.says), std::string::npos) << c.name << "\n" << All(report);
        // The report must fail exactly when the expected finding is a FAIL; WARN and OK cases must
        // leave it passing.
        EXPECT_EQ(report.Failed(), std::string(c.line).starts_with("FAIL")) << c.name << "\n" << All(report);
    }
}

TEST_F(SendCheck, DomainsThatTakeNoMailAreCountedAndListed)
{
    std::vector<std::string> recipients;
    // 37 addresses at a domain that does not exist; eight more are inserted at position 5, so the
    // list's order is mixed and must be kept.
    for (int i = 0; i < 37; ++i)
        recipients.push_back("member" + std::to_string(i) + "@nosuch.test");
    recipients.insert(recipients.begin() + 5, {"a@nullmx.test", "b@nullmx.test", "c@nomail.test", "d@gmial.com",
                                               "e@good.test", "f@loop1.test", "g@refused.test", "h@bad_name..test"});
    const CCheckReport report = Check("news@good.test", recipients);
    const std::string all = All(report);
    // One line per domain in name order, each with its count of recipients. The malformed name is
    // listed too, and gmial.com fails as a domain that does not exist besides getting a typo
    // warning.
    EXPECT_EQ(With(report, "FAIL domain: "),
              "FAIL domain: \"bad_name..test\" is not a domain name: the 1 recipient(s) there would bounce.\n"
              "FAIL domain: gmial.com does not exist: the 1 recipient(s) there would bounce.\n"
              "FAIL domain: nomail.test has neither a mail server (MX) nor an address: the 1 recipient(s) there would bounce.\n"
              "FAIL domain: nosuch.test does not exist: the 37 recipient(s) there would bounce.\n"
              "FAIL domain: nullmx.test takes no mail (null MX, RFC 7505): the 2 recipient(s) there would bounce.\n")
        << all;
    EXPECT_EQ(With(report, "WARN typo: "),
              "WARN typo: gmial.com looks like a typing error for gmail.com: 1 recipient(s) there. Correct the addresses "
              "if gmail.com was meant.\n")
        << all;
    // A CNAME loop and a REFUSED answer only warn: these domains are neither passed nor counted as
    // undeliverable.
    const std::string dns = With(report, "WARN dns: ");
    EXPECT_NE(dns.find("loop1.test (MX): CNAME loop at loop1.test"), std::string::npos) << all;
    EXPECT_NE(dns.find("refused.test (MX): REFUSED"), std::string::npos) << all;
    EXPECT_EQ(With(report, "OK domain: "), "") << all;

    // The 42 addresses, in the recipients' order, for --do-not-send.
    ASSERT_FALSE(report.undeliverableFile.empty()) << all;
    // 37 at nosuch.test plus 2 at nullmx.test and one each at nomail.test, gmial.com and the
    // malformed name gives 42.
    EXPECT_EQ(report.undeliverable, 42u);
    EXPECT_EQ(report.undeliverableFile.rfind(folder.Path() + "/state/check-", 0), 0u) << report.undeliverableFile;
    EXPECT_TRUE(report.undeliverableFile.ends_with(".undeliverable.txt"));
    std::string expected;
    // The list keeps the recipients' order. The only addresses left out are the ones starting e, f
    // and g, at good.test, loop1.test and refused.test.
    for (const std::string& address : recipients)
        if (address[0] != 'e' && address[0] != 'f' && address[0] != 'g')
            expected += address + "\n";
    EXPECT_EQ(ReadFile(report.undeliverableFile), expected);
    EXPECT_NE(report.Summary().find("42 address(es) at domains that take no mail are listed in " + report.undeliverableFile),
              std::string::npos);

    // A second check in the same second names a file of its own.
    const CCheckReport again = Check("news@good.test", {"x@nosuch.test"});
    // A check moments later must write a new file and leave the first list as it was.
    EXPECT_NE(again.undeliverableFile, "");
    EXPECT_NE(again.undeliverableFile, report.undeliverableFile);
    EXPECT_EQ(ReadFile(report.undeliverableFile), expected);
}

TEST_F(SendCheck, AnAnswerThatDoesNotComeIsNeverOk)
{
    // slow.test drops every query, so nothing about it may be OK or FAIL; each query that got no
    // answer appears as a WARN dns line naming its record type and the one-second limit.
    const CCheckReport slow = Check("news@slow.test", {"a@slow.test"});
    const std::string all = All(slow);
    EXPECT_EQ(slow.Count(CheckLevel::Ok), 0u) << all;
    EXPECT_EQ(slow.Count(CheckLevel::Fail), 0u) << all;
    EXPECT_NE(With(slow, "WARN dns: ").find("No answer about slow.test (TXT) within 1 seconds"), std::string::npos) << all;
    EXPECT_NE(With(slow, "WARN dns: ").find("No answer about slow.test (MX)"), std::string::npos) << all;

    // No server at all: one line for every name, at once.
    CCheckSettings nowhere;
    // The server points at a local UDP port from ClosedPort, where no DNS server is expected to
    // answer.
    nowhere.dnsServer = "127.0.0.1@" + std::to_string(ClosedPort(SOCK_DGRAM));
    const auto start = std::chrono::steady_clock::now();
    const CCheckReport none = Check("news@good.test", {"a@good.test", "b@nosuch.test"}, nowhere);
    // Finishing within ten seconds shows the missing server is noticed once, rather than waited on
    // for a full time-out per name.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    ASSERT_EQ(Lines(none).size(), 1u) << All(none);
    // A single WARN replaces all other findings and says how many names went unanswered, four
    // here.
    EXPECT_EQ(Lines(none)[0].rfind("WARN dns: No DNS server answered (" + nowhere.dnsServer +
                                   "), so the check cannot tell about 4 name(s), ",
                                   0),
              0u)
        << All(none);
    // Not knowing is only a warning, so the report does not fail.
    EXPECT_FALSE(none.Failed());
}

TEST_F(SendCheck, ResolverSettingsThatCannotWorkStopTheCheck)
{
    // A host name instead of an address, port 0, a port above 65535 and a port that is not a
    // number. The check must stop before any finding, and the failure names the setting in
    // parentheses.
    for (const char* server : {"dns.example@53", "127.0.0.1@0", "127.0.0.1@99999", "::1@x"}) {
        CCheckSettings settings;
        settings.dnsServer = server;
        const CCheckReport report = Check("news@good.test", {"a@good.test"}, settings);
        EXPECT_TRUE(report.findings.empty()) << server;
        EXPECT_TRUE(report.Failed()) << server;
        EXPECT_NE(report.failure.find(std::string("(") + server + ")"), std::string::npos) << report.failure;
    }
}

TEST_F(SendCheck, BulkRulesApplyAboveFiveThousandCopiesToOneProvider)
{
    // 5000 copies sit exactly at the limit and 5001 cross it; only the larger count may warn.
    for (const std::size_t count : {std::size_t(5000), std::size_t(5001)}) {
        std::vector<std::string> recipients;
        for (std::size_t i = 0; i < count; ++i)
            recipients.push_back("user" + std::to_string(i) + "@gmail.com");
        // The underscore is there because unsigned is a keyword.
        const CCheckReport unsigned_ = Check("news@good.test", recipients);
        // A DKIM signature for the From domain plus both List-Unsubscribe headers meet both bulk
        // rules.
        const CCheckReport ready = Check("news@good.test", recipients, Dkim("good.test", "rsa", "rsa.pem"),
                                         "List-Unsubscribe: <https://good.test/leave>\r\n"
                                         "List-Unsubscribe-Post: List-Unsubscribe=One-Click\r\n");
        // At 5000 only the unsigned run is checked, and the loop moves on.
        if (count == 5000) {
            EXPECT_EQ(With(unsigned_, "WARN bulk: "), "") << All(unsigned_);
            continue;
        }
        EXPECT_EQ(With(unsigned_, "WARN bulk: "),
                  "WARN bulk: 5001 copies go to Google's users: above 5,000 a day Google asks for one-click unsubscribe "
                  "(RFC 8058). Set the message's Unsubscribe link to an https address.\n"
                  "WARN bulk: 5001 copies go to Google's users: above 5,000 a day Google asks for a DKIM signature "
                  "aligned with the From domain. Set the DKIM settings for the From domain and publish the key.\n")
            << All(unsigned_);
        EXPECT_EQ(With(ready, "WARN bulk: "), "") << All(ready);
        // A sender domain without DMARC adds the bulk rule asking for a DMARC record.
        const CCheckReport noDmarc = Check("news@nodmarc.test", recipients);
        EXPECT_NE(With(noDmarc, "WARN bulk: ").find("Google asks for a DMARC record"), std::string::npos) << All(noDmarc);
    }
}

TEST_F(SendCheck, AFromUnlikeTheUserWarnsOnlyWhereTheProviderRefusesIt)
{
    struct Case {
        const char* host;
        const char* user;
        bool warns;
    };
    const Case cases[] = {
        {"smtp.office365.com", "clerk@good.test", true},  {"SMTP.Gmail.com", "clerk@good.test", true},
        {"smtp.office365.com", "NEWS@good.test", false},  {"mail.good.test", "clerk@good.test", false},
        {"smtp.office365.com", "clerk", false},
    };
    for (const Case& c : cases) {
        CCheckSettings settings;
        settings.smtpHost = c.host;
        settings.smtpUser = c.user;
        const CCheckReport report = Check("News <news@good.test>", {"a@good.test"}, settings);
        const std::string sender = With(report, "WARN sender: ");
        EXPECT_EQ(!sender.empty(), c.warns) << c.host << " " << c.user << "\n" << All(report);
        if (c.warns) {
            EXPECT_NE(sender.find("The From address news@good.test is not the SMTP user clerk@good.test"), std::string::npos);
        }
    }
}

// Cancel from the progress display stops the check where it is: no findings, nothing written.
class CCancelAtOnce : public CProgress {
public:
    // Holds the pointer the check keeps to this progress display and the check's cancel flag.
    CCancelAtOnce(CProgress** slot, int* cancel) : slot(slot), cancel(cancel) {}
    // The first progress report asks to cancel and clears the slot before the object deletes
    // itself, so the slot no longer points at freed memory.
    void SetProgress(std::uint64_t) override
    {
        *cancel = 1;
        *slot = nullptr;
        delete this;
    }
    // The object is made with new in the factory and deletes itself here too.
    void Close() override { delete this; }

private:
    CProgress** slot;
    int* cancel;
};

TEST_F(SendCheck, CancelStopsTheCheck)
{
    // The factory ignores the total and the last argument and hands back a display that cancels at
    // once.
    const CProgressFactory progress = [](CProgress** slot, std::uint64_t, int* cancel, int) -> CProgress* {
        return new CCancelAtOnce(slot, cancel);
    };
    const auto start = std::chrono::steady_clock::now();
    const CCheckReport report = Check("news@good.test", {"a@slow.test", "b@nosuch.test"}, {}, {}, progress);
    // A query to slow.test would wait the full one-second time-out, so returning within 900 ms
    // shows the cancel ended that wait.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
    EXPECT_TRUE(report.canceled);
    EXPECT_TRUE(report.findings.empty());
    EXPECT_EQ(report.failure, "The check was cancelled: nothing was sent.");
    // The state folder is never created, so no undeliverable list was written.
    EXPECT_FALSE(std::filesystem::exists(folder.Path() + "/state"));
}

} // namespace
