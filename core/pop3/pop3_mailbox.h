// pop3/pop3_mailbox.h: reading and deleting the messages of a POP3 mailbox (RFC 1939) over a
// session that has logged in (pop3_session.h): STAT, RETR and DELE.
//
// RETR hands the message over one line at a time, dot-stuffing undone and the line end taken
// off, so a message of any size costs one line of memory. A line longer than the channel's reply
// limit comes cut to it (the rest drained); one that never ends within 16 times the limit fails
// like a lost connection. DELE only marks a message: the server removes it when QUIT ends the
// session, so a connection lost before that deletes nothing.
//
// Every command fails with Failure() set: Final with the server's "-ERR" line when it refused,
// Lost when no whole answer came. Commands are sent only while logged in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "net/failure.h"

class CPop3Session;

class CPop3Mailbox {
public:
    explicit CPop3Mailbox(CPop3Session& session) : session(session) {}

    // The number of messages and their total size.
    bool Stat(std::size_t& count, std::uint64_t& size);
    // Message `number`, line by line through `line`. The message is read to its end whatever
    // `line` does, so the session can go on.
    bool Retr(std::size_t number, const std::function<void(std::string_view line)>& line);
    bool Dele(std::size_t number);

    const CFailure& Failure() const { return failure; }

private:
    // Sends `command` and reads its status line; true for "+OK".
    bool Command(const std::string& command, std::string& status);
    bool ReadLine(std::string& line);

    CPop3Session& session;
    CFailure failure;
};
