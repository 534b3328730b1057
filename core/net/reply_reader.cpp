/*
 * Carries out the whole-reply rules fed one receive at a time, along with the SMTP step table and
 * the verdict on a reply. Feed walks a step line by line: it keeps at most `keep` bytes, collects
 * the first four characters of each line even when a line spans two steps, and stops at the first
 * line that does not continue the reply. ReplyCode reads a reply's code, and JudgeSmtpReply
 * compares that code with the entry of kReplySteps for the step.
 */
#include "net/reply_reader.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/text.h"

// Indexed by ReplyStep: each entry gives the code the step expects and the text used when a
// different code comes back.
const CReplyExpectation kReplySteps[6] = {
    {250, kTextSmtpServerError},    {220, kTextSmtpNotAvailable},  {354, kTextSmtpDataRefused},
    {221, kTextSmtpQuitRefused},    {334, kTextAuthNotInitiated},  {235, kTextAuthNotCompleted},
};

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

void CReplyParser::Start(ReplyShape newShape, std::size_t maxReplyBytes)
{
    shape = newShape;
    keep = maxReplyBytes;
    total = 0;
    reply.clear();
    headLength = 0;
}

CReplyParser::Status CReplyParser::Feed(std::string_view step, std::size_t& used)
{
    // A line at a time: the bytes kept go in whole, and only a line's start is looked at.
    std::size_t at = 0;
    while (at < step.size()) {
        // lineEnd is the position of the '\n'; when a step has none, it is the step's end, and the
        // loop breaks with the line still open.
        const void* found = std::memchr(step.data() + at, '\n', step.size() - at);
        const std::size_t lineEnd = found ? static_cast<std::size_t>(static_cast<const char*>(found) - step.data())
                                          : step.size();
        const std::size_t end = found ? lineEnd + 1 : lineEnd;
        // Bytes past `keep` are read and dropped. With keep 512 and a 600-byte line, 512 bytes are
        // kept and the reply still ends at the '\n'.
        if (reply.size() < keep)
            reply.append(step.data() + at, std::min(end - at, keep - reply.size()));
        // Enough of the line's start to tell a continuation line ("250-") from the last.
        for (std::size_t i = at; i < lineEnd && headLength < 4; ++i)
            head[headLength++] = step[i];
        at = end;
        if (!found)
            break;
        // "250-SIZE" continues the reply and "250 OK" ends it; a Line-shape reply ends at its
        // first line.
        const bool continuation = shape == ReplyShape::Smtp && headLength == 4 && IsDigit(head[0]) &&
                                  IsDigit(head[1]) && IsDigit(head[2]) && head[3] == '-';
        headLength = 0;
        if (!continuation) {
            // `used` counts the '\n', so the caller keeps step[used..] for the next reply.
            used = end;
            return Status::Done;
        }
    }
    // Only steps that did not end the reply are counted. With keep 512, the parser gives up once
    // more than 8192 bytes have arrived without an end.
    total += step.size();
    return total > keep * 16 ? Status::TooLong : Status::More;
}


int ReplyCode(std::string_view reply)
{
    // Zero-filled, so a reply shorter than three characters still leaves a terminated string for
    // strtol.
    char first[4] = {};
    reply.copy(first, 3);
    return static_cast<int>(std::strtol(first, nullptr, 10));
}

int JudgeSmtpReply(int step, long length, std::string& reply, std::string& lastReply, CFailure& failure)
{
    if (length < 0) {
        // The text has no place for the error number, so it reads as it stands.
        failure = CFailure::Lost(LoadText(kTextAuthNotCompleted));
        return 0;
    }
    // Moved out, so `reply` must not be relied on afterwards; `lastReply` keeps the text for the
    // failure report.
    lastReply = std::move(reply);
    int code = ReplyCode(lastReply);
    const CReplyExpectation& expected = kReplySteps[step];
    if (code == expected.code)
        return 1;
    char number[16];
    // The refusal carries the code actually received, followed by ':' and the step's text.
    std::snprintf(number, sizeof number, "%d", code);
    failure = CFailure::Refused(lastReply, std::string(number) + ":" + LoadText(expected.textId));
    return 0;
}


