// storage/list_file.h: the list file, holding the connection settings and the message files.
//
// Lines: "1" or "0" (send through Simple MAPI or SMTP), the SMTP server setting, the POP server,
// the user name, the password (ScramblePassword form; a line without the marker is the password
// in plain text), then one message file path per line. The writer ends every line but the last
// with CR LF. A reader takes LF-only lines and a final line without a line end; a first line other
// than "0" or "1" is the SMTP server (no flag line, flag 0); missing settings lines read empty.
//
// LoadList sets list.listPath to ResolvePath(listName, or "default.lst" when empty) and appends a
// definition for every path line naming a file that loads; other lines (empty, missing, unreadable)
// are dropped silently. It returns the number appended, 0 with the settings untouched when the list
// file cannot be read.
//
// SaveList saves every message file (a failure there is ignored, as the list must still be
// written), then replaces list.listPath all or nothing, readable by its owner only since anyone
// can unscramble the password. 1 on success, 0 when the list file could not be written, and then
// `errorNumber` (when given) says why (see ReplaceFile).
#pragma once

#include <string>

#include "message/mail_message.h"
#include "platform/platform.h"

inline constexpr const char* kDefaultListName = "default.lst";

int LoadList(CMessageList& list, std::string& smtpServer, std::string& popServer, std::string& userName,
             std::string& password, int& useMapi, const std::string& listName);

int SaveList(CMessageList& list, const std::string& smtpServer, const std::string& popServer,
             const std::string& userName, const std::string& password, int useMapi,
             const CPlatform& platform = SystemPlatform(), int* errorNumber = nullptr);
