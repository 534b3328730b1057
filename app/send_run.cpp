#include "send_run.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include "app_texts.h"
#include "bounces/bounce_scan.h"
#include "bounces/bounce_texts.h"
#include "bounces/do_not_send.h"
#include "mime/body_format.h"
#include "mime/custom_lines.h"
#include "mime/unsubscribe_token.h"
#include "mime/dkim_signer.h"
#include "platform/bytes.h"
#include "platform/file_error.h"
#include "platform/files.h"
#include "platform/text.h"
#include "recipients/recipient_stream.h"
#include "recipients/recipient_table.h"
#include "recipients/recipients.h"
#include "recipients/skip_recipients.h"
#include "signin/password_command.h"
#include "signin/token_keeper.h"
#include "storage/list_file.h"
#include "storage/message_file.h"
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

// A personalized run whose unsubscribe link is a mailto address signs each copy's request with
// the user's key (made on first use); a batch copy's link stays bare. False with `failure` when
// the key cannot be had: the run must not send links nobody could act on.
bool LoadUnsubscribeKey(CMailMessage& message, std::string& failure)
{
    if (!RecipientsOf(message)->Personalized() ||
        ToLowerAscii(SplitCustomLines(message.customHeaders).unsubscribe).find("mailto:") == std::string::npos)
        return true;
    auto key = std::make_shared<CUnsubscribeKey>();
    if (!key->Load(CUnsubscribeKey::DefaultPath(), true, failure))
        return false;
    message.unsubscribeKey = std::move(key);
    return true;
}

// The POP server's port when its setting names none: QUILLET_POP3_PORT moves it for a test
// server or a tunnel; else 0, the scheme's own (110, or 995 for pop3s).
int PopPort()
{
    const char* value = std::getenv("QUILLET_POP3_PORT");
    const int port = value ? std::atoi(value) : 0;
    return port > 0 && port < 65536 ? port : 0;
}

CFailure Canceled() { return CFailure::Final(LoadText(kTextTransmissionCanceled)); }

} // namespace

CSendContext::CSendContext(CSettingsStore& settings, CUserInterface& ui, CProgressFactory progress,
                           const CPlatform& platform)
    : smtpSession(ui, platform,
                  progress ? CProgressFactory([this](CProgress** ownerSlot, std::uint64_t total, int* cancelFlag,
                                                     int textId) { return RunProgress(ownerSlot, total, cancelFlag, textId); })
                           : CProgressFactory()),
      popSession({}, CPop3Session::kDefaultPort, {}, {}, &ui),
      journalFolder(JournalFolder()),
      doNotSendPath(DoNotSendPath()),
      settings(settings),
      ui(ui),
      platform(platform),
      progressFactory(std::move(progress))
{
    alwaysCheckPop = settings.Read(kForcePopCheck);
    discardDuplicates = settings.Read(kDiscardDuplicates);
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

CRunSettings CSendContext::RunSettings() const
{
    CRunSettings run = smtpSession.RunDefaults();
    run.discardDuplicates = discardDuplicates;
    run.pauseEvery = settings.Read(kPauseAfterUsers);
    run.pauseMillis = settings.Read(kPauseAmount);
    run.connections = std::clamp(settings.Read(kConnections), 1, kMaxConnections);
    return run;
}

void CSendContext::LoadList(const std::string& listName)
{
    // The list file's definitions replace those held: a resumed run loads it again.
    messageList.RemoveAll();
    ::LoadList(messageList, smtpServer, popServer, userName, password, useMapi, listName);
    ApplyConnectionSettings();
}

void CSendContext::ApplyConnectionSettings()
{
    smtpSession.ParseServerSpec(smtpServer, 25);
    smtpSession.SetCredentials(userName, password);
    popSession.SetServer(popServer, PopPort());
    popSession.SetCredentials(userName, password);
}

std::vector<std::string> CSendContext::MessageNames() const
{
    std::vector<std::string> names;
    for (int i = 0; i < messageList.GetSize(); ++i)
        names.push_back(DisplayName(messageList.GetAt(i).filePath));
    return names;
}

int CSendContext::FindByPrefix(const std::string& prefix) const
{
    const std::vector<std::string> names = MessageNames();
    for (std::size_t i = 0; i < names.size(); ++i)
        if (StartsWithNoCase(names[i], prefix))
            return static_cast<int>(i);
    return -1;
}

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
    if (!TakeSecret(failure))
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

bool CSendContext::TakeSecret(CFailure& failure)
{
    // The list file's password unless a command gives one for this run; a run without the
    // command after one with it must not reuse the command's secret.
    smtpSession.SetCredentials(userName, password);
    popSession.SetCredentials(userName, password);
    tokenFromSource = false;
    smtpSession.SetSignIn(settings.Read(kSignIn) == 1 ? 1 : 0);
    const std::string command = settings.Read(kPasswordCommand);
    // The keyring's module is loaded only when a run needs the keyring.
    const bool needsKeyring = command.empty() && (smtpSession.SignIn() == 1 || settings.Read(kKeyring) == 1);
    if (std::string text; needsKeyring && !LoadKeeper(text)) {
        failure = CFailure::Final(text);
        return false;
    }
    if (command.empty() && smtpSession.SignIn() != 1 && settings.Read(kKeyring) == 1) {
        std::string kept, text;
        bool found = false;
        if (!tokenKeeper->LoadPassword(PasswordKey(smtpServer, userName), kept, found, text)) {
            failure = CFailure::Final(text);
            return false;
        }
        // Nothing kept yet: the list file's password, as before the setting was on.
        if (found) {
            smtpSession.SetCredentials(userName, kept);
            popSession.SetCredentials(userName, kept);
        }
        return true;
    }
    if (command.empty()) {
        if (smtpSession.SignIn() != 1)
            return true;
        // The list file's password is never a token: one comes from the command or a sign-in.
        smtpSession.SetCredentials(userName, std::string());
        runTokenSource = tokenSource ? tokenSource : MakeTokenSource(ReadOAuthSettings(settings), userName, *tokenKeeper);
        std::string token, text;
        if (!runTokenSource(false, token, text)) {
            failure = CFailure::Final(text);
            return false;
        }
        smtpSession.SetCredentials(userName, token);
        tokenFromSource = true;
        return true;
    }
    std::string secret, text;
    // On the session's loop, so the window answers and Cancel stops the command while it runs.
    ShowOpening(kTextGettingPassword);
    if (!RunPasswordCommand(command, secret, text, kPasswordCommandLimit, &smtpSession.Loop(), &openingCancelled)) {
        failure = openingCancelled ? Canceled() : CFailure::Final(text);
        return false;
    }
    smtpSession.SetCredentials(userName, secret);
    // A token is for the SMTP server alone.
    if (smtpSession.SignIn() != 1)
        popSession.SetCredentials(userName, secret);
    return true;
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
    failure = smtpSession.Failure();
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

bool CSendContext::Refuse(int selectedIndex, const std::string& toText, CSendResult& refusal) const
{
    if (selectedIndex < 0 || selectedIndex >= messageList.GetSize())
        refusal = {SendOutcome::Refused, LoadText(kTextSelectMessage)};
    else if (toText.empty())
        refusal = {SendOutcome::Refused, LoadText(kTextEnterAddress)};
    else
        return false;
    return true;
}

bool CSendContext::LoadRun(int selectedIndex, const std::string& toText, CMailMessage& message, CSendResult& refusal)
{
    return !Refuse(selectedIndex, toText, refusal) && LoadMessage(selectedIndex, toText, message, refusal);
}

bool CSendContext::LoadMessage(int selectedIndex, const std::string& toText, CMailMessage& message,
                               CSendResult& refusal, bool withSigner)
{
    message = messageList.GetAt(selectedIndex);
    Load(message, message.filePath);
    message.modernHeaders = settings.Read(kModernHeaders);
    if (withSigner && !LoadSigner(message, refusal))
        return false;
    if (!ExpandRecipientsStreamed(message, toText, discardDuplicates, ui)) {
        refusal = {SendOutcome::Failed, LoadText(kTextEnterAddress)};
        return false;
    }
    if (std::string failure; !LoadUnsubscribeKey(message, failure)) {
        refusal = {SendOutcome::Failed, failure};
        return false;
    }
    // An image of an HTML or Markdown body that cannot travel stops the run before any connection.
    if (std::string failure = PrepareBody(message); !failure.empty()) {
        refusal = {SendOutcome::Failed, std::move(failure)};
        return false;
    }
    return SkipListed(message, refusal);
}

bool CSendContext::LoadForCheck(int selectedIndex, const std::string& toText, CMailMessage& message,
                                CSendResult& refusal)
{
    return !Refuse(selectedIndex, toText, refusal) && LoadMessage(selectedIndex, toText, message, refusal, false);
}

void CSendContext::AddSkipped(std::vector<CJournalSource>& sources) const
{
    // Copies are numbered over the recipients left: a resumed run must leave out the same ones.
    if (skipped.empty())
        return;
    std::string all;
    for (const std::string& address : skipped)
        all.append(address).push_back('\0');
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(all.data(), all.size(), digest, &length, EVP_sha256(), nullptr);
    static const char kHex[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < length; ++i)
        hex += {kHex[digest[i] >> 4], kHex[digest[i] & 15]};
    sources.push_back({doNotSendPath, hex});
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

bool CSendContext::SkipListed(CMailMessage& message, CSendResult& refusal)
{
    skipped.clear();
    CDoNotSendList list;
    std::string failure;
    // Sending to someone who asked not to be sent to is worse than not sending: no list, no run.
    if (!doNotSendPath.empty() && !list.Load(doNotSendPath, failure)) {
        refusal = {SendOutcome::Failed, failure};
        return false;
    }
    if (!list.Warnings().empty()) {
        std::string text;
        for (const std::string& warning : list.Warnings())
            text += (text.empty() ? "" : "\n") + warning;
        ui.ShowMessage(text);
    }
    if (list.Empty())
        return true;
    if (!SkipRecipients(message, [&](std::string_view address) { return list.Contains(address); }, skipped,
                        failure)) {
        refusal = {SendOutcome::Failed, failure};
        return false;
    }
    return true;
}

bool CSendContext::LoadSigner(CMailMessage& message, CSendResult& refusal)
{
    const std::string keyFile = settings.Read(kDkimKeyFile);
    if (keyFile.empty())
        return true;
    const std::string domain = settings.Read(kDkimDomain);
    const std::string selector = settings.Read(kDkimSelector);
    std::string failure;
    std::shared_ptr<CDkimSigner> signer;
    if (domain.empty() || selector.empty())
        failure = LoadText(kTextDkimIncomplete);
    else
        signer = CDkimSigner::Load(domain, selector, keyFile, failure);
    if (!signer) {
        refusal = {SendOutcome::Failed, FillText(kTextDkimRefused, failure)};
        return false;
    }
    message.signer = std::move(signer);
    return true;
}

std::string CSendContext::LimitedServer() const
{
    return useMapi ? std::string() : smtpSession.Host() + ":" + std::to_string(smtpSession.Port());
}

bool CSendContext::TakeLimits(const CMailMessage& message, CSendResult& refusal)
{
    ledger.reset();
    retries = settings.Read(kRetries);
    CSendingLimits limits;
    limits.copiesPerMinute = settings.Read(kCopiesPerMinute);
    limits.copiesPerHour = settings.Read(kCopiesPerHour);
    limits.copiesPerDay = settings.Read(kCopiesPerDay);
    limits.recipientsPerDay = settings.Read(kRecipientsPerDay);
    // The largest copy the run makes: a personalized copy goes to its row's recipient and every
    // Cc and Bcc; a batch to at most the copy size, and never more than there are recipients.
    const std::shared_ptr<CRecipientSource> recipients = RecipientsOf(message);
    std::size_t largest = 0;
    if (recipients->Personalized()) {
        std::vector<std::string> names, addresses;
        AddRecipients(message.cc, names, addresses, discardDuplicates);
        AddRecipients(message.bcc, names, addresses, discardDuplicates);
        largest = 1 + addresses.size();
    } else {
        largest = std::min<std::size_t>(static_cast<std::size_t>(std::max(smtpSession.CopySize(), 1)),
                                        std::max<std::size_t>(recipients->Count(), 1));
    }
    std::string failure;
    if (retries < 0)
        failure = FillText(kTextBadRetries, std::to_string(retries));
    if (!failure.empty() || !ParseSendingHours(settings.Read(kSendingHours), limits.hours, failure) ||
        !limits.Check(static_cast<int>(std::min<std::size_t>(largest, INT_MAX)), failure)) {
        refusal = {SendOutcome::Failed, FillText(kTextLimitsRefused, failure)};
        return false;
    }
    // The local mail system hands copies on to servers of its own: no limit is known for it.
    if (!limits.Any() || useMapi)
        return true;
    ledger = std::make_unique<CSendingLedger>(limits, platform);
    const std::int64_t dayAgo = platform.NowMilliseconds() - 24LL * 60 * 60 * 1000;
    if (!CountHandOvers(journalFolder, LimitedServer(), dayAgo, *ledger, failure)) {
        ledger.reset();
        refusal = {SendOutcome::Failed, failure};
        return false;
    }
    return true;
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

// The recipients text as a journal keeps it: a recipient file by its absolute path.
std::string RecipientsFile(const std::string& toText)
{
    if (toText.find('/') == std::string::npos)
        return "";
    if (char* real = ::realpath(toText.c_str(), nullptr)) {
        const std::string absolute = real;
        std::free(real);
        return absolute;
    }
    if (toText[0] == '/')
        return toText;
    char* here = ::getcwd(nullptr, 0);
    const std::string absolute = std::string(here ? here : ".") + "/" + toText;
    std::free(here);
    return absolute;
}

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

// The first copy alone, to `address`: the first table row's text and attachments, no Cc or Bcc.
void MakeTestCopy(CMailMessage& message, const std::string& address)
{
    const std::shared_ptr<CRecipientSource> recipients = RecipientsOf(message);
    if (recipients->Personalized()) {
        CRecipientTable table;
        table.rows = {recipients->Header(), recipients->First().row};
        table.delimiter = recipients->Delimiter();
        message.recipientTable = std::move(table);
    }
    message.recipientStream.reset();
    message.recipientAddresses = {address};
    message.recipientNames = {""};
    message.cc.clear();
    message.bcc.clear();
}

}  // namespace

CSendResult CSendContext::Send(int selectedIndex, const std::string& toText, const CRunOptions& options)
{
    CSendResult refusal;
    CMailMessage message;
    if (!LoadRun(selectedIndex, toText, message, refusal))
        return refusal;
    if (!options.testTo.empty())
        MakeTestCopy(message, options.testTo);
    if (!TakeLimits(message, refusal) || !CheckBeforeStart(message, options, refusal))
        return refusal;
    CJournalHeader header;
    header.listPath = messageList.listPath;
    header.messageName = DisplayName(message.filePath);
    header.recipients = toText;
    header.recipientsFile = RecipientsFile(toText);
    header.copySize = smtpSession.CopySize();
    header.server = LimitedServer();
    std::string fromEntry = message.from;
    ParseAddress(fromEntry, header.from);
    header.sources = Fingerprint(message, header.recipientsFile);
    AddSkipped(header.sources);
    CJournal journal(platform);
    std::string failure;
    if (!journal.Create(journalFolder, header, failure))
        return {SendOutcome::Failed, failure};
    if (!AwaitStart(message, options, &journal, refusal))
        return refusal;
    message.runTag = RunTag(journal.Path());
    message.envelopeSender = VerpSender(message, settings.Read(kVerp));
    return Deliver(message, journal, options, RunSettings());
}

bool CSendContext::PlanResume(const std::string& journalPath, const CJournalContent& content, bool resendUnknown,
                              CMailMessage& message, CResumePlan& plan, CSendResult& refusal)
{
    const CJournalHeader& header = content.header;
    const std::vector<std::string> names = MessageNames();
    const auto found = std::find(names.begin(), names.end(), header.messageName);
    if (found == names.end()) {
        refusal = {SendOutcome::Failed, FillText(kTextJournalOtherList, journalPath, header.messageName)};
        return false;
    }
    const std::string toText = header.recipientsFile.empty() ? header.recipients : header.recipientsFile;
    if (!LoadRun(static_cast<int>(found - names.begin()), toText, message, refusal))
        return false;

    // The copies left must be the ones the run began: the same files, the same copy size.
    std::vector<CJournalSource> now = Fingerprint(message, header.recipientsFile);
    AddSkipped(now);
    if (const auto changed = ChangedSince(header, now, smtpSession.CopySize())) {
        refusal = {SendOutcome::Failed, FillText(kTextJournalChanged, journalPath, *changed)};
        return false;
    }
    const std::shared_ptr<CRecipientSource> recipients = RecipientsOf(message);
    const std::size_t perCopy = recipients->Personalized() ? 1 : std::max(smtpSession.CopySize(), 1);
    plan = ::PlanResume(content, static_cast<int>((recipients->Count() + perCopy - 1) / perCopy), resendUnknown);
    return true;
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
    if (!TakeLimits(message, refusal) || !CheckBeforeStart(message, options, refusal) ||
        !AwaitStart(message, options, nullptr, refusal))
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

CSendResult CSendContext::Deliver(CMailMessage& message, CJournal& journal, const CRunOptions& options,
                                  CRunSettings run)
{
    const std::string logPath = LogFileName(messageList.listPath);
    std::FILE* log = OpenExistingLog(logPath, ui);
    // A log that could not take every line (a full disk) no longer says what was sent: the user
    // hears of it as of a log that cannot be opened, and the run's outcome stands.
    auto closeLog = [&] {
        if (!log)
            return;
        errno = 0;
        const bool lost = std::ferror(log) != 0;
        if (std::fclose(log) != 0 || lost)
            ui.ShowMessage(FileErrorText(errno, logPath));
        log = nullptr;
    };
    if (log)
        for (const std::string& address : skipped)
            std::fputs((BounceText(kTextDoNotSendSkipped, address) + "\r\n").c_str(), log);
    auto finish = [&](CSendResult result) {
        closeLog();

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
    };

    CFailure failure;
    // Outside the sending hours, or with a limit used up, the run waits or ends before it
    // connects: no login, password command or token request for copies that cannot go yet.
    if (ledger) {
        const SlotWait wait = WaitBeforeConnecting(*ledger, platform, longestWait, progressFactory, smtpSession.Loop(), failure);
        if (wait != SlotWait::Go) {
            CSendResult ended = wait == SlotWait::TooLong ? CSendResult(failure)
                                                          : CSendResult(CFailure::Canceled(LoadText(kTextTransmissionCanceled)));
            if (log)
                std::fputs(("\r\n" + ended.text + "\r\n").c_str(), log);
            return finish(ended);
        }
    }
    openingCancelled = 0;
    CCarrier* carrier = OpenTransport(run.connections, failure);
    if (!carrier) {
        CloseOpening();
        // The words the user is shown say that it failed; the log keeps what happened.
        if (log && !failure.detail.empty())
            std::fputs(FillText(kTextLogFailure, failure.text, failure.detail).c_str(), log);
        return finish(CSendResult(failure));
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
    const int sent = carrier->SendMessage(message, log, run);
    CloseOpening();
    // QUIT after a failed delivery often fails too (the server has gone); its text must not
    // hide what went wrong with the delivery.
    const CFailure deliveryFailure = sent ? CFailure() : carrier->Failure();
    closeLog();
    const int quit = carrier->Quit();
    const CFailure quitFailure = carrier->Failure();
    mailSystem.reset();
    if (sent && quit)
        return finish({SendOutcome::Sent, LoadText(kTextMessageSent)});
    return finish(CSendResult(sent ? quitFailure : deliveryFailure));
}
