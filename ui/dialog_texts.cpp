/*
 * Keeps the texts of the settings dialog, the message editor's pages and the preview window as id
 * and text pairs. AddDialogTexts adds the whole table to the string table, and DialogText reads
 * one text back as a QString. The pages build their labels, buttons, tips and messages through
 * DialogText, so these strings reach them only once AddDialogTexts has run. Placeholders such as
 * "%1" and "%2" are filled by the callers, through arg or replace, and "\n" marks a line break
 * inside a text.
 */
#include "dialog_texts.h"

#include <iterator>

#include "stored_text.h"
#include "platform/text.h"

namespace {

// An '&' marks the letter that becomes the label's or button's access key in Qt, so texts shown in
// one dialog use different letters: the two security labels read alike but mark "y" and "t". A
// label's text also names its buddy widget for accessibility once '&' and ':' are stripped. The
// three format texts are added to the body page's combo box in this order, whose index is stored
// as the body format. The settings help is one long text whose sections are separated by blank
// lines.
const CTextEntry kDialogTexts[] = {
    {kTextSettingsMessageList, "Message &List:"},
    {kTextSettingsAdd, "&Add"},
    {kTextSettingsEdit, "&Edit"},
    {kTextSettingsDelete, "&Delete"},
    {kTextSettingsSmtpServer, "&SMTP Server:"},
    {kTextSettingsPopServer, "&POP Server:"},
    {kTextSettingsUserName, "&User Name:"},
    {kTextSettingsPassword, "Pass&word:"},
    {kTextSettingsPasswordAgain, "&Re-Enter Password:"},
    {kTextSettingsUseMapi, "Use &MAPI"},
    {kTextSettingsCheckPop, "Always &check POP before sending"},
    {kTextSettingsDiscardDuplicates, "D&iscard duplicate addresses"},
    {kTextSettingsOk, "OK"},
    {kTextSettingsCancel, "Cancel"},
    {kTextSettingsHelp, "&Help"},
    {kTextSettingsHelpText,
     "Message List: the message definitions of this list file. Add creates one, Edit changes the "
     "selected one, Delete takes it off the list (its file stays on disk).\n\n"
     "Server tab. SMTP Server: the host name or address, optionally followed by :port and by "
     ":copy size (the number of recipients per copy).\n"
     "Security: None speaks plain text, as older servers expect; STARTTLS (port 587, or STLS for "
     "POP) and TLS (port 465, or 995 for POP) encrypt the connection and check the server's "
     "certificate. When encryption cannot be had, nothing is sent. The server field also takes "
     "the choice as a scheme: smtp+starttls://, smtps://, pop3+stls://, pop3s://.\n"
     "POP Server: the mailbox server for the POP check, with its own Security choice.\n"
     "Use MAPI: hands every copy to the local mail system instead of the SMTP server.\n\n"
     "Sign-in tab. User Name, Password and Re-Enter Password: the login for SMTP authentication "
     "and for the POP check; both password fields must match.\n"
     "Always check POP before sending: logs in to the POP server before every run, for servers "
     "that relay only after a mailbox login.\n"
     "Sign in with: Password uses the password above; OAuth 2.0 signs in with the provider "
     "instead (Microsoft 365, Google or a custom issuer, with your own client ID, and the client "
     "secret where the provider gives one) over a secured connection only; Sign in\xE2\x80\xA6 opens the "
     "browser once, and the desktop keyring keeps what it gives.\n"
     "Keep the password in the desktop keyring: the list file then holds no password.\n"
     "Password from command: a command whose first line of output is the password (or the "
     "access token), run at the start of every send, for example pass show mail.\n\n"
     "Sending tab. Connections: how many connections a send opens to the SMTP server at once (1 "
     "to 8). More send faster to a distant server; some servers take only a few from one sender.\n"
     "Discard duplicate addresses: an address that comes twice in the recipients gets one copy.\n"
     "Copies per minute, Copies per hour, Copies per day and Recipients per day: the most your "
     "provider takes over any such span (No limit: 0). Exchange Online takes 30 messages a minute and "
     "10,000 recipients a day, Google Workspace 2,000 messages and 10,000 recipients a day (Gmail "
     "500 a day), many hosting providers a few hundred an hour. The limits count every copy handed "
     "to the same SMTP server, refused or not, in this send and in earlier ones, from their journals; "
     "a send that reaches one waits, and the progress window says until when. They do not apply to "
     "the local mail system.\n"
     "Sending hours: copies go only between these times, local time, as HH:MM-HH:MM (for example "
     "09:00-17:00). Empty: any time.\n"
     "Retries: how often a copy the server turns away for now (a 4xx answer, or a lost connection) is "
     "tried again, after growing pauses from 30 seconds up to 30 minutes; an answer starting with 5 "
     "is never retried. 0: the first such answer ends the send.\n\n"
     "Advanced tab. Modern headers: every copy gets a Message-ID and a Date line in today's form, "
     "and a personalized copy's subject and custom header lines are filled in from its row (its "
     "List-Unsubscribe link always is).\n"
     "Signing domain, Key selector and Private key file: copies from the domain (or under it) "
     "carry a DKIM signature made with the key file, which only you may read; its public key is "
     "published as selector._domainkey.domain. An empty key file: no signature.\n\n"
     "OK saves the list file and every message file; Cancel saves nothing and takes back Add, "
     "Edit and Delete."},
    {kTextSettingsNotSaved, "Not everything could be saved:"},
    {kTextSettingsSecurity, "Securit&y:"},
    {kTextSettingsSecurityNone, "None"},
    {kTextSettingsSecurityStartTls, "STARTTLS"},
    {kTextSettingsSecurityTls, "TLS"},
    {kTextSettingsPopSecurity, "Securi&ty:"},
    {kTextSettingsModernHeaders, "M&odern headers"},
    {kTextSettingsModernHeadersTip,
     "Gives every copy a Message-ID and a Date line in today's form, and fills in a personalized "
     "copy's subject and custom header lines from its row, as mail filters expect of bulk mail. "
     "A List-Unsubscribe link is filled in either way."},
    {kTextSettingsConnections, "Co&nnections:"},
    {kTextSettingsDkimGroup, "DKIM signing"},
    {kTextSettingsDkimDomain, "Signing domain:"},
    {kTextSettingsDkimSelector, "Key selector:"},
    {kTextSettingsDkimKeyFile, "Private key file:"},
    {kTextSettingsDkimTip,
     "Copies whose From address is in the DKIM domain or under it are signed with the private key "
     "in the key file (PEM, RSA or Ed25519, readable by you only); its public key is published as "
     "selector._domainkey.domain. An empty key file: copies go unsigned."},
    {kTextSettingsTabServer, "Server"},
    {kTextSettingsTabSignIn, "Sign-in"},
    {kTextSettingsTabSending, "Sending"},
    {kTextSettingsTabAdvanced, "Advanced"},
    {kTextSettingsSmtpSecurityName, "SMTP server security"},
    {kTextSettingsPopSecurityName, "POP server security"},
    {kTextSettingsCopiesPerMinute, "Copies per minute:"},
    {kTextSettingsCopiesPerHour, "Copies per hour:"},
    {kTextSettingsCopiesPerDay, "Copies per day:"},
    {kTextSettingsRecipientsPerDay, "Recipients per day:"},
    {kTextSettingsSendingHours, "Sending hours:"},
    {kTextSettingsRetries, "Retries:"},
    {kTextSettingsNoLimit, "No limit"},
    {kTextSettingsAnyTime, "Any time"},
    {kTextSettingsLimitsTip,
     "The most your provider takes from you over any minute, hour or day, counted across every run "
     "to the same SMTP server. A send that reaches it waits until the oldest copy leaves the window."},
    {kTextSettingsHoursTip,
     "When copies may go, local time, as HH:MM-HH:MM (for example 09:00-17:00; 22:00-06:00 runs past "
     "midnight). Empty: any time."},
    {kTextSettingsRetriesTip,
     "How often a copy the server turns away for now (a 4xx answer or a lost connection) is tried "
     "again, after 30 seconds, 2 minutes, 8 minutes and so on up to 30 minutes. 0: the first such "
     "answer ends the send."},
    {kTextSheetMessagePage, "Message Parameters"},
    {kTextSheetBodyPage, "Body"},
    {kTextSheetAttachmentPage, "Attachments"},
    {kTextSheetFrom, "&From:"},
    {kTextSheetOrganization, "&Organization:"},
    {kTextSheetSubject, "&Subject:"},
    {kTextSheetCc, "&CC:"},
    {kTextSheetBcc, "&BCC:"},
    {kTextSheetReplyTo, "&Reply To:"},
    {kTextSheetReturnReceipt, "Receip&t To:"},
    {kTextSheetReadReceipt, "R&ead Receipt:"},
    {kTextSheetUrgent, "&Urgent"},
    {kTextSheetBody, "Message &Body:"},
    {kTextSheetLoadFromFile, "&Load from File"},
    {kTextSheetFileName, "&File Name"},
    {kTextSheetBrowse, "..."},
    {kTextSheetAttachedFiles, "&Attached Files:"},
    {kTextSheetAddAttachment, "&Add"},
    {kTextSheetDeleteAttachment, "&Delete"},
    {kTextSheetCustomHeaders, "Custom Headers:"},
    {kTextSheetOk, "OK"},
    {kTextSheetCancel, "Cancel"},
    {kTextSheetBrowseName, "Choose the message file\xE2\x80\xA6"},
    {kTextSheetLineBreakInPath, "%1 cannot be attached: its name holds a line break."},
    {kTextSheetFormat, "F&ormat:"},
    {kTextSheetFormatPlain, "Plain text"},
    {kTextSheetFormatMarkdown, "Markdown"},
    {kTextSheetFormatHtml, "HTML"},
    {kTextSheetUnsubscribe, "&Unsubscribe link:"},
    {kTextSheetUnsubscribeTip,
     "An https address (placeholders allowed) and, if you like, a mailto address. With an https address\n"
     "every copy offers one-click unsubscribe."},
    {kTextSheetUnsubscribeBad, "%1 is not an https: or mailto: address."},

    {kTextPreviewTitle, "Preview"},
    {kTextPreviewPosition, "Copy %1 of %2"},
    {kTextPreviewRecipients, "Recipients:"},
    {kTextPreviewTo, "To:"},
    {kTextPreviewSubject, "Subject:"},
    {kTextPreviewText, "Text:"},
    {kTextPreviewAttachments, "Attachments:"},
    {kTextPreviewPrevious, "&Previous"},
    {kTextPreviewNext, "&Next"},
    {kTextPreviewClose, "Close"},
    {kTextPreviewTestCopy, "Send &test copy\xE2\x80\xA6"},
    {kTextPreviewPlainPart, "Show p&lain text"},
};

} // namespace

// std::size takes the entry count from the array, so the call keeps up with entries added to the
// table.
void AddDialogTexts() { AddTexts(kDialogTexts, std::size(kDialogTexts)); }

// Any registered id may be passed, not only those in this table; the body page reads
// kTextFieldRequired the same way through FromStored(LoadText(...)). The about box instead
// converts its texts with QString::fromLatin1.
QString DialogText(int id) { return FromStored(LoadText(id)); }
