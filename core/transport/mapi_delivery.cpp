// The delivery loop of CSmtpSession on the Simple MAPI path: the same copies, pauses, progress,
// Cancel and log as over SMTP, but each copy is one submission to the mail system.
//
// One CMapiMessage serves the whole run. Cc and Bcc of the definition go into its Cc and Bcc
// lists, the To value of the header block into its To list (unless it is the personalized
// marker). A copy of several recipients puts them into the Bcc list, after the definition's Bcc
// addresses; a copy of one recipient (a personalized run, or a copy size of 1) makes that
// recipient the To list. The note text is the body as it stands (the mail system does its own
// transfer encoding and transparency), filled per recipient in a personalized run.
#include <algorithm>

#include "platform/text.h"
#include "recipients/recipient_table.h"
#include "recipients/recipients.h"
#include "mime/header_block.h"
#include "transport/mapi_mailer.h"
#include "transport/smtp_session.h"

namespace {

constexpr std::uint64_t kRecipientUnits = 10240;

// The failure text of a refused submission: the mail system's code in place of "%d", then why,
// when the provider can say.
std::string MapiFailureText(MapiUlong code, const std::string& diagnostic)
{
    std::string text = LoadText(kTextMailSystemRefused);
    ReplaceAll(text, "%d", std::to_string(code));
    return diagnostic.empty() ? text : text + ": " + diagnostic;
}

}  // namespace

int CSmtpSession::DeliverMapi(CMailMessage& message, std::FILE* logFile)
{
    // No connection step precedes this path, so nothing else would clear an earlier run's text,
    // which would turn this run's success into a failure.
    errorText.clear();

    const bool personalized = message.recipientTable.rows.size() >= 2;
    const std::size_t recipients = message.recipientAddresses.size();

    CMapiMessage mapiMessage;
    std::vector<std::string> names;
    AddRecipients(message.cc, names, mapiMessage.ccList, discardDuplicates);
    AddRecipients(message.bcc, names, mapiMessage.bccList, discardDuplicates);
    if (message.toHeader == toHeaderMarker) {
        // Personalized: every copy names its own recipient.
    } else if (message.to.empty() && recipients != 1) {
        // The header block made this To value from the subject and the sender's address: one
        // mailbox, which a comma in the subject must not split into a name without an address
        // (the mail system would refuse every copy of the run for it).
        mapiMessage.toList.push_back(message.toHeader);
    } else {
        mapiMessage.AddRecipientList(message.toHeader, 0);
    }

    const int savedCopySize = copySize;
    const int runCopySize = personalized ? 1 : std::max(copySize, 1);

    int cancelFlag = 0;
    CProgress* progress = nullptr;
    if (progressFactory)
        progress = progressFactory(&progress, kRecipientUnits * recipients, &cancelFlag, kTextSendingMessage);
    copySize = runCopySize;

    std::size_t done = 0;
    int copies = 0;
    std::uint64_t commandBytes = 0, progressValue = 0;

    while (done < recipients && !cancelFlag) {
        if (pauseEvery > 0 && pauseMillis > 0 && copies > 0 && copies % pauseEvery == 0)
            pause(pauseMillis);
        LogCopyStarted(logFile);

        if (runCopySize > 1) {
            mapiMessage.bccList.clear();
            names.clear();
            AddRecipients(message.bcc, names, mapiMessage.bccList, discardDuplicates);
        }

        const std::size_t first = done;
        const std::size_t n = std::min<std::size_t>(runCopySize, recipients - done);
        std::size_t taken = 0;
        while (taken < n) {
            const std::string& address = message.recipientAddresses[done + taken];
            std::string line = "RCPT TO: <" + address + ">\r\n";
            if (runCopySize > 1) {
                mapiMessage.bccList.push_back(address);
            } else {
                mapiMessage.toList.clear();
                mapiMessage.toList.push_back(address);
            }
            commandBytes += line.size();
            Log(logFile, line);
            ++taken;
            progressValue += kRecipientUnits;
            if (progress)
                progress->SetProgress(progressValue);
            if (cancelFlag)
                break;
        }
        done += taken;
        ++copies;

        std::string text = message.body;
        if (personalized)
            SubstituteRow(message.recipientTable, text, static_cast<int>(first));
        mapiMessage.subject = message.subject;
        Log(logFile, message.subject + "\r\n");

        mapiMessage.filePaths = message.attachments;
        // Attachment paths named after table columns are this recipient's files, as over SMTP;
        // the stored names would attach the wrong file or none at all.
        if (personalized)
            for (std::string& path : mapiMessage.filePaths)
                SubstituteRow(message.recipientTable, path, static_cast<int>(first));
        mapiMessage.noteText = std::move(text);

        if (!mapiMailer->SendMail(mapiMessage, 0, 0, 0)) {
            errorText = MapiFailureText(mapiMailer->lastError, mapiMailer->LastDiagnostic());
            break;
        }
    }

    if (cancelFlag) {
        if (errorText.empty())
            errorText = LoadText(kTextTransmissionCanceled);
    } else if (progress) {
        progress->Close();
        progress = nullptr;
    }
    copySize = savedCopySize;

    LogRunEnded(logFile, cancelFlag, commandBytes);
    return errorText.empty() ? 1 : 0;
}
