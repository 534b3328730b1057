// platform/platform.h: whatever the clock, the host or the operating system decides.
// Code that must repeat exactly in tests (the Date line, the log, the HELO name, temporary
// files, content types) takes a CPlatform; production passes SystemPlatform().
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

class CPlatform {
public:
    virtual ~CPlatform() = default;
    virtual std::time_t Now() const = 0;                         // the Date line and the log's times
    virtual std::string LocalHostName() const = 0;               // the HELO argument
    virtual std::string TempFolder() const = 0;                  // with no trailing '/'
    // mime.types files to consult, later files overriding earlier ones.
    virtual std::vector<std::string> MimeTypeFiles() const = 0;
    // The log's local date and time in the user's short forms.
    virtual std::string LocalDateText(std::time_t when) const = 0;
    virtual std::string LocalTimeText(std::time_t when) const = 0;
    // Milliseconds since the epoch, for pacing; a clock that only knows seconds gives those.
    virtual std::int64_t NowMilliseconds() const { return static_cast<std::int64_t>(Now()) * 1000; }
    // The local calendar time of `when`, and back (as localtime_r and mktime, daylight saving
    // time decided by the zone).
    virtual std::tm LocalTime(std::time_t when) const;
    virtual std::time_t FromLocalTime(std::tm local) const;
};

// The real machine: time(), gethostname(), $TMPDIR, /etc/mime.types then ~/.mime.types, localtime.
class CPosixPlatform : public CPlatform {
public:
    std::time_t Now() const override;
    std::string LocalHostName() const override;
    std::string TempFolder() const override;
    std::vector<std::string> MimeTypeFiles() const override;
    std::string LocalDateText(std::time_t when) const override;
    std::string LocalTimeText(std::time_t when) const override;
    std::int64_t NowMilliseconds() const override;
};

const CPlatform& SystemPlatform();
