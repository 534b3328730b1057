// platform/platform.h: whatever the clock, the host or the operating system decides.
// Code that must repeat exactly in tests (the Date line, the log, the HELO name, temporary
// files, content types) takes a CPlatform; production passes SystemPlatform().
#pragma once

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
};

const CPlatform& SystemPlatform();
