// storage/message_file.h: a message definition's own file, shaped like a mail message.
//
// Layout: the header block as BuildHeader writes it in file mode (ending in an empty line); when
// there are attachments, one path per line and an empty line; then the body, byte for byte, up to
// the end of the file. Lines are written with CR LF; LF-only lines read alike.
//
// Load resolves `name` (ResolvePath) into filePath and empties attachments before it opens the
// file; on failure (no such regular file, read error) every other field keeps its value. Reading
// never fails on content: a line that matches no known prefix becomes a custom header, and a
// header block with no empty line runs to the end of the file. Fields are only ever set, so
// callers load into a cleared record.
//
// Save rebuilds the header block (which sets date and toHeader) and replaces the file at filePath
// all or nothing, keeping its permission bits. Both return 1 on success, 0 on a file error; Save's
// `errorNumber` (when given) receives 0 or why the file could not be written (see ReplaceFile).
#pragma once

#include <string>

#include "message/mail_message.h"
#include "platform/platform.h"

int Load(CMailMessage& message, const std::string& name);
int Save(CMailMessage& message, const CPlatform& platform = SystemPlatform(), int* errorNumber = nullptr);
