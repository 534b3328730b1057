#include "run/run_preparation.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>

#include "bounces/do_not_send.h"
#include "delivery/journal.h"
#include "delivery/send_later.h"
#include "mime/body_format.h"
#include "mime/custom_lines.h"
#include "mime/dkim_signer.h"
#include "mime/unsubscribe_token.h"
#include "platform/bytes.h"
#include "platform/files.h"
#include "platform/text.h"
#include "recipients/recipient_stream.h"
#include "recipients/recipient_table.h"
#include "recipients/recipients.h"
#include "recipients/skip_recipients.h"
#include "signin/password_command.h"
#include "run/run_texts.h"
#include "storage/list_file.h"
#include "storage/message_file.h"

namespace {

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

// The number of recipients of the largest copy of a run: a personalized copy goes to its row's
// recipient and every Cc and Bcc; a batch to at most the copy size, and never more than there
// are recipients.
std::size_t LargestCopy(const CMailMessage& message, int copySize, int discardDuplicates)
{
    const std::shared_ptr<CRecipientSource> recipients = RecipientsOf(message);
    if (!recipients->Personalized())
        return std::min<std::size_t>(static_cast<std::size_t>(std::max(copySize, 1)),
                                     std::max<std::size_t>(recipients->Count(), 1));
    std::vector<std::string> names, addresses;
    AddRecipients(message.cc, names, addresses, discardDuplicates);
    AddRecipients(message.bcc, names, addresses, discardDuplicates);
    return 1 + addresses.size();
}

// The limits the settings give; false with `failure` when one cannot be kept for copies of
// `largest` recipients.
bool ReadLimits(CSettingsStore& settings, int retries, std::size_t largest, CSendingLimits& limits,
                std::string& failure)
{
    limits.copiesPerMinute = settings.Read(kCopiesPerMinute);
    limits.copiesPerHour = settings.Read(kCopiesPerHour);
    limits.copiesPerDay = settings.Read(kCopiesPerDay);
    limits.recipientsPerDay = settings.Read(kRecipientsPerDay);
    if (retries < 0) {
        failure = RunText(kTextBadRetries, std::to_string(retries));
        return false;
    }
    return ParseSendingHours(settings.Read(kSendingHours), limits.hours, failure) &&
           limits.Check(static_cast<int>(std::min<std::size_t>(largest, INT_MAX)), failure);
}

// The SHA-256 of `bytes` in lower-case hex.
std::string Sha256Hex(const std::string& bytes)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    static const char kHex[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < length; ++i)
        hex += {kHex[digest[i] >> 4], kHex[digest[i] & 15]};
    return hex;
}

} // namespace

int PopPort()
{
    const char* value = std::getenv("QUILLET_POP3_PORT");
    const int port = value ? std::atoi(value) : 0;
    return port > 0 && port < 65536 ? port : 0;
}

CRunPreparation::CRunPreparation(CSettingsStore& settings, CUserInterface& ui, const CPlatform& platform,
                                 CProgressFactory progress)
    : smtpSession(ui, platform, std::move(progress)),
      popSession({}, CPop3Session::kDefaultPort, {}, {}, &ui),
      journalFolder(JournalFolder()),
      doNotSendPath(DoNotSendPath()),
      settings(settings),
      ui(ui),
      platform(platform)
{
    alwaysCheckPop = settings.Read(kForcePopCheck);
    discardDuplicates = settings.Read(kDiscardDuplicates);
}

void CRunPreparation::LoadList(const std::string& listName)
{
    // The list file's definitions replace those held: a resumed run loads it again.
    messageList.RemoveAll();
    ::LoadList(messageList, smtpServer, popServer, userName, password, useMapi, listName);
    ApplyConnectionSettings();
}

void CRunPreparation::ApplyConnectionSettings()
{
    smtpSession.ParseServerSpec(smtpServer, 25);
    smtpSession.SetCredentials(userName, password);
    popSession.SetServer(popServer, PopPort());
    popSession.SetCredentials(userName, password);
}

std::vector<std::string> CRunPreparation::MessageNames() const
{
    std::vector<std::string> names;
    for (int i = 0; i < messageList.GetSize(); ++i)
        names.push_back(DisplayName(messageList.GetAt(i).filePath));
    return names;
}

int CRunPreparation::FindByPrefix(const std::string& prefix) const
{
    const std::vector<std::string> names = MessageNames();
    for (std::size_t i = 0; i < names.size(); ++i)
        if (StartsWithNoCase(names[i], prefix))
            return static_cast<int>(i);
    return -1;
}

CRunSettings CRunPreparation::RunSettings() const
{
    CRunSettings run = smtpSession.RunDefaults();
    run.discardDuplicates = discardDuplicates;
    run.pauseEvery = settings.Read(kPauseAfterUsers);
    run.pauseMillis = settings.Read(kPauseAmount);
    run.connections = std::clamp(settings.Read(kConnections), 1, kMaxConnections);
    return run;
}

bool CRunPreparation::PrepareSend(int selectedIndex, const std::string& toText, const CRunOptions& options,
                                  CMailMessage& message, CSendResult& refusal)
{
    if (!LoadRun(selectedIndex, toText, message, refusal))
        return false;
    if (!options.testTo.empty())
        MakeTestCopy(message, options.testTo);
    return TakeLimits(message, refusal) && CheckBeforeStart(message, options, refusal);
}

CJournalHeader CRunPreparation::NewJournalHeader(const CMailMessage& message, const std::string& toText) const
{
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
    return header;
}

bool CRunPreparation::PlanResume(const std::string& journalPath, const CJournalContent& content, bool resendUnknown,
                                 CMailMessage& message, CResumePlan& plan, CSendResult& refusal)
{
    const CJournalHeader& header = content.header;
    const std::vector<std::string> names = MessageNames();
    const auto found = std::find(names.begin(), names.end(), header.messageName);
    if (found == names.end()) {
        refusal = {SendOutcome::Failed, RunText(kTextJournalOtherList, journalPath, header.messageName)};
        return false;
    }
    const std::string toText = header.recipientsFile.empty() ? header.recipients : header.recipientsFile;
    if (!LoadRun(static_cast<int>(found - names.begin()), toText, message, refusal))
        return false;

    // The copies left must be the ones the run began: the same files, the same copy size.
    std::vector<CJournalSource> now = Fingerprint(message, header.recipientsFile);
    AddSkipped(now);
    if (const auto changed = ChangedSince(header, now, smtpSession.CopySize())) {
        refusal = {SendOutcome::Failed, RunText(kTextJournalChanged, journalPath, *changed)};
        return false;
    }
    const std::shared_ptr<CRecipientSource> recipients = RecipientsOf(message);
    const std::size_t perCopy = recipients->Personalized() ? 1 : std::max(smtpSession.CopySize(), 1);
    plan = ::PlanResume(content, static_cast<int>((recipients->Count() + perCopy - 1) / perCopy), resendUnknown);
    return true;
}

bool CRunPreparation::PrepareResumed(CMailMessage& message, const CRunOptions& options, CSendResult& refusal)
{
    return TakeLimits(message, refusal) && CheckBeforeStart(message, options, refusal);
}

bool CRunPreparation::Refuse(int selectedIndex, const std::string& toText, CSendResult& refusal) const
{
    if (selectedIndex < 0 || selectedIndex >= messageList.GetSize())
        refusal = {SendOutcome::Refused, LoadText(kTextSelectMessage)};
    else if (toText.empty())
        refusal = {SendOutcome::Refused, LoadText(kTextEnterAddress)};
    else
        return false;
    return true;
}

bool CRunPreparation::LoadRun(int selectedIndex, const std::string& toText, CMailMessage& message,
                              CSendResult& refusal, bool withSigner)
{
    return !Refuse(selectedIndex, toText, refusal) && LoadMessage(selectedIndex, toText, message, refusal, withSigner);
}

bool CRunPreparation::LoadMessage(int selectedIndex, const std::string& toText, CMailMessage& message,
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

CCheckSettings CRunPreparation::CheckSettings() const
{
    CCheckSettings check;
    check.dkimDomain = settings.Read(kDkimDomain);
    check.dkimSelector = settings.Read(kDkimSelector);
    check.dkimKeyFile = settings.Read(kDkimKeyFile);
    if (!useMapi) {
        check.smtpHost = smtpSession.Host();
        check.smtpUser = userName;
    }
    if (const char* server = std::getenv("QUILLET_DNS"))
        check.dnsServer = server;
    check.listFolder = journalFolder;
    return check;
}

bool CRunPreparation::LoadSigner(CMailMessage& message, CSendResult& refusal)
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

bool CRunPreparation::SkipListed(CMailMessage& message, CSendResult& refusal)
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

void CRunPreparation::AddSkipped(std::vector<CJournalSource>& sources) const
{
    // Copies are numbered over the recipients left: a resumed run must leave out the same ones.
    if (skipped.empty())
        return;
    std::string all;
    for (const std::string& address : skipped)
        all.append(address).push_back('\0');
    sources.push_back({doNotSendPath, Sha256Hex(all)});
}

bool CRunPreparation::CheckBeforeStart(CMailMessage& message, const CRunOptions& options, CSendResult& refusal)
{
    if (options.startAt == 0)
        return true;
    std::string failure;
    if (CheckFilesBeforeStart(message, useMapi != 0, failure))
        return true;
    refusal = {SendOutcome::Failed, failure};
    return false;
}

std::string CRunPreparation::LimitedServer() const
{
    return useMapi ? std::string() : smtpSession.Host() + ":" + std::to_string(smtpSession.Port());
}

bool CRunPreparation::TakeLimits(const CMailMessage& message, CSendResult& refusal)
{
    ledger.reset();
    retries = settings.Read(kRetries);
    CSendingLimits limits;
    std::string failure;
    if (!ReadLimits(settings, retries, LargestCopy(message, smtpSession.CopySize(), discardDuplicates), limits,
                    failure)) {
        refusal = {SendOutcome::Failed, RunText(kTextLimitsRefused, failure)};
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

bool CRunPreparation::TakeSecret(const CSecretSources& sources, const std::function<void()>& gettingPassword,
                                 int* cancelled, CFailure& failure)
{
    // The list file's password unless a command gives one for this run; a run without the
    // command after one with it must not reuse the command's secret.
    smtpSession.SetCredentials(userName, password);
    popSession.SetCredentials(userName, password);
    tokenFromSource = false;
    smtpSession.SetSignIn(settings.Read(kSignIn) == 1 ? 1 : 0);
    const std::string command = settings.Read(kPasswordCommand);
    if (!command.empty())
        return TakeCommandSecret(command, gettingPassword, cancelled, failure);
    const bool oauth = smtpSession.SignIn() == 1;
    const bool keyring = settings.Read(kKeyring) == 1;
    // The keyring's module is loaded only when a run needs the keyring.
    if (std::string text; (oauth || keyring) && !sources.open(text)) {
        failure = CFailure::Final(text);
        return false;
    }
    std::string secret, text;
    if (oauth) {
        // The list file's password is never a token: one comes from the command or a sign-in.
        smtpSession.SetCredentials(userName, std::string());
        runTokenSource = sources.tokens();
        if (!runTokenSource(false, secret, text)) {
            failure = CFailure::Final(text);
            return false;
        }
        smtpSession.SetCredentials(userName, secret);
        tokenFromSource = true;
        return true;
    }
    bool found = false;
    if (keyring && !sources.keyringPassword(secret, found, text)) {
        failure = CFailure::Final(text);
        return false;
    }
    // Nothing kept yet: the list file's password, as before the setting was on.
    if (found) {
        smtpSession.SetCredentials(userName, secret);
        popSession.SetCredentials(userName, secret);
    }
    return true;
}

bool CRunPreparation::TakeCommandSecret(const std::string& command, const std::function<void()>& gettingPassword,
                                        int* cancelled, CFailure& failure)
{
    std::string secret, text;
    // On the session's loop, so the window answers and Cancel stops the command while it runs.
    if (gettingPassword)
        gettingPassword();
    if (!RunPasswordCommand(command, secret, text, kPasswordCommandLimit, &smtpSession.Loop(), cancelled)) {
        failure = cancelled && *cancelled ? CFailure::Canceled(LoadText(kTextTransmissionCanceled))
                                          : CFailure::Final(text);
        return false;
    }
    smtpSession.SetCredentials(userName, secret);
    // A token is for the SMTP server alone.
    if (smtpSession.SignIn() != 1)
        popSession.SetCredentials(userName, secret);
    return true;
}
