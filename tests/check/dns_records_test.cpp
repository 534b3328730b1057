// Reading SPF, DMARC and DKIM key records, typing errors for providers' domains and
// organizational domains: tables of real-world shapes and the mistakes people make in them.
#include <gtest/gtest.h>

#include "check/dns_records.h"
#include "check/dns_resolver.h"
#include "check/mail_providers.h"

namespace {

// One row of the SPF table: the record, the fault ParseSpf must report, the lookup count expected
// when there is no fault, and the exact term it must name as faulty (empty when none).
struct SpfCase {
    const char* name;
    const char* record;
    RecordFault fault;
    // Compared only for rows whose fault is None, so faulty rows carry 0 without it being checked.
    int lookups;
    const char* faultyPart;
};

// Good records come first, then one row for each fault. In "every lookup term counts", a, mx, ptr,
// exists, include, a:b.example/24 and mx//64 count once each, giving 7, while ip4, ip6 and all
// count nothing. A redirect counts only when the record has no all: "mx redirect=" is 2, and
// adding ~all makes it 1. Letter case and qualifiers are ignored, and runs of blanks do not make
// empty terms.
const SpfCase kSpf[] = {
    {"ranges only", "v=spf1 ip4:192.0.2.0/24 ip6:2001:db8::/32 -all", RecordFault::None, 0, ""},
    {"every lookup term counts", "v=spf1 a mx ptr exists:%{i}.x.example include:_spf.example a:b.example/24 mx//64 -all",
     RecordFault::None, 7, ""},
    {"redirect counts without all", "v=spf1 mx redirect=_spf.example", RecordFault::None, 2, ""},
    {"redirect ignored beside all", "v=spf1 mx redirect=_spf.example ~all", RecordFault::None, 1, ""},
    {"qualifiers and letter case", "V=SPF1 +A ?MX ~Include:_spf.example -ALL", RecordFault::None, 3, ""},
    {"unknown modifier is fine", "v=spf1 foo=bar -all", RecordFault::None, 0, ""},
    {"explanation with a macro", "v=spf1 -all exp=explain._spf.%{d}", RecordFault::None, 0, ""},
    {"extra blanks between terms", "v=spf1  mx   -all", RecordFault::None, 1, ""},
    {"unknown mechanism", "v=spf1 ip:192.0.2.1 -all", RecordFault::UnknownTerm, 0, "ip:192.0.2.1"},
    {"all with an argument", "v=spf1 all:x -all", RecordFault::UnknownTerm, 0, "all:x"},
    {"bad address", "v=spf1 ip4:300.1.1.1 -all", RecordFault::BadNetwork, 0, "ip4:300.1.1.1"},
    {"prefix too long", "v=spf1 ip4:192.0.2.0/33 -all", RecordFault::BadNetwork, 0, "ip4:192.0.2.0/33"},
    {"ip6 prefix too long", "v=spf1 ip6:2001:db8::/129", RecordFault::BadNetwork, 0, "ip6:2001:db8::/129"},
    {"include without target", "v=spf1 include -all", RecordFault::BadDomain, 0, "include"},
    {"include of a bare label", "v=spf1 include:localhost -all", RecordFault::BadDomain, 0, "include:localhost"},
    {"numeric top label", "v=spf1 include:10.0.0.1 -all", RecordFault::BadDomain, 0, "include:10.0.0.1"},
    {"bad macro", "v=spf1 exists:%{z}.example -all", RecordFault::BadDomain, 0, "exists:%{z}.example"},
    {"two redirects", "v=spf1 redirect=a.example redirect=b.example", RecordFault::Repeated, 0, "redirect="},
    {"two explanations", "v=spf1 exp=a.example exp=b.example -all", RecordFault::Repeated, 0, "exp="},
};

// Each row is checked for its fault and its faulty part, and the row's name is streamed after the
// expectation, so a failure says which row it was.
TEST(CheckRecords, SpfRecordsParseAndCountTheirLookups)
{
    for (const SpfCase& c : kSpf) {
        const CSpfRecord record = ParseSpf(c.record);
        EXPECT_EQ(record.fault, c.fault) << c.name;
        EXPECT_EQ(record.faultyPart, c.faultyPart) << c.name;
        if (c.fault == RecordFault::None) {
            EXPECT_EQ(record.lookups, c.lookups) << c.name;
        }
    }
    // Include targets are kept in record order with their macros unexpanded, and the redirect
    // target is kept apart from them; only the second include holds a macro.
    const CSpfRecord record = ParseSpf("v=spf1 include:a.example include:%{d}.b.example redirect=c.example");
    EXPECT_EQ(record.includes, (std::vector<std::string>{"a.example", "%{d}.b.example"}));
    EXPECT_EQ(record.redirect, "c.example");
    EXPECT_TRUE(HasSpfMacro(record.includes[1]));
}

TEST(CheckRecords, OnlyTextsThatAreSpfRecordsCount)
{
    // A text is kept only when its first term is exactly "v=spf1", even with nothing after it.
    // Input order is kept, and "v=spf10" and a text without "v=" are dropped.
    EXPECT_EQ(SpfRecords({"google-site-verification=abc", "v=spf1 -all", "v=spf10 -all", "v=spf1", "spf1 -all"}),
              (std::vector<std::string>{"v=spf1 -all", "v=spf1"}));
}

TEST(CheckRecords, DmarcRecords)
{
    struct Case {
        const char* record;
        RecordFault fault;
        const char* policy;
    };
    // Blanks around tags and values are trimmed and p is lowercased ("None" gives "none").
    // v=DMARC1 must come first, and p must be present, known and given once. A pct of 150 is
    // BadValue and a bare word is UnknownTerm. The policy is empty on every faulty row.
    const Case cases[] = {
        {"v=DMARC1; p=reject; rua=mailto:d@example.org", RecordFault::None, "reject"},
        {"v=DMARC1;p=None;pct=50;adkim=s;", RecordFault::None, "none"},
        {" v = DMARC1 ; p = quarantine ", RecordFault::None, "quarantine"},
        {"p=reject; v=DMARC1", RecordFault::NotFirst, ""},
        {"v=DMARC1; rua=mailto:d@example.org", RecordFault::Missing, ""},
        {"v=DMARC1; p=block", RecordFault::BadValue, ""},
        {"v=DMARC1; p=none; pct=150", RecordFault::BadValue, ""},
        {"v=DMARC1; p=none; p=reject", RecordFault::Repeated, ""},
        {"v=DMARC1; p=none; junk", RecordFault::UnknownTerm, ""},
    };
    for (const Case& c : cases) {
        const CDmarcRecord record = ParseDmarc(c.record);
        EXPECT_EQ(record.fault, c.fault) << c.record;
        EXPECT_EQ(record.policy, c.policy) << c.record;
    }
    // Only the text that begins with v=DMARC1 is kept.
    EXPECT_EQ(DmarcRecords({"v=spf1 -all", "v=DMARC1; p=none", "x=DMARC1"}), (std::vector<std::string>{"v=DMARC1; p=none"}));
}

TEST(CheckRecords, DkimKeyRecords)
{
    struct Case {
        const char* record;
        RecordFault fault;
        const char* keyType;
        std::string_view key;
    };
    using namespace std::string_view_literals;
    // A v tag is optional, but when present it must come first and be exactly DKIM1. k defaults to
    // rsa, and "dsa" is BadValue. p is base64 with blanks ignored: a four-character group with one
    // "=" gives two bytes and with two "=" one byte. A lone character before "===", an "=" in
    // mid-group, a foreign character or a short group is BadValue. An empty p is a valid empty
    // key, while a missing p is Missing.
    const Case cases[] = {
        {"v=DKIM1; k=rsa; p=AAEC", RecordFault::None, "rsa", "\x00\x01\x02"sv},
        {"p=AAEC", RecordFault::None, "rsa", "\x00\x01\x02"sv},
        {"v=DKIM1; k=ed25519; p=AA EC", RecordFault::None, "ed25519", "\x00\x01\x02"sv},
        {"p=AAE=", RecordFault::None, "rsa", "\x00\x01"sv},
        {"p=AA==", RecordFault::None, "rsa", "\x00"sv},
        {"v=DKIM1; p=A===", RecordFault::BadValue, "rsa", ""sv},
        {"v=DKIM1; p=AA=A", RecordFault::BadValue, "rsa", ""sv},
        {"v=DKIM1; p=", RecordFault::None, "rsa", ""},
        {"k=rsa; v=DKIM1; p=AAEC", RecordFault::NotFirst, "rsa", ""},
        {"v=DKIM2; p=AAEC", RecordFault::NotFirst, "rsa", ""},
        {"v=DKIM1; k=dsa; p=AAEC", RecordFault::BadValue, "dsa", ""},
        {"v=DKIM1; p=AA!C", RecordFault::BadValue, "rsa", ""},
        {"v=DKIM1; p=AAE", RecordFault::BadValue, "rsa", ""},
        {"v=DKIM1; k=rsa", RecordFault::Missing, "rsa", ""},
    };
    for (const Case& c : cases) {
        const CDkimKeyRecord record = ParseDkimKey(c.record);
        EXPECT_EQ(record.fault, c.fault) << c.record;
        // keyType is checked on faulty rows too: it is the k value as written, even an unsupported
        // one, or rsa when no k is given.
        EXPECT_EQ(record.keyType, c.keyType) << c.record;
        if (c.fault == RecordFault::None) {
            // Compared against a string_view built with the sv suffix, so the expected key keeps
            // its leading zero bytes instead of stopping at the first one.
            EXPECT_EQ(record.publicKey, c.key) << c.record;
        }
    }
}

TEST(CheckRecords, TyposNameTheProviderMeant)
{
    struct Case {
        const char* domain;
        const char* meant;
    };
    // Only a near miss of a known provider is named: a doubled or dropped letter, swapped letters
    // or a shortened top label. An exact provider domain, and names such as gmx.org or ail.co,
    // give an empty answer.
    const Case cases[] = {
        {"gmial.com", "gmail.com"},     {"gmail.co", "gmail.com"},       {"gmai.cm", "gmail.com"},
        {"hotmial.com", "hotmail.com"}, {"yahooo.com", "yahoo.com"},     {"outlok.com", "outlook.com"},
        {"aol.cm", "aol.com"},          {"gmail.com", ""},               {"me.com", ""},
        {"example.org", ""},            {"gmx.org", ""},                 {"ail.co", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(LikelyTypo(c.domain), c.meant) << c.domain;
    // An adjacent swap counts as one edit, and the third argument caps the result. "abc" to "xyz"
    // needs three substitutions, but with a cap of 1 the answer stops at 2, one past the cap.
    EXPECT_EQ(EditDistance("ab", "ba", 2), 1u);
    EXPECT_EQ(EditDistance("abc", "xyz", 1), 2u);
}

TEST(CheckRecords, OrganizationalDomainsComeFromThePublicSuffixList)
{
    struct Case {
        const char* domain;
        const char* organizational;
    };
    // The organizational domain is one label below the public suffix: below org, or below co.uk
    // for a name under co.uk. A bare suffix maps to itself, and names under .test reduce the same
    // way.
    const Case cases[] = {
        {"example.org", "example.org"},
        {"mail.news.example.org", "example.org"},
        {"shop.example.co.uk", "example.co.uk"},
        {"co.uk", "co.uk"},
        {"a.b.good.test", "good.test"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(OrganizationalDomain(c.domain), c.organizational) << c.domain;
    // Relaxed alignment holds when both names share one organizational domain; example.co.uk and
    // other.co.uk share only the suffix co.uk, so they do not align.
    EXPECT_TRUE(AlignedRelaxed("mail.example.co.uk", "example.co.uk"));
    EXPECT_FALSE(AlignedRelaxed("example.co.uk", "other.co.uk"));
}

TEST(CheckRecords, OnlyDnsNamesAreAsked)
{
    // Accepted names include a trailing root dot, punycode labels and labels that begin with an
    // underscore.
    for (const char* good : {"example.org", "example.org.", "xn--bcher-kva.example", "_dmarc.example.org"})
        EXPECT_TRUE(ValidDnsName(good)) << good;
    // Rejected names: the empty name, a lone root dot, empty labels inside or at the end, a blank,
    // a backslash, and a 64-byte label, one past the 63 bytes a DNS label may hold.
    const std::string bad[] = {"", ".", "a..b", "a..", "a b.org", "a\\.org", std::string(64, 'a') + ".org"};
    for (const std::string& name : bad)
        EXPECT_FALSE(ValidDnsName(name)) << name;
}

} // namespace
