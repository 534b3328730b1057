// recipients/recipients.h: turning a To text, a plain recipient list or a delimited table into the
// addresses and display names of a send run, and filling a table row into a text.
//
// Entries are separated by an unescaped "," or ";" (escaped: preceded by an odd number of
// backslashes; the backslashes stay in the entry). Duplicates compare whole addresses with ASCII
// letter case folded. A To text holding '/' or '\' is the path of a recipient file.
#pragma once

#include <string>
#include <vector>

#include "message/mail_message.h"
#include "platform/user_interface.h"

// Fills recipientInput, recipientAddresses, recipientNames and (for a table file) recipientTable.
// Without a table, cc and bcc join the list. Returns 1 when at least one address resulted.
// File errors on a plain list are shown through `ui` with the file-error texts.
int ExpandRecipients(CMailMessage& message, const std::string& recipientInput, int discardDuplicates,
                     CUserInterface& ui);

// Splits `text` into entries and appends the accepted ones; returns how many were appended.
int AddRecipients(std::string text, std::vector<std::string>& names, std::vector<std::string>& addresses,
                  int discardDuplicates);

// Splits one entry: the display name stays in `entry`, the bare address goes to `address`.
// Returns 1 when the address is acceptable. Refuses CR, LF and NUL in either part.
int ParseAddress(std::string& entry, std::string& address);

// Appends `address` unless an equal one (ASCII case ignored) is present; 1 if appended.
int AddUniqueAddress(std::vector<std::string>& addresses, const std::string& address);

// Smallest index of an unescaped character of `set` in `text`; -1 if none.
int FindUnescapedOneOf(const std::string& text, const std::string& set);

// recipientNames[i] + " <" + recipientAddresses[i] + ">", leading white space removed.
void FormatRecipient(const CMailMessage& message, std::string& output, int index);

// Replaces every occurrence of `search` (not empty) left to right; inserted text is not rescanned.
void ReplaceAll(std::string& target, const std::string& search, const std::string& replacement);
