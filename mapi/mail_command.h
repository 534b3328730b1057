// mapi/mail_command.h: the local mail system's sendmail interface, as the provider uses it.
//
// The command is /usr/sbin/sendmail, or the words of the environment variable QUILLET_SENDMAIL
// (split at blanks and tabs, no shell quoting) when it is set and not empty: tests point it at a
// capture script, a user at another mail system's sendmail (msmtp, say). It is run directly,
// never through a shell, as `COMMAND -i -- ADDRESS...` with the message on standard input; exit
// status 0 means the mail system took the message. Its own diagnostics go to our standard error.
#pragma once

#include <string>
#include <vector>

inline constexpr const char* kMailCommandVariable = "QUILLET_SENDMAIL";
inline constexpr const char* kDefaultMailCommand = "/usr/sbin/sendmail";

std::vector<std::string> MailCommand();

// True when the command's program exists and may be run (found along PATH when it has no '/').
bool MailCommandAvailable(const std::vector<std::string>& command);

// Runs the command for `addresses` with the file at `messagePath` as standard input and waits
// for it; true when it exits with status 0.
bool RunMailCommand(const std::vector<std::string>& command, const std::vector<std::string>& addresses,
                    const std::string& messagePath);
