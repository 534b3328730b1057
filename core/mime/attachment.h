// mime/attachment.h: one base64 attachment part of a multipart/mixed message, and the content
// type of a file name from the mime.types files.
#pragma once

#include <cstdio>
#include <string>

#include "platform/platform.h"
#include "platform/user_interface.h"

constexpr int kEncodingBase64 = 2;

// The content type registered for `fileName`'s extension; "application/octet-stream" when there
// is none, when the name has no '.', or when the type is a text type. At most 80 characters.
std::string LookupContentType(const std::string& fileName, const CPlatform& platform = SystemPlatform());

// Appends (or, without `append`, writes afresh) the part for `path` to `outputPath`: the part
// headers, the file in base64 lines of 76 characters, and "\r\n--" + boundary. The file is
// streamed in constant memory. A missing path or a folder asks `ui` for a file; the choice
// replaces `path`, Cancel skips the attachment. Returns 1 when the part was written.
int WriteAttachmentPart(std::string& path, const std::string& outputPath, const std::string& boundary,
                        int encoding, int append, std::FILE* logFile, CUserInterface& ui,
                        const CPlatform& platform = SystemPlatform());
