/*
 * Keeps one process-wide table that maps a text number to its text. The table is filled first from
 * the built-in entries below, then by AddTexts, and an optional replacement source is consulted
 * before it. LoadText looks a number up, asking the source first. FillText puts values in place of
 * %1 to %4 in what LoadText returns. AddTexts merges more entries, overwriting on a conflict and
 * recording the number. SetTextSource installs or clears the source. All of these reach the one
 * table through Table().
 */
#include "platform/text.h"

#include <unordered_map>

namespace {

// The built-in texts, keyed by the kText numbers. They hold placeholders in two styles. printf
// conversions such as %lu, %ld and %.2lf are left for the caller to format, and FillText copies
// them unchanged. %1 to %4 are replaced by FillText. Several log texts begin or end with \r\n so
// they stand as lines of their own in the log. Adjacent string literals join into one text.
const CTextEntry kCoreTexts[] = {
    {kTextAboutMenu, "&About Quillet..."},
    {kTextSelectMessage, "Select a message or create a new one using the Settings button"},
    {kTextEnterAddress, "Please enter address to send to"},
    {kTextFieldRequired, "This field is required.  Please provide the information."},
    {kTextPasswordsMustMatch, "Passwords entered must match!"},
    {kTextKbFree, "%lu KB Free"},
    {kTextTransmissionCanceled, "Message transmission canceled"},
    {kTextBytes, "%ld bytes"},
    {kTextAllFilesFilter, "All Files|*.*||"},
    {kTextCompany, "Tavrix Software Inc."},
    {kTextKiloBytes, "%.0lf KB"},
    {kTextMegaBytes, "%.2lf MB"},
    {kTextGigaBytes, "%.2lf GB"},
    {kTextMessageSent, "Message Sent Successfully"},
    {kTextServerDidntConnect, "Server didn't connect"},
    {kTextBadUserName, "Bad user name"},
    {kTextInvalidLogin, "Invalid username/password combination"},
    {kTextErrorQuitting, "Error while QUITting"},
    {kTextCannotCreateSocket, "Unable to create the socket"},
    {kTextCannotConnect, "Unable to connect to server"},
    {kTextSocketError, "Socket Error"},
    {kTextServerDidntRespond, "Server didn't respond"},
    {kTextSmtpServerError, "SMTP server error"},
    {kTextSmtpNotAvailable, "SMTP server not available"},
    {kTextSmtpDataRefused, "SMTP server didn't terminate session"},
    {kTextSmtpQuitRefused, "SMTP server didn't terminate session"},
    {kTextAuthNotInitiated, "SMTP Authentication could not be initiated"},
    {kTextAuthNotCompleted, "SMTP Authentication could not be completed"},
    {kTextLogMessageStarted, "\r\nMessage started: "},
    {kTextLogCanceledAt, "Message canceled at "},
    {kTextLogSentAt, "Message successfully sent at "},
    {kTextLogTotalBytes, ", %ld total bytes sent.\r\n"},
    {kTextLogAttachmentAdded, "\r\nBase64(MIME) attachment file added: "},
    {kTextSettingsCaption, "Settings"},
    {kTextMailSystemRefused, "The local mail system refused the message (error %d)"},
    {kTextPreviewFolderNotEmpty, "The preview folder %1 is not empty: name a new or empty folder."},
    {kTextTlsNotOffered, "The server %1 does not offer %2: nothing was sent without encryption"},
    {kTextTlsRefused, "The server %1 refused %2: %3"},
    {kTextTlsNoAnswer, "The server %1 did not answer %2"},
    {kTextConnectNoHost, "%1: no such host"},
    {kTextConnectRefused, "%1: connection refused"},
    {kTextConnectTimedOut, "%1: no answer within the time limit"},
    {kTextConnectOther, "%1: %2"},
    {kTextNoGreeting, "%1: no greeting within %2 seconds"},
    {kTextClosedBeforeGreeting, "%1: the connection closed before the greeting"},
    {kTextTlsNotSpoken, "%1 does not speak TLS on port %2: use %3 or the server's TLS port"},
    {kTextLogFailure, "\r\n%1: %2\r\n"},
    {kTextJournalNotWritten, "The journal %1 cannot be written (%2): nothing more is sent, as a copy that is not recorded could be sent twice."},
    {kTextJournalTruncated, "The journal %1 ends in the middle of a line: it is not whole, and cannot be resumed."},
    {kTextJournalNotJson, "The journal %1 cannot be read: line %2 is not JSON."},
    {kTextJournalForeign, "%1 is not a journal of this program."},
    {kTextJournalLocked, "The journal %1 belongs to a run that is still going (process %2)."},
    {kTextHoursUnreadable, "Sending hours \"%1\" cannot be read: write them as HH:MM-HH:MM, for example 09:00-17:00"},
    {kTextHoursNeverOpen, "Sending hours \"%1\" never open: the start and the end are the same time"},
    {kTextLimitNegative, "A sending limit cannot be negative: %1"},
    {kTextCopyOverDailyRecipients, "A copy to %1 recipients can never go: the limit is %2 recipients a day"},
    {kTextWaitMinute, "Limit of %1 copies a minute reached: going on at %2"},
    {kTextWaitHour, "Hourly limit of %1 reached: going on at %2"},
    {kTextWaitDay, "Daily limit of %1 copies reached: going on at %2"},
    {kTextWaitRecipients, "Daily limit of %1 recipients reached: going on at %2"},
    {kTextJournalsNotCounted, "The journals in %1 cannot be read (%2): the copies already sent cannot be counted against the sending limits, so nothing is sent."},
    {kTextJournalNotCounted, "The journal %1 cannot be read (%2): the copies already sent cannot be counted against the sending limits, so nothing is sent."},
    {kTextWaitHours, "Outside the sending hours %1: going on at %2"},
    {kTextWaitTooLong, "%1. The run stops here; resume it then."},
    {kTextRetryAt, "Copy %1 will be tried again at %2"},
    {kTextMailboxRefused, "The mailbox refused %1: %2"},
    {kTextRecipientsChanged, "%1 has changed since its recipients were counted: nothing more is sent, as the copies left would not go to the recipients counted."},
    {kTextTlsFailed, "The secure connection to %1 failed: %2"},
    {kTextTlsClosed, "The server %1 closed the connection during the secure handshake"},
    {kTextTlsTimedOut, "The server %1 did not complete the secure handshake in time"},
    {kTextTlsUntrusted, "The certificate of %1 is not trusted: %2"},
    {kTextTlsExpired, "The certificate of %1 has expired"},
    {kTextTlsNotYetValid, "The certificate of %1 is not valid yet"},
    {kTextTlsWrongName, "The certificate of %1 is for another name"},
    {kTextTlsSetup, "A secure connection to %1 could not be prepared: %2"},
    {kTextUnknownScheme, "The server setting %1 names an unknown scheme: use %2"},
    {kTextLogEncrypted, "\r\nEncrypted connection to %1: %2"},
    {kTextDkimKeyUnreadable, "The DKIM key file %1 cannot be read: %2. Nothing was sent."},
    {kTextDkimKeyOpen, "The DKIM key file %1 may be read or changed by others than its owner: allow its owner only (chmod 600). Nothing was sent."},
    {kTextDkimKeyNotKey, "The DKIM key file %1 holds no RSA or Ed25519 private key in PEM form. Nothing was sent."},
    {kTextDkimBadDomain, "The DKIM domain \"%1\" is not a domain name. Nothing was sent."},
    {kTextDkimBadSelector, "The DKIM selector \"%1\" is not a selector name. Nothing was sent."},
    {kTextDkimUnsigned, "\r\nDKIM: the sender's domain %1 is not %2 or under it, so the copies go unsigned."},
    {kTextDkimSignFailed, "A copy could not be signed: %1"},
    {kTextDkimNoMailSystem, "DKIM signing needs the SMTP server or a preview: the local mail system composes its copies itself. Nothing was sent."},
    {kTextDkimIncomplete, "DKIM signing needs a domain and a selector as well as the key file. Nothing was sent."},
    {kTextDkimKeyShort, "The RSA key in the DKIM key file %1 has %2 bits: DKIM needs at least 1024. Nothing was sent."},
    {kTextImageNotImage, "%1 is not a PNG, JPEG, GIF, WebP or SVG image, and only images travel inside a message"},
    {kTextImageNotPlaced, "%1 is named by an <img> tag whose attributes cannot be told apart, so it cannot travel inside the message: write the tag as <img src=\"...\">"},
    {kTextFormatNoMailSystem, "An HTML or Markdown message needs the SMTP server, a preview or Quillet's own mail-system provider: this MAPI32.DLL takes plain text only. Nothing was sent."},
    {kTextPasswordCommandNotRun, "The password command could not be run: %1"},
    {kTextPasswordCommandStatus, "The password command failed with exit status %1"},
    {kTextPasswordCommandEmpty, "The password command wrote no password"},
    {kTextPasswordCommandHung, "The password command did not finish within %1 seconds and was stopped"},
    {kTextOAuthNeedsTls, "Signing in with OAuth 2.0 needs a secure connection, and the server setting %1 asks for none: use smtps:// or smtp+starttls://"},
    {kTextOAuthTokenRefused, "The server %1 refused the access token (status %2)"},
    {kTextOAuthTokenRefusedScope, "The server %1 refused the access token (status %2, scope %3)"},
    {kTextOAuthNotAccepted, "The server %1 did not accept OAuth 2.0 sign-in: %2"},
    {kTextNoAccessToken, "No access token to sign in with: set a password command, or sign in first (quillet --sign-in LISTFILE, or Settings)"},
    {kTextOAuthIssuerNotHttps, "The OAuth issuer %1 is not an https:// address"},
    {kTextOAuthDiscoveryInsecure, "The discovery document of %1 came from %2, which is not an https:// address, and was not used"},
    {kTextOAuthIssuerMismatch, "The discovery document at %2 is for the issuer %3, not %1, and was not used"},
    {kTextOAuthNoIssuer, "The discovery document at %2 names no issuer, so it may not be for %1, and was not used"},
    {kTextOAuthEndpointInsecure, "The discovery document of %1 gives %2 as its %3, which is not an https:// address, and was not used"},
    {kTextOAuthNoDiscovery, "The OAuth issuer %1 has no discovery document: %2"},
    {kTextOAuthDiscoveryNotJson, "The discovery document of %1 is not JSON"},
    {kTextOAuthServerRefused, "The authorization server %1 refused: %2"},
    {kTextOAuthNoAnswer, "The authorization server %1 could not be reached: %2"},
    {kTextOAuthWrongState, "The sign-in answer did not carry the state it was sent with, and was not accepted"},
    {kTextOAuthBrowserTimeout, "No sign-in came back from the browser within %1 seconds"},
    {kTextOAuthBrowserFailed, "The browser could not be opened for %1"},
    {kTextOAuthSignInAgain, "The sign-in of %1 has expired or was revoked: sign in again (Settings, or quillet --sign-in LISTFILE)"},
    {kTextOAuthDeviceCode, "To sign in, open %1 and enter the code %2"},
    {kTextOAuthNoDevice, "The issuer %1 offers no sign-in with a code"},
    {kTextOAuthSignedIn, "Signed in as %1"},
    {kTextOAuthBrowserDone, "Signed in: you may close this window and go back to Quillet."},
    {kTextKeyringFailed, "The desktop keyring could not be used: %1"},
    {kTextOAuthNotSignedIn, "%1 has not signed in at %2: sign in first (Settings, or quillet --sign-in LISTFILE)"},
    {kTextOAuthBrowserRefused, "The sign-in was refused in the browser: %1"},
    {kTextOptionSignIn, "Signs the list file's user in with OAuth 2.0 (in the browser, or with a code on another device) and keeps the sign-in in the desktop keyring."},
    {kTextSignInGroup, "Sign-in"},
    {kTextSignInMethod, "Si&gn in with:"},
    {kTextSignInPassword, "Password"},
    {kTextSignInOAuth, "OAuth 2.0"},
    {kTextSignInProvider, "Pro&vider:"},
    {kTextSignInMicrosoft, "Microsoft 365"},
    {kTextSignInGoogle, "Google"},
    {kTextSignInCustom, "Custom issuer"},
    {kTextSignInIssuer, "Issuer:"},
    {kTextSignInClient, "Client ID:"},
    {kTextSignInSecret, "Client secret:"},
    {kTextSignInScope, "Scope:"},
    {kTextSignInButton, "Sign in\xE2\x80\xA6"},
    {kTextSignInKeyring, "&Keep the password in the desktop keyring"},
    {kTextSignInCommand, "Password &from command:"},
    {kTextSignInNotYet, "Not signed in"},
    {kTextSignInCancel, "Cancel sign-in"},
    {kTextSignInWaiting, "Signing in at %1: finish in the browser that opened\xE2\x80\xA6"},
    {kTextSignInCanceled, "The sign-in was canceled"},
    {kTextSignInNoClient, "Enter the client ID your provider gave this program before signing in"},
    {kTextSendingMessage, "Sending Message..."},
    {kTextLanguageVersion, "Language DLL version does not match that of the program.\n"
                           "Please download the latest from https://www.tavrix-software.com/quillet"},
    {kTextProgramTitle, "Quillet"},
    {kTextFileGeneric, "An unexpected error occurred while accessing %1."},
    {kTextFileNotFound, "%1 was not found."},
    {kTextFileBadPath, "%1 contains an incorrect path."},
    {kTextFileTooManyOpen, "%1 could not be opened because there are too many open files."},
    {kTextFileAccessDenied, "Access to %1 was denied."},
    {kTextFileInvalidHandle, "An incorrect file handle was associated with %1."},
    {kTextFileRemoveCurrentDir, "%1 could not be removed because it is the current directory."},
    {kTextFileDirectoryFull, "%1 could not be created because the directory is full."},
    {kTextFileBadSeek, "Seek failed on %1."},
    {kTextFileHardIo, "A hardware I/O error was reported while accessing %1."},
    {kTextFileSharingViolation, "A sharing violation occurred while accessing %1."},
    {kTextFileLockViolation, "A locking violation occurred while accessing %1."},
    {kTextFileDiskFull, "Disk full while accessing %1."},
    {kTextFileEndOfFile, "An attempt was made to access %1 past its end."},
};

// entries maps a number to its text. clashes lists each number that AddTexts overwrote with a
// different text, in the order found and once per overwrite, so a number can appear more than
// once. source is the replacement asked before entries; it stays empty until SetTextSource.
struct CTextTable {
    std::unordered_map<int, std::string> entries;
    std::vector<int> clashes;
    TextSource source;
    CTextTable()
    {
        // emplace keeps the first entry for a number. If kCoreTexts gave a number twice, the first
        // text would stay and no clash would be recorded, unlike in AddTexts.
        for (const auto& e : kCoreTexts)
            entries.emplace(e.id, e.text);
    }
};

// A function-local static is built on its first call, so the built-in entries are in place even
// when another file's static initializer calls AddTexts before main.
CTextTable& Table()
{
    static CTextTable table;
    return table;
}

} // namespace

std::string LoadText(int id)
{
    CTextTable& table = Table();
    // An empty std::function tests false, so with no source installed the lookup goes straight to
    // the table.
    if (table.source) {
        std::string text;
        // A source that returns true wins even when the text it gives is empty; one that returns
        // false sends the lookup on to the table.
        if (table.source(id, text))
            return text;
    }
    auto it = table.entries.find(id);
    // An unknown number gives an empty string, not an error, so FillText then gives an empty
    // string too.
    return it == table.entries.end() ? std::string() : it->second;
}

std::string FillText(int id, const std::string& first, const std::string& second, const std::string& third,
                     const std::string& fourth)
{
    const std::string text = LoadText(id);
    // The digit picks the value: '%1' selects values[0] and '%4' selects values[3].
    const std::string* values[] = {&first, &second, &third, &fourth};
    std::string filled;
    // One left-to-right pass over the template, never over the output, so substituted values are
    // not scanned again. For example, "%1: %2" with first "a%2" and second "b" gives "a%2: b". A
    // '%' followed by anything but 1 to 4, or standing last, is copied as is: "%5" stays "%5", and
    // "%%1" becomes "%" followed by the first value.
    for (std::size_t at = 0; at < text.size(); ++at) {
        if (text[at] == '%' && at + 1 < text.size() && text[at + 1] >= '1' && text[at + 1] <= '4') {
            filled += *values[text[at + 1] - '1'];
            // Steps over the digit; the loop's own ++at then moves past it, so both characters of
            // the placeholder are consumed.
            ++at;
        } else {
            filled += text[at];
        }
    }
    return filled;
}

void AddTexts(const CTextEntry* entries, std::size_t count)
{
    CTextTable& table = Table();
    for (std::size_t i = 0; i < count; ++i) {
        // emplace adds the entry when the number is new. Otherwise it leaves the map alone and
        // returns the existing entry with added false.
        auto [at, added] = table.entries.emplace(entries[i].id, entries[i].text);
        // Only a different text counts: the same text given again is neither recorded nor
        // rewritten. A different text replaces the earlier one, so the last table added wins. For
        // example, if a later table gives 101 another text, LoadText(101) returns the later text
        // and ClashingTextIds includes 101.
        if (!added && at->second != entries[i].text) {
            table.clashes.push_back(entries[i].id);
            at->second = entries[i].text;
        }
    }
}

// Returns a copy, so a list already taken does not change when later AddTexts calls record more
// clashes.
std::vector<int> ClashingTextIds() { return Table().clashes; }

// There is one source, not a chain: a new source replaces the old one. Passing an empty function
// removes the source, and LoadText then reads from the table alone.
void SetTextSource(TextSource source) { Table().source = std::move(source); }
