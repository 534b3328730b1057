// check/mail_providers.h: what the check knows of the large mailbox providers: their users'
// domains, which of them enforce the bulk-sender rules (Google and Yahoo since February 2024,
// Microsoft since May 2025: more than 5,000 messages a day need SPF, aligned DKIM, DMARC and
// one-click unsubscribe), their submission servers that send only as the signed-in account, the
// domains a typing error most likely meant, and organizational domains (RFC 7489 3.2) through
// the public suffix list that Debian keeps current (libpsl reads /usr/share/publicsuffix).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// The provider whose users have addresses at `domain` (lower case), or null.
const char* ProviderOfDomain(std::string_view domain);
// Whether `provider` (as ProviderOfDomain names it) enforces the bulk-sender rules.
bool EnforcesBulkRules(const char* provider);
// More than this many copies to one provider a day make a bulk sender.
inline constexpr std::size_t kBulkThreshold = 5000;

// The provider domain `domain` (lower case) is most likely a typing error for: at most one edit
// away (a letter added, dropped, changed, or two swapped) from a domain of eight letters or
// fewer, at most two from a longer one; empty when none is, or `domain` is a provider's own.
std::string LikelyTypo(std::string_view domain);
// Edits between `a` and `b` (optimal string alignment: insert, delete, substitute, swap two
// neighbours), counted up to `limit` + 1.
std::size_t EditDistance(std::string_view a, std::string_view b, std::size_t limit);

// The provider of the submission server `host` (lower case) when it sends only as the signed-in
// account and the addresses that account was given, else null.
const char* SubmissionSendsOnlyAsUser(std::string_view host);

// The registrable domain of `domain` (lower case): the public suffix and one label before it;
// `domain` itself when it is a public suffix or cannot be read.
std::string OrganizationalDomain(const std::string& domain);
// Relaxed alignment (RFC 7489 3.1): the same organizational domain.
bool AlignedRelaxed(const std::string& a, const std::string& b);
