// app/run_notice.h: a word on the desktop when a long run ends unseen.
//
// When a run that lasted over a minute ends while none of the program's windows is active, a
// notification (org.freedesktop.Notifications over the session's D-Bus) says how it ended: sent,
// copies left to resume, or the failure, with the run's journal. Every call is asynchronous, the
// server's capabilities first (for whether the body may carry markup, which the texts are escaped
// for), then the notification: without a session bus, without a notification daemon, or with one
// that never answers, the run ends as it always did and nothing waits.
#pragma once

#include <QString>

#include <cstdint>
#include <functional>
#include <string>

struct CSendResult;

struct CRunNoticeText {
    QString summary;
    QString body;
    bool failed = false;
};

class CRunNotice {
public:
    CRunNotice();

    // Milliseconds of a clock that never goes back; tests move it.
    std::function<std::int64_t()> clock;
    // A run that lasted longer than this is worth a word; tests may lower it.
    std::int64_t threshold = 60 * 1000;

    void Began();
    // Whether a run ending now is worth a word: it lasted longer than the threshold, and no window
    // of the program is `active` (has the focus).
    bool Due(bool active) const;

    // What the notification says of the run of `messageName` to `toText` that ended with
    // `result`; `left` copies are left for a resume.
    static CRunNoticeText Describe(const CSendResult& result, const std::string& messageName, const std::string& toText,
                                   int left);
    // Sends `text` to the desktop's notification daemon, if there is one; false without a session bus.
    static bool Notify(const CRunNoticeText& text);
    // Before the program ends: notifications on their way get up to `millis` to reach the daemon.
    static void Flush(int millis);

private:
    std::int64_t began = 0;
};
