/*
 * Reads and writes a message definition file. Load feeds each header line to ReadHeaderLine until
 * the first empty line. Only if a header announced multipart content does it then collect
 * attachment paths up to the next empty line, and it takes everything after that as the body. Save
 * asks BuildHeader for the header text and writes that text, the attachment lines and the body as
 * one replacement of the file.
 */
#include "storage/message_file.h"

#include <string_view>

#include "mime/header_block.h"
#include "platform/files.h"
#include "storage/file_io.h"
#include "storage/line_reader.h"
#include "storage/resolve_path.h"

namespace {

constexpr std::string_view kMultipartPrefix = "Content-type: Multipart/Mixed; boundary=";

// Header lines the file's own writer produces and the reader has no field for.
constexpr std::string_view kIgnoredPrefixes[] = {"Date: ", "X-mailer: ", "MIME-Version: ", "X-dazed: "};

struct CFieldPrefix {
    std::string_view prefix;
    // Pointer to the CMailMessage string member that receives the rest of a matching line after
    // its prefix.
    std::string CMailMessage::*field;
};

constexpr CFieldPrefix kFieldPrefixes[] = {
    {"From: ", &CMailMessage::from},
    {"To: ", &CMailMessage::to},
    {"Subject: ", &CMailMessage::subject},
    {"Cc: ", &CMailMessage::cc},
    {"Bcc: ", &CMailMessage::bcc},
    {"Organization: ", &CMailMessage::organization},
    {"Reply-to: ", &CMailMessage::replyTo},
    {"X-Confirm-Reading-To: ", &CMailMessage::readReceiptTo},
    {"Return-receipt-to: ", &CMailMessage::returnReceiptTo},
};

// Applies one header line; returns true when it announced attachments.
bool ReadHeaderLine(CMailMessage& message, std::string_view line)
{
    for (std::string_view prefix : kIgnoredPrefixes)
        if (line.starts_with(prefix))
            return false;
    // Tested before the general Priority prefix, which would otherwise swallow it; any other
    // priority value is dropped.
    if (line.starts_with("Priority: urgent")) {
        message.urgent = 1;
        return false;
    }
    if (line.starts_with("Priority: "))
        return false;
    // Matching is case-sensitive, so "from: x" matches no entry and ends up as a custom header.
    for (const auto& entry : kFieldPrefixes)
        if (line.starts_with(entry.prefix)) {
            message.*entry.field = line.substr(entry.prefix.size());
            return false;
        }
    if (line.starts_with(kMultipartPrefix))
        return true;
    // Unknown lines are kept verbatim and given CR LF again, so the block can be written back as
    // it was read.
    message.customHeaders.append(line);
    message.customHeaders += "\r\n";
    return false;
}

} // namespace

int Load(CMailMessage& message, const std::string& name)
{
    message.filePath = ResolvePath(name);
    message.attachments.clear();
    const CFileContent file = ReadWholeFile(message.filePath);
    if (file.error)
        return 0;

    message.customHeaders.clear();
    bool multipart = false;
    CLineReader reader(file.content);
    std::string_view line;
    while (reader.Next(line) && !line.empty())
        multipart = ReadHeaderLine(message, line) || multipart;
    if (multipart)
        while (reader.Next(line) && !line.empty())
            message.attachments.emplace_back(line);
    message.body = reader.Rest();
    return 1;
}

int Save(CMailMessage& message, const CPlatform& platform, int* errorNumber)
{
    BuildHeader(message, "", 0, platform);
    // The pieces view the message's strings in place, so nothing in message may change until
    // ReplaceFile returns.
    std::vector<std::string_view> pieces{message.headerText};
    for (const std::string& path : message.attachments) {
        pieces.emplace_back(path);
        pieces.emplace_back("\r\n");
    }
    if (!message.attachments.empty())
        pieces.emplace_back("\r\n");
    pieces.emplace_back(message.body);
    return ReplaceFile(message.filePath, pieces, CFileAccess::KeepExisting, errorNumber);
}
