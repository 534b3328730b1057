#include "system_info.h"

#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <type_traits>

#include "platform/text.h"

namespace {

enum class ValueKind { Integer, Real };

struct CCheckedFormat {
    std::string format;
    char conversion = 0;  // 0 when the text shows no value
};

// Checks a format from the string table and rewrites its conversion with the length modifier of
// the value actually passed ("%d" becomes "%ld"), so a replaced text can neither read arguments
// that are not there nor write through %n. Returns nothing when the format is unusable.
std::optional<CCheckedFormat> CheckFormat(const std::string& format, ValueKind kind)
{
    CCheckedFormat checked;
    int conversions = 0;
    const std::size_t n = format.size();
    for (std::size_t i = 0; i < n; ++i) {
        if (format[i] != '%') {
            checked.format += format[i];
            continue;
        }
        if (i + 1 < n && format[i + 1] == '%') {
            checked.format += "%%";
            ++i;
            continue;
        }
        std::string conversionSpec = "%";
        std::size_t j = i + 1;
        while (j < n && std::strchr("-+ #0", format[j]) != nullptr)
            conversionSpec += format[j++];
        auto digits = [&] {
            std::size_t start = j;
            while (j < n && format[j] >= '0' && format[j] <= '9')
                conversionSpec += format[j++];
            return j - start <= 3;  // a width beyond 999 is no translation
        };
        if (!digits())
            return std::nullopt;
        if (j < n && format[j] == '.') {
            conversionSpec += format[j++];
            if (!digits())
                return std::nullopt;
        }
        while (j < n && std::strchr("hlLqjzt", format[j]) != nullptr)
            ++j;
        if (j >= n || ++conversions > 1)
            return std::nullopt;
        const char conversion = format[j];
        if (kind == ValueKind::Integer && std::strchr("diu", conversion) != nullptr)
            conversionSpec += conversion == 'u' ? "lu" : "ld";
        else if (kind == ValueKind::Real && std::strchr("fFeEgG", conversion) != nullptr)
            conversionSpec += conversion;
        else
            return std::nullopt;
        checked.format += conversionSpec;
        checked.conversion = conversion;
        i = j;
    }
    return checked;
}

template <typename Value>
bool FormatText(std::string& out, int textId, ValueKind kind, Value value, std::size_t bufferSize)
{
    const std::optional<CCheckedFormat> checked = CheckFormat(LoadText(textId), kind);
    if (!checked || checked->format.empty())
        return false;
    const char* format = checked->format.c_str();
    std::string buffer(bufferSize, '\0');
    int length = 0;
    if constexpr (std::is_floating_point_v<Value>)
        length = std::snprintf(buffer.data(), bufferSize, format, value);
    else if (checked->conversion == 'u')  // checked as %lu
        length = std::snprintf(buffer.data(), bufferSize, format, static_cast<unsigned long>(value));
    else  // %ld, or no conversion at all
        length = std::snprintf(buffer.data(), bufferSize, format, static_cast<long>(value));
    if (length < 0)
        return false;
    buffer.resize(std::min<std::size_t>(static_cast<std::size_t>(length), bufferSize - 1));
    out = buffer;
    return true;
}

constexpr double kKiloByte = 1024.0;
constexpr double kMegaByte = 1048576.0;
constexpr double kGigaByte = 1073741824.0;
constexpr std::size_t kSizeBuffer = 1024;

// A double outside long's range would make the conversion undefined.
long ToLong(double x)
{
    if (!(x > static_cast<double>(LONG_MIN)))
        return LONG_MIN;
    return static_cast<long>(x);  // callers pass values below 1024
}

// Block counts times block size, saturating rather than wrapping past 64 bits.
std::uint64_t Multiply(std::uint64_t a, std::uint64_t b)
{
    std::uint64_t product = 0;
    return __builtin_mul_overflow(a, b, &product) ? UINT64_MAX : product;
}

} // namespace

std::uint64_t GetFreeDiskSpace(const std::string& path, std::uint64_t* total)
{
    if (total != nullptr)
        *total = 0;
    if (path.empty())
        return 0;
    struct statvfs info {};
    if (statvfs(path.c_str(), &info) != 0)
        return 0;
    // f_bavail, not f_bfree: the blocks kept for root are not free to the user.
    if (total != nullptr)
        *total = Multiply(info.f_blocks, info.f_frsize);
    return Multiply(info.f_bavail, info.f_frsize);
}

void FormatByteSize(std::string& out, double x)
{
    // A NaN fails every comparison and ends in the GB row.
    if (x < kKiloByte) {
        FormatText(out, kTextBytes, ValueKind::Integer, ToLong(x), kSizeBuffer);
    } else if (x < kMegaByte) {
        FormatText(out, kTextKiloBytes, ValueKind::Real, x / kKiloByte, kSizeBuffer);
    } else if (x <= kGigaByte) {
        FormatText(out, kTextMegaBytes, ValueKind::Real, x / kMegaByte, kSizeBuffer);
    } else if (!FormatText(out, kTextGigaBytes, ValueKind::Real, x / kGigaByte, kSizeBuffer)) {
        FormatText(out, kTextMegaBytes, ValueKind::Real, x / kMegaByte, kSizeBuffer);
    }
}

std::uint64_t GetTotalPhysicalMemory()
{
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long pageSize = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || pageSize <= 0)
        return 0;
    return Multiply(static_cast<std::uint64_t>(pages), static_cast<std::uint64_t>(pageSize));
}

std::uint64_t GetAvailablePhysicalMemory(const std::string& meminfo)
{
    std::ifstream file(meminfo);
    std::string line;
    while (std::getline(file, line)) {
        if (line.rfind("MemAvailable:", 0) != 0)
            continue;
        unsigned long long kilobytes = 0;
        char unit[8] = {};
        if (std::sscanf(line.c_str() + 13, "%llu %7s", &kilobytes, unit) == 2 && std::strcmp(unit, "kB") == 0)
            return Multiply(kilobytes, 1024);
        break;
    }
    // Free pages leave out the page cache the kernel would give back, but they are never more
    // than what is available.
    const long pages = sysconf(_SC_AVPHYS_PAGES);
    const long pageSize = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || pageSize <= 0)
        return 0;
    return Multiply(static_cast<std::uint64_t>(pages), static_cast<std::uint64_t>(pageSize));
}

bool FormatMemorySize(std::string& out, std::uint64_t bytes)
{
    return FormatText(out, kTextKbFree, ValueKind::Integer, static_cast<unsigned long>(bytes >> 10), 80);
}
