/*
 * Runs the check before sending. It reads the recipients once to count them by domain. It then
 * asks the DNS in one batch for the sender's SPF tree, the DMARC records, the DKIM key and each
 * recipient domain's MX, falling back to A and AAAA. Query callbacks only store answers and
 * counters. The Judge methods turn them into findings after the resolver's Run returns, in a fixed
 * order, because JudgeDkim and JudgeDmarc set the flags that JudgeBulk reads. Timeouts are kept so
 * that JudgeUnreachable can fold them into one finding. Last, a second reading of the recipients
 * writes the addresses at domains that take no mail to a new file.
 */
#include "check/send_check.h"

#include <fcntl.h>
#include <idn2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <map>
#include <memory>
#include <set>

#include "check/check_texts.h"
#include "check/dns_records.h"
#include "check/mail_providers.h"
#include "mime/body_format.h"
#include "mime/custom_lines.h"
#include "mime/dkim_signer.h"
#include "net/poll_loop.h"
#include "platform/bytes.h"
#include "platform/files.h"
#include "platform/text.h"
#include "recipients/recipients.h"

namespace {

// The limit on DNS-querying SPF terms across the whole tree; a sum above it is reported as a
// failure.
constexpr int kMaxSpfLookups = 10;

const char* LevelWord(CheckLevel level)
{
    switch (level) {
    case CheckLevel::Ok: return "OK";
    case CheckLevel::Warn: return "WARN";
    case CheckLevel::Fail: return "FAIL";
    }
    // Reached only for a value outside the three named levels.
    return "";
}

std::string Number(std::size_t value) { return std::to_string(value); }

// The domain of a bare address as the DNS knows it: in lower case without a final dot, and an
// internationalized one (UTF-8, RFC 6531) in its A-labels (xn--…), as a mail server looks it up.
// Empty when it has none; a UTF-8 name that IDNA refuses stays as it is and is no DNS name.
std::string DomainOf(const std::string& address)
{
    // The last '@' is taken, so a local part that itself contains an '@' still yields the right
    // domain.
    const std::size_t at = address.rfind('@');
    if (at == std::string::npos)
        return {};
    std::string domain = ToLowerAscii(std::string_view(address).substr(at + 1));
    // 'Example.COM.' becomes 'example.com', so case and trailing-dot variants count as one domain.
    while (!domain.empty() && domain.back() == '.')
        domain.pop_back();
    // Only names with bytes of 0x80 or above go through IDNA; ASCII names, including ones already
    // written as xn--, stay as they were lowered.
    if (std::any_of(domain.begin(), domain.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
        char* ascii = nullptr;
        // When the conversion fails, the UTF-8 name is kept, and ValidDnsName later treats it as
        // no DNS name.
        if (idn2_to_ascii_8z(domain.c_str(), &ascii, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT) == IDN2_OK && ascii)
            domain = ascii;
        idn2_free(ascii);
    }
    return domain;
}

// Maps a parser fault to the text that names the offending part. None gives an empty string.
std::string FaultText(RecordFault fault, const std::string& part)
{
    switch (fault) {
    case RecordFault::None: break;
    case RecordFault::UnknownTerm: return CheckText(kTextCheckFaultUnknown, part);
    case RecordFault::Repeated: return CheckText(kTextCheckFaultRepeated, part);
    case RecordFault::BadNetwork: return CheckText(kTextCheckFaultNetwork, part);
    case RecordFault::BadDomain: return CheckText(kTextCheckFaultDomain, part);
    case RecordFault::BadValue: return CheckText(kTextCheckFaultValue, part);
    case RecordFault::NotFirst: return CheckText(kTextCheckFaultNotFirst, part);
    case RecordFault::Missing: return CheckText(kTextCheckFaultMissing, part);
    }
    return {};
}

// Whether the custom lines ask for RFC 8058 one-click unsubscribe: an https link in
// List-Unsubscribe and "List-Unsubscribe-Post: List-Unsubscribe=One-Click".
bool OneClickUnsubscribe(const std::string& customHeaders)
{
    const CCustomLines lines = SplitCustomLines(customHeaders);
    bool https = false;
    for (std::size_t at = 0; at < lines.unsubscribe.size();) {
        std::size_t end = lines.unsubscribe.find(' ', at);
        end = end == std::string::npos ? lines.unsubscribe.size() : end;
        https = https || StartsWithNoCase(std::string_view(lines.unsubscribe).substr(at, end - at), "https://");
        // end + 1 skips the space. At the last token it steps past the size and ends the loop.
        at = end + 1;
    }
    const std::string sent = SentCustomHeaders(customHeaders);
    bool post = false;
    // The sent headers are walked one line at a time, each line keeping its '\n', so the name test
    // looks only at line starts.
    for (std::size_t at = 0; at < sent.size();) {
        std::size_t end = sent.find('\n', at);
        end = end == std::string::npos ? sent.size() : end + 1;
        const std::string_view line = std::string_view(sent).substr(at, end - at);
        if (StartsWithNoCase(line, "List-Unsubscribe-Post:"))
            post = post || ToLowerAscii(line).find("list-unsubscribe=one-click") != std::string::npos;
        at = end;
    }
    return https && post;
}

// Where a recipient domain stands once the DNS has answered.
enum class DomainState { Asking, Takes, Implicit, Missing, NullMx, NoServer, Invalid, Unknown };

// Describes one recipient domain: the copies CountRecipients tallied and the state its answers
// leave. State stays Asking until the MX answer, or both address answers, settle it.
struct CDomain {
    std::size_t recipients = 0;
    DomainState state = DomainState::Asking;
    int addressAnswers = 0;    // of A and AAAA, when there is no MX
    bool hasAddress = false;
    bool addressUnknown = false;
    CFinding dnsFinding;       // why the DNS could not tell
};

// These are the states whose recipients are counted as undeliverable and written to the file.
// Unknown is not among them, so an unanswered DNS question never puts an address on the list.
bool Undeliverable(DomainState state)
{
    return state == DomainState::Missing || state == DomainState::NullMx || state == DomainState::NoServer ||
           state == DomainState::Invalid;
}

// Used for a single Run by CheckBeforeSend. Its collections are filled by the Ask methods and
// never cleared.
class CSendCheck {
public:
    CSendCheck(const CMailMessage& message, CRecipientSource& recipients, const CCheckSettings& settings,
               const CPlatform& platform)
        : message(message), recipients(recipients), settings(settings), platform(platform)
    {
    }

    CCheckReport Run(CUserInterface* events, const CProgressFactory& progress);

private:
    // The recipients by domain; false with the report's failure when they cannot be read.
    bool CountRecipients();
    void AskSender();
    void AskSpf(const std::string& domain, bool top);
    void AskDmarc();
    void AskDkim();
    void AskDomain(const std::string& name, CDomain& domain);
    void AddressAnswer(const std::string& name, CDomain& domain, DnsType type, const CDnsAnswer& answer);
    // A finding for an answer that says nothing about the name, with its question; unreachable
    // servers are told once for all.
    void Undecided(const std::string& name, DnsType type, const CDnsAnswer& answer, CFinding* into = nullptr);
    void JudgeSender();
    void JudgeDmarc();
    void JudgeDkim();
    void JudgeDomains();
    void JudgeBulk();
    void JudgeUnreachable();
    // Asks every question of the check; false when the user cancelled.
    bool AskAll(const CProgressFactory& progress);
    bool WriteUndeliverable();
    // A new file for the addresses at domains that take no mail, named by the time; its path in
    // `path`. Closed, with the report's failure, when none can be made.
    CFileDescriptor CreateUndeliverable(std::string& path);
    // The addresses at domains that take no mail into `fd`, in the order of the recipients; an
    // errno value, or -1 with `failure` when the recipients cannot be read again.
    int PutUndeliverable(int fd, std::string& failure);

    void Add(CheckLevel level, const char* what, std::string detail)
    {
        report.findings.push_back({level, what, std::move(detail)});
    }

    const CMailMessage& message;
    CRecipientSource& recipients;
    const CCheckSettings& settings;
    const CPlatform& platform;
    CCheckReport report;
    CPollLoop loop;           // before the resolver: it must outlive it
    CDnsResolver resolver;

    std::string fromAddress;
    std::string fromDomain;
    bool fromUsable = false;

    // SPF: every record of the tree, walked as its answers come.
    struct CSpfWalk {
        // The sum of the lookup costs of every record walked. The last record's own count can
        // carry it past kMaxSpfLookups before the walk stops.
        int lookups = 0;
        bool answered = false;   // the top record was there to count
        std::vector<CFinding> faults;
        std::vector<CFinding> undecided;
        std::string record;
        // Domains already asked, so a loop of includes is asked only once.
        std::set<std::string> asked;
    } spf;
    // Set when the From domain itself does not exist. JudgeSender then skips DMARC.
    bool fromMissing = false;

    // Answers are stored as they arrive. dmarcOrg is only asked, and only judged, when the
    // organizational domain differs from the From domain.
    CDnsAnswer dmarcOwn, dmarcOrg;
    std::string orgDomain;
    std::unique_ptr<CDkimSigner> signer;
    std::string signerFailure;
    CDnsAnswer dkimAnswer;
    bool dkimAsked = false;
    // dkimOk and dmarcOk are set by JudgeDkim and JudgeDmarc and read by JudgeBulk, so those two
    // must run first.
    bool dkimOk = false;
    bool dmarcOk = false;

    std::map<std::string, CDomain> domains;
    std::vector<std::string> unreachable;   // names no server answered for
    // Names asked in vain, with their findings: where some server could not be reached at all,
    // these went unanswered for the same reason (a refusal reaches only the first datagrams).
    std::vector<std::pair<std::string, std::string>> timedOut;
    // Bumped once for each domain when its state is settled; it drives the progress bar.
    std::size_t domainsDone = 0;
    std::vector<CFinding> senderDns;        // the sender's questions the DNS did not answer
};

bool CSendCheck::CountRecipients()
{
    std::string failure;
    CRecipient recipient;
    // Reading starts from the top; PutUndeliverable rewinds the same way for its second pass.
    if (!recipients.Seek(0, failure)) {
        report.failure = CheckText(kTextCheckRecipientsUnread, failure);
        return false;
    }
    auto tally = [&](const std::string& address, std::size_t copies) {
        // An address without an '@' yields an empty domain and is skipped too, so it counts
        // towards neither report.recipients nor any domain.
        const std::string domain = DomainOf(address);
        if (domain.empty() || domain.front() == '[')
            return;   // an address literal: no DNS to ask
        domains[domain].recipients += copies;
        report.recipients += copies;
    };
    // Next returns false both at the end and on an error; a non-empty `failure` tells the two
    // apart.
    while (recipients.Next(recipient, failure))
        tally(recipient.address, 1);
    if (!failure.empty()) {
        report.failure = CheckText(kTextCheckRecipientsUnread, failure);
        return false;
    }
    // A personalized run sends every Cc and Bcc a copy of each row's; a batch run has them
    // among its recipients already.
    if (recipients.Personalized()) {
        std::vector<std::string> names, addresses;
        AddRecipients(message.cc, names, addresses, 1);
        AddRecipients(message.bcc, names, addresses, 1);
        for (const std::string& address : addresses)
            tally(address, recipients.Count());
    }
    report.domains = domains.size();
    return true;
}

void CSendCheck::Undecided(const std::string& name, DnsType type, const CDnsAnswer& answer, CFinding* into)
{
    // Starts as a DNS warning. Unreachable returns before filling it, which leaves `into` with an
    // empty detail that callers test in order to add nothing.
    CFinding finding{CheckLevel::Warn, "dns", {}};
    switch (answer.outcome) {
    case DnsOutcome::Unreachable:
        // Collected for the single finding of JudgeUnreachable instead of one finding per name.
        unreachable.push_back(name);
        return;
    case DnsOutcome::TimedOut:
        finding.detail = CheckText(kTextCheckDnsTimeout, name, DnsTypeName(type),
                                   Number(static_cast<std::size_t>(settings.timeout.count() / 1000)));
        // Kept together with its exact text, so JudgeUnreachable can find and drop this very
        // finding when it folds timeouts into the unreachable one.
        timedOut.emplace_back(name, finding.detail);
        break;
    default:
        finding.detail = CheckText(kTextCheckDnsFailed, name, DnsTypeName(type), answer.why);
        break;
    }
    if (into)
        *into = finding;
    else
        senderDns.push_back(finding);
}

void CSendCheck::AskSpf(const std::string& domain, bool top)
{
    if (!spf.asked.insert(domain).second && !top)
        return;   // a loop through includes: its lookups were counted where it was included
    // `domain` and `top` are copied into the callback, which runs inside resolver.Run, possibly
    // after answers to other questions have already made further AskSpf calls.
    resolver.Query(domain, DnsType::Txt, [this, domain, top](const CDnsAnswer& answer) {
        if (!Conclusive(answer.outcome)) {
            CFinding finding;
            Undecided(domain, DnsType::Txt, answer, &finding);
            // An empty detail means no server could be reached; JudgeUnreachable reports that
            // once.
            if (!finding.detail.empty())
                spf.undecided.push_back(finding);
            return;
        }
        // Only the From domain's NXDOMAIN marks it missing. An included domain that does not exist
        // has no texts and falls through to the missing-record fault below.
        if (top && answer.outcome == DnsOutcome::NoDomain) {
            fromMissing = true;
            spf.faults.push_back({CheckLevel::Fail, "spf", CheckText(kTextCheckFromNoDomain, domain)});
            return;
        }
        // Selects, among the name's TXT answers, the ones that are SPF records. Zero records or
        // more than one are each reported as Fail.
        const std::vector<std::string> records = SpfRecords(answer.texts);
        if (records.empty()) {
            spf.faults.push_back({CheckLevel::Fail, "spf", top ? CheckText(kTextCheckSpfMissing, domain)
                                                              : CheckText(kTextCheckSpfIncludeMissing, fromDomain, domain)});
            return;
        }
        if (records.size() > 1) {
            spf.faults.push_back({CheckLevel::Fail, "spf", CheckText(kTextCheckSpfSeveral, domain, Number(records.size()))});
            return;
        }
        const CSpfRecord record = ParseSpf(records.front());
        if (record.fault != RecordFault::None) {
            spf.faults.push_back({CheckLevel::Fail, "spf",
                                  CheckText(kTextCheckSpfBroken, domain, FaultText(record.fault, record.faultyPart),
                                            records.front())});
            return;
        }
        if (top) {
            spf.answered = true;
            spf.record = records.front();
        }
        // Past the limit the answer is known: no need to walk further.
        const bool within = spf.lookups <= kMaxSpfLookups;
        // For example, with 8 counted so far and a record costing 3, the sum 11 is stored and
        // later reported, but the record's includes are not asked.
        spf.lookups += record.lookups;
        if (!within || spf.lookups > kMaxSpfLookups)
            return;
        // Includes and redirects that contain macros depend on the message being checked, so they
        // are skipped and not asked.
        for (const std::string& target : record.includes)
            if (!HasSpfMacro(target))
                AskSpf(ToLowerAscii(target), false);
        if (!record.redirect.empty() && !HasSpfMacro(record.redirect))
            AskSpf(ToLowerAscii(record.redirect), false);
    });
}

void CSendCheck::AskDmarc()
{
    // Both names are asked at once, so the fallback in JudgeDmarc needs no second round of
    // questions.
    orgDomain = OrganizationalDomain(fromDomain);
    resolver.Query("_dmarc." + fromDomain, DnsType::Txt, [this](const CDnsAnswer& answer) { dmarcOwn = answer; });
    if (orgDomain != fromDomain)
        resolver.Query("_dmarc." + orgDomain, DnsType::Txt, [this](const CDnsAnswer& answer) { dmarcOrg = answer; });
}

void CSendCheck::AskDkim()
{
    if (settings.dkimKeyFile.empty())
        return;
    // A key file without a domain or selector yields no signer and a stored failure, which
    // JudgeDkim reports.
    if (settings.dkimDomain.empty() || settings.dkimSelector.empty())
        signerFailure = LoadText(kTextDkimIncomplete);
    else
        signer = CDkimSigner::Load(settings.dkimDomain, settings.dkimSelector, settings.dkimKeyFile, signerFailure);
    if (!signer)
        return;
    dkimAsked = true;
    resolver.Query(signer->Selector() + "._domainkey." + signer->Domain(), DnsType::Txt,
                   [this](const CDnsAnswer& answer) { dkimAnswer = answer; });
}

void CSendCheck::AskSender()
{
    std::string entry = message.from;
    // The From entry must hold exactly one address, which ParseAddress signals by returning 1.
    fromUsable = ParseAddress(entry, fromAddress) == 1;
    fromDomain = DomainOf(fromAddress);
    // Without a usable domain nothing about the sender is asked. JudgeSender then reports the From
    // entry as invalid, and JudgeDkim skips alignment.
    if (!fromUsable || !ValidDnsName(fromDomain)) {
        fromUsable = false;
        return;
    }
    AskSpf(fromDomain, true);
    AskDmarc();
}

void CSendCheck::AddressAnswer(const std::string& name, CDomain& domain, DnsType type, const CDnsAnswer& answer)
{
    // Found wins, whichever of the two answers brings it. Only the first undecided answer is kept
    // as the domain's DNS finding.
    if (answer.outcome == DnsOutcome::Found)
        domain.hasAddress = true;
    else if (!Conclusive(answer.outcome) && !domain.addressUnknown) {
        domain.addressUnknown = true;
        Undecided(name, type, answer, &domain.dnsFinding);
    }
    // The second of the A and AAAA answers settles the domain: any address gives Implicit, else
    // any undecided answer gives Unknown, else NoServer. For example, A NoRecords with AAAA
    // TimedOut gives Unknown.
    if (++domain.addressAnswers < 2)
        return;
    ++domainsDone;
    domain.state = domain.hasAddress ? DomainState::Implicit
                   : domain.addressUnknown ? DomainState::Unknown
                                           : DomainState::NoServer;
}

void CSendCheck::AskDomain(const std::string& name, CDomain& domain)
{
    // An invalid name is settled at once without a query and still counts in domainsDone, so
    // progress reaches its end.
    if (!ValidDnsName(name)) {
        domain.state = DomainState::Invalid;
        ++domainsDone;
        return;
    }
    // `domain` is captured by reference: elements of std::map keep their address, and nothing is
    // erased from `domains` during the check.
    resolver.Query(name, DnsType::Mx, [this, name, &domain](const CDnsAnswer& answer) {
        switch (answer.outcome) {
        case DnsOutcome::Found: {
            // RFC 7505: one MX of preference 0 naming the root says the domain takes no mail.
            const bool null = std::all_of(answer.exchanges.begin(), answer.exchanges.end(),
                                          [](const CMxRecord& mx) { return mx.exchange.empty(); });
            // Every exchange must name the root for NullMx; a single real exchange among them
            // makes the domain Takes.
            domain.state = null ? DomainState::NullMx : DomainState::Takes;
            ++domainsDone;
            return;
        }
        case DnsOutcome::NoDomain:
            domain.state = DomainState::Missing;
            ++domainsDone;
            return;
        case DnsOutcome::NoRecords:
            // RFC 5321 5.1: without an MX, the domain's own address takes its mail.
            resolver.Query(name, DnsType::A, [this, name, &domain](const CDnsAnswer& a) { AddressAnswer(name, domain, DnsType::A, a); });
            resolver.Query(name, DnsType::Aaaa, [this, name, &domain](const CDnsAnswer& a) { AddressAnswer(name, domain, DnsType::Aaaa, a); });
            return;
        // Failed, TimedOut and Unreachable all make the domain Unknown. Its finding, empty for
        // Unreachable, is shown by JudgeDomains.
        default:
            domain.state = DomainState::Unknown;
            Undecided(name, DnsType::Mx, answer, &domain.dnsFinding);
            ++domainsDone;
            return;
        }
    });
}

void CSendCheck::JudgeSender()
{
    // An unusable From address ends here: no SPF or DMARC findings follow, because nothing about
    // the sender was asked.
    if (!fromUsable) {
        Add(CheckLevel::Fail, "sender", CheckText(kTextCheckFromInvalid, message.from));
        return;
    }
    // Faults and undecided answers keep the order in which their answers arrived, not the order of
    // terms in the record.
    for (const CFinding& fault : spf.faults)
        report.findings.push_back(fault);
    for (const CFinding& undecided : spf.undecided)
        report.findings.push_back(undecided);
    // A count over the limit is reported even when there are faults. The Ok line needs no faults,
    // no undecided answers and a top record that was present.
    if (spf.lookups > kMaxSpfLookups)
        Add(CheckLevel::Fail, "spf", CheckText(kTextCheckSpfTooMany, fromDomain, Number(static_cast<std::size_t>(spf.lookups))));
    else if (spf.faults.empty() && spf.undecided.empty() && spf.answered)
        Add(CheckLevel::Ok, "spf", CheckText(kTextCheckSpfOk, fromDomain, Number(static_cast<std::size_t>(spf.lookups)), spf.record));
    // A From domain that does not exist gets no DMARC findings.
    if (fromMissing)
        return;
    JudgeDmarc();
}

void CSendCheck::JudgeDmarc()
{
    // RFC 7489 6.6.3: the From domain's record, else its organizational domain's.
    auto judge = [&](const CDnsAnswer& answer, const std::string& name, bool own) {
        // `judge` returns true once it has something to say about the name, including an undecided
        // answer. It returns false only when the answer holds no DMARC record, which lets the
        // caller fall back to the organizational domain.
        if (!Conclusive(answer.outcome)) {
            CFinding finding;
            Undecided(name, DnsType::Txt, answer, &finding);
            if (!finding.detail.empty())
                report.findings.push_back(finding);
            return true;
        }
        const std::vector<std::string> records = DmarcRecords(answer.texts);
        if (records.empty())
            return false;
        if (records.size() > 1) {
            Add(CheckLevel::Warn, "dmarc", CheckText(kTextCheckDmarcSeveral, name, Number(records.size())));
            return true;
        }
        const CDmarcRecord record = ParseDmarc(records.front());
        if (record.fault != RecordFault::None) {
            Add(CheckLevel::Warn, "dmarc",
                CheckText(kTextCheckDmarcBroken, name, FaultText(record.fault, record.faultyPart), records.front()));
            return true;
        }
        dmarcOk = true;
        Add(CheckLevel::Ok, "dmarc", own ? CheckText(kTextCheckDmarcOk, name, record.policy)
                                         : CheckText(kTextCheckDmarcOrgOk, fromDomain, orgDomain, name, record.policy));
        return true;
    };
    // For example, when news.example.co.uk has no record, _dmarc.example.co.uk is judged next;
    // when that has none either, a single warning names both.
    if (judge(dmarcOwn, "_dmarc." + fromDomain, true))
        return;
    if (orgDomain != fromDomain && judge(dmarcOrg, "_dmarc." + orgDomain, false))
        return;
    Add(CheckLevel::Warn, "dmarc", orgDomain != fromDomain ? CheckText(kTextCheckDmarcMissing, fromDomain, orgDomain)
                                                           : CheckText(kTextCheckDmarcMissingOne, fromDomain));
}

void CSendCheck::JudgeDkim()
{
    // With no key file configured, neither DKIM nor alignment is checked, and dkimOk stays false
    // for JudgeBulk.
    if (settings.dkimKeyFile.empty())
        return;
    if (!signer) {
        Add(CheckLevel::Fail, "dkim", signerFailure);
        return;
    }
    const std::string name = signer->Selector() + "._domainkey." + signer->Domain();
    const std::string wanted = signer->PublicRecord();
    // An undecided answer gives only the DNS finding. Otherwise the TXT records decide: none,
    // several, or exactly one, which must parse, hold a non-empty key and match the signer's key.
    if (!Conclusive(dkimAnswer.outcome)) {
        CFinding finding;
        Undecided(name, DnsType::Txt, dkimAnswer, &finding);
        if (!finding.detail.empty())
            report.findings.push_back(finding);
    } else if (dkimAnswer.texts.empty()) {
        Add(CheckLevel::Fail, "dkim", CheckText(kTextCheckDkimMissing, name, settings.dkimKeyFile, wanted));
    } else if (dkimAnswer.texts.size() > 1) {
        Add(CheckLevel::Fail, "dkim", CheckText(kTextCheckDkimSeveral, name, Number(dkimAnswer.texts.size()), wanted));
    } else {
        const CDkimKeyRecord record = ParseDkimKey(dkimAnswer.texts.front());
        // An empty public key counts as a revoked key; a valid key that differs from the
        // configured key file is reported separately.
        if (record.fault != RecordFault::None)
            Add(CheckLevel::Fail, "dkim", CheckText(kTextCheckDkimBroken, name, FaultText(record.fault, record.faultyPart), wanted));
        else if (record.publicKey.empty())
            Add(CheckLevel::Fail, "dkim", CheckText(kTextCheckDkimRevoked, name, wanted));
        else if (!signer->PublishedKeyMatches(record.keyType, record.publicKey))
            Add(CheckLevel::Fail, "dkim", CheckText(kTextCheckDkimOther, name, settings.dkimKeyFile, wanted));
        else {
            dkimOk = true;
            Add(CheckLevel::Ok, "dkim", CheckText(kTextCheckDkimOk, name, settings.dkimKeyFile,
                                                  signer->KeyAlgorithm() == CDkimSigner::Algorithm::Rsa ? "rsa-sha256"
                                                                                                      : "ed25519-sha256"));
        }
    }
    // Alignment needs the From address; without one, only the key's findings stand.
    if (!fromUsable)
        return;
    // The signer signs copies from its domain and below it: those are aligned (relaxed) too.
    if (signer->Signs(fromAddress)) {
        Add(CheckLevel::Ok, "alignment", CheckText(kTextCheckAlignOk, signer->Domain(), fromDomain));
    } else {
        // A key that matches but signs another domain does not count as DKIM for JudgeBulk.
        dkimOk = false;
        Add(CheckLevel::Warn, "alignment", CheckText(kTextCheckAlignOther, signer->Domain(), fromDomain, OrganizationalDomain(fromDomain)));
    }
}

void CSendCheck::JudgeBulk()
{
    // Keyed by the name pointer that ProviderOfDomain returns, which is the same pointer for each
    // of a provider's domains.
    std::map<const char*, std::size_t> copies;
    for (const auto& [name, domain] : domains)
        if (const char* provider = ProviderOfDomain(name); provider && EnforcesBulkRules(provider))
            copies[provider] += domain.recipients;
    const bool oneClick = OneClickUnsubscribe(message.customHeaders);
    for (const auto& [provider, count] : copies) {
        // Bulk means more than the threshold, so exactly 5,000 copies to one provider pass. Each
        // missing requirement gets its own warning.
        if (count <= kBulkThreshold)
            continue;
        if (!oneClick)
            Add(CheckLevel::Warn, "bulk", CheckText(kTextCheckBulkUnsubscribe, Number(count), provider));
        if (!dkimOk)
            Add(CheckLevel::Warn, "bulk", CheckText(kTextCheckBulkDkim, Number(count), provider));
        if (!dmarcOk)
            Add(CheckLevel::Warn, "bulk", CheckText(kTextCheckBulkDmarc, Number(count), provider));
    }
}

void CSendCheck::JudgeDomains()
{
    // By name: the same list gives the same lines.
    for (const auto& [name, domain] : domains) {
        const std::string count = Number(domain.recipients);
        switch (domain.state) {
        case DomainState::Missing: Add(CheckLevel::Fail, "domain", CheckText(kTextCheckDomainMissing, name, count)); break;
        case DomainState::NullMx: Add(CheckLevel::Fail, "domain", CheckText(kTextCheckDomainNullMx, name, count)); break;
        case DomainState::NoServer: Add(CheckLevel::Fail, "domain", CheckText(kTextCheckDomainNoServer, name, count)); break;
        case DomainState::Invalid: Add(CheckLevel::Fail, "domain", CheckText(kTextCheckDomainInvalid, name, count)); break;
        case DomainState::Implicit: Add(CheckLevel::Ok, "domain", CheckText(kTextCheckDomainImplicit, name, count)); break;
        // Unknown shows its DNS finding. An empty one, from an unreachable server, is left to
        // JudgeUnreachable.
        case DomainState::Unknown:
            if (!domain.dnsFinding.detail.empty())
                report.findings.push_back(domain.dnsFinding);
            break;
        // Takes adds no line: only problems and delivery to an implicit address are reported.
        case DomainState::Takes:
        case DomainState::Asking: break;
        }
        // The typo test runs whatever the state, so even a domain that takes mail is warned about
        // when it lies near a provider's domain.
        if (const std::string meant = LikelyTypo(name); !meant.empty())
            Add(CheckLevel::Warn, "typo", CheckText(kTextCheckTypo, name, meant, count));
    }
}

CFileDescriptor CSendCheck::CreateUndeliverable(std::string& path)
{
    // The file names its second; a second check within it gets "-2", "-3", ….
    const std::tm local = platform.LocalTime(platform.Now());
    // The stamp takes 15 characters, well within the 32 of the buffer.
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    // With no folder configured, the current directory is used; WriteUndeliverable makes the path
    // absolute afterwards.
    const std::string folder = settings.listFolder.empty() ? "." : settings.listFolder;
    path = folder;
    if (const int error = MakeFolders(folder); error != 0) {
        report.failure = CheckText(kTextCheckListNotWritten, folder, std::strerror(error));
        return {};
    }
    CFileDescriptor fd;
    // O_EXCL refuses a name that already exists, so each attempt tries the next suffix, up to 99
    // names in all. Any error other than EEXIST stops the tries.
    for (int attempt = 1; attempt < 100 && !fd.IsOpen(); ++attempt) {
        path = folder + "/check-" + stamp + (attempt > 1 ? "-" + std::to_string(attempt) : "") + ".undeliverable.txt";
        // Mode 0600 keeps the list of addresses readable by its owner only.
        fd = CFileDescriptor(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        if (!fd.IsOpen() && errno != EEXIST)
            break;
    }
    if (!fd.IsOpen())
        report.failure = CheckText(kTextCheckListNotWritten, path, std::strerror(errno));
    return fd;
}

int CSendCheck::PutUndeliverable(int fd, std::string& failure)
{
    // The second reading: the addresses, each in a write of its own batch so the list is never held.
    std::string batch;
    int error = 0;
    // Each address's domain is derived again, and the address is written only when that domain's
    // state is undeliverable. Literals and addresses without a domain find no entry and are
    // skipped.
    auto put = [&](const std::string& address) {
        const auto found = domains.find(DomainOf(address));
        if (found == domains.end() || !Undeliverable(found->second.state))
            return;
        batch += address;
        batch += '\n';
        // Writes go out in 64 KiB batches. After the first write error, writing stops but reading
        // continues to the end, and that first error is returned.
        if (batch.size() >= 64 * 1024) {
            error = error ? error : WriteAll(fd, batch);
            batch.clear();
        }
    };
    CRecipient recipient;
    // A failed Seek leaves `read` false and `failure` set. The Cc and Bcc addresses still go in,
    // but WriteUndeliverable then removes the file.
    bool read = recipients.Seek(0, failure);
    while (read && recipients.Next(recipient, failure))
        put(recipient.address);
    // Mirrors CountRecipients, except that each Cc and Bcc address is listed once here, although
    // it was counted once per row.
    if (recipients.Personalized()) {
        std::vector<std::string> names, addresses;
        AddRecipients(message.cc, names, addresses, 1);
        AddRecipients(message.bcc, names, addresses, 1);
        for (const std::string& address : addresses)
            put(address);
    }
    return error ? error : WriteAll(fd, batch);
}

bool CSendCheck::WriteUndeliverable()
{
    // The number comes from the tallies, with every copy counted, Cc and Bcc once per row, even
    // though the file lists each such address only once.
    report.undeliverable = 0;
    for (const auto& [name, domain] : domains)
        if (Undeliverable(domain.state))
            report.undeliverable += domain.recipients;
    // With no undeliverable copies no file is made, and undeliverableFile stays empty, so Summary
    // adds no line for it.
    if (report.undeliverable == 0)
        return true;
    std::string path;
    CFileDescriptor fd = CreateUndeliverable(path);
    if (!fd.IsOpen())
        return false;
    std::string failure;
    int error = PutUndeliverable(fd.Get(), failure);
    // fsync before closing, so that a write error the disk reports late still marks the file as
    // not written.
    if (!error && ::fsync(fd.Get()) != 0)
        error = errno;
    const int closed = fd.Close();
    error = error ? error : closed;
    // Any error, in reading or in writing, removes the partial file. A reading failure is reported
    // in preference to a write error.
    if (!failure.empty() || error) {
        ::unlink(path.c_str());
        report.failure = failure.empty() ? CheckText(kTextCheckListNotWritten, path, std::strerror(error))
                                         : CheckText(kTextCheckRecipientsUnread, failure);
        return false;
    }
    // A relative folder is joined to the working directory, so the summary shows a full path.
    if (path.front() != '/') {
        char* here = ::getcwd(nullptr, 0);
        path = std::string(here ? here : ".") + "/" + path;
        std::free(here);
    }
    report.undeliverableFile = path;
    return true;
}

bool CSendCheck::AskAll(const CProgressFactory& progress)
{
    // The first questions are all asked here; SPF includes and the A and AAAA fallbacks are added
    // from answers while Run goes on.
    AskSender();
    AskDkim();
    for (auto& [name, domain] : domains)
        AskDomain(name, domain);
    int cancel = 0;
    CProgress* shown = nullptr;
    // The bar has one step more than there are domains, so with 4 domains it counts up to 4 of 5
    // and never shows as full before Run returns.
    if (progress)
        shown = progress(&shown, domains.size() + 1, &cancel, kTextCheckProgress);
    int position = -1;
    const bool finished = resolver.Run([&] {
        if (shown) {
            const std::size_t done = std::min(domainsDone, domains.size());
            // SetProgress is called only when the displayed position changes, so thousands of
            // answers do not each cause a repaint.
            if (const int now = ProgressPosition(done, domains.size() + 1); now != position) {
                position = now;
                shown->SetProgress(done);
            }
        }
        // The display's Cancel sets `cancel` through the pointer given to the factory; Run stops
        // once this returns true.
        return cancel != 0;
    });
    if (shown)
        shown->Close();
    return finished;
}

void CSendCheck::JudgeUnreachable()
{
    // When every server was reachable, timeouts stay as findings of their own.
    if (unreachable.empty())
        return;
    // When some server was unreachable, each timed-out name joins the unreachable list, and its
    // own finding is removed by matching the exact text kept in timedOut.
    for (const auto& asked : timedOut) {
        std::erase_if(report.findings, [&asked](const CFinding& f) { return f.what == "dns" && f.detail == asked.second; });
        unreachable.push_back(asked.first);
    }
    std::string examples;
    // At most three names are shown as examples, while the count covers them all.
    for (std::size_t i = 0; i < unreachable.size() && i < 3; ++i)
        examples += (i ? ", " : "") + unreachable[i];
    Add(CheckLevel::Warn, "dns",
        CheckText(kTextCheckDnsUnreachable,
                  settings.dnsServer.empty() ? CheckText(kTextCheckSystemServers) : settings.dnsServer,
                  Number(unreachable.size()), examples));
}

CCheckReport CSendCheck::Run(CUserInterface* events, const CProgressFactory& progress)
{
    // Counting fails only when the recipients cannot be read; the report then carries that failure
    // and no findings.
    if (!CountRecipients())
        return report;
    loop.SetEvents(events);
    std::string failure;
    if (!resolver.Open(loop, settings.dnsServer, settings.timeout, failure)) {
        report.failure = CheckText(kTextCheckDnsSetup, failure);
        return report;
    }
    // A cancelled run reports no findings at all, even for answers that had already come, because
    // findings are added only by the Judge methods below.
    if (!AskAll(progress)) {
        report.canceled = true;
        report.failure = CheckText(kTextCheckCanceled);
        return report;
    }
    // The order matters: JudgeSender (through JudgeDmarc) and JudgeDkim set dmarcOk and dkimOk
    // before JudgeBulk reads them. JudgeUnreachable comes after every judge that adds DNS
    // findings, so it can remove the timed-out ones.
    JudgeSender();
    JudgeDkim();
    // Warns when the submission server sends only as its account, and that account, being an
    // address, differs from the From address ignoring case.
    if (const char* provider = SubmissionSendsOnlyAsUser(ToLowerAscii(settings.smtpHost));
        provider && fromUsable && settings.smtpUser.find('@') != std::string::npos &&
        !EqualsNoCase(settings.smtpUser, fromAddress))
        Add(CheckLevel::Warn, "sender", CheckText(kTextCheckSender, fromAddress, settings.smtpUser, provider));
    for (const CFinding& finding : senderDns)
        report.findings.push_back(finding);
    JudgeBulk();
    JudgeDomains();
    JudgeUnreachable();
    // The file is written last, from the states that JudgeDomains reported; its failure goes to
    // report.failure, alongside the findings.
    WriteUndeliverable();
    return report;
}

} // namespace

std::string FindingLine(const CFinding& finding)
{
    // For example, a finding gives 'WARN typo: ' followed by its detail.
    return std::string(LevelWord(finding.level)) + " " + finding.what + ": " + finding.detail;
}

std::size_t CCheckReport::Count(CheckLevel level) const
{
    return static_cast<std::size_t>(
        std::count_if(findings.begin(), findings.end(), [level](const CFinding& f) { return f.level == level; }));
}

std::string CCheckReport::Summary() const
{
    // Counts each level across all findings, then appends the domain count, and adds the file's
    // line only when a file was written.
    std::string line = CheckText(kTextCheckSummary, Number(Count(CheckLevel::Ok)), Number(Count(CheckLevel::Warn)),
                                 Number(Count(CheckLevel::Fail)), Number(recipients)) +
                       CheckText(kTextCheckSummaryDomains, Number(domains));
    if (!undeliverableFile.empty())
        line += CheckText(kTextCheckUndeliverable, Number(undeliverable), undeliverableFile);
    return line;
}

CCheckReport CheckBeforeSend(const CMailMessage& message, CRecipientSource& recipients, const CCheckSettings& settings,
                             CUserInterface* events, const CPlatform& platform, const CProgressFactory& progress)
{
    RegisterCheckTexts();   // the progress display asks for its text by number
    // A new check for each call, so no state carries over from one run to the next.
    CSendCheck check(message, recipients, settings, platform);
    return check.Run(events, progress);
}
