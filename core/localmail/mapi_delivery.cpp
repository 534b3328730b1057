// The local mail system as a run's carrier (mapi_delivery.h), and its destination: each copy is
// one submission to the mail system.
//
// One CMapiMessage serves the whole run. Cc and Bcc of the definition go into its Cc and Bcc
// lists, the To value of the header block into its To list (unless it is the personalized
// marker). A copy of several recipients puts them into the Bcc list, after the definition's Bcc
// addresses; a copy of one recipient (a personalized run, or a copy size of 1) makes that
// recipient the To list. The note text is the body as it stands (the mail system does its own
// transfer encoding and transparency), filled per recipient in a personalized run. An HTML or
// Markdown body goes as the entity the SMTP path sends (multipart/alternative, its images in
// multipart/related), which only our own provider takes: with another, the run refuses before
// anything is sent.
#include <algorithm>

#include "mime/body_format.h"
#include "mime/copy_composer.h"
#include "mime/header_block.h"
#include "platform/text.h"
#include "recipients/recipient_stream.h"
#include "recipients/recipients.h"
#include "localmail/mapi_delivery.h"
#include "platform/text_finder.h"
#include "delivery/delivery_run.h"
#include "localmail/mapi_mailer.h"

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
        mapiMessage.subject = CopySubject(run.Message(), copy.row >= 0 ? &copy.recipient : nullptr);
        run.Log(mapiMessage.subject + "\r\n");
        mapiMessage.filePaths = copy.attachments;
        mapiMessage.noteText = copy.text;
        if (const CMailMessage& message = run.Message(); message.bodyTemplate)
            mapiMessage.bodyEntity = ComposeBodyEntity(*message.bodyTemplate,
                                                       copy.row >= 0 ? &copy.recipient.row : nullptr, copy.text);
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

CMailSystemCarrier::CMailSystemCarrier(std::unique_ptr<CMapiMailer> mailer, CUserInterface& ui,
                                       const CPlatform& platform, CProgressFactory progress)
    : mailer(std::move(mailer)), ui(ui), platform(platform), progressFactory(std::move(progress)), loop(&ui)
{
}

// The mailer's destructor logs off and unloads the provider.
CMailSystemCarrier::~CMailSystemCarrier() = default;

int CMailSystemCarrier::SendMessage(CMailMessage& message, std::FILE* logFile, const CRunSettings& settings)
{
    // Nothing else would clear an earlier run's text, which would turn this run's success into a
    // failure.
    errorText.clear();
    failure = {};
    if (!PrepareMessage(message, platform))
        return 0;
    if (!message.customHeaders.empty() && BodyFormatOf(message.customHeaders) != CBodyFormat::Plain &&
        !mailer->TakesBodyEntities()) {
        errorText = LoadText(kTextFormatNoMailSystem);
        failure = CFailure::Final(errorText);
        return 0;
    }
    CRunSettings run = settings;
    if (!run.loop)
        run.loop = &loop;
    CMapiDestination destination(*mailer, message, run.discardDuplicates);
    CDeliveryRun delivery(message, std::move(run), errorText, logFile, ui, platform, progressFactory);
    const int result = delivery.Run(destination);
    failure = delivery.Failure();
    return result;
}

int CMailSystemCarrier::Quit()
{
    if (mailer)
        mailer->Logoff();
    mailer.reset();
    return 1;
}
