// CSmtpSession as the destination of a delivery run: SendMessage, PrepareMessage and Deliver.
//
// One copy on the wire: MAIL, its RCPTs (in a personalized run each followed by one per Cc/Bcc
// address), DATA, then the header block and the text part in one buffer, dot-stuffed as they are
// copied into it, the attachment parts streamed from the run's parts file in large chunks, and
// the end of data.
#include <cstring>

#include "mime/copy_composer.h"
#include "mime/header_block.h"
#include "recipients/recipients.h"
#include "transport/delivery_run.h"
#include "transport/mapi_mailer.h"
#include "transport/reply_reader.h"
#include "transport/smtp_lane.h"
#include "transport/smtp_session.h"
#include "platform/text.h"
#include "transport/tls_client.h"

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

std::size_t ComposeCopyData(CDeliveryRun& run, const CCopy& copy, std::string& data)
{
    CMailMessage& message = run.Message();
    const CComposedHead head = ComposeHead(message, copy.row >= 0 ? &copy.recipient : nullptr, copy.text);
    data.clear();
    bool lineStart = true;
    AppendDotStuffed(data, head.Header(), lineStart);
    run.CountCommand(data.size());
    const std::size_t headerSize = data.size();
    AppendDotStuffed(data, head.textPart, lineStart);
    return data.size() - headerSize;
}

int CSmtpSession::SendMessage(CMailMessage& message, std::FILE* logFile)
{
    if (!mapiMailer && !destination && !connected) {
        Fail(CFailure::Final("Must be connected"));
        return 0;
    }
    if (!PrepareMessage(message))
        return 0;
    return Deliver(message, logFile) ? 1 : 0;
}

int CSmtpSession::PrepareMessage(CMailMessage& message)
{
    if (!BuildHeader(message, mailerName, 1, platform))
        return 0;
    if (message.body.size() < 2 || message.body.compare(message.body.size() - 2, 2, "\r\n") != 0)
        message.body += "\r\n";
    return 1;
}

int CSmtpSession::Deliver(CMailMessage& message, std::FILE* logFile)
{
    CRunSettings settings{copySize, discardDuplicates, pauseEvery, pauseMillis, pause, record, skip, limit, taken, loop};
    std::unique_ptr<CDestination> own;
    CDestination* target = destination;
    if (!target) {
        if (mapiMailer) {
            // No connection step precedes this path, so nothing else would clear an earlier
            // run's text, which would turn this run's success into a failure.
            ClearFailure();
            own = MakeMapiDestination(message);
        } else {
            if (logFile && socket.Secured()) {
                const std::string line = FillText(kTextLogEncrypted, host, socket.Tls()->Description());
                std::fwrite(line.data(), 1, line.size(), logFile);
            }
            if (connections > 1 || pipelining)
                return DeliverOverLanes(message, logFile, settings);
            own = std::make_unique<CSmtpDestination>(*this, message);
        }
        target = own.get();
    }
    CDeliveryRun run(message, *target, settings, errorText, logFile, ui, platform, progressFactory);
    return Ran(run, run.Run());
}

int CSmtpSession::Ran(const CDeliveryRun& run, int result)
{
    // The session's own failure stands when it wrote the text last (a lock-step exchange).
    if (failure.text != errorText)
        Fail(run.Failure());
    return result;
}

int CSmtpSession::DeliverOverLanes(CMailMessage& message, std::FILE* logFile, const CRunSettings& settings)
{
    if (connected)
        OpenHelpers();
    // The run asks it only how copies are composed; the lanes carry them.
    CSmtpDestination composing(*this, message);
    std::vector<std::unique_ptr<CSmtpLane>> own;
    own.push_back(std::make_unique<CSmtpLane>(*this, composing.MailLine()));
    for (auto& helper : helpers) {
        if (helper->connected)
            own.push_back(std::make_unique<CSmtpLane>(*helper, composing.MailLine()));
    }
    std::vector<CLane*> lanes;
    for (auto& l : own)
        lanes.push_back(l.get());
    CDeliveryRun run(message, composing, settings, errorText, logFile, ui, platform, progressFactory);
    return Ran(run, run.Run(lanes, [this] { return loop->RunSlice(); }));
}

CSmtpDestination::CSmtpDestination(CSmtpSession& session, const CMailMessage& message) : session(session)
{
    std::string fromEntry = message.from, fromAddress;
    ParseAddress(fromEntry, fromAddress);
    if (!message.envelopeSender.empty())
        fromAddress = message.envelopeSender;
    mailLine = "MAIL From: <" + fromAddress + ">\r\n";
}

bool CSmtpDestination::StartCopy(CDeliveryRun& run)
{
    run.Log(mailLine);
    const int accepted = session.Exchange(SmtpState::Mail, mailLine);
    run.CountCommand(mailLine.size());
    return Judged(run, accepted);
}

bool CSmtpDestination::AddRecipient(CDeliveryRun& run, const std::string& address)
{
    const std::string line = RcptLine(address);
    // A refused recipient is that recipient's outcome: its text stays, the copy goes on.
    const bool accepted = Judged(run, session.Exchange(SmtpState::Rcpt, line));
    run.Outcome().replies.push_back(session.socket.ReplyLength() >= 0 ? session.lastReply : std::string());
    run.CountCommand(line.size());
    run.Log(line);
    return accepted;
}

bool CSmtpDestination::DiscardCopy(CDeliveryRun& run)
{
    return Judged(run, session.Exchange(SmtpState::Rset, "RSET\r\n"));
}

bool CSmtpDestination::Judged(CDeliveryRun& run, int accepted)
{
    if (!accepted)
        run.Outcome().failure = session.failure;
    return accepted == 1;
}

CDestination::End CSmtpDestination::EndCopy(CDeliveryRun& run, const CCopy& copy)
{
    const int accepted = session.Exchange(SmtpState::Data, "DATA\r\n");
    run.CountCommand(6);
    if (!Judged(run, accepted))
        return End::Failed;
    session.state = SmtpState::Content;

    CMailMessage& message = run.Message();
    const std::size_t textSize = ComposeCopyData(run, copy, data);
    run.Log(message.subject + "\r\n");

    bool endSent = false;
    if (message.attachments.empty()) {
        // Header, text and the end of data in one write.
        data += "\r\n.\r\n";
        endSent = session.SendText(data);
        if (endSent)
            run.CountData(textSize + 5);
    } else {
        bool sending = session.SendText(data) == 1;
        if (sending)
            run.CountData(textSize);
        const bool abandon = run.StreamParts(copy, sending, [&](std::string_view chunk) {
            if (!session.SendText(chunk))
                return false;
            run.CountData(chunk.size());
            return true;
        });
        if (abandon) {
            // No end of data: the server discards the transaction when the connection drops.
            session.Drop();
            return End::Abandoned;
        }
        const std::string_view closing = CopyClosing(true);
        endSent = sending && session.SendText(std::string(closing) + "\r\n.\r\n");
        if (endSent)
            run.CountData(closing.size() + 5);
    }
    const int delivered = session.Exchange(SmtpState::EndOfData, {});
    CCopyOutcome& outcome = run.Outcome();
    if (session.socket.ReplyLength() > 0)
        outcome.dataReply = session.lastReply;
    else
        outcome.fateUnknown = endSent;
    return Judged(run, delivered) ? End::Delivered : End::Failed;
}
