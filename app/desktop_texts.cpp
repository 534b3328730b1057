/*
 * Registers the texts of Send later and of the end-of-run notification on first use, and fills in
 * a text's %1 and %2 for callers.
 */
#include "desktop_texts.h"

#include <iterator>
#include <mutex>

#include "platform/text.h"

void RegisterDesktopTexts()
{
    // call_once makes repeated calls, from DesktopText and from start-up, register the table only
    // once; threads that race here wait for the first.
    static std::once_flag registered;
    std::call_once(registered, [] {
        // The table is static, so the entries handed to AddTexts outlive this function.
        static const CTextEntry kTexts[] = {
            {kTextOptionAt, "Start the run at TIME, local time (\"YYYY-MM-DD HH:MM\"): everything is checked now, and "
                            "the run waits until then before it connects."},
            {kTextAtNeedsRun, "--at needs a run: a list file, the recipients and a message name, or --resume JOURNAL."},
            {kTextSendLaterButton, "Send later\xE2\x80\xA6"},
            {kTextSendLaterCaption, "Send later"},
            {kTextSendLaterLabel, "Start at (local time):"},
            {kTextSendLaterNote, "Everything is checked now. The run then waits with its progress window open, "
                                 "counting down; Cancel there ends the wait."},
            {kTextNoticeSent, "Sent: %1"},
            {kTextNoticeLeft, "%1: %2 copies left to resume"},
            {kTextNoticeLeftOne, "%1: 1 copy left to resume"},
            {kTextNoticeFailed, "Not sent: %1"},
            {kTextNoticeTo, "To: %1"},
            {kTextNoticeJournal, "Journal: %1"},
            {kTextNoWaylandPlugin, "the desktop is Wayland without an X display, and Qt's Wayland platform is not "
                                   "installed (the package qt6-wayland)"},
        };
        AddTexts(kTexts, std::size(kTexts));
    });
}

std::string DesktopText(int id, const std::string& first, const std::string& second)
{
    // Registering first means a lookup works even when start-up registration has not run yet.
    RegisterDesktopTexts();
    return FillText(id, first, second);
}
