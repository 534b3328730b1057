/*
 * Runs one send. Prepare sizes the batches and the progress total and encodes shared attachment
 * parts. DeliverCopy is then called repeatedly until all recipients are taken, a step fails or
 * Cancel is pressed. Finish sets the cancel text and writes the closing log line. While handling a
 * copy, destinations call back into the run for logging, byte counts, progress and StreamParts.
 * State is shared across these calls: done and copies advance per copy, failed stops the loop, and
 * cancelFlag is handed by address to the progress factory.
 */
#include "transport/delivery_run.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "platform/file_error.h"
#include "platform/files.h"
#include "platform/text.h"
#include "recipients/recipient_table.h"
#include "recipients/recipients.h"

namespace {

// Progress units per recipient, so one recipient weighs as much as 10240 attachment bytes.
constexpr std::uint64_t kRecipientUnits = 10240;
constexpr std::size_t kStreamChunk = 128 * 1024;

}  // namespace

CDeliveryRun::CDeliveryRun(CMailMessage& message, CDestination& destination, CRunSettings settings,
                           std::string& errorText, std::FILE* logFile, CUserInterface& ui, const CPlatform& platform,
                           CProgressFactory progressFactory)
    : message(message),
      destination(destination),
      settings(std::move(settings)),
      errorText(errorText),
      logFile(logFile),
      platform(platform),
      progressFactory(std::move(progressFactory)),
      parts(message, logFile, ui, platform)
{
}

int CDeliveryRun::Run()
{
    Prepare();
    while (!failed && done < recipients && !cancelFlag) {
        if (!DeliverCopy())
            break;
    }
    Finish();
    return errorText.empty() ? 1 : 0;
}

void CDeliveryRun::Prepare()
{
    // Two or more table rows make the run personalized, with one recipient per copy.
    personalized = message.recipientTable.rows.size() >= 2;
    recipients = message.recipientAddresses.size();
    // A copy of no recipients would never end the loop.
    runCopySize = personalized ? 1 : std::max(settings.copySize, 1);

    // For 3 recipients with copySize 2 and 1000 bytes of shared parts, the total is 30720 units
    // for recipients plus 1000 for each of (3 + 1) / 2 = 2 copies, 32720 in all.
    std::uint64_t progressTotal = kRecipientUnits * recipients;
    if (!destination.ComposesCopies()) {
        if (personalized) {
            std::vector<std::string> names;
            // Only for destinations that do not compose copies themselves, and only in a
            // personalized run, do Cc and Bcc join every envelope.
            AddRecipients(message.cc, names, extraRecipients, settings.discardDuplicates);
            AddRecipients(message.bcc, names, extraRecipients, settings.discardDuplicates);
        }
        parts.Open();
        if (!parts.Failure().empty()) {
            errorText = parts.Failure();
            failed = true;
        } else if (!parts.Empty() && !parts.Personal()) {
            const std::string encodeError = parts.Encode(message.attachments);
            if (!encodeError.empty()) {
                errorText = encodeError;
                failed = true;
            }
            sharedPartsSize = parts.Size();
            const std::uint64_t copyCount = (recipients + runCopySize - 1) / runCopySize;
            progressTotal += sharedPartsSize * copyCount;
        }
    }
    if (progressFactory)
        progress = progressFactory(&progress, progressTotal, &cancelFlag, kTextSendingMessage);
}

bool CDeliveryRun::DeliverCopy()
{
    // With pauseEvery 10, the pause comes before the 11th, 21st and later copies, never before the
    // first.
    if (settings.pauseEvery > 0 && settings.pauseMillis > 0 && copies > 0 && copies % settings.pauseEvery == 0)
        settings.pause(settings.pauseMillis);
    LogCopyStarted();
    if (!destination.StartCopy(*this)) {
        failed = true;
        return false;
    }

    CCopy copy;
    copy.first = done;
    // In a personalized run each copy holds one recipient, so the recipient index is also the
    // table row.
    copy.row = personalized ? static_cast<int>(done) : -1;
    const std::size_t n = std::min<std::size_t>(runCopySize, recipients - done);
    std::size_t taken = 0;
    bool anyAccepted = false;
    while (taken < n) {
        // One acceptance is enough to send the copy; a refused address only loses its own
        // delivery.
        anyAccepted |= destination.AddRecipient(*this, message.recipientAddresses[done + taken]);
        for (const std::string& extra : extraRecipients)
            anyAccepted |= destination.AddRecipient(*this, extra);
        ++taken;
        Advance(kRecipientUnits);
        // On Cancel, only the recipients already added count as taken.
        if (cancelFlag)
            break;
    }
    done += taken;
    ++copies;

    if (!anyAccepted) {
        // No one to deliver to: the copy's data would only be refused.
        if (!destination.DiscardCopy(*this)) {
            failed = true;
            return false;
        }
        // Shared parts were counted once per copy in the total, so a discarded copy still advances
        // by them.
        if (!parts.Personal())
            Advance(sharedPartsSize);
        return true;
    }

    copy.text = message.body;
    copy.attachments = message.attachments;
    if (personalized) {
        SubstituteRowText(message.recipientTable, copy.text, copy.row);
        // Attachment paths named after table columns are this recipient's files.
        for (std::string& path : copy.attachments)
            SubstituteRow(message.recipientTable, path, copy.row);
    }
    switch (destination.EndCopy(*this, copy)) {
    case CDestination::End::Delivered:
        return true;
    case CDestination::End::Abandoned:
        // A copy cut off after Cancel is not a failure; Finish then supplies the cancel text.
        failed = !cancelFlag;
        return false;
    case CDestination::End::Failed:
        failed = true;
        return false;
    }
    return false;
}

bool CDeliveryRun::StreamParts(const CCopy& copy, bool& sending, const std::function<bool(std::string_view)>& write)
{
    // Personal parts are encoded again from this copy's substituted paths before streaming; an
    // encoding failure abandons the copy.
    if (parts.Personal()) {
        const std::string encodeError = parts.Encode(copy.attachments);
        if (!encodeError.empty()) {
            errorText = encodeError;
            return true;
        }
    }
    if (!sending)
        return false;
    CFileDescriptor file(open(parts.Path().c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.IsOpen()) {
        // Parts were encoded for this copy: a file that cannot be opened now (a cleaner of the
        // temporary folder) has lost them, and the copy must not end as if whole.
        if (!parts.Personal() && sharedPartsSize == 0)
            return false;
        errorText = FileErrorText(errno, parts.Path());
        return true;
    }
    auto chunk = std::make_unique<char[]>(kStreamChunk);
    bool abandon = false;
    for (;;) {
        ssize_t got = read(file.Get(), chunk.get(), kStreamChunk);
        // A read interrupted by a signal is retried rather than treated as an error.
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            // Ending the data now would deliver a cut attachment as a whole message.
            errorText = FileErrorText(errno, parts.Path());
            abandon = true;
            break;
        }
        if (got == 0)
            break;
        // A refused write clears sending and returns false, leaving the copy's outcome to the
        // destination.
        if (!write(std::string_view(chunk.get(), static_cast<std::size_t>(got)))) {
            sending = false;
            break;
        }
        Advance(static_cast<std::uint64_t>(got));
        if (cancelFlag) {
            abandon = true;
            break;
        }
    }
    return abandon;
}

void CDeliveryRun::Finish()
{
    // On Cancel the progress is left open; otherwise it is closed and forgotten here.
    if (cancelFlag) {
        if (!failed)
            errorText = LoadText(kTextTransmissionCanceled);
    } else if (progress) {
        progress->Close();
        progress = nullptr;
    }
    LogRunEnded();
}

void CDeliveryRun::Advance(std::uint64_t units)
{
    progressValue += units;
    if (progress)
        progress->SetProgress(progressValue);
}

void CDeliveryRun::Log(std::string_view text)
{
    if (logFile)
        std::fwrite(text.data(), 1, text.size(), logFile);
}

void CDeliveryRun::LogCopyStarted()
{
    if (!logFile)
        return;
    const std::time_t now = platform.Now();
    Log(LoadText(kTextLogMessageStarted) + platform.LocalDateText(now) + " " + platform.LocalTimeText(now) + "\r\n");
}

void CDeliveryRun::LogRunEnded()
{
    if (!logFile)
        return;
    const std::time_t now = platform.Now();
    // Cancel takes precedence over an error text, which takes precedence over the success line.
    const std::string endLine = cancelFlag           ? LoadText(kTextLogCanceledAt)
                                : !errorText.empty() ? errorText + "\r\n"
                                                     : LoadText(kTextLogSentAt);
    // The count goes in by substitution: a replaced string table must not act as a format.
    std::string total = LoadText(kTextLogTotalBytes);
    ReplaceAll(total, "%ld", std::to_string(commandBytes + dataBytes));
    Log(endLine + platform.LocalDateText(now) + " " + platform.LocalTimeText(now) + total);
}
