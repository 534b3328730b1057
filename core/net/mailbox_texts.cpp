/*
 * Puts the mailbox texts into the shared string table on the first call, then returns the
 * asked-for text with its placeholders filled. The table is registered only once, under
 * std::call_once, and every call, the first included, ends in FillText. Each entry pairs an id
 * from mailbox_texts.h with its default wording, and %1 to %4 mark where the caller's arguments
 * go.
 */
#include "net/mailbox_texts.h"

#include <iterator>
#include <mutex>

#include "platform/text.h"

// Arguments left out are empty strings, from the defaults in the header, so a text with fewer
// placeholders can be asked for with fewer arguments.
std::string MailboxText(int id, const std::string& first, const std::string& second, const std::string& third,
                        const std::string& fourth)
{
    // Static, so registration happens once per process rather than once per call.
    static std::once_flag registered;
    // Callers that arrive while another caller is registering wait until AddTexts has returned, so
    // none of them asks FillText before the entries are in the table; later calls skip the lambda.
    std::call_once(registered, [] {
        // Static, so the entries outlive the lambda that registers them.
        static const CTextEntry kTexts[] = {
            {kTextImapUnreachable, "The mailbox %1 could not be reached: %2"},
            {kTextImapLoginRefused, "The mailbox %1 did not accept the user name and password of %2: %3"},
            {kTextMailboxTokenRefused, "The mailbox %1 did not accept the sign-in of %2 (%3): sign in again (Settings, or quillet --sign-in LISTFILE)"},
            {kTextMailboxTokenScope, "The sign-in of %1 does not cover the mailbox %2 (it needs %3): sign in again (Settings, or quillet --sign-in LISTFILE)"},
            {kTextImapLost, "The connection to the mailbox %1 was lost"},
            {kTextImapTimedOut, "The mailbox %1 did not answer within %2 seconds"},
            {kTextImapCancelled, "The mailbox scan was cancelled"},
            {kTextImapRefused, "The mailbox %1 refused %2: %3"},
            {kTextImapGarbled, "The mailbox %1 sent something that is not IMAP (%2): the connection was given up"},
            {kTextImapNoFolder, "The folder \"%1\" of the mailbox %2 could not be opened: %3"},
            {kTextImapCreateFailed, "The folder \"%1\" could not be created in the mailbox %2 (%3): nothing was moved."},
            {kTextImapBye, "The mailbox %1 closed the connection: %2"},
            {kTextImapNoUidValidity, "The mailbox %1 gave no UIDVALIDITY for the folder \"%2\", so it cannot tell new mail from old"},
            {kTextMailboxOAuthNeedsTls, "Signing in to the mailbox with OAuth 2.0 needs a secure connection, and %1 asks for none: use imaps://, imap+starttls://, pop3s:// or pop3+stls://"},
            {kTextImapSetup, "The mailbox connection could not be prepared: %1"},
            {kTextMailboxSchemes, "imaps, imap+starttls, pop3s, pop3+stls or pop3"},
            {kTextMailboxMemoryUnreadable, "The scan's memory of the mailboxes, %1, cannot be read (%2): remove it, and the next scan reads every message again."},
            {kTextMailboxMemoryNotWritten, "The scan's memory of the mailboxes, %1, could not be written: %2"},
            {kTextMailboxMemoryNoPath, "Neither XDG_STATE_HOME nor HOME is set: the scan's memory of the mailboxes has no place."},
            {kTextBounceMailboxLabel, "Bounce mailbox:"},
            {kTextBounceMailboxUserLabel, "Bounce mailbox user:"},
            {kTextBounceFolderLabel, "Bounce folder:"},
            {kTextBounceMailboxTip, "Where the bounce scan reads: imaps://, imap+starttls://, pop3s://, pop3+stls:// or pop3:// and the server. Empty: the POP server. On IMAP, what the scan dealt with goes to the bounce folder; nothing is deleted."},
            {kTextPopNoOAuth, "The mailbox %1 offers no sign-in with OAuth 2.0 (neither OAUTHBEARER nor XOAUTH2)"},
        };
        // The count comes from std::size, so an entry added above needs no other change here.
        AddTexts(kTexts, std::size(kTexts));
    });
    // Fills the placeholders after registration has finished, so the first call finds its text
    // like any later one.
    return FillText(id, first, second, third, fourth);
}
