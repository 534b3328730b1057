// CSmtpSession's send run: SendMessage and Deliver, its copies carried by lanes
// (smtp_lane.h), one a connection.
//
// One copy on the wire: MAIL, its RCPTs (in a personalized run each followed by one per Cc/Bcc
// address), DATA, then the header block and the text part in one buffer, dot-stuffed as they are
// copied into it, the attachment parts streamed from the run's parts file in large chunks, and
// the end of data.
#include <cstring>

#include "mime/copy_composer.h"
#include "mime/header_block.h"
#include "recipients/recipients.h"
#include "delivery/delivery_run.h"
#include "net/reply_reader.h"
#include "smtp/smtp_lane.h"
#include "smtp/smtp_session.h"
#include "platform/text.h"
#include "net/tls_client.h"

namespace {

// Appends `text` to `out` with a "." put before every line that begins with one (RFC 5321
// 4.5.2). `lineStart` carries the state across pieces. A bare LF counts as a line end, as lenient
// servers take it, so no piece of the text can pass for the end of data anywhere.
void AppendDotStuffed(std::string& out, std::string_view text, bool& lineStart)
{
    std::size_t at = 0;
    while (at < text.size()) {
        if (lineStart && text[at] == '.')
            out.push_back('.');
        const void* found = std::memchr(text.data() + at, '\n', text.size() - at);
        std::size_t end = found ? static_cast<std::size_t>(static_cast<const char*>(found) - text.data()) + 1
                                : text.size();
        out.append(text.data() + at, end - at);
        lineStart = found != nullptr;
        at = end;
    }
}

}  // namespace

std::size_t ComposeCopyData(CDeliveryRun& run, const CCopy& copy, std::string& data,
                            const std::string* partsPath, std::string& failure)
{
    CMailMessage& message = run.Message();
    // A personalized copy carries one recipient: its number in the run is its row's, from 1.
    CComposedHead head = ComposeHead(message, copy.row >= 0 ? &copy.recipient : nullptr, copy.text, copy.row + 1);
    data.clear();
    if (!run.SignHead(copy, head, partsPath, failure))
        return kNotComposed;
    bool lineStart = true;
    AppendDotStuffed(data, head.Header(), lineStart);
    run.CountCommand(data.size());
    const std::size_t headerSize = data.size();
    AppendDotStuffed(data, head.textPart, lineStart);
    return data.size() - headerSize;
}

int CSmtpSession::SendMessage(CMailMessage& message, std::FILE* logFile, const CRunSettings& settings)
{
    if (!connected) {
        Fail(CFailure::Final("Must be connected"));
        return 0;
    }
    if (!PrepareMessage(message, platform))
        return 0;
    return Deliver(message, logFile, settings) ? 1 : 0;
}

int CSmtpSession::Deliver(CMailMessage& message, std::FILE* logFile, const CRunSettings& settings)
{
    Settle();   // a connect dialogue under way ends first
    if (logFile && socket.Secured()) {
        const std::string line = FillText(kTextLogEncrypted, host, socket.Tls()->Description());
        std::fwrite(line.data(), 1, line.size(), logFile);
    }
    CRunSettings run = settings;
    if (!run.loop)
        run.loop = loop;
    if (connected)
        OpenHelpers(run.connections);
    std::string fromEntry = message.from, fromAddress;
    ParseAddress(fromEntry, fromAddress);
    if (!message.envelopeSender.empty())
        fromAddress = message.envelopeSender;   // VERP: the bounce names the copy
    const std::string mailLine = "MAIL From: <" + fromAddress + ">\r\n";
    std::vector<std::unique_ptr<CSmtpLane>> own;
    own.push_back(std::make_unique<CSmtpLane>(*this, mailLine));
    for (auto& helper : helpers) {
        if (helper->connected)
            own.push_back(std::make_unique<CSmtpLane>(*helper, mailLine));
    }
    std::vector<CLane*> lanes;
    for (auto& l : own)
        lanes.push_back(l.get());
    CDeliveryRun delivery(message, std::move(run), errorText, logFile, ui, platform, progressFactory);
    return Ran(delivery, delivery.Run(lanes, [this] { return loop->RunSlice(); }));
}

int CSmtpSession::Ran(const CDeliveryRun& run, int result)
{
    // The session's own failure stands when it wrote the text last.
    if (failure.text != errorText)
        Fail(run.Failure());
    return result;
}
