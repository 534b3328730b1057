// net/reply_reader.h: reading whole server replies, and the SMTP reply step table.
//
// A reply is read until it is complete, in 1024-byte receives: for SMTP (RFC 5321 4.2) up to the
// line whose code is not followed by "-", for POP3 up to the first line end. Bytes that arrive
// beyond the end go back to the channel for the next reply, so a reply split across packets is
// never taken for the next one. A reply longer than the channel's maxReplyBytes is cut to that
// size and the rest of it drained; one that never ends within 16 times that size, or a peer that
// stays silent for the wait, fails like a receive failure.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "net/failure.h"

// Replies are received in steps of this size.
inline constexpr std::size_t kReceiveStep = 1024;

enum ReplyStep {
    kStepOk = 0,         // HELO, EHLO, MAIL, RCPT, end of data
    kStepGreeting = 1,
    kStepData = 2,
    kStepQuit = 3,
    kStepAuthStart = 4,
    kStepAuthEnd = 5,
};

struct CReplyExpectation {
    int code;
    int textId;
};
extern const CReplyExpectation kReplySteps[6];

enum class ReplyShape { Smtp, Line };

// The whole-reply rules, fed one receive step at a time, for readers that cannot block.
class CReplyParser {
public:
    enum class Status { More, Done, TooLong };

    // Starts a new reply of `shape`, kept up to `maxReplyBytes`.
    void Start(ReplyShape shape, std::size_t maxReplyBytes);
    // One receive step (at most kReceiveStep bytes). Done: the reply ended within
    // the step, after its first `used` bytes; the rest belongs to the next reply. TooLong: more
    // than 16 times maxReplyBytes arrived without an end.
    Status Feed(std::string_view step, std::size_t& used);
    // What was kept of the reply so far; it is whole after Done.
    std::string& Reply() { return reply; }

private:
    ReplyShape shape = ReplyShape::Smtp;
    std::size_t keep = 0;
    std::size_t total = 0;
    std::string reply;
    char head[4] = {};
    int headLength = 0;
};


// The number in the first three characters, read as strtol does (leading blanks, a sign, digits
// up to the first non-digit); 0 when they hold no number.
int ReplyCode(std::string_view reply);

// The verdict of `step` on a reply read as ReadWholeReply says (`length` -1 for a failed
// receive): 1 when its code is the step's; otherwise `failure` carries the code and
// the step's text, or text 2405 when nothing could be received (then `lastReply` is left as it was).
int JudgeSmtpReply(int step, long length, std::string& reply, std::string& lastReply, CFailure& failure);

