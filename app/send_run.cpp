#include "send_run.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>

#include "app_texts.h"
#include "platform/bytes.h"
#include "platform/file_error.h"
#include "platform/files.h"
#include "platform/text.h"
#include "recipients/recipient_stream.h"
#include "recipients/recipient_table.h"
#include "recipients/recipients.h"
#include "storage/list_file.h"
#include "storage/message_file.h"
#include "transport/journal.h"
#include "transport/mapi_mailer.h"
#include "transport/preview_folder.h"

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

// The POP server's port when its setting names none: QUILLET_POP3_PORT moves it for a test
// server or a tunnel; else 0, the scheme's own (110, or 995 for pop3s).
int PopPort()
{
    const char* value = std::getenv("QUILLET_POP3_PORT");
    const int port = value ? std::atoi(value) : 0;
    return port > 0 && port < 65536 ? port : 0;
}

} // namespace

CSendContext::CSendContext(CSettingsStore& settings, CUserInterface& ui, CProgressFactory progress,
                           const CPlatform& platform)
    : smtpSession(settings, ui, platform, std::move(progress)),
      popSession({}, CPop3Session::kDefaultPort, {}, {}, &ui),
      journalFolder(JournalFolder()),
      settings(settings),
      ui(ui),
      platform(platform)
{
    alwaysCheckPop = settings.Read(kForcePopCheck);
    // A provider that is missing or lacks an entry point ends the run before anything is sent.
    // The logon result is not looked at: SendMail logs on by itself when no session is open.
    mapiFactory = [](std::string& failureText) -> CMapiMailer* {
        auto mailer = std::make_unique<CMapiMailer>();
        if (!mailer->IsLoaded()) {
            failureText = LoadText(kTextNoMailSystem);
            return nullptr;
        }
        mailer->Logon("", "");
        return mailer.release();
    };
}

CSendContext::~CSendContext() { settings.Write(kForcePopCheck, alwaysCheckPop); }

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
    smtpSession.userName = userName;
    smtpSession.password = password;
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

bool CSendContext::OpenTransport(CFailure& failure)
{
    if (useMapi) {
        delete smtpSession.mapiMailer;
        smtpSession.mapiMailer = nullptr;
        std::string text;
        CMapiMailer* mailer = mapiFactory ? mapiFactory(text) : nullptr;
        if (!mailer) {
            failure = CFailure::Final(text.empty() ? LoadText(kTextNoMailSystem) : text);
            return false;
        }
        smtpSession.mapiMailer = mailer;
        return true;
    }
    if (alwaysCheckPop) {
        if (!popSession.Login() || !popSession.Quit()) {
            failure = popSession.Failure();
            return false;
        }
        if (!smtpSession.Connect()) {
            failure = smtpSession.Failure();
            return false;
        }
        return true;
    }
    if (smtpSession.Connect())
        return true;
    // A connection that could not be secured stays so: no password goes anywhere for it.
    if (smtpSession.SecureConnectionFailed()) {
        failure = smtpSession.Failure();
        return false;
    }
    // Some servers relay only for a client that has just logged in to its mailbox.
    if (!popSession.Login() || !popSession.Quit() || !smtpSession.Connect()) {
        failure = smtpSession.Failure();
        return false;
    }
    return true;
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
                               CSendResult& refusal)
{
    message = messageList.GetAt(selectedIndex);
    Load(message, message.filePath);
    message.modernHeaders = settings.Read(kModernHeaders);
    if (!ExpandRecipientsStreamed(message, toText, smtpSession.discardDuplicates, ui)) {
        refusal = {SendOutcome::Failed, LoadText(kTextEnterAddress)};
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
    CPreviewFolder preview(folder);
    smtpSession.destination = &preview;
    const int written = smtpSession.SendMessage(message, nullptr);
    smtpSession.destination = nullptr;
    if (!written)
        return {SendOutcome::Failed, smtpSession.GetErrorText()};
    return {SendOutcome::Sent, FillText(kTextPreviewWritten, std::to_string(preview.Copies()), folder)};
}

CSendResult CSendContext::CollectPreview(int selectedIndex, const std::string& toText, CPreviewRun& run)
{
    CSendResult refusal;
    if (!LoadRun(selectedIndex, toText, run.message, refusal))
        return refusal;
    run.subject = run.message.subject;
    if (!smtpSession.PrepareMessage(run.message))
        return {SendOutcome::Failed, smtpSession.GetErrorText()};
    const std::shared_ptr<CRecipientSource> recipients = RecipientsOf(run.message);
    run.perCopy = recipients->Personalized() ? 1 : std::max(smtpSession.copySize, 1);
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
    CJournalHeader header;
    header.listPath = messageList.listPath;
    header.messageName = DisplayName(message.filePath);
    header.recipients = toText;
    header.recipientsFile = RecipientsFile(toText);
    header.copySize = smtpSession.copySize;
    header.sources = Fingerprint(message, header.recipientsFile);
    CJournal journal(platform);
    std::string failure;
    if (!journal.Create(journalFolder, header, failure))
        return {SendOutcome::Failed, failure};
    return Deliver(message, journal, options);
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
    const std::vector<CJournalSource> now = Fingerprint(message, header.recipientsFile);
    for (std::size_t i = 0; i < std::max(now.size(), header.sources.size()); ++i) {
        const bool same = i < now.size() && i < header.sources.size() && now[i].path == header.sources[i].path &&
                          now[i].sha256 == header.sources[i].sha256;
        if (!same) {
            refusal = {SendOutcome::Failed, FillText(kTextJournalChanged, journalPath,
                                                     i < header.sources.size() ? header.sources[i].path : now[i].path)};
            return false;
        }
    }
    if (header.copySize != smtpSession.copySize) {
        refusal = {SendOutcome::Failed, FillText(kTextJournalChanged, journalPath, "the copy size")};
        return false;
    }
    const std::shared_ptr<CRecipientSource> recipients = RecipientsOf(message);
    const std::size_t perCopy = recipients->Personalized() ? 1 : std::max(smtpSession.copySize, 1);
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

    if (!journal.Resume(options.resume, failure))
        return {SendOutcome::Failed, failure};
    smtpSession.skip = [taken = std::move(plan.taken)](int number) { return taken.count(number) != 0; };
    smtpSession.taken = [settled = std::move(plan.settled)](int number, const std::string& address) {
        const auto found = settled.find(number);
        return found != settled.end() && found->second.count(address) != 0;
    };
    CSendResult result = Deliver(message, journal, options);
    smtpSession.skip = nullptr;
    smtpSession.taken = nullptr;
    return result;
}

CSendResult CSendContext::Deliver(CMailMessage& message, CJournal& journal, const CRunOptions& options)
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
    auto finish = [&](CSendResult result) {
        closeLog();
        // Worth resuming only once some copy went out; before that, a retry is the same run.
        if (journal.Handed() > 0)
            result.journal = journal.Path();
        std::string failure;
        const std::string outcome = result.outcome == SendOutcome::Sent ? "sent"
                                    : result.text == LoadText(kTextTransmissionCanceled) ? "canceled"
                                    : result.temporary                                 ? "temporary"
                                                                                       : "failed";
        if (!journal.End(outcome, result.text, failure) && result.outcome == SendOutcome::Sent) {
            result.outcome = SendOutcome::Failed;
            result.text = failure;
            result.failure = CFailure::Final(failure);
            result.journal = journal.Path();
        }
        const std::string refused = WriteRefusedList(journal, message, failure);
        if (!refused.empty())
            result.text += "\n" + FillText(kTextRefusedListWritten, refused);
        return result;
    };

    smtpSession.pauseEvery = settings.Read(kPauseAfterUsers);
    smtpSession.pauseMillis = settings.Read(kPauseAmount);
    smtpSession.connections = std::clamp(settings.Read(kConnections), 1, kMaxConnections);
    if (CFailure failure; !OpenTransport(failure)) {
        // The words the user is shown say that it failed; the log keeps what happened.
        if (log && !failure.detail.empty())
            std::fputs(FillText(kTextLogFailure, failure.text, failure.detail).c_str(), log);
        return finish(CSendResult(failure));
    }

    smtpSession.record = &journal;
    smtpSession.limit = options.testTo.empty() ? options.limit : 1;

    const int sent = smtpSession.SendMessage(message, log);
    smtpSession.record = nullptr;
    smtpSession.limit = 0;
    // QUIT after a failed delivery often fails too (the server has gone); its text must not
    // hide what went wrong with the delivery.
    const CFailure deliveryFailure = sent ? CFailure() : smtpSession.Failure();
    closeLog();
    const int quit = smtpSession.Quit();
    if (sent && quit)
        return finish({SendOutcome::Sent, LoadText(kTextMessageSent)});
    return finish(CSendResult(sent ? smtpSession.Failure() : deliveryFailure));
}
