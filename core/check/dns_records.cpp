/*
 * Reads the TXT texts of SPF, DMARC and DKIM key records into records that carry either their
 * useful fields or the first fault found and the part it names. ParseSpf splits the record on
 * spaces and hands each term to ReadTerm, which sends it to ReadModifier or ReadMechanism; these
 * count DNS lookups, collect include targets and note a redirect, and the first fault stops the
 * walk. ParseDmarc and ParseDkimKey share ReadTags, which splits a tag=value list and refuses
 * repeated tags, and then check their own tags. The small helpers check digit ranges,
 * macro-strings, CIDR suffixes and IP networks.
 */
#include "check/dns_records.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <optional>

#include "check/dns_resolver.h"
#include "codec/base64.h"
#include "platform/bytes.h"

namespace {

// Only one to three decimal digits pass, so std::stoi never sees a sign, a blank or a number it
// cannot hold; "24" in 0..32 passes, "0024" fails on its length.
bool Digits(std::string_view text, int low, int high)
{
    if (text.empty() || text.size() > 3 || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    const int value = std::stoi(std::string(text));
    return value >= low && value <= high;
}

// RFC 7208 7.1: macro-string, then a domain-end unless it ends in a macro.
bool ValidDomainTarget(std::string_view target)
{
    if (target.empty())
        return false;
    // endsInMacro is reset at each character, so it stays true only when the last thing read was a
    // %{…} macro.
    bool endsInMacro = false;
    std::string literal;
    for (std::size_t i = 0; i < target.size(); ++i) {
        const char c = target[i];
        endsInMacro = false;
        if (c != '%') {
            // Outside macros only printable ASCII other than the blank is allowed.
            if (c < 0x21 || c > 0x7E)
                return false;
            literal += c;
            continue;
        }
        if (i + 1 >= target.size())
            return false;
        const char next = target[++i];
        // "%%", "%_" and "%-" stand for one literal character each; '%' holds its place in the
        // literal tail.
        if (next == '%' || next == '_' || next == '-') {
            literal += '%';
            continue;
        }
        if (next != '{')
            return false;
        // The macro runs to the next '}'; an empty "%{}" is refused.
        const std::size_t close = target.find('}', i);
        if (close == std::string_view::npos || close == i + 1)
            return false;
        const std::string_view body = target.substr(i + 1, close - i - 1);
        // The body is a macro letter, optional digits, an optional 'r', then only delimiters;
        // "%{ir.}" passes, "%{x}" and "%{i2q}" fail.
        if (std::string_view("slodiphcrtv").find(ToLowerAscii(body[0])) == std::string_view::npos)
            return false;
        std::size_t at = 1;
        while (at < body.size() && body[at] >= '0' && body[at] <= '9')
            ++at;
        if (at < body.size() && ToLowerAscii(body[at]) == 'r')
            ++at;
        if (body.find_first_not_of(".-+,/_=", at) != std::string_view::npos)
            return false;
        i = close;
        endsInMacro = true;
        // Only the text after the last macro is kept, so "%{i}.example.com" leaves ".example.com"
        // for the top-label test.
        literal.clear();
    }
    if (endsInMacro)
        return true;
    // The literal tail must end in a top label that is not all digits.
    std::string_view tail = literal;
    if (!tail.empty() && tail.back() == '.')
        tail.remove_suffix(1);
    const std::size_t dot = tail.rfind('.');
    // Without any macro, a name with no dot at all, such as "localhost", is refused; after a macro
    // a single label is accepted.
    if (dot == std::string_view::npos && target.find('%') == std::string_view::npos)
        return false;
    const std::string_view top = dot == std::string_view::npos ? tail : tail.substr(dot + 1);
    // "example.123" fails here: the top label is all digits.
    if (top.empty() || std::all_of(top.begin(), top.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    // A target with a macro passes on the checks above; one without must also be a valid DNS name
    // as a whole.
    return HasSpfMacro(target) || ValidDnsName(std::string(target));
}

// "/n" and "//n" after a or mx, and what comes before them.
bool SplitDualCidr(std::string_view term, std::string_view& rest)
{
    // `rest` gets the text before the first slash. For ":example.com/24//64", rest is
    // ":example.com", "24" is checked against 0..32, then "//64" against 0..128.
    const std::size_t slash = term.find('/');
    rest = term.substr(0, slash);
    if (slash == std::string_view::npos)
        return true;
    std::string_view cidr = term.substr(slash);
    if (!cidr.starts_with("//")) {
        const std::size_t v6 = cidr.find("//");
        if (!Digits(cidr.substr(1, v6 == std::string_view::npos ? std::string_view::npos : v6 - 1), 0, 32))
            return false;
        if (v6 == std::string_view::npos)
            return true;
        cidr = cidr.substr(v6);
    }
    return Digits(cidr.substr(2), 0, 128);
}

bool ValidNetwork(std::string_view value, bool v6)
{
    // The 16-byte buffer holds either family; the optional prefix after '/' may be 0..32 for IPv4
    // or 0..128 for IPv6.
    const std::size_t slash = value.find('/');
    const std::string address(value.substr(0, slash));
    unsigned char bytes[16];
    if (inet_pton(v6 ? AF_INET6 : AF_INET, address.c_str(), bytes) != 1)
        return false;
    return slash == std::string_view::npos || Digits(value.substr(slash + 1), 0, v6 ? 128 : 32);
}

// One tag of a tag=value list.
struct CTag {
    std::string name;   // in lower case
    std::string value;  // blanks at its ends removed
};

// RFC 6376 3.2 tag=value lists; false with the fault when one cannot be read or a tag repeats.
bool ReadTags(std::string_view text, std::vector<CTag>& tags, RecordFault& fault, std::string& part)
{
    std::size_t start = 0;
    // Using <= lets the empty piece after a final ';' be read and skipped; the next start, one
    // past the size, ends the loop.
    while (start <= text.size()) {
        std::size_t end = text.find(';', start);
        if (end == std::string_view::npos)
            end = text.size();
        const std::string_view target = Trimmed(text.substr(start, end - start));
        start = end + 1;
        if (target.empty())
            continue;   // a trailing ";" is allowed
        const std::size_t equals = target.find('=');
        if (equals == std::string_view::npos) {
            fault = RecordFault::UnknownTerm;
            part = target;
            return false;
        }
        // Names are lower-cased so that lookups and the repeat test ignore letter case; values
        // keep theirs.
        CTag tag{std::string(Trimmed(target.substr(0, equals))), std::string(Trimmed(target.substr(equals + 1)))};
        for (char& c : tag.name)
            c = ToLowerAscii(c);
        if (tag.name.empty()) {
            fault = RecordFault::UnknownTerm;
            part = target;
            return false;
        }
        // A second tag of the same name, in any case, makes the whole list unreadable; the part is
        // given as "name=".
        if (std::any_of(tags.begin(), tags.end(), [&](const CTag& t) { return t.name == tag.name; })) {
            fault = RecordFault::Repeated;
            part = tag.name + "=";
            return false;
        }
        tags.push_back(std::move(tag));
    }
    return true;
}

// The first tag of that name; ReadTags lets through only one of each.
const CTag* FindTag(const std::vector<CTag>& tags, std::string_view name)
{
    for (const CTag& tag : tags)
        if (tag.name == name)
            return &tag;
    return nullptr;
}

// `record` with the fault found in `part`.
template <typename Record>
Record Failed(Record record, RecordFault fault, std::string_view part)
{
    // The record is taken by value, so whatever was filled in before the fault, such as lookups
    // counted so far, is kept.
    record.fault = fault;
    record.faultyPart = part;
    return record;
}

} // namespace

bool HasSpfMacro(std::string_view domainSpec) { return domainSpec.find("%{") != std::string_view::npos; }

// "v=spf10" is not taken: after the six letters must come a blank or the end.
std::vector<std::string> SpfRecords(const std::vector<std::string>& texts)
{
    std::vector<std::string> records;
    for (const std::string& text : texts)
        if (StartsWithNoCase(text, "v=spf1") && (text.size() == 6 || text[6] == ' '))
            records.push_back(text);
    return records;
}

namespace {

// What is wrong with an SPF term, and the part of it to name.
struct CTermFault {
    RecordFault fault;
    std::string part;
};

// A modifier (name "=" macro-string): the redirect or exp it names, once each.
std::optional<CTermFault> ReadModifier(std::string_view term, std::size_t equals, std::string& redirect, bool& hasExp)
{
    const std::string_view name = term.substr(0, equals);
    const std::string_view value = term.substr(equals + 1);
    // A modifier name starts with a letter and holds only letters, digits, '-', '_' and '.';
    // modifiers other than redirect and exp are accepted and ignored.
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) {
            return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.';
        }) || !std::isalpha(static_cast<unsigned char>(name[0])))
        return CTermFault{RecordFault::UnknownTerm, std::string(term)};
    const bool isRedirect = EqualsNoCase(name, "redirect");
    if (!isRedirect && !EqualsNoCase(name, "exp"))
        return std::nullopt;
    // An empty `redirect` means none seen yet; ValidDomainTarget refuses an empty value, so a
    // stored redirect is never empty.
    if (isRedirect ? !redirect.empty() : hasExp)
        return CTermFault{RecordFault::Repeated, std::string(name) + "="};
    if (!ValidDomainTarget(value))
        return CTermFault{RecordFault::BadDomain, std::string(term)};
    if (isRedirect)
        redirect = value;
    else
        hasExp = true;
    return std::nullopt;
}

// Whether `argument` is empty or ":" and a domain.
bool OptionalDomain(std::string_view argument)
{
    return argument.empty() || (argument.starts_with(":") && ValidDomainTarget(argument.substr(1)));
}

// The fault of a mechanism (after its qualifier) named `name` with `argument`; the lookups it
// costs and the includes it names go into `spf`.
std::optional<RecordFault> ReadMechanism(std::string_view name, std::string_view argument, CSpfRecord& spf,
                                         bool& hasAll)
{
    // "all" takes no argument; "all:x" counts as an unknown term.
    if (EqualsNoCase(name, "all")) {
        hasAll = true;
        return argument.empty() ? std::nullopt : std::optional(RecordFault::UnknownTerm);
    }
    // Both cost a lookup; only include targets are kept, for the caller to look up in turn.
    if (EqualsNoCase(name, "include") || EqualsNoCase(name, "exists")) {
        if (!argument.starts_with(":") || !ValidDomainTarget(argument.substr(1)))
            return RecordFault::BadDomain;
        ++spf.lookups;
        if (EqualsNoCase(name, "include"))
            spf.includes.emplace_back(argument.substr(1));
        return std::nullopt;
    }
    // The CIDR suffix is split off first, so "mx/24" leaves an empty domain, which is allowed.
    if (EqualsNoCase(name, "a") || EqualsNoCase(name, "mx")) {
        std::string_view domain;
        if (!SplitDualCidr(argument, domain))
            return RecordFault::BadNetwork;
        if (!OptionalDomain(domain))
            return RecordFault::BadDomain;
        ++spf.lookups;
        return std::nullopt;
    }
    if (EqualsNoCase(name, "ptr")) {
        if (!OptionalDomain(argument))
            return RecordFault::BadDomain;
        ++spf.lookups;
        return std::nullopt;
    }
    // ip4 and ip6 cost no lookup.
    if (EqualsNoCase(name, "ip4") || EqualsNoCase(name, "ip6")) {
        if (!argument.starts_with(":") || !ValidNetwork(argument.substr(1), EqualsNoCase(name, "ip6")))
            return RecordFault::BadNetwork;
        return std::nullopt;
    }
    return RecordFault::UnknownTerm;
}

// One term of a record; the fault that makes the record unusable, if any.
std::optional<CTermFault> ReadTerm(std::string_view term, CSpfRecord& spf, std::string& redirect, bool& hasAll,
                                   bool& hasExp)
{
    const std::size_t equals = term.find('=');
    const std::size_t colon = term.find_first_of(":/");
    // The term is a modifier only when '=' comes before any ':' or '/';
    // "redirect=_spf.example.com" is one, "include:a.example/x=y" is not.
    if (equals != std::string_view::npos && (colon == std::string_view::npos || equals < colon))
        return ReadModifier(term, equals, redirect, hasExp);
    std::string_view mechanism = term;
    // The qualifier is dropped only to find the name; the fault still names the whole term,
    // qualifier included.
    if (!mechanism.empty() && std::string_view("+-~?").find(mechanism[0]) != std::string_view::npos)
        mechanism.remove_prefix(1);
    const std::size_t separator = mechanism.find_first_of(":/");
    const std::string_view name = mechanism.substr(0, separator);
    // The argument keeps its leading ':' or '/', which ReadMechanism checks for.
    const std::string_view argument =
        separator == std::string_view::npos ? std::string_view() : mechanism.substr(separator);
    if (const auto fault = ReadMechanism(name, argument, spf, hasAll))
        return CTermFault{*fault, std::string(term)};
    return std::nullopt;
}

} // namespace

CSpfRecord ParseSpf(std::string_view record)
{
    CSpfRecord spf;
    // Skips the "v=spf1" that SpfRecords made sure of; std::min keeps a shorter text from
    // throwing.
    std::string_view rest = record.substr(std::min<std::size_t>(6, record.size()));
    bool hasAll = false, hasExp = false;
    std::string redirect;
    while (!rest.empty()) {
        // RFC 7208 12: terms are separated by spaces only.
        const std::size_t space = rest.find(' ');
        const std::string_view term = rest.substr(0, space);
        rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
        // Repeated blanks give empty terms, which are skipped.
        if (term.empty())
            continue;
        if (const auto fault = ReadTerm(term, spf, redirect, hasAll, hasExp))
            return Failed(spf, fault->fault, fault->part);
    }
    // RFC 7208 6.1: redirect is ignored when the record has an "all".
    if (!redirect.empty() && !hasAll) {
        spf.redirect = redirect;
        ++spf.lookups;
    }
    return spf;
}

std::vector<std::string> DmarcRecords(const std::vector<std::string>& texts)
{
    std::vector<std::string> records;
    for (const std::string& text : texts) {
        const std::string_view trimmed = Trimmed(text);
        // Blanks are allowed around "v" and "=" and before the version, in any case; ParseDmarc
        // then insists on the exact value DMARC1.
        if (StartsWithNoCase(trimmed, "v") && Trimmed(trimmed.substr(1)).starts_with("=") &&
            StartsWithNoCase(Trimmed(Trimmed(trimmed.substr(1)).substr(1)), "DMARC1"))
            records.push_back(text);
    }
    return records;
}

CDmarcRecord ParseDmarc(std::string_view record)
{
    CDmarcRecord dmarc;
    std::vector<CTag> tags;
    if (!ReadTags(record, tags, dmarc.fault, dmarc.faultyPart))
        return dmarc;
    // v must be the first tag and say DMARC1 in any letter case.
    if (tags.empty() || tags[0].name != "v" || !EqualsNoCase(tags[0].value, "DMARC1"))
        return Failed(dmarc, RecordFault::NotFirst, "v=DMARC1");
    auto policy = [](const std::string& value) {
        return EqualsNoCase(value, "none") || EqualsNoCase(value, "quarantine") || EqualsNoCase(value, "reject");
    };
    const CTag* p = FindTag(tags, "p");
    if (!p)
        return Failed(dmarc, RecordFault::Missing, "p=");
    // Tags not named here are allowed; pct must be 0..100, adkim and aspf r or s.
    for (const CTag& tag : tags) {
        const std::string part = tag.name + "=" + tag.value;
        if ((tag.name == "p" || tag.name == "sp") && !policy(tag.value))
            return Failed(dmarc, RecordFault::BadValue, part);
        if (tag.name == "pct" && !Digits(tag.value, 0, 100))
            return Failed(dmarc, RecordFault::BadValue, part);
        if ((tag.name == "adkim" || tag.name == "aspf") && !EqualsNoCase(tag.value, "r") && !EqualsNoCase(tag.value, "s"))
            return Failed(dmarc, RecordFault::BadValue, part);
    }
    // The policy is kept in lower case, whatever case the record used.
    dmarc.policy = p->value;
    for (char& c : dmarc.policy)
        c = ToLowerAscii(c);
    return dmarc;
}

CDkimKeyRecord ParseDkimKey(std::string_view record)
{
    CDkimKeyRecord key;
    std::vector<CTag> tags;
    if (!ReadTags(record, tags, key.fault, key.faultyPart))
        return key;
    // RFC 6376 3.6.1: v= is optional, but when given it is first and says DKIM1.
    if (const CTag* v = FindTag(tags, "v"); v && (&tags[0] != v || v->value != "DKIM1"))
        return Failed(key, RecordFault::NotFirst, "v=" + v->value);
    // Without k= the key type stays the default "rsa".
    if (const CTag* k = FindTag(tags, "k")) {
        key.keyType = k->value;
        for (char& c : key.keyType)
            c = ToLowerAscii(c);
        if (key.keyType != "rsa" && key.keyType != "ed25519")
            return Failed(key, RecordFault::BadValue, "k=" + k->value);
    }
    // An empty p= passes every check below and gives an empty public key.
    const CTag* p = FindTag(tags, "p");
    if (!p)
        return Failed(key, RecordFault::Missing, "p=");
    std::string base64;
    for (const char c : p->value) {
        if (IsWhiteSpace(c))
            continue;   // folding white space inside the value
        // Folding blanks are dropped; any other character outside the base64 alphabet refuses the
        // key, and the part shown is cut to 40 characters.
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '/' && c != '=')
            return Failed(key, RecordFault::BadValue, "p=" + p->value.substr(0, 40));
        base64 += c;
    }
    // Padding only at the end, and at most two: Base64Decode reads each "=" as a zero byte.
    const std::size_t data = base64.find('=');
    const std::size_t padding = data == std::string::npos ? 0 : base64.size() - data;
    if (base64.size() % 4 != 0 || padding > 2 || base64.find_first_not_of('=', data == std::string::npos ? base64.size() : data) != std::string::npos)
        return Failed(key, RecordFault::BadValue, "p=" + p->value.substr(0, 40));
    key.publicKey = Base64Decode(base64);
    // Drops the zero bytes decoded from the padding: "QUI=" decodes to three bytes, of which two
    // are kept.
    key.publicKey.resize(key.publicKey.size() - padding);
    return key;
}
