/*
 * Runs the bounce scan one mailbox part at a time. For each part, a CBatch reads every message and
 * sorts it into a recognised report, a verified unsubscribe request, or a count of the rest. Judge
 * then builds one CSentIndex from everything the batch names and hands each report to ActOnReport
 * and each request to ActOnRequest. Those update the summary, put addresses on the list through
 * List, and collect the ids of messages to take out. KeepList must save the list before Dispose
 * removes any of those messages, and Stop abandons the mailbox session and records the failure
 * whenever a step fails.
 */
#include "bounces/bounce_scan.h"

#include <algorithm>
#include <set>
#include <vector>

#include "bounces/bounce_texts.h"
#include "bounces/delivery_report.h"
#include "bounces/sent_index.h"
#include "platform/files.h"

namespace {

// The run tag a report carries: from its returned Message-ID ("<q.TAG.…>"), else from a VERP
// address it came back to; "" when none.
std::string CarriedTag(const CDeliveryReport& report)
{
    // The Message-ID takes precedence: for "<q.abc.7@x>" the next dot after index 3 is at 6, so
    // the tag is substr(3, 3), "abc"; an id that starts "<q." but has no further dot gives no tag.
    std::string tag;
    const std::string& id = report.originalMessageId;
    if (id.compare(0, 3, "<q.") == 0) {
        const std::size_t dot = id.find('.', 3);
        if (dot != std::string::npos)
            tag = id.substr(3, dot - 3);
    }
    // The envelope recipients are tried only while no tag has been found, in order, and the loop
    // stops as soon as VerpTag leaves one in tag.
    for (std::size_t i = 0; tag.empty() && i < report.envelopeTo.size(); ++i)
        VerpTag(report.envelopeTo[i], tag);
    return tag;
}

} // namespace

// The tag is computed from the report before returnedFrom and the recipients are moved out of it.
CScannedReport::CScannedReport(std::size_t number, CDeliveryReport&& report)
    : number(number), feedback(report.feedback), returned(report.returned), tag(CarriedTag(report)),
      returnedFrom(std::move(report.returnedFrom))
{
    // For a feedback report every recipient is kept; for any other report only those that are Hard
    // or Soft, so a report of successful deliveries keeps none.
    for (CReportRecipient& recipient : report.recipients)
        if (feedback || recipient.Hard() || recipient.Soft())
            recipients.push_back(std::move(recipient));
}

bool AnsweredRuns(const CScannedReport& report, const CSentIndex& index, std::vector<std::string>& journals)
{
    // Journals end up parallel to report.recipients, one entry each in the same order, which
    // ActOnReport relies on; with no recipients the result is true and the vector is empty.
    journals.clear();
    for (const CReportRecipient& recipient : report.recipients) {
        // A tag decides alone. Without a tag, a report that returned headers must match the run's
        // From through returnedFrom; one without returned headers passes nullptr, so the From of
        // any run is accepted.
        journals.push_back(!report.tag.empty() ? index.ByTag(report.tag, recipient.address)
                           : report.returned   ? index.ByRecipient(recipient.address, &report.returnedFrom)
                                               : index.ByRecipient(recipient.address, nullptr));
        // An empty name means the index knows no run for this recipient, and a single such
        // recipient makes the whole report not ours.
        if (journals.back().empty())
            return false;
    }
    return true;
}

bool Listable(const CScannedReport& report)
{
    // Only the addresses that would be listed are checked, which are complaints and hard failures;
    // a soft recipient with an unacceptable address does not hold the report back.
    for (const CReportRecipient& recipient : report.recipients)
        if ((report.feedback || recipient.Hard()) && !CDoNotSendList::AcceptableAddress(recipient.address))
            return false;
    return true;
}

std::string BounceSummaryText(const CBounceSummary& s, bool dryRun)
{
    const std::string taken = std::to_string(s.taken);
    // Lines are joined by "\n": the counts, the added and left counts, then one disposal line
    // chosen by s.disposal, with Copied covering every value other than Deleted and Moved.
    std::string text = BounceText(kTextBounceSummary, std::to_string(s.read), std::to_string(s.hard),
                                  std::to_string(s.soft), std::to_string(s.unsubscribes)) +
                       "\n" +
                       BounceText(kTextBounceSummaryLeft, std::to_string(s.added), std::to_string(s.notOurs),
                                  std::to_string(s.leftAlone)) +
                       "\n" +
                       (s.disposal == ScanDisposal::Deleted ? BounceText(kTextBounceDeleted, taken)
                        : s.disposal == ScanDisposal::Moved ? BounceText(kTextBounceMoved, s.folder, taken)
                                                            : BounceText(kTextBounceCopied, s.folder, taken));
    // There is one line per journal, in the map's sorted key order, giving hard then soft counts.
    for (const auto& [journal, counts] : s.runs)
        text += "\n" + BounceText(kTextBounceRun, journal, std::to_string(counts.first), std::to_string(counts.second));
    // Only a dry run names each address, and it ends with the notice that nothing changed.
    if (dryRun) {
        for (const CBounceListing& listing : s.listings)
            text += "\n" + BounceText(listing.request ? kTextBounceWouldListRequest : kTextBounceWouldList,
                                      listing.address, listing.reason, listing.journal);
        text += "\n" + BounceText(kTextBounceDryRun);
    }
    return text;
}

// The messages of one part the mailbox hands over, as the scan keeps them until the journals are
// read: the reports, the unsubscribe requests whose token verified, and counts of the rest.
class CBounceScan::CBatch : public CScanSink {
public:
    // Key and progress are held by reference, so they must outlive the batch. readBefore lets
    // progress report a running total across parts.
    CBatch(const CUnsubscribeKey& key, const std::function<void(std::size_t)>& progress, std::size_t readBefore)
        : key(key), progress(progress), readBefore(readBefore)
    {
    }

    // A fresh parser for each message keeps nothing of the previous message.
    void Begin() override { parser = CDeliveryReportParser(); }
    void Line(std::string_view line) override { parser.Feed(line); }
    void End(std::uint32_t id) override
    {
        ++read;
        CDeliveryReport report = parser.Finish();
        std::string token;
        CRequest request{id, {}, 0};
        // Tests run in order: id 0 counts as other outright; otherwise a recognised report is
        // kept, then a Subject without a token counts as other. Last, CheckUnsubscribeToken fills
        // request.tag and request.copy, and a token that fails verification counts as forged.
        if (id == 0)
            ++others;
        else if (report.Recognised())
            reports.emplace_back(id, std::move(report));
        else if (!UnsubscribeTokenInSubject(report.subject, token))
            ++others;
        else if (CheckUnsubscribeToken(key, token, request.tag, request.copy))
            requests.push_back(std::move(request));
        else
            ++forged;
        // With 40 read in earlier parts and this the third message here, progress is told 43.
        if (progress)
            progress(readBefore + read);
    }

    std::size_t read = 0;
    std::size_t others = 0;   // neither a report nor a request
    std::size_t forged = 0;   // a request whose token does not verify
    std::vector<CScannedReport> reports;
    std::vector<CRequest> requests;

private:
    const CUnsubscribeKey& key;
    const std::function<void(std::size_t)>& progress;
    std::size_t readBefore;
    CDeliveryReportParser parser;
};

bool CBounceScan::LoadKey()
{
    // The key is reset first, so with no path or no file the scan continues with an empty key that
    // verifies no request.
    key = CUnsubscribeKey();
    if (keyPath.empty() || !GetFileStatus(keyPath).exists)
        return true;
    std::string text;
    if (key.Load(keyPath, false, text))
        return true;
    // A key file that exists but does not load is a final failure carrying the loader's text, and
    // Run stops before the mailbox is opened.
    failure = CFailure::Final(text);
    return false;
}

bool CBounceScan::Run(bool dryRun, CBounceSummary& summary)
{
    // Everything is reset here, so the same scan object can run again.
    summary = {};
    failure = {};
    changed = false;
    if (!LoadKey())
        return false;
    if (!mailbox.Open(dryRun))
        return Stop(mailbox.Failure());
    for (bool more = true; more;) {
        // Each pass gets a new batch that starts its count from summary.read. The mailbox sets
        // more to false on the last part.
        CBatch batch(key, progress, summary.read);
        const bool read = mailbox.Read(batch, more);
        std::vector<std::uint32_t> ours;
        // What was learned is kept even when the reading stopped: those messages stay for the next scan.
        if (!Judge(batch, summary, ours) || (!dryRun && !KeepList()))
            return Stop(failure);
        // Nothing is disposed in a dry run, so taken adds up what would go; a real run takes the
        // mailbox's own count after Close.
        if (dryRun)
            summary.taken += ours.size();
        // A failed Read is checked only after judging, so what the batch learned is already
        // listed. Dispose runs only after KeepList saved the list.
        if (!read || (!dryRun && !mailbox.Dispose(ours))) {
            CFailure why = mailbox.Failure();
            // Only a temporary failure is wrapped in the stopped text that promises a second scan
            // will finish.
            if (why.temporary)
                why.text = BounceText(kTextBounceStopped, why.text);
            return Stop(why);
        }
    }
    // IMAP moves what is left to move here.
    if (!mailbox.Close()) {
        CFailure why = mailbox.Failure();
        if (why.temporary)
            why.text = BounceText(kTextBounceStopped, why.text);
        return Stop(why);
    }
    summary.disposal = mailbox.Disposal();
    summary.folder = mailbox.Folder();
    if (!dryRun)
        summary.taken = mailbox.Disposed();
    return true;
}

bool CBounceScan::Stop(const CFailure& why)
{
    // Stop always returns false, so callers can write return Stop(...).
    failure = why;
    mailbox.Abandon();
    return false;
}

bool CBounceScan::Judge(const CBatch& batch, CBounceSummary& summary, std::vector<std::uint32_t>& ours)
{
    std::vector<std::string> addresses;
    std::set<std::string> tags;
    for (const CScannedReport& report : batch.reports) {
        if (!report.tag.empty())
            tags.insert(report.tag);
        for (const CReportRecipient& recipient : report.recipients)
            addresses.push_back(recipient.address);
    }
    CSentIndex::CCopyNames copies;
    for (const CRequest& request : batch.requests)
        copies.insert({request.tag, request.copy});
    CSentIndex index;
    std::string unread;
    // One index per batch covers all report addresses and tags and all request (tag, copy) pairs.
    // now is passed in milliseconds: 1000 seconds becomes 1000000.
    if (!index.Build(journalFolder, addresses, tags, static_cast<std::int64_t>(now) * 1000, unread, copies)) {
        failure = CFailure::Final(unread);
        return false;
    }
    // These counts are added only after the index was built, so a batch whose journals could not
    // be read leaves the summary unchanged.
    summary.read += batch.read;
    summary.leftAlone += batch.others;
    summary.notOurs += batch.forged;
    for (const CScannedReport& report : batch.reports)
        ActOnReport(report, index, summary, ours);
    for (const CRequest& request : batch.requests)
        ActOnRequest(request, index, summary, ours);
    return true;
}

void CBounceScan::ActOnReport(const CScannedReport& report, const CSentIndex& index, CBounceSummary& summary,
                              std::vector<std::uint32_t>& ours)
{
    std::vector<std::string> journals;
    if (!AnsweredRuns(report, index, journals)) {
        ++summary.notOurs;
        return;
    }
    // Kept for a person to read.
    if (!Listable(report)) {
        ++summary.leftAlone;
        return;
    }
    // This walks journals alongside the recipients, as AnsweredRuns filled them.
    auto journal = journals.begin();
    for (const CReportRecipient& recipient : report.recipients) {
        const std::string& run = *journal++;
        // A complaint counts as hard for listing, but it is tallied under unsubscribes and in
        // neither the hard nor the soft count of its run.
        const bool hard = report.feedback || recipient.Hard();
        if (report.feedback)
            ++summary.unsubscribes;
        else
            ++(hard ? summary.hard : summary.soft);
        if (!report.feedback)
            ++(hard ? summary.runs[run].first : summary.runs[run].second);
        if (hard)
            List(recipient.address,
                 report.feedback ? std::string("complaint") : BounceText(kTextBounceReason, recipient.status), run, false,
                 summary);
    }
    // Every report that reaches this point is taken out, including one with only soft recipients,
    // which lists nothing.
    ours.push_back(static_cast<std::uint32_t>(report.number));
}

void CBounceScan::ActOnRequest(const CRequest& request, const CSentIndex& index, CBounceSummary& summary,
                               std::vector<std::uint32_t>& ours)
{
    // An empty address means the journal shows no such copy handed over.
    const std::string address = index.CopyRecipient(request.tag, request.copy);
    if (address.empty()) {
        ++summary.notOurs;
        return;
    }
    if (!CDoNotSendList::AcceptableAddress(address)) {
        ++summary.leftAlone;
        return;
    }
    ++summary.unsubscribes;
    // The journal a request answers is named from its tag, for example "abc.journal".
    List(address, "unsubscribed", request.tag + ".journal", true, summary);
    ours.push_back(request.number);
}

void CBounceScan::List(const std::string& address, const std::string& reason, const std::string& journal,
                       bool request, CBounceSummary& summary)
{
    // One listed before (perhaps by a scan that stopped) lets its message go all the same.
    if (!list.Add(address, reason, now))
        return;
    // Only addresses new to the list are counted and named; changed tells KeepList to save.
    ++summary.added;
    summary.listings.push_back({address, reason, journal, request});
    changed = true;
}

bool CBounceScan::KeepList()
{
    std::string why;
    // When nothing changed there is nothing to write and the result is true. changed is cleared
    // only after a successful save.
    if (!changed || list.Save(why)) {
        changed = false;
        return true;
    }
    failure = CFailure::Final(BounceText(kTextBounceListNotWritten, why));
    return false;
}
