#include "send_run.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "app_texts.h"
#include "platform/bytes.h"
#include "platform/file_error.h"
#include "platform/files.h"
#include "platform/text.h"
#include "recipients/recipient_table.h"
#include "recipients/recipients.h"
#include "storage/list_file.h"
#include "storage/message_file.h"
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
      settings(settings),
      ui(ui)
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

bool CSendContext::OpenTransport(std::string& failure)
{
    if (useMapi) {
        delete smtpSession.mapiMailer;
        smtpSession.mapiMailer = nullptr;
        CMapiMailer* mailer = mapiFactory ? mapiFactory(failure) : nullptr;
        if (!mailer) {
            if (failure.empty())
                failure = LoadText(kTextNoMailSystem);
            return false;
        }
        smtpSession.mapiMailer = mailer;
        return true;
    }
    if (alwaysCheckPop) {
        if (!popSession.Login() || !popSession.Quit()) {
            failure = popSession.errorText;
            return false;
        }
        if (!smtpSession.Connect()) {
            failure = smtpSession.GetErrorText();
            return false;
        }
        return true;
    }
    if (smtpSession.Connect())
        return true;
    // A connection that could not be secured stays so: no password goes anywhere for it.
    if (smtpSession.SecureConnectionFailed()) {
        failure = smtpSession.GetErrorText();
        return false;
    }
    // Some servers relay only for a client that has just logged in to its mailbox.
    if (!popSession.Login() || !popSession.Quit() || !smtpSession.Connect()) {
        failure = smtpSession.GetErrorText();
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
    if (!ExpandRecipients(message, toText, smtpSession.discardDuplicates, ui)) {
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
    std::string text = LoadText(kTextPreviewWritten);
    ReplaceAll(text, "%1", std::to_string(preview.Copies()));
    ReplaceAll(text, "%2", folder);
    return {SendOutcome::Sent, text};
}

CSendResult CSendContext::CollectPreview(int selectedIndex, const std::string& toText, CPreviewRun& run)
{
    CSendResult refusal;
    if (!LoadRun(selectedIndex, toText, run.message, refusal))
        return refusal;
    run.subject = run.message.subject;
    CPreviewCollector collector;
    smtpSession.destination = &collector;
    const int collected = smtpSession.SendMessage(run.message, nullptr);
    smtpSession.destination = nullptr;
    if (!collected)
        return {SendOutcome::Failed, smtpSession.GetErrorText()};
    run.copies = std::move(collector.copies);
    return {SendOutcome::Sent, {}};
}

CPreviewedText CSendContext::DescribeCopy(CPreviewRun& run, int index)
{
    const CPreviewedCopy& copy = run.copies.at(static_cast<std::size_t>(index));
    CPreviewedText described;
    described.text = run.message.body;
    if (copy.row >= 0)
        SubstituteRowText(run.message.recipientTable, described.text, copy.row);
    // The To line before its display names became encoded words: what the reader will see.
    if (copy.row >= 0)
        FormatRecipient(run.message, described.to, copy.row);
    else
        described.to = run.message.toHeader;
    return described;
}

CSendResult CSendContext::Send(int selectedIndex, const std::string& toText)
{
    // Checked before the log is opened, as the window does.
    CSendResult refusal;
    if (Refuse(selectedIndex, toText, refusal))
        return refusal;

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

    CMailMessage message;
    if (!LoadMessage(selectedIndex, toText, message, refusal)) {
        closeLog();
        return refusal;
    }

    std::string failure;
    if (!OpenTransport(failure)) {
        closeLog();
        return {SendOutcome::Failed, failure};
    }

    smtpSession.pauseEvery = settings.Read(kPauseAfterUsers);
    smtpSession.pauseMillis = settings.Read(kPauseAmount);
    smtpSession.connections = std::clamp(settings.Read(kConnections), 1, kMaxConnections);

    const int sent = smtpSession.SendMessage(message, log);
    // QUIT after a failed delivery often fails too (the server has gone); its text must not
    // hide what went wrong with the delivery.
    const std::string deliveryFailure = sent ? std::string() : smtpSession.GetErrorText();
    closeLog();
    const int quit = smtpSession.Quit();
    if (sent && quit)
        return {SendOutcome::Sent, LoadText(kTextMessageSent)};
    return {SendOutcome::Failed, sent ? smtpSession.GetErrorText() : deliveryFailure};
}
