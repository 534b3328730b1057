/*
 * Turns a start time typed as "YYYY-MM-DD HH:MM" into milliseconds since the epoch, using the
 * platform's clock and time zone. It also formats the countdown shown while waiting, checks that
 * every file the copies need can be read before any waiting begins, and then waits. ParseStartTime
 * refuses a bad shape, a day that does not exist, a time that has passed, and a time more than
 * kLongestPutOff ahead. StartWaitText builds the text that WaitForStart shows, and WaitForStart
 * reads the clock afresh on every slice. Texts are registered on the first LaterText call, so
 * every message here is built through it.
 */
#include "delivery/send_later.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <iterator>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "mime/body_format.h"
#include "platform/file_error.h"
#include "platform/files.h"
#include "platform/text.h"
#include "recipients/recipient_stream.h"
#include "recipients/recipient_table.h"

std::string LaterText(int id, const std::string& first, const std::string& second)
{
    // std::call_once adds the table once, even when several first calls arrive together. Later
    // calls only fill %1 and %2.
    static std::once_flag registered;
    std::call_once(registered, [] {
        static const CTextEntry kTexts[] = {
            {kTextStartUnreadable, "The start time \"%1\" cannot be read: write it as YYYY-MM-DD HH:MM, local time, "
                                   "for example 2027-05-02 08:00. Nothing was sent."},
            {kTextStartPast, "The start time \"%1\" has passed (it is %2 now). Nothing was sent."},
            {kTextStartTooFar, "The start time \"%1\" is more than 366 days ahead. Nothing was sent."},
            {kTextStartWaiting, "Sending later: starting at %1, in %2"},
            {kTextStartCaption, "Waiting to send"},
            {kTextStartCanceled, "Send later canceled: nothing was sent."},
            {kTextStartOneDay, "1 day %1"},
            {kTextStartDays, "%1 days %2"},
        };
        AddTexts(kTexts, std::size(kTexts));
    });
    return FillText(id, first, second);
}

namespace {

// Digits only, exactly as many as the field has.
bool Number(std::string_view text, std::size_t at, std::size_t length, int& value)
{
    // value is reset first, so a field that fails leaves no digits behind from an earlier call.
    value = 0;
    // ParseStartTime checks the text length before any Number call, so at + length stays inside
    // the text. For example, "08" gives 0 and then 8.
    for (std::size_t i = at; i < at + length; ++i) {
        if (text[i] < '0' || text[i] > '9')
            return false;
        value = value * 10 + (text[i] - '0');
    }
    return true;
}

int DaysIn(int year, int month)
{
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Gregorian rule: 2000 is a leap year and 2100 is not. ParseStartTime tests month against 1 to
    // 12 earlier in the same condition, so kDays is indexed only with a valid month.
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : kDays[month - 1];
}

std::string LocalMinute(std::time_t when, const CPlatform& platform)
{
    const std::tm local = platform.LocalTime(when);
    char text[64];
    // tm_year counts from 1900 and tm_mon from 0, hence the offsets. Seconds are left out, so the
    // result always names a whole minute.
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min);
    return text;
}

}  // namespace

bool ParseStartTime(std::string_view text, const CPlatform& platform, std::int64_t& at, std::string& failure)
{
    const std::string given(text);
    int year = 0, month = 0, day = 0, hour = 0, minute = 0;
    // Fixed width of 16 characters, with separators at 4, 7, 10 and 13. The && chain runs Number
    // only after the length test has passed.
    const bool shaped = text.size() == 16 && text[4] == '-' && text[7] == '-' && text[10] == ' ' && text[13] == ':' &&
                        Number(text, 0, 4, year) && Number(text, 5, 2, month) && Number(text, 8, 2, day) &&
                        Number(text, 11, 2, hour) && Number(text, 14, 2, minute);
    // mktime would carry a 30 February into March: a day or time that does not exist is unreadable.
    if (!shaped || year < 1970 || month < 1 || month > 12 || day < 1 || day > DaysIn(year, month) || hour > 23 ||
        minute > 59) {
        // Also reached for years before 1970, hours above 23 and minutes above 59. Every such case
        // quotes the input as given.
        failure = LaterText(kTextStartUnreadable, given);
        return false;
    }
    std::tm local{};
    local.tm_year = year - 1900;
    local.tm_mon = month - 1;
    local.tm_mday = day;
    local.tm_hour = hour;
    local.tm_min = minute;
    local.tm_isdst = -1;   // the zone decides; a time skipped by a change to summer time moves on with it
    const std::time_t when = platform.FromLocalTime(local);
    // A result of -1 is taken as a local time that cannot be converted.
    if (when == static_cast<std::time_t>(-1)) {
        failure = LaterText(kTextStartUnreadable, given);
        return false;
    }
    const std::int64_t now = platform.NowMilliseconds();
    // Whole seconds times 1000, so the start falls on the first millisecond of its minute.
    at = static_cast<std::int64_t>(when) * 1000;
    // A start equal to now counts as passed. The message shows now to the minute.
    if (at <= now) {
        failure = LaterText(kTextStartPast, given, LocalMinute(static_cast<std::time_t>(now / 1000), platform));
        return false;
    }
    // Measured as a span from now, so the limit is 366 days of 24 hours, whatever zone changes lie
    // between.
    if (at - now > kLongestPutOff) {
        failure = LaterText(kTextStartTooFar, given);
        return false;
    }
    return true;
}

std::string StartTimeText(std::int64_t at, const CPlatform& platform)
{
    return LocalMinute(static_cast<std::time_t>(at / 1000), platform);
}

std::string StartWaitText(std::int64_t at, std::int64_t now, const CPlatform& platform)
{
    // Seconds left, rounded up and floored at 0, so 1 ms left still shows 0:00:01. Example:
    // 90,061,500 ms left gives 90,062 s, which shows as "1 day 1:01:02".
    const std::int64_t left = std::max<std::int64_t>((at - now + 999) / 1000, 0);
    const std::int64_t days = left / 86400;
    char clock[32];
    std::snprintf(clock, sizeof clock, "%d:%02d:%02d", static_cast<int>(left % 86400 / 3600),
                  static_cast<int>(left % 3600 / 60), static_cast<int>(left % 60));
    const std::string span = days == 0   ? std::string(clock)
                             : days == 1 ? LaterText(kTextStartOneDay, clock)
                                         : LaterText(kTextStartDays, std::to_string(days), clock);
    return LaterText(kTextStartWaiting, StartTimeText(at, platform), span);
}

namespace {

// The first of `paths` that is not a file this process can read: its text, or "" when all are.
std::string Unreadable(const std::vector<std::string>& paths)
{
    // Existence and folder are tested before access(), so a missing path or a folder gets its own
    // errno text.
    for (const std::string& path : paths) {
        const CFileStatus status = GetFileStatus(path);
        if (!status.exists)
            return FileErrorText(ENOENT, path);
        if (status.isFolder)
            return FileErrorText(EISDIR, path);
        if (::access(path.c_str(), R_OK) != 0)
            return FileErrorText(errno, path);
    }
    return {};
}

}  // namespace

bool CheckFilesBeforeStart(CMailMessage& message, bool mailSystem, std::string& failure)
{
    // Refused before anything else is prepared: the local mail system takes no signature.
    if (mailSystem && message.signer) {
        failure = LoadText(kTextDkimNoMailSystem);
        return false;
    }
    // PrepareBody's non-empty result is itself the failure text.
    failure = PrepareBody(message);
    if (!failure.empty())
        return false;
    if (message.attachments.empty())
        return true;
    // Without table columns, every copy carries the same paths, so one check covers the whole run.
    const std::shared_ptr<CRecipientSource> recipients = RecipientsOf(message);
    if (!recipients->Personalized()) {
        failure = Unreadable(message.attachments);
        return failure.empty();
    }
    // Paths named after table columns are each recipient's own files.
    if (!recipients->Seek(0, failure))
        return false;
    CRecipient recipient;
    std::vector<std::string> paths;
    // Reads every row before the wait. The first unreadable file of any row ends the check.
    for (std::size_t i = 0; i < recipients->Count(); ++i) {
        if (!recipients->Next(recipient, failure))
            return false;
        // Copied afresh for each row, so one row's substituted values never carry into the next.
        paths = message.attachments;
        for (std::string& path : paths)
            SubstituteFields(recipients->Header(), &recipient.row, path);
        failure = Unreadable(paths);
        if (!failure.empty())
            return false;
    }
    return true;
}

bool WaitForStart(std::int64_t at, const CPlatform& platform, const CProgressFactory& progressFactory,
                  const std::function<void(std::int64_t millis)>& nap)
{
    int cancelFlag = 0;
    const std::int64_t begin = platform.NowMilliseconds();
    CProgress* progress = nullptr;
    // There is no display when the time has already come. The factory gets &progress so that
    // Cancel can clear it, and at - begin as the full length.
    if (progressFactory && at > begin)
        progress = progressFactory(&progress, static_cast<std::uint64_t>(at - begin), &cancelFlag, kTextStartCaption);
    // Taken once, so the slice length stays short even after Cancel has cleared progress.
    const bool window = progress != nullptr;
    std::string shown;
    for (;;) {
        // The wall clock, every slice: after a suspend it has moved on by the time slept.
        const std::int64_t now = platform.NowMilliseconds();
        if (now >= at || cancelFlag)
            break;
        // Either call lets the window's events run, and with them Cancel, which takes the display
        // away (clearing `progress`) and sets the flag.
        const std::string text = StartWaitText(at, now, platform);
        // The text changes at most once a second, so the display is set only on a change.
        if (progress && text != shown)
            progress->SetWaiting(text);
        shown = text;
        if (progress)
            progress->SetProgress(static_cast<std::uint64_t>(std::max<std::int64_t>(now - begin, 0)));
        if (cancelFlag)
            break;
        // Short slices while a window must stay alive; a second at most otherwise, so the clock
        // is read again soon after a wake-up.
        const std::int64_t slice = std::min<std::int64_t>(at - now, window ? 100 : 1000);
        if (nap)
            nap(slice);
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(slice));
    }
    // Skipped when Cancel has already taken the display away.
    if (progress)
        progress->Close();
    return cancelFlag == 0;
}
