// check/send_check.h: the check before sending. From a run's prepared message, its recipients and
// the settings it would send with, it asks the DNS what large mailbox providers will ask of the
// copies, and says what it found, sending nothing and connecting to no mail server:
//
//   spf        the From domain publishes one SPF record that parses (RFC 7208) and needs at
//              most 10 DNS lookups, counted through include, redirect, a, mx, ptr and exists
//   dmarc      a DMARC record for the From domain or its organizational domain
//   dkim       with DKIM settings, SELECTOR._domainkey.DOMAIN publishes the key file's public half
//   alignment  the DKIM domain aligns with the From domain (relaxed), so copies are signed
//   domain     each recipient domain takes mail: an MX, or an address (implicit MX), no null MX
//   typo       a domain one or two letters from a large provider's
//   bulk       more than 5,000 copies to one provider that enforces the bulk-sender rules
//              without one-click unsubscribe, aligned DKIM or DMARC
//   sender     a From address unlike the SMTP user at a provider that sends only as the user
//   dns        a question the DNS did not answer (time-out, SERVFAIL, no server): never an OK
//
// FAIL: no or a broken SPF record, more than 10 lookups, a DKIM record for another key (or none,
// or unreadable), a recipient domain that does not exist, has a null MX or no server. WARN: the
// rest that is amiss. The recipients are read twice, one at a time (never held): once to count
// them by domain, and, when some domain takes no mail, again to list the addresses there in
// FOLDER/check-YYYYMMDD-HHMMSS.undeliverable.txt (local time). Every question goes out without
// waiting for the others (dns_resolver.h), on a poll loop that lets window events run.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "check/dns_resolver.h"
#include "delivery/progress.h"
#include "message/mail_message.h"
#include "message/recipient_source.h"
#include "platform/platform.h"

class CUserInterface;

enum class CheckLevel { Ok, Warn, Fail };

struct CFinding {
    CheckLevel level = CheckLevel::Ok;
    std::string what;     // spf, dmarc, dkim, alignment, domain, typo, bulk, sender, dns
    std::string detail;
};

// "OK spf: …", "WARN dns: …", "FAIL domain: …".
std::string FindingLine(const CFinding& finding);

// What the check needs of the settings a run would send with.
struct CCheckSettings {
    std::string dkimDomain;
    std::string dkimSelector;
    std::string dkimKeyFile;   // empty: copies go unsigned, nothing to check
    std::string smtpHost;      // the SMTP server's host name; empty for the local mail system
    std::string smtpUser;
    std::string dnsServer;     // "HOST@PORT", or empty for the system's configuration
    std::chrono::milliseconds timeout = CDnsResolver::kTimeout;
    std::string listFolder;    // where the undeliverable addresses go: the journals' folder
};

struct CCheckReport {
    std::vector<CFinding> findings;
    std::size_t recipients = 0;
    std::size_t domains = 0;
    std::size_t undeliverable = 0;   // addresses at domains that take no mail
    std::string undeliverableFile;   // where they are listed; empty when there are none
    // The check could not be made, or not finished (Cancel): why. No finding then stands.
    std::string failure;
    bool canceled = false;

    std::size_t Count(CheckLevel level) const;
    bool Failed() const { return !failure.empty() || Count(CheckLevel::Fail) > 0; }
    bool Amiss() const { return Failed() || Count(CheckLevel::Warn) > 0; }
    // The summary line: the counts, the recipients and domains, and the undeliverable list.
    std::string Summary() const;
};

// Checks a run of `message` (as a run prepares it) to `recipients` (Cc and Bcc taken from the
// message) with `settings`. `events` lets window events run while answers come; `progress`, when
// set, shows how many domains were answered and gives Cancel.
CCheckReport CheckBeforeSend(const CMailMessage& message, CRecipientSource& recipients, const CCheckSettings& settings,
                             CUserInterface* events, const CPlatform& platform, const CProgressFactory& progress = {});
