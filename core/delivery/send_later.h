// delivery/send_later.h: a run that starts at a time the user chose.
//
// The time is local wall-clock time, "YYYY-MM-DD HH:MM". A run is checked at once (its inputs,
// and here the files its copies need: attachments, a formatted body's images) and then waits
// before its first connection until the platform's clock reaches that time. The clock is read
// again after every short slice of the wait, never counted down from a span: a machine that slept
// past the time starts the run as soon as it wakes.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "message/mail_message.h"
#include "platform/platform.h"
#include "delivery/progress.h"

constexpr int kTextStartUnreadable = 5600;   // %1 the time as given
constexpr int kTextStartPast = 5601;         // %1 the time as given, %2 now
constexpr int kTextStartTooFar = 5602;       // %1 the time as given
constexpr int kTextStartWaiting = 5603;      // %1 the start, %2 how long until then
constexpr int kTextStartCaption = 5604;
constexpr int kTextStartCanceled = 5605;
constexpr int kTextStartOneDay = 5606;       // %1 hours, minutes and seconds
constexpr int kTextStartDays = 5607;         // %1 days, %2 hours, minutes and seconds

// Text `id` with %1 to %2 filled in, as FillText does.
std::string LaterText(int id, const std::string& first = {}, const std::string& second = {});

// The longest a run may be put off.
constexpr std::int64_t kLongestPutOff = 366LL * 24 * 60 * 60 * 1000;

// `text` ("YYYY-MM-DD HH:MM", local time) as milliseconds since the epoch in `at`; false with
// `failure` (quoting `text` as given) when it cannot be read, names no such day or time, has
// passed by the platform's clock, or lies more than 366 days ahead.
bool ParseStartTime(std::string_view text, const CPlatform& platform, std::int64_t& at, std::string& failure);

// `at` as "YYYY-MM-DD HH:MM", local time.
std::string StartTimeText(std::int64_t at, const CPlatform& platform);

// What a waiting run shows: "Sending later: starting at 2027-05-02 08:00, in 17:59:12".
std::string StartWaitText(std::int64_t at, std::int64_t now, const CPlatform& platform);

// The files the copies of `message` need, checked now rather than when the run starts, when
// nobody may be there to answer for them: every attachment (of every row, in a personalized
// run) is a readable file, and a formatted body's images can be read. `mailSystem`: the run goes
// through the local mail system, which takes neither a formatted body nor a signature. False with
// `failure` naming the first that is not so.
bool CheckFilesBeforeStart(CMailMessage& message, bool mailSystem, std::string& failure);

// Waits until the platform's clock reaches `at`, with a progress display from `progressFactory`
// (when given) that counts down and whose Cancel ends the wait. `nap` waits up to the
// milliseconds given, letting a window's events run (a run's poll loop); unset: a plain
// sleep. False when the wait was cancelled.
bool WaitForStart(std::int64_t at, const CPlatform& platform, const CProgressFactory& progressFactory,
                  const std::function<void(std::int64_t millis)>& nap = {});
