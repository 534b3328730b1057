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
// A server that connected and then did not greet: %1 the server ("host:port"), %2 the seconds waited.
constexpr int kTextNoGreeting = 5300;
constexpr int kTextClosedBeforeGreeting = 5301;
// A server that answered a TLS handshake in plain text: %1 the server, %2 the port, %3 the
// command that starts TLS on a plain connection and its scheme.
constexpr int kTextTlsNotSpoken = 4057;
// The log's line for a run that failed: %1 the failure text, %2 what happened.
constexpr int kTextLogFailure = 4058;
// A recipient file read as the run goes that is no longer the one counted; %1 is its path.
constexpr int kTextRecipientsChanged = 4060;
// DKIM signing: %1 is the key file's path (or the value named), %2 why.
constexpr int kTextDkimKeyUnreadable = 4270;
constexpr int kTextDkimKeyOpen = 4271;
constexpr int kTextDkimKeyNotKey = 4272;
constexpr int kTextDkimBadDomain = 4273;
constexpr int kTextDkimBadSelector = 4274;
constexpr int kTextDkimUnsigned = 4275;
constexpr int kTextDkimSignFailed = 4276;
constexpr int kTextDkimNoMailSystem = 4277;
constexpr int kTextDkimIncomplete = 4278;
constexpr int kTextDkimKeyShort = 4279;
// An HTML or Markdown body and a mail-system provider that takes only plain text.
constexpr int kTextFormatNoMailSystem = 4280;
// A file an HTML or Markdown body shows as an image that is none by its content: %1 its path.
constexpr int kTextImageNotImage = 5000;
// The same for an image named in a tag whose attributes cannot be told apart: %1 its path.
constexpr int kTextImageNotPlaced = 5900;
// A POP3 mailbox command refused: %1 the command, %2 the server's line.
constexpr int kTextMailboxRefused = 4925;
// The journal of a run: %1 is its path.
constexpr int kTextJournalNotWritten = 4500;
constexpr int kTextJournalTruncated = 4501;
constexpr int kTextJournalNotJson = 4502;
constexpr int kTextJournalForeign = 4503;
constexpr int kTextJournalLocked = 4504;
// A provider's sending limits: %1 the value as written, or the limit; %2 the local time the run
// goes on at.
constexpr int kTextHoursUnreadable = 4600;
constexpr int kTextHoursNeverOpen = 4601;
constexpr int kTextLimitNegative = 4602;
constexpr int kTextCopyOverDailyRecipients = 4603;
constexpr int kTextWaitMinute = 4610;
constexpr int kTextWaitHour = 4611;
constexpr int kTextWaitDay = 4612;
constexpr int kTextWaitRecipients = 4613;
constexpr int kTextWaitHours = 4614;
// %1 a wait's text: the run stops instead of waiting that long.
constexpr int kTextWaitTooLong = 4615;
// %1 the copy's number, %2 the local time of its next attempt.
constexpr int kTextRetryAt = 4616;
// 4617-4619: the run's waits and retries; 4620-4639: settings and the window; 4640-4649: counting
// the journals.
// Counting the journals for the limits: %1 the folder or the journal, %2 why it cannot be read.
constexpr int kTextJournalsNotCounted = 4640;
constexpr int kTextJournalNotCounted = 4641;
// Signing in: the password command, OAuth 2.0 and the keyring.
constexpr int kTextPasswordCommandNotRun = 4800;
constexpr int kTextPasswordCommandStatus = 4801;
constexpr int kTextPasswordCommandEmpty = 4802;
constexpr int kTextPasswordCommandHung = 4803;
// OAuth 2.0 in the SMTP session: %1 is the server (or its setting).
constexpr int kTextOAuthNeedsTls = 4810;
constexpr int kTextOAuthTokenRefused = 4811;
constexpr int kTextOAuthTokenRefusedScope = 4812;
constexpr int kTextOAuthNotAccepted = 4813;
constexpr int kTextNoAccessToken = 4814;
constexpr int kTextOAuthIssuerNotHttps = 4815;
constexpr int kTextOAuthNoDiscovery = 4816;
constexpr int kTextOAuthDiscoveryNotJson = 4817;
constexpr int kTextOAuthServerRefused = 4818;
constexpr int kTextOAuthNoAnswer = 4819;
constexpr int kTextOAuthWrongState = 4820;
constexpr int kTextOAuthBrowserTimeout = 4821;
constexpr int kTextOAuthBrowserFailed = 4822;
constexpr int kTextOAuthSignInAgain = 4823;
constexpr int kTextOAuthDeviceCode = 4824;
constexpr int kTextOAuthNoDevice = 4825;
constexpr int kTextOAuthSignedIn = 4826;
constexpr int kTextOAuthBrowserDone = 4827;
constexpr int kTextKeyringFailed = 4828;
constexpr int kTextOAuthNotSignedIn = 4829;
constexpr int kTextOAuthBrowserRefused = 4830;
constexpr int kTextOptionSignIn = 4831;
// A discovery document not to be trusted: %1 the configured issuer, %2 where the document came
// from, %3 what it names.
constexpr int kTextOAuthDiscoveryInsecure = 5010;
constexpr int kTextOAuthIssuerMismatch = 5011;
constexpr int kTextOAuthNoIssuer = 5012;
constexpr int kTextOAuthEndpointInsecure = 5013;
// The settings dialog's sign-in fields.
constexpr int kTextSignInGroup = 4840;
constexpr int kTextSignInMethod = 4841;
constexpr int kTextSignInPassword = 4842;
constexpr int kTextSignInOAuth = 4843;
constexpr int kTextSignInProvider = 4844;
constexpr int kTextSignInMicrosoft = 4845;
constexpr int kTextSignInGoogle = 4846;
constexpr int kTextSignInCustom = 4847;
constexpr int kTextSignInIssuer = 4848;
constexpr int kTextSignInClient = 4849;
constexpr int kTextSignInSecret = 4850;
constexpr int kTextSignInScope = 4851;
constexpr int kTextSignInButton = 4852;
constexpr int kTextSignInKeyring = 4853;
constexpr int kTextSignInCommand = 4854;
constexpr int kTextSignInNotYet = 4855;
// "Sign in…" under way in the settings dialog: %1 the issuer.
constexpr int kTextSignInCancel = 5320;
constexpr int kTextSignInWaiting = 5321;
constexpr int kTextSignInCanceled = 5322;
constexpr int kTextSignInNoClient = 5323;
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
