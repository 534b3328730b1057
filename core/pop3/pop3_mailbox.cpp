/*
 * Runs POP3 mailbox commands over the session's channel. Command sends nothing unless the session
 * is logged in; otherwise it sends one line, reads the status line and accepts it only when it
 * begins "+OK". Stat, Retr and Dele build on Command. Each failure lands in `failure`: Lost when
 * sending or reading fails, Final when the server refuses or the session is not logged in.
 */
#include "pop3/pop3_mailbox.h"

#include <cstdlib>

#include "platform/bytes.h"
#include "platform/text.h"
#include "pop3/pop3_session.h"

bool CPop3Mailbox::ReadLine(std::string& line)
{
    CLoopChannel& channel = session.Channel();
    const long n = channel.ReadReply(ReplyShape::Line, channel.Limits().replyWait, line);
    // An error and a read of zero bytes both count as a lost connection here.
    if (n <= 0) {
        failure = CFailure::Lost(LoadText(kTextSocketError));
        return false;
    }
    return true;
}

bool CPop3Mailbox::Command(const std::string& command, std::string& status)
{
    if (!session.loggedIn) {
        failure = CFailure::Final(LoadText(kTextSocketError));
        return false;
    }
    const std::string line = command + "\r\n";
    if (session.Channel().Send(line) != static_cast<long>(line.size())) {
        failure = CFailure::Lost(LoadText(kTextSocketError));
        return false;
    }
    if (!ReadLine(status))
        return false;
    DropLineEnd(status);
    if (status.compare(0, 3, "+OK") != 0) {
        failure = CFailure::Final(FillText(kTextMailboxRefused, command, status));
        return false;
    }
    return true;
}

bool CPop3Mailbox::Stat(std::size_t& count, std::uint64_t& size)
{
    std::string status;
    if (!Command("STAT", status))
        return false;
    // "+OK count size"
    char* end = nullptr;
    // Parsing starts after "+OK"; strtoull skips the blank, and `end` lets the size be read after
    // the count, so "+OK 2 320" gives count 2 and size 320.
    count = std::strtoull(status.c_str() + 3, &end, 10);
    size = std::strtoull(end, nullptr, 10);
    return true;
}

bool CPop3Mailbox::Retr(std::size_t number, const std::function<void(std::string_view line)>& take)
{
    std::string status;
    if (!Command("RETR " + std::to_string(number), status))
        return false;
    std::string line;
    for (;;) {
        if (!ReadLine(line))
            return false;
        std::string_view content = line;
        // LF is taken off first, then CR, so both "\r\n" and a bare "\n" end a line.
        if (!content.empty() && content.back() == '\n')
            content.remove_suffix(1);
        if (!content.empty() && content.back() == '\r')
            content.remove_suffix(1);
        // The lone dot is tested before dot-stuffing is undone, so a stuffed ".." line is passed
        // on as ".".
        if (content == ".")
            return true;
        // RFC 1939 3: a line that begins with the termination octet has it doubled.
        if (!content.empty() && content[0] == '.')
            content.remove_prefix(1);
        take(content);
    }
}

bool CPop3Mailbox::Dele(std::size_t number)
{
    std::string status;
    return Command("DELE " + std::to_string(number), status);
}
