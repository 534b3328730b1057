#include "net/server_address.h"

#include <algorithm>
#include <cstdlib>

namespace {

// The column order has to match ServerSecurity's values, because SecurityOf casts the column index
// to that type.
constexpr const char* kSchemes[2][3] = {{"smtp", "smtp+starttls", "smtps"}, {"pop3", "pop3+stls", "pop3s"}};

// A decimal number as atoi reads it; 0 when there is none.
int NumberAt(const std::string& text)
{
    // "99999999999" becomes 0x7FFFFFFF, "-5" becomes 0, and "abc" becomes 0; strtol stops at the
    // first non-digit, so "587:20" gives 587.
    long value = std::strtol(text.c_str(), nullptr, 10);
    if (value > 0x7FFFFFFF)
        return 0x7FFFFFFF;
    return value < 0 ? 0 : static_cast<int>(value);
}

std::string Lower(std::string text)
{
    // Only ASCII letters change, whatever the locale, so "SMTPS" matches "smtps".
    for (char& c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// The security `scheme` names for `protocol`; false when it names none.
bool SecurityOf(const std::string& scheme, ServerProtocol protocol, ServerSecurity& security)
{
    const std::string lower = Lower(scheme);
    for (int i = 0; i < 3; ++i) {
        if (lower == kSchemes[static_cast<int>(protocol)][i]) {
            security = static_cast<ServerSecurity>(i);
            return true;
        }
    }
    return false;
}

}  // namespace

std::string SplitScheme(const std::string& setting, ServerProtocol protocol, ServerSecurity& security)
{
    security = ServerSecurity::Plain;
    const std::size_t mark = setting.find("://");
    if (mark == std::string::npos || !SecurityOf(setting.substr(0, mark), protocol, security))
        return setting;
    return setting.substr(mark + 3);
}

CServerAddress ParseServerAddress(const std::string& setting, ServerProtocol protocol)
{
    CServerAddress address;
    std::string rest = setting;
    bool schemeWritten = false;
    // A written but unknown scheme is still stripped from the host; knownScheme stays false and
    // the security keeps its default.
    if (const std::size_t mark = setting.find("://"); mark != std::string::npos) {
        schemeWritten = true;
        address.knownScheme = SecurityOf(setting.substr(0, mark), protocol, address.security);
        rest = setting.substr(mark + 3);
    }
    std::size_t colon;
    // A bracketed address such as "[::1]:25" gives host "::1"; the brackets let an IPv6 address
    // stand in front of a port.
    if (!rest.empty() && rest[0] == '[') {
        const std::size_t close = rest.find(']');
        if (close == std::string::npos) {
            address.host = rest;   // no address can be made of it: connecting says so
            return address;
        }
        address.host = rest.substr(1, close - 1);
        // Anything other than ':' straight after ']' means the setting has no port.
        colon = rest.compare(close + 1, 1, ":") == 0 ? close + 1 : std::string::npos;
    } else if (protocol == ServerProtocol::Pop3 && !schemeWritten) {
        // The POP server has always been a bare host (a bare IPv6 address among them).
        address.host = rest;
        return address;
    } else {
        // The host ends at the first colon: "host:587:20" gives host "host".
        colon = rest.find(':');
        address.host = rest.substr(0, colon);
    }
    if (colon == std::string::npos)
        return address;
    rest = rest.substr(colon + 1);
    // Fields not written keep CServerAddress's defaults; "587:20" sets port 587 and copySize 20.
    address.port = NumberAt(rest);
    if (const std::size_t second = rest.find(':'); second != std::string::npos)
        address.copySize = NumberAt(rest.substr(second + 1));
    return address;
}

int DefaultPort(ServerProtocol protocol, ServerSecurity security, int plainPort)
{
    // SMTP with STARTTLS uses 587 and SMTP with TLS uses 465, POP3 with TLS uses 995, and every
    // other case, POP3's STLS among them, falls back to the caller's plainPort.
    if (protocol == ServerProtocol::Smtp) {
        if (security == ServerSecurity::StartTls)
            return 587;
        if (security == ServerSecurity::Tls)
            return 465;
    } else if (security == ServerSecurity::Tls) {
        return 995;
    }
    return plainPort;
}

std::string SchemeName(ServerProtocol protocol, ServerSecurity security)
{
    // Both values are used as indices without a check, so they must lie within the table.
    return kSchemes[static_cast<int>(protocol)][static_cast<int>(security)];
}

bool IsLoopbackHost(const std::string& host)
{
    const std::string lower = Lower(host);
    // Only these two spellings of the IPv6 loopback are recognised; a shortened form such as
    // "::0:1" falls through to the dotted-quad test and fails there.
    if (lower == "localhost" || lower == "localhost." || lower == "::1" || lower == "0:0:0:0:0:0:0:1")
        return true;
    // 127.x.y.z written as a dotted quad.
    int parts = 0;
    std::size_t at = 0;
    while (at <= lower.size()) {
        const std::size_t dot = std::min(lower.find('.', at), lower.size());
        const std::string part = lower.substr(at, dot - at);
        if (part.empty() || part.size() > 3 || part.find_first_not_of("0123456789") != std::string::npos ||
            std::atoi(part.c_str()) > 255)
            return false;
        if (parts == 0 && std::atoi(part.c_str()) != 127)
            return false;
        ++parts;
        at = dot + 1;
    }
    return parts == 4;
}

bool PasswordInClear(const std::string& setting)
{
    const CServerAddress address = ParseServerAddress(setting, ServerProtocol::Smtp);
    return address.knownScheme && address.security == ServerSecurity::Plain && !address.host.empty() &&
           !IsLoopbackHost(address.host);
}
