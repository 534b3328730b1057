// platform/text.h: the program's string table. Every user-visible text has a number so that a
// language library can replace it; LoadText asks the installed source first, then the table.
#pragma once

#include <functional>
#include <string>
#include <vector>

constexpr int kTextAboutMenu = 101;
constexpr int kTextSelectMessage = 2000;
constexpr int kTextEnterAddress = 2003;
constexpr int kTextFieldRequired = 2004;
constexpr int kTextPasswordsMustMatch = 2006;
constexpr int kTextKbFree = 2012;
constexpr int kTextTransmissionCanceled = 2014;
constexpr int kTextBytes = 2134;
constexpr int kTextAllFilesFilter = 2138;
constexpr int kTextCompany = 2139;
constexpr int kTextKiloBytes = 2146;
constexpr int kTextMegaBytes = 2147;
constexpr int kTextGigaBytes = 2148;
constexpr int kTextMessageSent = 2327;
constexpr int kTextServerDidntConnect = 2350;
constexpr int kTextBadUserName = 2351;
constexpr int kTextInvalidLogin = 2352;
constexpr int kTextErrorQuitting = 2356;
constexpr int kTextCannotCreateSocket = 2357;
constexpr int kTextCannotConnect = 2358;
constexpr int kTextSocketError = 2359;
constexpr int kTextServerDidntRespond = 2360;
constexpr int kTextSmtpServerError = 2400;
constexpr int kTextSmtpNotAvailable = 2401;
constexpr int kTextSmtpDataRefused = 2402;
constexpr int kTextSmtpQuitRefused = 2403;
constexpr int kTextAuthNotInitiated = 2404;
constexpr int kTextAuthNotCompleted = 2405;
constexpr int kTextLogMessageStarted = 2422;
constexpr int kTextLogCanceledAt = 2423;
constexpr int kTextLogSentAt = 2424;
constexpr int kTextLogTotalBytes = 2425;
constexpr int kTextLogAttachmentAdded = 2427;
constexpr int kTextSettingsCaption = 3000;
constexpr int kTextMailSystemRefused = 4030;
constexpr int kTextPreviewFolderNotEmpty = 4031;
// Secure connections: %1 is the server's name, %2 the command or what the library said.
constexpr int kTextTlsNotOffered = 4040;
constexpr int kTextTlsRefused = 4041;
constexpr int kTextTlsFailed = 4042;
constexpr int kTextTlsClosed = 4043;
constexpr int kTextTlsTimedOut = 4044;
constexpr int kTextTlsUntrusted = 4045;
constexpr int kTextTlsExpired = 4046;
constexpr int kTextTlsNotYetValid = 4047;
constexpr int kTextTlsWrongName = 4048;
constexpr int kTextTlsSetup = 4049;
constexpr int kTextUnknownScheme = 4050;
constexpr int kTextLogEncrypted = 4051;
constexpr int kTextTlsNoAnswer = 4052;
// What a connection met: %1 is the server ("host:port", or the name that did not resolve).
constexpr int kTextConnectNoHost = 4053;
constexpr int kTextConnectRefused = 4054;
constexpr int kTextConnectTimedOut = 4055;
constexpr int kTextConnectOther = 4056;
// A server that answered a TLS handshake in plain text: %1 the server, %2 the port, %3 the
// command that starts TLS on a plain connection and its scheme.
constexpr int kTextTlsNotSpoken = 4057;
// The log's line for a run that failed: %1 the failure text, %2 what happened.
constexpr int kTextLogFailure = 4058;
// A recipient file read as the run goes that is no longer the one counted; %1 is its path.
constexpr int kTextRecipientsChanged = 4060;
// The journal of a run: %1 is its path.
constexpr int kTextJournalNotWritten = 4500;
constexpr int kTextJournalTruncated = 4501;
constexpr int kTextJournalNotJson = 4502;
constexpr int kTextJournalForeign = 4503;
constexpr int kTextJournalLocked = 4504;
constexpr int kTextSendingMessage = 3001;
constexpr int kTextLanguageVersion = 3018;
constexpr int kTextProgramTitle = 57344;
// File-error texts, "%1" standing for the path.
constexpr int kTextFileGeneric = 61857;
constexpr int kTextFileNotFound = 61858;
constexpr int kTextFileBadPath = 61859;
constexpr int kTextFileTooManyOpen = 61860;
constexpr int kTextFileAccessDenied = 61861;
constexpr int kTextFileInvalidHandle = 61862;
constexpr int kTextFileRemoveCurrentDir = 61863;
constexpr int kTextFileDirectoryFull = 61864;
constexpr int kTextFileBadSeek = 61865;
constexpr int kTextFileHardIo = 61866;
constexpr int kTextFileSharingViolation = 61867;
constexpr int kTextFileLockViolation = 61868;
constexpr int kTextFileDiskFull = 61869;
constexpr int kTextFileEndOfFile = 61870;

// The text of `id`; empty when neither the installed source nor the table has it.
std::string LoadText(int id);
// Text `id` with every %1 to %4 replaced by `first` to `fourth`, in one pass: a
// value that itself holds "%2" stays as it is.
std::string FillText(int id, const std::string& first, const std::string& second = {}, const std::string& third = {},
                     const std::string& fourth = {});

// Adds entries to the table (the user interface's labels live with the user interface).
struct CTextEntry {
    int id;
    const char* text;
};
void AddTexts(const CTextEntry* entries, std::size_t count);
// The numbers that one table gave a text and a later one another: two tables numbering
// different texts alike, so one of them would show the other's words.
std::vector<int> ClashingTextIds();

// A replacement source (the language library). It returns false to fall back to the table.
using TextSource = std::function<bool(int id, std::string& text)>;
void SetTextSource(TextSource source);
