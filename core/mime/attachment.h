// mime/attachment.h: one base64 attachment part of a multipart/mixed message, and the content
// type of a file name from the mime.types files.
#pragma once

#include <cstdio>
#include <string>

#include "platform/platform.h"
#include "platform/user_interface.h"

constexpr int kEncodingBase64 = 2;
constexpr std::size_t kMaxContentTypeLength = 80;

// The content type registered for `fileName`'s extension (from its last '.', matched without the
// dot, ASCII case ignored) in platform.MimeTypeFiles(): lines "type/subtype ext1 ext2 ...", '#'
// starting a comment; within a file the first entry for an extension counts, and a later file
// overrides an earlier one. "application/octet-stream" when no file names the extension, when
// the name has no '.', when the type is a text type (they travel base64-encoded as binary), or
// when the type is longer than kMaxContentTypeLength (a cut type would be a wrong label).
std::string LookupContentType(const std::string& fileName, const CPlatform& platform = SystemPlatform());

// Appends (or, without `append`, writes afresh) the part for `path` to `outputPath`:
//   "\r\nContent-Description: \"NAME\"\r\nContent-Type: TYPE;\r\n      name=\"NAME\"\r\n"
//   "Content-Transfer-Encoding: base64"
//   "\r\nContent-Disposition: attachment;\r\n      filename=\"NAME\"\r\n\r\n"
//   the file in base64, 57 bytes (76 characters) a line, every line ending in "\r\n",
//   "\r\n--" + boundary (no line end).
// NAME is the path after its last '/', with control bytes, '"' and '\' shown as '_' so a name
// cannot break the part's header. A NAME holding bytes of 128 or more (header_words.h) is written
// instead as an encoded word in the description and in name=, and as "filename*=" with its RFC
// 2231 value. The file is streamed in constant memory.
//
// A missing path or a folder asks ui.ChooseExistingFile (filter string 2138); the choice replaces
// `path`, Cancel skips the attachment. On success writes string 2427 and the full path to
// `logFile` (when given) and returns 1.
//
// Returns 0 and leaves `outputPath` as it was before the call when anything goes wrong: an
// encoding other than base64, Cancel, a source that cannot be opened or read completely, an
// output that cannot be opened, written completely or closed (a full disk), a work buffer that
// cannot be had, or an output that is the source itself. A part begun before a failure is cut
// off again (the output is truncated to its size before the call), so no partial part can pass
// for a complete one; when even that truncation fails the output is not a regular file or is
// beyond repair, and 0 still says so.
//
// `outputError` (when given) receives 0, or the errno value of a failure to open or write the
// output (ENOSPC for a full disk): the one failure that is the caller's own, not the attachment's.
//
// `shownName` (when not empty) names the part instead of the path's own file name: its label and
// its content type are those of the name the recipient sees.
int WriteAttachmentPart(std::string& path, const std::string& outputPath, const std::string& boundary,
                        int encoding, int append, std::FILE* logFile, CUserInterface& ui,
                        const CPlatform& platform = SystemPlatform(), int* outputError = nullptr,
                        const std::string& shownName = {});
