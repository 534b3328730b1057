/*
 * Reads replies from a CSocketChannel. ReadWholeReply takes bytes until CReplyEnd sees the last
 * line of a reply, keeps at most maxReplyBytes of them, and hands the bytes after the reply back
 * to the channel. ReplyCode reads the leading number. ReadSmtpReply checks that number against
 * kReplySteps, where each step's index gives the expected code and the text of its failure.
 */
#include "transport/reply_reader.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "platform/text.h"

const CReplyExpectation kReplySteps[6] = {
    {250, kTextSmtpServerError},    {220, kTextSmtpNotAvailable},  {354, kTextSmtpDataRefused},
    {221, kTextSmtpQuitRefused},    {334, kTextAuthNotInitiated},  {235, kTextAuthNotCompleted},
};

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Tracks where the current line started, to tell a continuation line ("250-") from the last.
struct CReplyEnd {
    ReplyShape shape;
    char head[4] = {};
    int headLength = 0;

    // Feeds one byte; true when it ends the reply.
    bool Feed(char c)
    {
        if (c != '\n') {
            if (headLength < 4)
                head[headLength++] = c;
            return false;
        }
        // Only an SMTP reply continues past a line: a line such as "250-SIZE" ends in LF without
        // ending the reply, while "250 OK" ends it; in the Line shape every LF ends the reply.
        bool continuation = shape == ReplyShape::Smtp && headLength == 4 && IsDigit(head[0]) &&
                            IsDigit(head[1]) && IsDigit(head[2]) && head[3] == '-';
        headLength = 0;
        return !continuation;
    }
};

}  // namespace

long ReadWholeReply(CSocketChannel& channel, ReplyShape shape, std::chrono::milliseconds wait, std::string& reply)
{
    const std::size_t keep = channel.Limits().maxReplyBytes;
    // The bytes received in all may reach sixteen times what is kept, 65536 when 4096 are kept,
    // before the read fails.
    const std::size_t drainLimit = keep * 16;
    reply.clear();
    CReplyEnd end{shape};
    std::size_t total = 0;
    char buffer[CSocketChannel::kReceiveStep];
    for (;;) {
        long n = channel.Receive(buffer, sizeof buffer, wait);
        if (n < 0)
            return -1;
        if (n == 0)   // peer closed: what came so far is the reply
            return static_cast<long>(reply.size());
        for (long i = 0; i < n; ++i) {
            if (reply.size() < keep)
                reply.push_back(buffer[i]);
            if (end.Feed(buffer[i])) {
                // The bytes after the ending LF belong to the next reply and stay readable for it.
                channel.Unread(std::string_view(buffer + i + 1, static_cast<std::size_t>(n - i - 1)));
                return static_cast<long>(reply.size());
            }
        }
        total += static_cast<std::size_t>(n);
        if (total > drainLimit)
            return -1;
    }
}

int ReplyCode(std::string_view reply)
{
    char first[4] = {};
    // At most three bytes are copied and first[3] stays NUL, so "354 go" gives 354 and a reply
    // that starts with no digit gives 0.
    reply.copy(first, 3);
    return static_cast<int>(std::strtol(first, nullptr, 10));
}

int ReadSmtpReply(CSocketChannel& channel, int step, std::string& lastReply, std::string& errorText,
                  std::chrono::milliseconds wait)
{
    std::string reply;
    if (ReadWholeReply(channel, ReplyShape::Smtp, wait, reply) < 0) {
        // The text has no place for the error number, so it reads as it stands.
        errorText = LoadText(kTextAuthNotCompleted);
        return 0;
    }
    lastReply = std::move(reply);
    int code = ReplyCode(lastReply);
    const CReplyExpectation& expected = kReplySteps[step];
    if (code == expected.code)
        return 1;
    char number[16];
    std::snprintf(number, sizeof number, "%d", code);
    errorText = std::string(number) + ":" + LoadText(expected.textId);
    return 0;
}
