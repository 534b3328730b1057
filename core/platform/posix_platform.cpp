/*
 * Answers the CPlatform questions from the real machine: the system clock, the host name, the
 * TMPDIR and HOME environment variables, and the C library's local time and strftime. The two
 * CPlatform base methods for local calendar time are defined here too, so every platform inherits
 * them unless it overrides them.
 */
#include "platform/platform.h"

#include <chrono>
#include <climits>
#include <cstdlib>
#include <unistd.h>

std::time_t CPosixPlatform::Now() const { return std::time(nullptr); }

std::int64_t CPosixPlatform::NowMilliseconds() const
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::tm CPlatform::LocalTime(std::time_t when) const
{
    std::tm local{};
    localtime_r(&when, &local);
    return local;
}

std::time_t CPlatform::FromLocalTime(std::tm local) const
{
    // -1 lets mktime decide daylight saving time from the zone, whatever the copied-in value said.
    local.tm_isdst = -1;
    return std::mktime(&local);
}

std::string CPosixPlatform::LocalHostName() const
{
    char name[HOST_NAME_MAX + 1] = {};
    // The buffer starts zeroed and one byte is held back, so a name that gethostname cuts short
    // still ends in a NUL.
    if (gethostname(name, sizeof name - 1) != 0)
        return "localhost";
    return name;
}

std::string CPosixPlatform::TempFolder() const
{
    const char* dir = std::getenv("TMPDIR");
    std::string folder = (dir && *dir) ? dir : "/tmp";
    // A lone "/" is kept: TMPDIR=/var/tmp// gives /var/tmp, and TMPDIR=/// gives /.
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    return folder;
}

std::vector<std::string> CPosixPlatform::MimeTypeFiles() const
{
    std::vector<std::string> files{"/etc/mime.types"};
    if (const char* home = std::getenv("HOME"); home && *home)
        files.push_back(std::string(home) + "/.mime.types");
    return files;
}

static std::string FormatLocal(std::time_t when, const char* pattern)
{
    std::tm local{};
    if (!localtime_r(&when, &local))
        return {};
    char text[128];
    // strftime gives 0 when the text would not fit in 128 bytes, so such a result comes back as an
    // empty string.
    std::size_t n = std::strftime(text, sizeof text, pattern, &local);
    return std::string(text, n);
}

// %x and %X follow LC_TIME, which the program sets from the user's locale at start-up.
std::string CPosixPlatform::LocalDateText(std::time_t when) const { return FormatLocal(when, "%x"); }
std::string CPosixPlatform::LocalTimeText(std::time_t when) const { return FormatLocal(when, "%X"); }

const CPlatform& SystemPlatform()
{
    static const CPosixPlatform platform;
    return platform;
}
