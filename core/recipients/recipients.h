// recipients/recipients.h: turning a To text, a plain recipient list or a delimited table into the
// addresses and display names of a send run, and filling a table row into a text.
//
// Entries are separated by an unescaped "," or ";" (escaped: preceded by an odd number of
// backslashes; the backslashes stay in the entry). Duplicates compare whole addresses with ASCII
// letter case folded; the first occurrence is kept. A To text holding '/' or '\' is the path of a
// recipient file.
//
// A table row stands for one recipient: when its e-mail cell holds several entries, the row goes
// to the first of them that is accepted (a valid address, and new when duplicates are discarded);
// the rest of the cell is ignored. A row whose cell yields no recipient is dropped, so data row
// i+1 always belongs to recipient i.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "message/mail_message.h"
#include "platform/user_interface.h"

// Fills recipientInput, recipientAddresses, recipientNames and (for a table file) recipientTable;
// the lists and the table are emptied first. Without a table, cc and bcc join the list. Returns
// 1 when at least one address resulted. A missing file gives no recipients and no message; a
// plain list that cannot be opened or read (a folder, a FIFO, no permission) is reported through
// `ui` with the file-error text, and what was read before the error is kept.
// Time is linear in the input: duplicates are found through a hash of the folded addresses.
int ExpandRecipients(CMailMessage& message, const std::string& recipientInput, int discardDuplicates,
                     CUserInterface& ui);

// Splits `text` into entries and appends the accepted ones; returns how many were appended.
// With discardDuplicates, an address equal to one already in `addresses` (or earlier in `text`)
// is skipped. One call is linear in the text plus the existing list.
int AddRecipients(std::string text, std::vector<std::string>& names, std::vector<std::string>& addresses,
                  int discardDuplicates);

// Splits one entry: the display name stays in `entry`, the bare address goes to `address`.
// Returns 1 when the address is acceptable (an "@" and a "." after it). An entry whose address or
// display name holds CR, LF or NUL is refused with both outputs emptied, so neither can carry an
// SMTP command or a header line even where the result is ignored.
int ParseAddress(std::string& entry, std::string& address);

// Appends `address` unless an equal one (ASCII case ignored) is present; 1 if appended.
// A linear scan: expansion uses its own hashed index instead.
int AddUniqueAddress(std::vector<std::string>& addresses, const std::string& address);

// Smallest index of an unescaped character of `set` in `text`; -1 if none.
int FindUnescapedOneOf(const std::string& text, const std::string& set);

// recipientNames[i] + " <" + recipientAddresses[i] + ">", leading white space removed; empty
// when i is not a recipient index.
void FormatRecipient(const CMailMessage& message, std::string& output, int index);
// The same for a recipient given on its own (recipient_source.h).
void FormatRecipient(const CRecipient& recipient, std::string& output);

