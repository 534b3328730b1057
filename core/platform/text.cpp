#include "platform/text.h"

#include <unordered_map>

namespace {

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
    {kTextTlsNotSpoken, "%1 does not speak TLS on port %2: use %3 or the server's TLS port"},
    {kTextLogFailure, "\r\n%1: %2\r\n"},
    {kTextJournalNotWritten, "The journal %1 cannot be written (%2): nothing more is sent, as a copy that is not recorded could be sent twice."},
    {kTextJournalTruncated, "The journal %1 ends in the middle of a line: it is not whole, and cannot be resumed."},
    {kTextJournalNotJson, "The journal %1 cannot be read: line %2 is not JSON."},
    {kTextJournalForeign, "%1 is not a journal of this program."},
    {kTextJournalLocked, "The journal %1 belongs to a run that is still going (process %2)."},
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

struct CTextTable {
    std::unordered_map<int, std::string> entries;
    std::vector<int> clashes;
    TextSource source;
    CTextTable()
    {
        for (const auto& e : kCoreTexts)
            entries.emplace(e.id, e.text);
    }
};

CTextTable& Table()
{
    static CTextTable table;
    return table;
}

} // namespace

std::string LoadText(int id)
{
    CTextTable& table = Table();
    if (table.source) {
        std::string text;
        if (table.source(id, text))
            return text;
    }
    auto it = table.entries.find(id);
    return it == table.entries.end() ? std::string() : it->second;
}

std::string FillText(int id, const std::string& first, const std::string& second, const std::string& third,
                     const std::string& fourth)
{
    const std::string text = LoadText(id);
    const std::string* values[] = {&first, &second, &third, &fourth};
    std::string filled;
    for (std::size_t at = 0; at < text.size(); ++at) {
        if (text[at] == '%' && at + 1 < text.size() && text[at + 1] >= '1' && text[at + 1] <= '4') {
            filled += *values[text[at + 1] - '1'];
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
        auto [at, added] = table.entries.emplace(entries[i].id, entries[i].text);
        if (!added && at->second != entries[i].text) {
            table.clashes.push_back(entries[i].id);
            at->second = entries[i].text;
        }
    }
}

std::vector<int> ClashingTextIds() { return Table().clashes; }

void SetTextSource(TextSource source) { Table().source = std::move(source); }
