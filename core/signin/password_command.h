// signin/password_command.h: takes the password (or an access token) from a command the user
// names, as scripted mail tools do for `pass`, `secret-tool` or `gpg`.
//
// The command runs through /bin/sh -c in a process group of its own, with /dev/null as its
// standard input; the first line of its standard output, without the line end, is the secret.
// It fails, with a text that names why, when the command cannot start, ends with a non-zero
// status or by a signal, writes no first line, or has not finished within `limit` (its whole
// process group is then killed). The failure text carries the first line the command wrote on
// standard error and never anything of its standard output.
#pragma once

#include <chrono>
#include <string>

inline constexpr std::chrono::seconds kPasswordCommandLimit{30};

bool RunPasswordCommand(const std::string& command, std::string& secret, std::string& failureText,
                        std::chrono::milliseconds limit = kPasswordCommandLimit);
