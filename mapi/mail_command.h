// mapi/mail_command.h: the local mail system's sendmail interface, as the provider uses it.
//
// The command is /usr/sbin/sendmail, or the words of the environment variable QUILLET_SENDMAIL
// (split at blanks and tabs, no shell quoting) when it is set and not empty: tests point it at a
// capture script, a user at another mail system's sendmail (msmtp, say). It is run directly,
// never through a shell, as `COMMAND -i -- ADDRESS...` with the message on standard input; exit
// status 0 means the mail system took the message. What it writes on its standard error is kept
// for the failure text and passed on to our standard error.
#pragma once

#include <string>
#include <vector>

inline constexpr const char* kMailCommandVariable = "QUILLET_SENDMAIL";
inline constexpr const char* kDefaultMailCommand = "/usr/sbin/sendmail";

std::vector<std::string> MailCommand();

// True when the command's program exists and may be run (found along PATH when it has no '/').
bool MailCommandAvailable(const std::vector<std::string>& command);

// Runs the command for `addresses` with the file at `messagePath` as standard input and waits
// for it; true when it exits with status 0. On failure `diagnostic` says why in one line: what
// the command wrote on its standard error, or how it ended when it wrote nothing.
bool RunMailCommand(const std::vector<std::string>& command, const std::vector<std::string>& addresses,
                    const std::string& messagePath, std::string& diagnostic);

// `text` as one line of at most `limit` bytes: lines trimmed, blank ones left out, the rest
// joined with "; ", control characters dropped.
std::string OneLineDiagnostic(const std::string& text, std::size_t limit = 1000);
