// club_list.h: the list file most window tests open: one message definition ("note", from the
// club, "Hello") in `dir`, the SMTP server on this machine's `port` (with `copySize`, when given,
// after it), the POP server on this machine, and the user with a password.
#pragma once

#include <QString>

#include <string>

#include "support/test_files.h"

// The message definition alone, for a test that writes a list of its own.
inline void WriteNote(const std::string& dir)
{
    WriteFile(dir + "/note.msg", "From: Club <club@example.test>\r\nTo: \r\nSubject: Note\r\n\r\nHello\r\n");
}

inline QString WriteClubList(const std::string& dir, int port, const std::string& user, const std::string& password,
                             const std::string& copySize = {})
{
    WriteNote(dir);
    WriteFile(dir + "/club.lst", "0\r\n127.0.0.1:" + std::to_string(port) + (copySize.empty() ? "" : ":" + copySize) +
                                     "\r\n127.0.0.1\r\n" + user + "\r\n" + password + "\r\n" + dir + "/note.msg");
    return QString::fromStdString(dir + "/club.lst");
}
