/*
 * Supplies the default texts of the do-not-send list and the bounce scan. On the first call of
 * BounceText they are added once to the shared string table; every call then returns its text
 * through FillText with %1 to %4 filled in. std::call_once makes the registration happen exactly
 * once, even when several threads ask for their first text at the same moment.
 */
#include "bounces/bounce_texts.h"

#include <iterator>
#include <mutex>

#include "platform/text.h"

std::string BounceText(int id, const std::string& first, const std::string& second, const std::string& third,
                       const std::string& fourth)
{
    // The flag is function-local and static, so registration waits until the first text is
    // actually wanted.
    static std::once_flag registered;
    std::call_once(registered, [] {
        // The array is static so the entries handed to AddTexts stay alive for the rest of the
        // program. Each string's placeholders follow the numbering noted beside its id in the
        // header; %1 is always the first argument, so a text such as the stopped message wraps
        // whatever failure text it is given.
        static const CTextEntry kTexts[] = {
            {kTextDoNotSendJunk, "%1, line %2: not an address; the line is kept and ignored."},
            {kTextDoNotSendSkipped, "Skipped %1: on the do-not-send list"},
            {kTextDoNotSendSummary, "%1 recipient(s) on the do-not-send list were skipped."},
            {kTextDoNotSendAdded, "%1 added to the do-not-send list %2."},
            {kTextDoNotSendPresent, "%1 is on the do-not-send list already."},
            {kTextDoNotSendRemoved, "%1 removed from the do-not-send list %2."},
            {kTextDoNotSendAbsent, "%1 is not on the do-not-send list."},
            {kTextDoNotSendBadAddress, "\"%1\" is not an e-mail address: the do-not-send list is unchanged."},
            {kTextDoNotSendNoPath, "Neither XDG_DATA_HOME nor HOME is set: the do-not-send list has no place."},
            {kTextBounceSummary, "Messages read: %1. Bounces recognised: %2 hard, %3 soft. Unsubscribes: %4."},
            {kTextBounceSummaryLeft, "Addresses added to the do-not-send list: %1. Not ours, left as they were: %2. Other messages left alone: %3."},
            {kTextBounceDeleted, "Messages deleted: %1."},
            {kTextBounceMoved, "Messages moved to \"%1\": %2."},
            {kTextBounceCopied, "Messages copied to \"%1\" and left in the inbox, as the server moves none: %2."},
            {kTextBounceDryRun, "Dry run: nothing was added, moved or deleted; the figures say what a scan would do."},
            {kTextBounceRun, "Run %1: %2 hard, %3 soft."},
            {kTextBounceMailboxFailed, "The mailbox %1 could not be scanned: %2"},
            {kTextBounceStopped, "%1: the scan stopped. Nothing was deleted or moved that is not on the do-not-send list; a second scan finishes the work."},
            {kTextBounceNoToken, "The mailbox %1 needs an access token: sign in first (Settings, or quillet --sign-in LISTFILE)."},
            {kTextBounceListNotWritten, "The do-not-send list could not be written (%1): nothing was deleted or moved."},
            {kTextBounceReason, "bounce %1"},
            {kTextBounceWouldList, "Would add %1 (%2): the report answers run %3."},
            {kTextBounceWouldListRequest, "Would add %1 (%2): the unsubscribe request answers run %3."},
            {kTextBounceJournalsUnread, "The journals in %1 could not be read (%2): nothing was listed or deleted."},
            {kTextBounceJournalUnread, "The journal %1 could not be read (%2): nothing was listed or deleted."},
            {kTextDoNotSendReasonManual, "added by hand"},
            {kTextOptionDoNotSend, "Add ADDRESS to the do-not-send list (may be repeated)."},
            {kTextOptionAllow, "Take ADDRESS off the do-not-send list (may be repeated)."},
            {kTextOptionBounces, "Scan the bounce mailbox of LISTFILE (the \"Bounce mailbox\" setting, else its POP3 server) for delivery status notifications and unsubscribe requests: the addresses of those that answer one of this program's runs go on the do-not-send list, and those messages are moved to the bounce folder (IMAP) or deleted (POP3)."},
            {kTextOptionDryRun, "With --bounces: say what the scan would do, changing nothing."},
            {kTextListCaption, "Do-not-send list"},
            {kTextListAddress, "Address"},
            {kTextListReason, "Reason"},
            {kTextListDate, "Date"},
            {kTextListRemove, "&Remove"},
            {kTextListScan, "Scan for &bounces"},
            {kTextListMenu, "&Do-not-send list and bounces..."},
            {kTextListClose, "Close"},
            {kTextListScanning, "Scanning the bounce mailbox\xE2\x80\xA6"},
            {kTextListScanRead, "Scanning the bounce mailbox: %1 messages read\xE2\x80\xA6"},
            {kTextListStop, "&Stop the scan"},
        };
        // std::size gives the number of entries, so adding a line to the array needs no separate
        // count.
        AddTexts(kTexts, std::size(kTexts));
    });
    // Every call, the first included, reads the text back through FillText by id rather than from
    // kTexts. Arguments left at their empty defaults fill the unused placeholders with nothing.
    return FillText(id, first, second, third, fourth);
}
