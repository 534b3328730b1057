// The destination of the Simple MAPI path: the same run (copies, pauses, progress, Cancel, log)
// as over SMTP, but each copy is one submission to the mail system.
//
// One CMapiMessage serves the whole run. Cc and Bcc of the definition go into its Cc and Bcc
// lists, the To value of the header block into its To list (unless it is the personalized
// marker). A copy of several recipients puts them into the Bcc list, after the definition's Bcc
// addresses; a copy of one recipient (a personalized run, or a copy size of 1) makes that
// recipient the To list. The note text is the body as it stands (the mail system does its own
// transfer encoding and transparency), filled per recipient in a personalized run.
#include <algorithm>

#include "mime/header_block.h"
#include "platform/text.h"
#include "recipients/recipient_stream.h"
#include "recipients/recipients.h"
#include "delivery/delivery_run.h"
#include "localmail/mapi_mailer.h"
#include "smtp/smtp_session.h"
#include "platform/text_finder.h"

namespace {

// The failure text of a refused submission: the mail system's code in place of "%d", then why,
// when the provider can say.
std::string MapiFailureText(MapiUlong code, const std::string& diagnostic)
{
    std::string text = LoadText(kTextMailSystemRefused);
    ReplaceAll(text, "%d", std::to_string(code));
    return diagnostic.empty() ? text : text + ": " + diagnostic;
}

class CMapiDestination : public CDestination {
public:
    CMapiDestination(CMapiMailer& mailer, const CMailMessage& message, int discardDuplicates)
        : mailer(mailer), discardDuplicates(discardDuplicates)
    {
        AddRecipients(message.cc, names, mapiMessage.ccList, discardDuplicates);
        AddRecipients(message.bcc, names, mapiMessage.bccList, discardDuplicates);
        if (message.toHeader == toHeaderMarker) {
            // Personalized: every copy names its own recipient.
        } else if (message.to.empty() && RecipientsOf(message)->Count() != 1) {
            // The header block made this To value from the subject and the sender's address: one
            // mailbox, which a comma in the subject must not split into a name without an address
            // (the mail system would refuse every copy of the run for it).
            mapiMessage.toList.push_back(message.toHeader);
        } else {
            mapiMessage.AddRecipientList(message.toHeader, 0);
        }
    }

    bool ComposesCopies() const override { return true; }

    bool StartCopy(CDeliveryRun& run) override
    {
        if (run.CopySize() > 1) {
            mapiMessage.bccList.clear();
            names.clear();
            AddRecipients(run.Message().bcc, names, mapiMessage.bccList, discardDuplicates);
        }
        return true;
    }

    bool AddRecipient(CDeliveryRun& run, const std::string& address) override
    {
        const std::string line = RcptLine(address);
        if (run.CopySize() > 1) {
            mapiMessage.bccList.push_back(address);
        } else {
            mapiMessage.toList.clear();
            mapiMessage.toList.push_back(address);
        }
        run.CountCommand(line.size());
        run.Log(line);
        return true;
    }

    bool DiscardCopy(CDeliveryRun&) override { return true; }

    End EndCopy(CDeliveryRun& run, const CCopy& copy) override
    {
        mapiMessage.subject = run.Message().subject;
        run.Log(run.Message().subject + "\r\n");
        mapiMessage.filePaths = copy.attachments;
        mapiMessage.noteText = copy.text;
        if (!mailer.SendMail(mapiMessage, 0, 0, 0)) {
            run.Fail(CFailure::Final(MapiFailureText(mailer.lastError, mailer.LastDiagnostic())));
            return End::Failed;
        }
        return End::Delivered;
    }

private:
    CMapiMailer& mailer;
    int discardDuplicates;
    CMapiMessage mapiMessage;   // one record serves the whole run
    std::vector<std::string> names;
};

}  // namespace

std::unique_ptr<CDestination> CSmtpSession::MakeMapiDestination(const CMailMessage& message)
{
    return std::make_unique<CMapiDestination>(*mapiMailer, message, discardDuplicates);
}

