#include "bounces/bounce_scan.h"

#include <algorithm>
#include <vector>

#include "bounces/bounce_texts.h"
#include "bounces/delivery_report.h"
#include "platform/files.h"
#include "pop3/pop3_mailbox.h"
#include "pop3/pop3_session.h"

namespace {

// The journal a report answers, "" when none of ours.
std::string MatchRun(const CDeliveryReport& report, const std::string& journalFolder)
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
    // The tag names a file in the journal folder, never a path.
    if (tag.empty() || journalFolder.empty() || tag.find_first_of("/\\") != std::string::npos || tag[0] == '.')
        return "";
    const std::string name = tag + ".journal";
    return GetFileStatus(journalFolder + "/" + name).exists ? name : "";
}

} // namespace

std::string BounceSummaryText(const CBounceSummary& s, bool dryRun)
{
    std::string text = BounceText(kTextBounceSummary, std::to_string(s.read), std::to_string(s.hard),
                                  std::to_string(s.soft), std::to_string(s.unsubscribes)) +
                       "\n" +
                       BounceText(kTextBounceSummaryMore, std::to_string(s.added), std::to_string(s.leftAlone),
                                  std::to_string(s.deleted));
    for (const auto& [journal, counts] : s.runs)
        text += "\n" + BounceText(kTextBounceRun, journal, std::to_string(counts.first), std::to_string(counts.second));
    if (s.unmatchedHard + s.unmatchedSoft > 0)
        text += "\n" + BounceText(kTextBounceUnmatched, std::to_string(s.unmatchedHard), std::to_string(s.unmatchedSoft));
    if (dryRun)
        text += "\n" + BounceText(kTextBounceDryRun);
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
    std::vector<std::size_t> recognised;   // message numbers to delete
    bool read = mailbox.Stat(count, size);
    bool changed = false;
    for (std::size_t number = 1; read && number <= count; ++number) {
        CDeliveryReportParser parser;
        read = mailbox.Retr(number, [&](std::string_view line) { parser.Feed(line); });
        if (!read)
            break;
        ++summary.read;
        const CDeliveryReport report = parser.Finish();
        // A report whose address could never be listed is kept for a person to read.
        bool usable = report.Recognised();
        for (const CReportRecipient& recipient : report.recipients)
            if ((report.feedback || recipient.Hard()) && !CDoNotSendList::AcceptableAddress(recipient.address))
                usable = false;
        if (!usable) {
            ++summary.leftAlone;
            continue;
        }
        const std::string run = MatchRun(report, journalFolder);
        for (const CReportRecipient& recipient : report.recipients) {
            const bool hard = report.feedback || recipient.Hard();
            if (report.feedback)
                ++summary.unsubscribes;
            else if (hard)
                ++summary.hard;
            else if (recipient.Soft())
                ++summary.soft;
            else
                continue;
            if (!report.feedback) {
                std::size_t& runHard = run.empty() ? summary.unmatchedHard : summary.runs[run].first;
                std::size_t& runSoft = run.empty() ? summary.unmatchedSoft : summary.runs[run].second;
                ++(hard ? runHard : runSoft);
            }
            if (hard) {
                const std::string reason =
                    report.feedback ? std::string("complaint") : BounceText(kTextBounceReason, recipient.status);
                // One listed before (perhaps by a scan that stopped) lets its report go all the same.
                if (list.Add(recipient.address, reason, now)) {
                    ++summary.added;
                    changed = true;
                }
            }
        }
        recognised.push_back(number);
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
