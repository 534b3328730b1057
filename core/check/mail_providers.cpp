/*
 * Looks up two fixed tables that map a domain to a provider name: the domains providers give their
 * users, and their submission hosts. Each lookup scans its table for an exact match, so callers
 * must pass lower-case names. LikelyTypo measures a domain against every user-domain entry with
 * the bounded EditDistance and keeps the nearest one. EnforcesBulkRules compares pointers rather
 * than text, so it depends on the table entries using the shared name constants.
 * OrganizationalDomain asks libpsl for the registrable domain and loads the list once per process.
 */
#include "check/mail_providers.h"

#include <libpsl.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace {

struct CProviderDomain {
    const char* domain;
    const char* provider;
};

// EnforcesBulkRules compares addresses against these constants, so table entries for these
// providers must name them through the constants and not through equal literals.
constexpr const char* kGoogle = "Google";
constexpr const char* kYahoo = "Yahoo";
constexpr const char* kMicrosoft = "Microsoft";

// Entries are exact lower-case domains. Order matters only to LikelyTypo: it replaces its pick
// only on a strictly smaller distance, so of two equally near entries the first one wins.
constexpr CProviderDomain kDomains[] = {
    {"gmail.com", kGoogle},        {"googlemail.com", kGoogle},
    {"yahoo.com", kYahoo},         {"yahoo.co.uk", kYahoo},        {"yahoo.fr", kYahoo},
    {"yahoo.de", kYahoo},          {"yahoo.it", kYahoo},           {"yahoo.es", kYahoo},
    {"yahoo.ca", kYahoo},          {"yahoo.com.br", kYahoo},       {"yahoo.co.jp", kYahoo},
    {"ymail.com", kYahoo},         {"rocketmail.com", kYahoo},     {"aol.com", kYahoo},
    {"outlook.com", kMicrosoft},   {"hotmail.com", kMicrosoft},    {"live.com", kMicrosoft},
    {"msn.com", kMicrosoft},       {"hotmail.co.uk", kMicrosoft},  {"hotmail.fr", kMicrosoft},
    {"hotmail.de", kMicrosoft},    {"hotmail.it", kMicrosoft},     {"hotmail.es", kMicrosoft},
    {"outlook.fr", kMicrosoft},    {"outlook.de", kMicrosoft},     {"live.co.uk", kMicrosoft},
    {"live.fr", kMicrosoft},       {"live.nl", kMicrosoft},        {"windowslive.com", kMicrosoft},
    {"icloud.com", "Apple"},       {"me.com", "Apple"},            {"mac.com", "Apple"},
    {"gmx.de", "GMX"},             {"gmx.net", "GMX"},             {"gmx.com", "GMX"},
    {"web.de", "WEB.DE"},          {"t-online.de", "Telekom"},     {"orange.fr", "Orange"},
    {"free.fr", "Free"},           {"libero.it", "Libero"},        {"mail.ru", "Mail.ru"},
    {"yandex.ru", "Yandex"},       {"proton.me", "Proton"},        {"protonmail.com", "Proton"},
    {"comcast.net", "Comcast"},    {"verizon.net", "Verizon"},     {"att.net", "AT&T"},
    {"zoho.com", "Zoho"},          {"qq.com", "Tencent"},          {"163.com", "NetEase"},
    {"naver.com", "Naver"},
};

constexpr CProviderDomain kSubmissionHosts[] = {
    {"smtp.office365.com", kMicrosoft},    {"smtp-mail.outlook.com", kMicrosoft}, {"outlook.office365.com", kMicrosoft},
    {"smtp.gmail.com", kGoogle},           {"smtp.googlemail.com", kGoogle},      {"smtp.mail.yahoo.com", kYahoo},
    {"smtp.aol.com", kYahoo},              {"smtp.mail.me.com", "Apple"},         {"mail.gmx.net", "GMX"},
    {"mail.gmx.com", "GMX"},               {"smtp.web.de", "WEB.DE"},             {"smtp.zoho.com", "Zoho"},
    {"smtp.zoho.eu", "Zoho"},              {"smtp.fastmail.com", "Fastmail"},     {"smtp.mail.ru", "Mail.ru"},
    {"smtp.yandex.ru", "Yandex"},          {"smtp.yandex.com", "Yandex"},
};

} // namespace

const char* ProviderOfDomain(std::string_view domain)
{
    for (const CProviderDomain& entry : kDomains)
        if (domain == entry.domain)
            return entry.provider;
    return nullptr;
}

bool EnforcesBulkRules(const char* provider)
{
    // A name that is equal in text but comes from somewhere else, such as a std::string's c_str(),
    // does not match.
    return provider == kGoogle || provider == kYahoo || provider == kMicrosoft;
}

std::size_t EditDistance(std::string_view a, std::string_view b, std::size_t limit)
{
    const std::size_t n = a.size(), m = b.size();
    // Every byte of length difference needs one insertion or deletion, so a difference over
    // `limit` ends the work at once. For example, 'g.com' against 'gmail.com' differs by 4, and
    // with a limit of 2 the result is 3.
    if ((n > m ? n - m : m - n) > limit)
        return limit + 1;
    // Three rows of the optimal string alignment table.
    std::vector<std::size_t> before(m + 1), previous(m + 1), current(m + 1);
    // Row 0 holds the cost of turning an empty prefix of `a` into the first j bytes of `b`, which
    // takes j insertions.
    for (std::size_t j = 0; j <= m; ++j)
        previous[j] = j;
    for (std::size_t i = 1; i <= n; ++i) {
        current[0] = i;
        std::size_t best = current[0];
        for (std::size_t j = 1; j <= m; ++j) {
            const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            current[j] = std::min({previous[j] + 1, current[j - 1] + 1, previous[j - 1] + cost});
            // A swap of two neighbours costs one edit and is taken from two rows back, so
            // 'gmial.com' reaches 'gmail.com' at distance 1 rather than the 2 of two
            // substitutions.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                current[j] = std::min(current[j], before[j - 2] + 1);
            best = std::min(best, current[j]);
        }
        // Each cell is at least the smallest value of the rows it is built from, so once a whole
        // row is past `limit`, every later row is too and the rest can be skipped.
        if (best > limit)
            return limit + 1;
        // Rotates the rows. `previous` becomes the row just finished, `before` the row ahead of
        // it, and the old `before` is reused as scratch space for the next `current`.
        std::swap(before, previous);
        std::swap(previous, current);
    }
    // After the last swap, `previous` holds the final row. The cap keeps the rule that any
    // distance past the limit reads as limit + 1.
    return std::min(previous[m], limit + 1);
}

std::string LikelyTypo(std::string_view domain)
{
    // A provider's own domain is never reported as a typo, even when it lies within a few edits of
    // another entry.
    if (ProviderOfDomain(domain))
        return {};
    std::string best;
    // Starts above both limits, so the first entry that falls within its own limit is taken.
    std::size_t bestDistance = 3;
    for (const CProviderDomain& entry : kDomains) {
        const std::string_view candidate = entry.domain;
        // 'gmail.com' (9 bytes) allows two edits, while 'me.com' (6 bytes) allows only one.
        const std::size_t limit = candidate.size() <= 8 ? 1 : 2;
        // The entry's limit is passed on, so a distance past it stops early and comes back as
        // limit + 1, which the test below rejects.
        const std::size_t distance = EditDistance(domain, candidate, limit);
        if (distance <= limit && distance < bestDistance) {
            best = entry.domain;
            bestDistance = distance;
        }
    }
    return best;
}

const char* SubmissionSendsOnlyAsUser(std::string_view host)
{
    for (const CProviderDomain& entry : kSubmissionHosts)
        if (host == entry.domain)
            return entry.provider;
    return nullptr;
}

std::string OrganizationalDomain(const std::string& domain)
{
    // The system's list when there is one (Debian's publicsuffix package), else libpsl's own.
    static const psl_ctx_t* list = psl_latest(nullptr);
    const psl_ctx_t* context = list ? list : psl_builtin();
    const char* registrable = context ? psl_registrable_domain(context, domain.c_str()) : nullptr;
    // A null result, for a public suffix itself or a name libpsl cannot read, returns the domain
    // as given, so 'co.uk' stays 'co.uk'.
    return registrable ? std::string(registrable) : domain;
}

// Both sides are reduced through the public suffix list: 'mail.example.co.uk' and
// 'news.example.co.uk' both give 'example.co.uk', so they align.
bool AlignedRelaxed(const std::string& a, const std::string& b) { return OrganizationalDomain(a) == OrganizationalDomain(b); }
