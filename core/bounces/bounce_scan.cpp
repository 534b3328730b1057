#include "bounces/bounce_scan.h"

#include <algorithm>
#include <set>
#include <vector>

#include "bounces/bounce_texts.h"
#include "bounces/delivery_report.h"
#include "bounces/sent_index.h"
#include "pop3/pop3_mailbox.h"
#include "pop3/pop3_session.h"

namespace {

// The run tag a report carries: from its returned Message-ID ("<q.TAG.…>"), else from a VERP
// address it came back to; "" when none.
std::string CarriedTag(const CDeliveryReport& report)
{
    std::string tag;
    const std::string& id = report.originalMessageId;
    if (id.compare(0, 3, "<q.") == 0) {
        const std::size_t dot = id.find('.', 3);
        if (dot != std::string::npos)
            tag = id.substr(3, dot - 3);
    }
    for (std::size_t i = 0; tag.empty() && i < report.envelopeTo.size(); ++i)
        VerpTag(report.envelopeTo[i], tag);
    return tag;
}

} // namespace

CScannedReport::CScannedReport(std::size_t number, CDeliveryReport&& report)
    : number(number), feedback(report.feedback), returned(report.returned), tag(CarriedTag(report)),
      returnedFrom(std::move(report.returnedFrom))
{
    for (CReportRecipient& recipient : report.recipients)
        if (feedback || recipient.Hard() || recipient.Soft())
            recipients.push_back(std::move(recipient));
}

bool AnsweredRuns(const CScannedReport& report, const CSentIndex& index, std::vector<std::string>& journals)
{
    journals.clear();
    for (const CReportRecipient& recipient : report.recipients) {
        journals.push_back(!report.tag.empty() ? index.ByTag(report.tag, recipient.address)
                           : report.returned   ? index.ByRecipient(recipient.address, &report.returnedFrom)
                                               : index.ByRecipient(recipient.address, nullptr));
        if (journals.back().empty())
            return false;
    }
    return true;
}

bool Listable(const CScannedReport& report)
{
    for (const CReportRecipient& recipient : report.recipients)
        if ((report.feedback || recipient.Hard()) && !CDoNotSendList::AcceptableAddress(recipient.address))
            return false;
    return true;
}

std::string BounceSummaryText(const CBounceSummary& s, bool dryRun)
{
    std::string text = BounceText(kTextBounceSummary, std::to_string(s.read), std::to_string(s.hard),
                                  std::to_string(s.soft), std::to_string(s.unsubscribes)) +
                       "\n" +
                       BounceText(kTextBounceSummaryOurs, std::to_string(s.added), std::to_string(s.notOurs),
                                  std::to_string(s.deleted));
    for (const auto& [journal, counts] : s.runs)
        text += "\n" + BounceText(kTextBounceRun, journal, std::to_string(counts.first), std::to_string(counts.second));
    if (dryRun) {
        for (const CBounceListing& listing : s.listings)
            text += "\n" + BounceText(kTextBounceWouldList, listing.address, listing.reason, listing.journal);
        text += "\n" + BounceText(kTextBounceDryRun);
    }
    return text;
}

bool CBounceScan::Run(bool dryRun, CBounceSummary& summary)
{
    summary = {};
    // A message line longer than 16 times this cannot be read (the connection is given up), so
    // the scan takes lines of up to 16 MiB, keeping at most 1 MiB of one.
    CTransportLimits limits = session.Channel().Limits();
    limits.maxReplyBytes = std::max<std::size_t>(limits.maxReplyBytes, 1024 * 1024);
    session.SetLimits(limits);
    if (!session.Login()) {
        failure = session.Failure();
        return false;
    }
    CPop3Mailbox mailbox(session);
    std::size_t count = 0;
    std::uint64_t size = 0;
    // Every report is read first: which runs they answer comes from one reading of the journals.
    std::vector<CScannedReport> reports;
    bool read = mailbox.Stat(count, size);
    for (std::size_t number = 1; read && number <= count; ++number) {
        CDeliveryReportParser parser;
        read = mailbox.Retr(number, [&](std::string_view line) { parser.Feed(line); });
        if (!read)
            break;
        ++summary.read;
        CDeliveryReport report = parser.Finish();
        if (report.Recognised())
            reports.emplace_back(number, std::move(report));
        else
            ++summary.notOurs;
    }
    std::vector<std::string> addresses;
    std::set<std::string> tags;
    for (const CScannedReport& report : reports) {
        if (!report.tag.empty())
            tags.insert(report.tag);
        for (const CReportRecipient& recipient : report.recipients)
            addresses.push_back(recipient.address);
    }
    CSentIndex index;
    std::string unread;
    if (!index.Build(journalFolder, addresses, tags, static_cast<std::int64_t>(now) * 1000, unread)) {
        failure = CFailure::Final(unread);
        session.Quit();
        return false;
    }
    std::vector<std::size_t> recognised;   // message numbers to delete
    bool changed = false;
    for (const CScannedReport& report : reports) {
        std::vector<std::string> journals;
        if (!AnsweredRuns(report, index, journals) || !Listable(report)) {
            ++summary.notOurs;
            continue;
        }
        auto journal = journals.begin();
        for (const CReportRecipient& recipient : report.recipients) {
            const std::string& run = *journal++;
            const bool hard = report.feedback || recipient.Hard();
            if (report.feedback)
                ++summary.unsubscribes;
            else
                ++(hard ? summary.hard : summary.soft);
            if (!report.feedback)
                ++(hard ? summary.runs[run].first : summary.runs[run].second);
            if (hard) {
                const std::string reason =
                    report.feedback ? std::string("complaint") : BounceText(kTextBounceReason, recipient.status);
                // One listed before (perhaps by a scan that stopped) lets its report go all the same.
                if (list.Add(recipient.address, reason, now)) {
                    ++summary.added;
                    summary.listings.push_back({recipient.address, reason, run});
                    changed = true;
                }
            }
        }
        recognised.push_back(report.number);
    }
    if (!read)
        failure = mailbox.Failure().temporary ? CFailure::Lost(BounceText(kTextBounceLost)) : mailbox.Failure();
    if (dryRun) {
        summary.deleted = recognised.size();
        session.Quit();
        return read;
    }
    // What was learned is kept even when the scan stopped: the reports stay for the next scan.
    if (changed) {
        std::string why;
        if (!list.Save(why)) {
            failure = CFailure::Final(BounceText(kTextBounceListNotWritten, why));
            session.Quit();
            return false;
        }
    }
    if (!read) {
        session.Quit();
        return false;
    }
    for (const std::size_t number : recognised) {
        if (!mailbox.Dele(number)) {
            failure = mailbox.Failure();
            // Marks are undone by a session that ends without QUIT: close it unquit.
            session.Channel().Close();
            session.loggedIn = 0;
            return false;
        }
    }
    if (!session.Quit()) {
        failure = session.Failure();
        return false;
    }
    summary.deleted = recognised.size();
    return true;
}
