/*
 * Turns server replies and connection errors into CFailure values and user texts. EnhancedStatus
 * takes an RFC 3463 code off the front of a reply's text. Refused pairs that code with the one
 * ReplyCode reads and decides from it whether a retry may succeed, while Lost and Final build
 * failures that had no reply.
 */
#include "net/failure.h"

#include <netdb.h>

#include <cerrno>
#include <cstring>

#include "net/reply_reader.h"
#include "platform/text.h"

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Up to three digits at `at`; their count (0 when none, or more than `most`).
std::size_t Digits(std::string_view text, std::size_t at, std::size_t most)
{
    std::size_t n = 0;
    while (at + n < text.size() && IsDigit(text[at + n]))
        ++n;
    return n <= most ? n : 0;
}

}  // namespace

std::string ServerName(const std::string& host, int port)
{
    // Any ':' marks an IPv6 literal: "::1" and 2525 give "[::1]:2525".
    return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::string ConnectCause(const std::string& host, int port, int error, int nameError)
{
    // Resolver errors name the host alone, since no port was tried; only a name that resolved
    // falls through to the connect's errno.
    if (nameError == EAI_NONAME || nameError == EAI_NODATA || nameError == EAI_FAIL)
        return FillText(kTextConnectNoHost, host);
    if (nameError != 0)
        return FillText(kTextConnectOther, host, gai_strerror(nameError));
    const std::string server = ServerName(host, port);
    switch (error) {
    case ECONNREFUSED:
        return FillText(kTextConnectRefused, server);
    case ETIMEDOUT:
        return FillText(kTextConnectTimedOut, server);
    default:
        return FillText(kTextConnectOther, server, std::strerror(error));
    }
}

std::string EnhancedStatus(std::string_view reply)
{
    // "NNN[ -]c.sss.ddd" (RFC 3463 2): class 2, 4 or 5, subject up to 3 digits, detail up to 3.
    if (reply.size() < 9 || (reply[3] != ' ' && reply[3] != '-'))
        return {};
    const std::size_t start = 4;
    const char klass = reply[start];
    if (klass != reply[0] || (klass != '2' && klass != '4' && klass != '5') || reply[start + 1] != '.')
        return {};
    const std::size_t subject = Digits(reply, start + 2, 3);
    if (subject == 0 || start + 2 + subject >= reply.size() || reply[start + 2 + subject] != '.')
        return {};
    const std::size_t detailAt = start + 3 + subject;
    const std::size_t detail = Digits(reply, detailAt, 3);
    if (detail == 0)
        return {};
    const std::size_t end = detailAt + detail;
    if (end < reply.size() && reply[end] != ' ' && reply[end] != '\r' && reply[end] != '\n')
        return {};
    return std::string(reply.substr(start, end - start));
}

CFailure CFailure::Refused(std::string_view reply, std::string text)
{
    CFailure failure;
    failure.code = ReplyCode(reply);
    failure.enhanced = EnhancedStatus(reply);
    // A reply without a code (the server hung up mid-line) promises nothing either way.
    failure.temporary = failure.code == 0 || (failure.code >= 400 && failure.code < 500);
    failure.text = std::move(text);
    return failure;
}

CFailure CFailure::Lost(std::string text)
{
    CFailure failure;
    failure.temporary = true;
    failure.text = std::move(text);
    return failure;
}

CFailure CFailure::Final(std::string text)
{
    CFailure failure;
    failure.text = std::move(text);
    return failure;
}
