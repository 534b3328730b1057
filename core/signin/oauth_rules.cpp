/*
 * Checks the addresses and answers an OAuth sign-in deals with, with no network code. A URL is
 * first cut to its lower-cased scheme and host, which the loopback and https checks then judge.
 * Issuers are compared whole, then segment by segment for the tenant placeholder. Form bodies are
 * built and parsed here. DiscoveryProblem runs its checks in a fixed order and returns the text of
 * the first one that fails.
 */
#include "signin/oauth_rules.h"

#include "platform/bytes.h"
#include "platform/text.h"

namespace {

struct CUrlParts {
    std::string scheme;   // in lower case
    std::string host;     // an IPv6 address with its brackets
};

// The scheme and host of an absolute http(s) URL; false for anything else.
bool SplitUrl(std::string_view url, CUrlParts& parts)
{
    // Any byte at or below a blank, or DEL, rejects the whole URL before anything is split.
    for (char c : url)
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F)
            return false;
    const std::size_t colon = url.find("://");
    if (colon == std::string_view::npos)
        return false;
    parts.scheme = ToLowerAscii(url.substr(0, colon));
    if (parts.scheme != "https" && parts.scheme != "http")
        return false;
    std::string_view authority = url.substr(colon + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    // A user name before "@" is no part of where the request goes.
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos)
        authority.remove_prefix(at + 1);
    if (authority.empty())
        return false;
    // A bracketed IPv6 host ends just after its "]" (hence the step past it), any other host at
    // its first ":". With no ":", hostEnd stays npos and the whole authority is the host. Example:
    // "[::1]:8080" finds "]" at 4, keeps "[::1]" as the host and ":8080" as the port.
    std::size_t hostEnd = authority.front() == '[' ? authority.find(']') : authority.find(':');
    if (authority.front() == '[') {
        if (hostEnd == std::string_view::npos)
            return false;
        ++hostEnd;
    }
    parts.host = ToLowerAscii(authority.substr(0, hostEnd));
    const std::string_view port = hostEnd == std::string_view::npos ? std::string_view() : authority.substr(hostEnd);
    if (!port.empty() && (port.front() != ':' || port.find_first_not_of("0123456789", 1) != std::string_view::npos))
        return false;
    return !parts.host.empty();
}

// 127.0.0.0/8 written as four decimal numbers, or [::1].
bool LoopbackHost(const std::string& host)
{
    // Only this IPv6 spelling counts; names such as "localhost" do not.
    if (host == "[::1]")
        return true;
    int parts = 0;
    std::size_t start = 0;
    // The loop also runs at start == size, so a trailing dot yields an empty part and fails:
    // "127.0.0.1." is refused.
    while (start <= host.size()) {
        std::size_t end = host.find('.', start);
        if (end == std::string::npos)
            end = host.size();
        const std::string part = host.substr(start, end - start);
        // Each part must be one to three digits and at most 255, which keeps stoi in range; the
        // first part must be exactly "127".
        if (part.empty() || part.size() > 3 || part.find_first_not_of("0123456789") != std::string::npos ||
            std::stoi(part) > 255 || (parts == 0 && part != "127"))
            return false;
        ++parts;
        start = end + 1;
    }
    // Fewer or more than four parts fail: "127.1" is not loopback.
    return parts == 4;
}

std::string WithoutTrailingSlash(std::string_view url)
{
    // Only one "/" is dropped, so "x//" stays "x/".
    if (!url.empty() && url.back() == '/')
        url.remove_suffix(1);
    return std::string(url);
}

std::vector<std::string> Segments(const std::string& text)
{
    std::vector<std::string> segments;
    std::size_t start = 0;
    for (std::size_t slash; (slash = text.find('/', start)) != std::string::npos; start = slash + 1)
        segments.push_back(text.substr(start, slash - start));
    segments.push_back(text.substr(start));
    return segments;
}

bool SameIssuer(const std::string& configured, const std::string& named)
{
    const std::string mine = WithoutTrailingSlash(configured), theirs = WithoutTrailingSlash(named);
    if (mine == theirs)
        return true;
    // A multi-tenant issuer names the tenant it cannot know as "{tenantid}".
    const std::vector<std::string> a = Segments(mine), b = Segments(theirs);
    if (a.size() != b.size())
        return false;
    int templated = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i] == b[i])
            continue;
        if (b[i] != "{tenantid}" || (a[i] != "common" && a[i] != "organizations" && a[i] != "consumers"))
            return false;
        ++templated;
    }
    // Every difference reaching here was templated, and there is at least one, since the whole
    // strings differed; more than one placeholder fails.
    return templated == 1;
}

}  // namespace

std::string FormBody(const std::vector<std::pair<std::string, std::string>>& fields)
{
    std::string body;
    for (const auto& [name, value] : fields) {
        if (!body.empty())
            body += '&';
        // Names and values are encoded apart, so an "&" or "=" inside one cannot split the body;
        // fields keep their given order.
        body += PercentEncode(name, true) + '=' + PercentEncode(value, true);
    }
    return body;
}

std::map<std::string, std::string> FormFields(std::string_view form)
{
    std::map<std::string, std::string> fields;
    // Empty pairs from "&&" or a trailing "&" are skipped. A name without "=" gets an empty value.
    // emplace keeps the first value of a repeated name: "a=1&a=2&b" gives a "1" and b "".
    while (!form.empty()) {
        const std::size_t amp = form.find('&');
        const std::string_view pair = form.substr(0, amp);
        form = amp == std::string_view::npos ? std::string_view() : form.substr(amp + 1);
        if (pair.empty())
            continue;
        const std::size_t equals = pair.find('=');
        fields.emplace(PercentDecode(pair.substr(0, equals), true),
                       equals == std::string_view::npos ? std::string() : PercentDecode(pair.substr(equals + 1), true));
    }
    return fields;
}

bool LoopbackUrl(std::string_view url)
{
    CUrlParts parts;
    return SplitUrl(url, parts) && LoopbackHost(parts.host);
}

bool SecureOAuthUrl(std::string_view url, bool loopbackAllowed)
{
    CUrlParts parts;
    if (!SplitUrl(url, parts))
        return false;
    // https passes for any host; http only with loopbackAllowed and a loopback host.
    return parts.scheme == "https" || (loopbackAllowed && LoopbackHost(parts.host));
}

std::string DiscoveryProblem(const std::string& issuer, const std::string& fetchedFrom, const COAuthDocument& document)
{
    // Whether plain http to loopback is allowed depends on the configured issuer only, never on
    // where the document came from.
    const bool loopback = LoopbackUrl(issuer);
    if (!SecureOAuthUrl(fetchedFrom, loopback))
        return FillText(kTextOAuthDiscoveryInsecure, issuer, fetchedFrom);
    if (document.issuer.empty())
        return FillText(kTextOAuthNoIssuer, issuer, fetchedFrom);
    if (!SameIssuer(issuer, document.issuer))
        return FillText(kTextOAuthIssuerMismatch, issuer, fetchedFrom, document.issuer);
    const std::pair<const char*, const std::string*> endpoints[] = {
        {"authorization_endpoint", &document.authorization},
        {"token_endpoint", &document.token},
        {"device_authorization_endpoint", &document.device}};
    // An endpoint the document leaves empty is skipped. Each one named is checked in this order,
    // and the first insecure one is reported with its field name.
    for (const auto& [name, url] : endpoints)
        if (!url->empty() && !SecureOAuthUrl(*url, loopback))
            return FillText(kTextOAuthEndpointInsecure, issuer, *url, name);
    return {};
}
