/*
 * Hands out a run's copies in order, each taking the next copySize recipients read from the source
 * as needed. NextDue passes over skipped copies, reporting their recipients; Take fetches the
 * batch, builds the envelope without addresses already taken and fills in body and attachments.
 * Copy numbers come from done, and Fetch seeks only when sourceAt differs from it. Callers open
 * first and ask NextDue before each Take, which checks neither limit nor end.
 */
#include "delivery/copy_queue.h"

#include <algorithm>
#include <utility>

#include "platform/text.h"
#include "recipients/recipient_stream.h"
#include "recipients/recipient_table.h"
#include "recipients/recipients.h"

CCopyQueue::CCopyQueue(const CMailMessage& message, const CRunSettings& settings)
    : message(message), settings(settings)
{
}

void CCopyQueue::Open(bool ccInEnvelope)
{
    source = RecipientsOf(message);
    // Others may have read the source before the run (the journal's fingerprint): the first
    // copy seeks.
    sourceAt = static_cast<std::size_t>(-1);
    personalized = source->Personalized();
    recipients = source->Count();
    // A copy of no recipients would never end the run.
    copySize = personalized ? 1 : std::max(settings.copySize, 1);
    if (personalized && ccInEnvelope) {
        std::vector<std::string> names;
        // Cc and Bcc are gathered once here; MakeEnvelope repeats them after each recipient.
        AddRecipients(message.cc, names, extraRecipients, settings.discardDuplicates);
        AddRecipients(message.bcc, names, extraRecipients, settings.discardDuplicates);
    }
}

bool CCopyQueue::NextDue(const std::function<void(std::size_t recipients)>& passed)
{
    for (;;) {
        if (done >= recipients)
            return false;
        // With copySize 10 and done 25 this is copy 3.
        const int number = static_cast<int>(done / copySize) + 1;
        if (settings.limit > 0 && number > settings.limit)
            return false;
        if (!settings.skip || !settings.skip(number))
            return true;
        // Taken before: it counts as done, and a pause or a log line is not due for it.
        const std::size_t n = std::min<std::size_t>(copySize, recipients - done);
        // The last copy may be short: 25 recipients in copies of 10 leave 5 at done 20.
        done += n;
        passed(n);
    }
}

bool CCopyQueue::Fetch(std::size_t n, CFailure& failure)
{
    std::string text;
    // Copies left out (skip) were not read: the source goes on from the one due.
    if (sourceAt != done && !source->Seek(done, text)) {
        failure = CFailure::Final(text);
        return false;
    }
    sourceAt = done;
    batch.resize(n);
    for (CRecipient& recipient : batch) {
        if (!source->Next(recipient, text)) {
            // The source ran dry before the counted total; with no text of its own, the generic
            // changed-recipients text is used.
            failure = CFailure::Final(text.empty() ? FillText(kTextRecipientsChanged, message.recipientInput) : text);
            return false;
        }
        ++sourceAt;
    }
    return true;
}

bool CCopyQueue::Take(CCopyJob& job, CFailure& failure, const std::function<void()>& settled)
{
    const std::size_t n = std::min<std::size_t>(copySize, recipients - done);
    if (!Fetch(n, failure))
        return false;
    job.number = static_cast<int>(done / copySize) + 1;
    job.copy.first = done;
    // The row equals the recipient index because a personalized copy holds one recipient.
    job.copy.row = personalized ? static_cast<int>(done) : -1;
    if (personalized)
        job.copy.recipient = batch.front();
    // MakeEnvelope moves addresses out of batch, so the recipient is copied above first.
    MakeEnvelope(job, n, settled);
    // done moves on even for an empty envelope, but made does not count it.
    done += n;
    if (job.envelope.empty())
        return true;
    ++made;
    FillCopy(job.copy);
    return true;
}

void CCopyQueue::MakeEnvelope(CCopyJob& job, std::size_t n, const std::function<void()>& settled)
{
    auto taken = [&](const std::string& address) { return settings.taken && settings.taken(job.number, address); };
    for (std::size_t i = 0; i < n; ++i) {
        if (taken(batch[i].address)) {
            settled();
            continue;
        }
        job.envelope.push_back(std::move(batch[i].address));
        job.endsRecipient.push_back(true);
        for (const std::string& extra : extraRecipients) {
            if (taken(extra))
                continue;
            // The end flag moves to the last extra: recipient a with extras c and d flags false,
            // false, true.
            job.endsRecipient.back() = false;
            job.envelope.push_back(extra);
            job.endsRecipient.push_back(true);
        }
    }
}

void CCopyQueue::FillCopy(CCopy& copy) const
{
    copy.text = message.body;
    copy.attachments = message.attachments;
    if (personalized) {
        const std::vector<std::string>& header = source->Header();
        SubstituteFieldsText(header, &copy.recipient.row, copy.text);
        // Attachment paths named after table columns are this recipient's files.
        for (std::string& path : copy.attachments)
            SubstituteFields(header, &copy.recipient.row, path);
    }
}
