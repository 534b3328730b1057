#include "send_run.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "app_texts.h"
#include "bounces/bounce_scan.h"
#include "bounces/bounce_texts.h"
#include "bounces/do_not_send.h"
#include "mime/body_format.h"
#include "platform/bytes.h"
#include "platform/file_error.h"
#include "platform/files.h"
#include "platform/text.h"
#include "recipients/recipient_stream.h"
#include "recipients/recipient_table.h"
#include "recipients/recipients.h"
#include "signin/password_command.h"
#include "signin/token_keeper.h"
#include "delivery/journal.h"
#include "localmail/mapi_mailer.h"
#include "delivery/preview_folder.h"

namespace {

// Appends to an existing log; never creates one, since logging is switched on by creating it.
std::FILE* OpenExistingLog(const std::string& path, CUserInterface& ui)
{
    if (!GetFileStatus(path).exists)
        return nullptr;
    CFileDescriptor fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    std::FILE* file = fd.IsOpen() ? ::fdopen(fd.Get(), "ab") : nullptr;
    if (!file) {
        ui.ShowMessage(FileErrorText(errno, path));
        return nullptr;
    }
    fd.Release();   // the stream owns it now
    return file;
}

CFailure Canceled() { return CFailure::Canceled(LoadText(kTextTransmissionCanceled)); }

// The log beside the list file while a run lasts, when it exists. A log that could not take
// every line (a full disk) no longer says what was sent: the user hears of it as of a log that
// cannot be opened, and the run's outcome stands.
class CRunLog {
public:
    CRunLog(std::string path, CUserInterface& ui) : path(std::move(path)), ui(ui), file(OpenExistingLog(this->path, ui)) {}
    ~CRunLog() { Close(); }
    CRunLog(const CRunLog&) = delete;
    CRunLog& operator=(const CRunLog&) = delete;

    std::FILE* File() const { return file; }
    void Put(const std::string& text)
    {
        if (file)
            std::fputs(text.c_str(), file);
    }
    void Close()
    {
        if (!file)
            return;
        errno = 0;
        const bool lost = std::ferror(file) != 0;
        if (std::fclose(file) != 0 || lost)
            ui.ShowMessage(FileErrorText(errno, path));
        file = nullptr;
    }

private:
    std::string path;
    CUserInterface& ui;
    std::FILE* file;
};

} // namespace

CSendContext::CSendContext(CSettingsStore& settings, CUserInterface& ui, CProgressFactory progress,
                           const CPlatform& platform)
    : CRunPreparation(settings, ui, platform,
                      progress ? CProgressFactory([this](CProgress** ownerSlot, std::uint64_t total, int* cancelFlag,
                                                         int textId) { return RunProgress(ownerSlot, total, cancelFlag, textId); })
                               : CProgressFactory()),
      progressFactory(std::move(progress))
{
    // A provider that is missing or lacks an entry point ends the run before anything is sent.
    // The logon result is not looked at: SendMail logs on by itself when no session is open.
    mapiFactory = [](std::string& failureText) -> std::unique_ptr<CMapiMailer> {
        auto mailer = std::make_unique<CMapiMailer>();
        if (!mailer->IsLoaded()) {
            failureText = LoadText(kTextNoMailSystem);
            return nullptr;
        }
        mailer->Logon("", "");
        return mailer;
    };
}

CSendContext::~CSendContext() { settings.Write(kForcePopCheck, alwaysCheckPop); }

std::string CSendContext::LogFileName(const std::string& listPath)
{
    // Only the file name's own extension: a dot in a folder name would put the log outside the
    // list's folder, and the dot of a hidden file's name starts no extension.
    const std::size_t nameStart = listPath.rfind('/') == std::string::npos ? 0 : listPath.rfind('/') + 1;
    const std::size_t dot = listPath.rfind('.');
    const bool hasExtension = dot != std::string::npos && dot > nameStart;
    return (hasExtension ? listPath.substr(0, dot) : listPath) + ".log";
}

CCarrier* CSendContext::OpenTransport(int connections, CFailure& failure)
{
    if (useMapi) {
        mailSystem.reset();
        std::string text;
        std::unique_ptr<CMapiMailer> mailer = mapiFactory ? mapiFactory(text) : nullptr;
        if (!mailer) {
            failure = CFailure::Final(text.empty() ? LoadText(kTextNoMailSystem) : text);
            return nullptr;
        }
        mailSystem = std::make_unique<CMailSystemCarrier>(std::move(mailer), ui, platform, progressFactory);
        return mailSystem.get();
    }
    if (!TakeSecret(SecretSources(), [this] { ShowOpening(kTextGettingPassword); }, &openingCancelled, failure))
        return nullptr;
    // The POP3 login cannot be cancelled half-way: Cancel meanwhile ends the run after it.
    auto popLogin = [&] {
        ShowOpening(kTextConnectingTo, ServerName(popSession.GetHost(), popSession.GetPort()));
        return popSession.Login() && popSession.Quit();
    };
    if (alwaysCheckPop) {
        const bool loggedIn = popLogin();
        if (openingCancelled || !loggedIn) {
            failure = openingCancelled ? Canceled() : popSession.Failure();
            return nullptr;
        }
        if (!ConnectSmtp(connections, failure))
            return nullptr;
        return &smtpSession;
    }
    if (ConnectSmtp(connections, failure))
        return &smtpSession;
    // A connection that could not be secured stays so: no password goes anywhere for it; nor
    // does a refused token, which no POP3 login would mend; nor does a run the user cancelled.
    if (smtpSession.SecureConnectionFailed() || smtpSession.SignIn() == 1 || openingCancelled)
        return nullptr;
    // Some servers relay only for a client that has just logged in to its mailbox.
    const bool loggedIn = popLogin();
    if (openingCancelled || !loggedIn || !ConnectSmtp(connections, failure)) {
        failure = openingCancelled ? Canceled() : smtpSession.Failure();
        return nullptr;
    }
    return &smtpSession;
}

void CSendContext::ShowOpening(int textId, const std::string& server)
{
    if (!showOpening || !progressFactory || openingCancelled)
        return;
    std::string text = server.empty() ? LoadText(textId) : FillText(textId, server);
    if (opening && text == openingSaid)
        return;
    if (!opening)
        opening = progressFactory(&opening, 0, &openingCancelled, textId);
    if (opening)
        opening->SetText(text);
    openingSaid = std::move(text);
}

void CSendContext::CloseOpening()
{
    if (opening)
        opening->Close();   // clears `opening`
    opening = nullptr;
    openingSaid.clear();
}

bool CSendContext::WatchOpening()
{
    const std::string server = ServerName(smtpSession.Host(), smtpSession.Port());
    switch (smtpSession.State()) {
    case SmtpState::Connecting:
        ShowOpening(kTextConnectingTo, server);
        break;
    case SmtpState::Greeting:
        ShowOpening(kTextAwaitingGreeting, server);
        break;
    default:
        if (!smtpSession.Resting())
            ShowOpening(kTextSigningInTo, server);
        break;
    }
    return openingCancelled != 0;
}

CProgress* CSendContext::RunProgress(CProgress** ownerSlot, std::uint64_t total, int* cancelFlag, int textId)
{
    // Cancelled while the copies were being prepared: the run ends before its first copy.
    if (openingCancelled && cancelFlag) {
        *cancelFlag = 1;
        return nullptr;
    }
    if (opening && opening->Continue(ownerSlot, total, cancelFlag, textId)) {
        openingSaid.clear();
        return std::exchange(opening, nullptr);
    }
    CloseOpening();
    return progressFactory ? progressFactory(ownerSlot, total, cancelFlag, textId) : nullptr;
}

CSecretSources CSendContext::SecretSources()
{
    CSecretSources sources;
    sources.open = [this](std::string& failure) { return LoadKeeper(failure); };
    sources.keyringPassword = [this](std::string& kept, bool& found, std::string& failure) {
        return tokenKeeper->LoadPassword(PasswordKey(smtpServer, userName), kept, found, failure);
    };
    sources.tokens = [this] {
        return tokenSource ? tokenSource : MakeTokenSource(ReadOAuthSettings(settings), userName, *tokenKeeper);
    };
    return sources;
}

bool CSendContext::LoadKeeper(std::string& failure)
{
    if (tokenKeeper)
        return true;
    const CSignInApi* api = SignInApi(failure);
    if (api)
        tokenKeeper = api->makeKeeper();
    return api != nullptr;
}

bool CSendContext::ConnectSmtp(int connections, CFailure& failure)
{
    const std::function<bool()> watch = [this] { return WatchOpening(); };
    const bool connected = smtpSession.Connect(connections, watch);
    // Cancel in the very slice the opening ended: nothing is sent over it.
    if (connected && openingCancelled) {
        smtpSession.Quit();
        failure = Canceled();
        return false;
    }
    if (connected)
        return true;
    failure = openingCancelled ? Canceled() : smtpSession.Failure();
    // A token that expired before the time it was given for: one new one, once. Google says
    // "401" (its own form), Dovecot RFC 6750's "invalid_token".
    const std::string& status = smtpSession.TokenStatus();
    if (smtpSession.SignIn() != 1 || !tokenFromSource || (status != "401" && status != "invalid_token"))
        return false;
    std::string token, text;
    if (!runTokenSource(true, token, text)) {
        failure = CFailure::Final(text);
        return false;
    }
    smtpSession.SetCredentials(userName, token);
    if (smtpSession.Connect(connections, watch))
        return true;
    failure = smtpSession.Failure();
    return false;
}

bool CSendContext::ScanBounces(bool dryRun, CBounceSummary& summary, CFailure& failure)
{
    CDoNotSendList list;
    std::string text;
    if (doNotSendPath.empty() || !list.Load(doNotSendPath, text)) {
        failure = CFailure::Final(doNotSendPath.empty() ? BounceText(kTextDoNotSendNoPath) : text);
        return false;
    }
    for (const std::string& warning : list.Warnings())
        ui.ShowMessage(warning);
    // Signed in as a run would be: the keyring's module is loaded only if the settings ask for it.
    CMailboxSignIn signIn{userName, password, popServer, PopPort(), {}, {}};
    signIn.keyringPassword = [this](std::string& kept, bool& found, std::string& why) {
        return LoadKeeper(why) && tokenKeeper->LoadPassword(PasswordKey(smtpServer, userName), kept, found, why);
    };
    signIn.token = [this](std::string& token, std::string& why) {
        if (tokenSource)
            return tokenSource(false, token, why);
        return LoadKeeper(why) && MakeTokenSource(ReadOAuthSettings(settings), userName, *tokenKeeper)(false, token, why);
    };
    const std::unique_ptr<CScanMailbox> mailbox = ChooseScanMailbox(settings, signIn, &ui, scanCancelled, failure);
    if (!mailbox)
        return false;
    CBounceScan scan(*mailbox, list, journalFolder, platform.Now());
    scan.progress = scanProgress;
    if (scan.Run(dryRun, summary))
        return true;
    failure = scan.Failure();
    return false;
}

CSendResult CSendContext::Preview(int selectedIndex, const std::string& toText, const std::string& folder)
{
    CMailMessage message;
    CSendResult refusal;
    if (!LoadRun(selectedIndex, toText, message, refusal))
        return refusal;
    if (std::string failure = CPreviewFolder::Prepare(folder); !failure.empty())
        return {SendOutcome::Failed, failure};
    if (!PrepareMessage(message, platform))
        return {SendOutcome::Failed, {}};
    // Written, not sent: no pauses, and nothing of the server's but the copy size.
    CRunSettings copies;
    copies.copySize = smtpSession.CopySize();
    copies.discardDuplicates = discardDuplicates;
    CPreviewFolder preview(folder);
    std::string failure;
    CDeliveryRun run(message, copies, failure, nullptr, ui, platform, progressFactory);
    if (!run.Run(preview))
        return {SendOutcome::Failed, failure};
    return {SendOutcome::Sent, FillText(kTextPreviewWritten, std::to_string(preview.Copies()), folder)};
}

CSendResult CSendContext::CollectPreview(int selectedIndex, const std::string& toText, CPreviewRun& run)
{
    CSendResult refusal;
    if (!LoadRun(selectedIndex, toText, run.message, refusal))
        return refusal;
    run.subject = run.message.subject;
    if (!PrepareMessage(run.message, platform))
        return {SendOutcome::Failed, {}};
    const std::shared_ptr<CRecipientSource> recipients = RecipientsOf(run.message);
    run.perCopy = recipients->Personalized() ? 1 : std::max(smtpSession.CopySize(), 1);
    run.copies = static_cast<int>((recipients->Count() + run.perCopy - 1) / run.perCopy);
    return {SendOutcome::Sent, {}};
}

CPreviewedText CSendContext::DescribeCopy(CPreviewRun& run, int index)
{
    const CMailMessage& message = run.message;
    const std::shared_ptr<CRecipientSource> recipients = RecipientsOf(message);
    const bool personalized = recipients->Personalized();
    CPreviewedText described;
    std::string failure;
    std::vector<CRecipient> taken(static_cast<std::size_t>(run.perCopy));
    const std::size_t first = static_cast<std::size_t>(index) * static_cast<std::size_t>(run.perCopy);
    taken.resize(std::min(taken.size(), recipients->Count() - std::min(first, recipients->Count())));
    bool read = recipients->Seek(first, failure);
    for (std::size_t i = 0; read && i < taken.size(); ++i)
        read = recipients->Next(taken[i], failure);
    if (!read) {
        described.text = failure;
        return described;
    }
    for (const CRecipient& recipient : taken)
        described.recipients.push_back(recipient.address);
    described.text = message.body;
    described.attachments = message.attachments;
    if (personalized && !taken.empty()) {
        const CRecipient& recipient = taken.front();
        SubstituteFieldsText(recipients->Header(), &recipient.row, described.text);
        for (std::string& path : described.attachments)
            SubstituteFields(recipients->Header(), &recipient.row, path);
        // The To line before its display names became encoded words: what the reader will see.
        FormatRecipient(recipient, described.to);
    } else {
        described.to = message.toHeader;
    }
    if (PrepareBody(run.message).empty() && run.message.bodyTemplate) {
        const CBodyTemplate& body = *run.message.bodyTemplate;
        const std::vector<std::string>* row = personalized && !taken.empty() ? &taken.front().row : nullptr;
        described.html = ComposeHtml(body, row);
        described.text = ComposePlain(body, row, described.text);
        for (const CInlineImage& image : body.images)
            described.images.emplace_back(image.contentId, image.content);
    }
    return described;
}

namespace {

// A journal's name without its folder and ".journal": the tag of its run's Message-IDs.
std::string RunTag(const std::string& journalPath)
{
    std::string name = FileNamePart(journalPath);
    const std::size_t dot = name.rfind(".journal");
    return dot == std::string::npos ? name : name.substr(0, dot);
}

// With VERP on, the From address with "+q-" and the run's tag after its local part; else "".
std::string VerpSender(const CMailMessage& message, int verp)
{
    std::string entry = message.from, address;
    ParseAddress(entry, address);
    const std::size_t at = address.rfind('@');
    if (!verp || message.runTag.empty() || at == std::string::npos)
        return "";
    return address.substr(0, at) + "+q-" + std::string(message.runTag) + address.substr(at);
}

}  // namespace

CSendResult CSendContext::Send(int selectedIndex, const std::string& toText, const CRunOptions& options)
{
    CSendResult refusal;
    CMailMessage message;
    if (!PrepareSend(selectedIndex, toText, options, message, refusal))
        return refusal;
    CJournal journal(platform);
    std::string failure;
    if (!journal.Create(journalFolder, NewJournalHeader(message, toText), failure))
        return {SendOutcome::Failed, failure};
    if (!AwaitStart(message, options, &journal, refusal))
        return refusal;
    message.runTag = RunTag(journal.Path());
    message.envelopeSender = VerpSender(message, settings.Read(kVerp));
    return Deliver(message, journal, options, RunSettings());
}

CSendResult CSendContext::Resume(const CRunOptions& options)
{
    // Locked before it is read: no other run can take a copy between the reading and the sending.
    CJournal journal(platform);
    CJournalContent content;
    std::string failure;
    if (!journal.Open(options.resume, content, failure))
        return {SendOutcome::Failed, failure};
    LoadList(content.header.listPath);
    CMailMessage message;
    CResumePlan plan;
    CSendResult refusal;
    if (!PlanResume(options.resume, content, options.resendUnknown, message, plan, refusal))
        return refusal;
    if (!options.resendUnknown)
        for (int number : plan.unknown)
            ui.ShowMessage(FillText(kTextJournalUnknownFate, std::to_string(number)));
    if (plan.left == 0)
        return {SendOutcome::Sent, FillText(kTextJournalNothingLeft, options.resume)};
    if (!PrepareResumed(message, options, refusal) || !AwaitStart(message, options, nullptr, refusal))
        return refusal;

    if (!journal.Resume(options.resume, failure))
        return {SendOutcome::Failed, failure};
    message.runTag = RunTag(options.resume);
    message.envelopeSender = VerpSender(message, settings.Read(kVerp));
    CRunSettings run = RunSettings();
    run.skip = [taken = std::move(plan.taken)](int number) { return taken.count(number) != 0; };
    run.taken = [settled = std::move(plan.settled)](int number, const std::string& address) {
        const auto found = settled.find(number);
        return found != settled.end() && found->second.count(address) != 0;
    };
    return Deliver(message, journal, options, std::move(run));
}

CSendResult CSendContext::EndRun(CSendResult result, CJournal& journal, const CMailMessage& message)
{
    // Worth resuming only once some copy went out; before that, a retry is the same run.
    // A run that stopped for a limit is resumed when the limit allows, whatever it sent.
    if (journal.Handed() > 0 || (result.temporary && ledger))
        result.journal = journal.Path();
    std::string failure;
    const std::string outcome = result.outcome == SendOutcome::Sent ? "sent"
                                : result.failure.canceled                  ? "canceled"
                                : result.temporary                         ? "temporary"
                                                                           : "failed";
    if (!journal.End(outcome, result.text, failure) && result.outcome == SendOutcome::Sent) {
        result.outcome = SendOutcome::Failed;
        result.text = failure;
        result.failure = CFailure::Final(failure);
        result.journal = journal.Path();
    }
    for (int number : journal.Unknown())
        result.text += "\n" + FillText(kTextJournalUnknownFate, std::to_string(number));
    const std::string refused = WriteRefusedList(journal, message, failure);
    if (!refused.empty())
        result.text += "\n" + FillText(kTextRefusedListWritten, refused);
    result.skipped = skipped.size();
    // Part of what a run did; beneath a failure it would read as its cause.
    if (!skipped.empty() && result.outcome == SendOutcome::Sent)
        result.text += "\n" + BounceText(kTextDoNotSendSummary, std::to_string(skipped.size()));
    return result;
}

CSendResult CSendContext::Deliver(CMailMessage& message, CJournal& journal, const CRunOptions& options,
                                  CRunSettings run)
{
    CRunLog log(LogFileName(messageList.listPath), ui);
    for (const std::string& address : skipped)
        log.Put(BounceText(kTextDoNotSendSkipped, address) + "\r\n");
    CFailure failure;
    // Outside the sending hours, or with a limit used up, the run waits or ends before it
    // connects: no login, password command or token request for copies that cannot go yet.
    if (ledger) {
        const SlotWait wait = WaitBeforeConnecting(*ledger, platform, longestWait, progressFactory, smtpSession.Loop(), failure);
        if (wait != SlotWait::Go) {
            CSendResult ended = wait == SlotWait::TooLong ? CSendResult(failure)
                                                          : CSendResult(Canceled());
            log.Put("\r\n" + ended.text + "\r\n");
            log.Close();
            return EndRun(std::move(ended), journal, message);
        }
    }
    openingCancelled = 0;
    CCarrier* carrier = OpenTransport(run.connections, failure);
    if (!carrier) {
        CloseOpening();
        // The words the user is shown say that it failed; the log keeps what happened.
        if (!failure.detail.empty())
            log.Put(FillText(kTextLogFailure, failure.text, failure.detail));
        log.Close();
        return EndRun(CSendResult(failure), journal, message);
    }

    // Until the copies take the display over (their attachments are encoded first), it says
    // what comes next.
    if (opening)
        opening->SetText(LoadText(kTextSendingMessage));
    run.record = &journal;
    run.limit = options.testTo.empty() ? options.limit : 1;
    run.ledger = ledger.get();
    run.longestWait = longestWait;
    run.retries = retries;
    run.resendUnknown = options.resendUnknown;
    const int sent = carrier->SendMessage(message, log.File(), run);
    CloseOpening();
    // QUIT after a failed delivery often fails too (the server has gone); its text must not
    // hide what went wrong with the delivery.
    const CFailure deliveryFailure = sent ? CFailure() : carrier->Failure();
    log.Close();
    const int quit = carrier->Quit();
    const CFailure quitFailure = carrier->Failure();
    mailSystem.reset();
    if (sent && quit)
        return EndRun({SendOutcome::Sent, LoadText(kTextMessageSent)}, journal, message);
    return EndRun(CSendResult(sent ? quitFailure : deliveryFailure), journal, message);
}
