#include "bounces/bounce_texts.h"

#include <iterator>
#include <mutex>

#include "platform/text.h"

std::string BounceText(int id, const std::string& first, const std::string& second, const std::string& third,
                       const std::string& fourth)
{
    static std::once_flag registered;
    std::call_once(registered, [] {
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
            {kTextBounceSummaryOurs, "Addresses added to the do-not-send list: %1. Messages not ours, left as they were: %2. Reports deleted: %3."},
            {kTextBounceDryRun, "Dry run: nothing was added or deleted; the figures say what a scan would do."},
            {kTextBounceRun, "Run %1: %2 hard, %3 soft."},
            {kTextBounceLost, "The connection to the mailbox was lost: the scan stopped. Nothing was deleted that is not on the list; a second scan finishes the work."},
            {kTextBounceListNotWritten, "The do-not-send list could not be written (%1): nothing was deleted."},
            {kTextBounceReason, "bounce %1"},
            {kTextBounceWouldList, "Would add %1 (%2): the report answers run %3."},
            {kTextBounceJournalsUnread, "The journals in %1 could not be read (%2): nothing was listed or deleted."},
            {kTextBounceJournalUnread, "The journal %1 could not be read (%2): nothing was listed or deleted."},
            {kTextDoNotSendReasonManual, "added by hand"},
            {kTextOptionDoNotSend, "Add ADDRESS to the do-not-send list (may be repeated)."},
            {kTextOptionAllow, "Take ADDRESS off the do-not-send list (may be repeated)."},
            {kTextOptionBounces, "Scan the POP3 mailbox of LISTFILE for delivery status notifications: hard bounces that answer one of this program's runs go on the do-not-send list, and the reports that answer one are deleted."},
            {kTextOptionDryRun, "With --bounces: say what the scan would do, changing nothing."},
            {kTextListCaption, "Do-not-send list"},
            {kTextListAddress, "Address"},
            {kTextListReason, "Reason"},
            {kTextListDate, "Date"},
            {kTextListRemove, "&Remove"},
            {kTextListScan, "Scan for &bounces"},
            {kTextListMenu, "&Do-not-send list and bounces..."},
            {kTextListClose, "Close"},
        };
        AddTexts(kTexts, std::size(kTexts));
    });
    return FillText(id, first, second, third, fourth);
}
