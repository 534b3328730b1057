#include "smtp/smtp_transaction.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "mime/copy_composer.h"
#include "net/reply_reader.h"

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

void CSmtpTransaction::Start(CDeliveryRun& carrying, CCopyJob& copyJob, const std::string& specifiedMail)
{
    mailLine = specifiedMail;
    run = &carrying;
    job = &copyJob;
    pipelined = session.Pipelining();
    next = 0;
    taking = job->envelope.size();
    mailAccepted = anyAccepted = emptyData = endSent = restartStrict = false;
    mailFailure = {};
    resetFailure = {};
    logStart = job->log.size();
    const std::string mail = session.PathLine(mailLine);
    job->log += mail;
    std::string commands = mail;
    if (pipelined) {
        for (const std::string& address : job->envelope) {
            const std::string line = session.PathLine(RcptLine(address));
            job->log += line;
            commands += line;
        }
        commands += "DATA\r\n";
    }
    Send(SmtpState::Mail, std::move(commands));
}

void CSmtpTransaction::RestartStrict()
{
    job->outcome.recipients.clear();
    job->outcome.failure = {};
    CDeliveryRun& carrying = *run;
    CCopyJob& again = *job;
    const std::string log = job->log.substr(0, logStart);
    job->log = log;
    const std::string mail = mailLine;
    Start(carrying, again, mail);
}

void CSmtpTransaction::Send(SmtpState state, std::string text)
{
    // RSET and the lone "." of a DATA for nobody belong to no copy's bytes, as on the lock-step path.
    if (state != SmtpState::Rset && state != SmtpState::EndOfData)
        run->CountCommand(text.size());
    session.SendStep(state, text);
}

void CSmtpTransaction::Await(SmtpState state)
{
    const CTransportLimits& limits = session.Channel().Limits();
    session.AwaitStep(state, state == SmtpState::EndOfData && !emptyData ? limits.dataEndWait : limits.replyWait);
}

void CSmtpTransaction::OnChannel(CLoopChannel::Event event)
{
    if (!job)
        return;
    switch (event) {
    case CLoopChannel::Event::Sent:
        if (session.State() == SmtpState::Content)
            OnContentSent();
        else
            Await(session.State());
        return;
    case CLoopChannel::Event::SendFailed:
        // Whatever the server managed to say is still its answer (or the reason there is none);
        // data that did not all go out ends no copy.
        Await(session.State() == SmtpState::Content ? SmtpState::EndOfData : session.State());
        return;
    case CLoopChannel::Event::Replied:
        OnReply();
        return;
    default:
        return;
    }
}

void CSmtpTransaction::OnReply()
{
    const SmtpState state = session.State();
    const long length = session.Channel().ReplyLength();
    CFailure text;
    const int accepted = session.JudgeStep(state == SmtpState::Data ? kStepData : kStepOk, text);
    if (!accepted && length > 0 && RetriedStrict(state))
        return;
    NoteOutcome(state, length, text);
    if (length <= 0) {
        if (pipelined) {
            // Replies to pipelined commands are out of step now: none can be read on this connection.
            Lost(text);
        } else {
            // A lock-step exchange without an answer: the copy fails, and Quit still tries QUIT,
            // whose own failure tells the rest.
            End(CCopyOutcome::End::Failed, text);
        }
        return;
    }
    switch (state) {
    case SmtpState::Mail:
        mailAccepted = accepted == 1;
        if (!mailAccepted) {
            mailFailure = text;
            if (!pipelined) {
                End(CCopyOutcome::End::Failed, text);
                return;
            }
        }
        if (pipelined)
            Await(SmtpState::Rcpt);
        else
            SendRecipient();
        return;
    case SmtpState::Rcpt:
        OnRecipientReply(accepted, text);
        return;
    case SmtpState::Data:
        AfterData(accepted, text);
        return;
    case SmtpState::EndOfData:
        AfterEndOfData(accepted, text);
        return;
    case SmtpState::Rset:
        if (!resetFailure.Empty())
            End(CCopyOutcome::End::Failed, std::exchange(resetFailure, {}));
        else if (accepted)
            End(CCopyOutcome::End::Discarded);
        else
            End(CCopyOutcome::End::Failed, text);
        return;
    default:
        return;
    }
}

void CSmtpTransaction::NoteOutcome(SmtpState state, long length, const CFailure& text)
{
    if (state == SmtpState::EndOfData && !emptyData) {
        if (length > 0)
            job->outcome.data = COutcome::Reply(session.LastReply());
        else if (endSent)
            job->outcome.data = COutcome::Unknown(text);
    }
    // After a refused MAIL (pipelined), an RCPT's refusal says nothing of its recipient: no reply
    // came for it, and a resume still owes it the copy.
    if (state == SmtpState::Rcpt && !restartStrict)
        job->outcome.recipients.push_back(length >= 0 && mailAccepted ? COutcome::Reply(session.LastReply()) : COutcome());
}

bool CSmtpTransaction::RetriedStrict(SmtpState state)
{
    if (state != SmtpState::Mail && (pipelined || state != SmtpState::Rcpt))
        return false;
    if (!session.TakeStrictPaths())
        return false;
    if (pipelined) {
        // The group's other replies are read first; then the copy starts again.
        restartStrict = true;
        return false;
    }
    // RFC 5321's form once more, for the line a strict server refused; the session keeps it. The
    // log shows the line once, in the form that was answered.
    const std::string specified = state == SmtpState::Mail ? mailLine : RcptLine(job->envelope[next]);
    job->log.resize(job->log.size() - std::min(specified.size(), job->log.size()));
    const std::string line = session.PathLine(specified);
    job->log += line;
    Send(state, line);
    return true;
}

void CSmtpTransaction::OnRecipientReply(int accepted, const CFailure& text)
{
    if (accepted)
        anyAccepted = true;
    else if (mailAccepted) {
        job->outcome.failure = text;   // that recipient's outcome; the copy goes on
        if (!text.temporary)
            job->outcome.finalRefusal = text;
    }
    if (job->endsRecipient[next] && !restartStrict)   // a restarted copy counts its recipients then
        run->Advance(CDeliveryRun::kRecipientUnits);
    ++next;
    if (!pipelined && job->endsRecipient[next - 1] && run->Cancelled())
        TakeNoMore();
    if (next < taking) {
        if (pipelined)
            Await(SmtpState::Rcpt);
        else
            SendRecipient();
        return;
    }
    AfterRecipients();
}

void CSmtpTransaction::SendRecipient()
{
    // Logged as it goes out, as a lock-step copy's log always was: a copy that ends early shows
    // the RCPT lines it sent and no others.
    const std::string line = session.PathLine(RcptLine(job->envelope[next]));
    job->log += line;
    Send(SmtpState::Rcpt, line);
}

void CSmtpTransaction::TakeNoMore()
{
    // The envelope keeps the rest, without a reply: the record shows they are still due.
    taking = next;
}

void CSmtpTransaction::AfterRecipients()
{
    if (pipelined)
        Await(SmtpState::Data);
    else if (!anyAccepted)
        Send(SmtpState::Rset, "RSET\r\n");   // no one to deliver to: the copy's data would only be refused
    else
        Send(SmtpState::Data, "DATA\r\n");
}

void CSmtpTransaction::AfterData(int accepted, const CFailure& text)
{
    if (mailAccepted && anyAccepted) {
        if (accepted) {
            StartContent();
        } else if (run->Retrying() && text.temporary && text.code != 421) {
            resetFailure = text;
            Send(SmtpState::Rset, "RSET\r\n");
        } else {
            End(CCopyOutcome::End::Failed, text);
        }
        return;
    }
    // RFC 2920 3.1: a DATA sent for nobody may still have been accepted; an empty message ends it.
    if (restartStrict && !accepted) {
        RestartStrict();
    } else if (accepted) {
        emptyData = true;
        Send(SmtpState::EndOfData, ".\r\n");
    } else if (mailAccepted) {
        Send(SmtpState::Rset, "RSET\r\n");
    } else {
        End(CCopyOutcome::End::Failed, mailFailure);
    }
}

void CSmtpTransaction::AfterEndOfData(int accepted, const CFailure& refusal)
{
    if (emptyData) {
        if (restartStrict)
            RestartStrict();
        else if (mailAccepted)
            Send(SmtpState::Rset, "RSET\r\n");
        else
            End(CCopyOutcome::End::Failed, mailFailure);
    } else if (accepted) {
        End(CCopyOutcome::End::Delivered);
    } else {
        End(CCopyOutcome::End::Failed, refusal);
    }
}

void CSmtpTransaction::StartContent()
{
    std::string failure;
    // A signature covers the parts, so a signed copy's are had before its header is made.
    partsTaken = run->Message().signer != nullptr;
    if (partsTaken && !run->PartsOf(*job, partsPath, partsRequired)) {
        // No end of data: the server discards the transaction when the connection drops.
        session.Drop();
        End(CCopyOutcome::End::Abandoned);
        return;
    }
    const std::size_t textSize = ComposeCopyData(*run, job->copy, data, partsTaken ? &partsPath : nullptr, failure);
    if (textSize == kNotComposed) {
        session.Drop();
        End(CCopyOutcome::End::Abandoned, CFailure::Final(failure));
        return;
    }
    job->log += run->Message().subject + "\r\n";
    if (run->Message().attachments.empty()) {
        // Header, text and the end of data in one write.
        data += "\r\n.\r\n";
        content = Content::Closing;
        dataCount = textSize + 5;
    } else {
        content = Content::Text;
        dataCount = textSize;
    }
    session.SendStep(SmtpState::Content, data);
}

bool CSmtpTransaction::OpenParts()
{
    std::string failure;
    if ((std::exchange(partsTaken, false) || run->PartsOf(*job, partsPath, partsRequired)) &&
        parts.Open(partsPath, partsRequired, failure))
        return true;
    // No end of data: the server discards the transaction when the connection drops.
    session.Drop();
    End(CCopyOutcome::End::Abandoned, failure.empty() ? CFailure() : CFailure::Final(failure));
    return false;
}

void CSmtpTransaction::OnContentSent()
{
    run->CountData(dataCount);
    switch (content) {
    case Content::Text:
        content = Content::Parts;
        if (OpenParts())
            SendNextPart();
        return;
    case Content::Parts:
        run->Advance(dataCount);
        if (run->Cancelled()) {
            session.Drop();
            End(CCopyOutcome::End::Abandoned);
            return;
        }
        SendNextPart();
        return;
    case Content::Closing:
        endSent = true;
        Await(SmtpState::EndOfData);
        return;
    }
}

void CSmtpTransaction::SendNextPart()
{
    std::string_view chunk;
    std::string failure;
    if (!parts.Next(chunk, failure)) {
        session.Drop();
        End(CCopyOutcome::End::Abandoned, CFailure::Final(failure));
        return;
    }
    if (chunk.empty()) {
        const std::string_view closing = CopyClosing(true);
        content = Content::Closing;
        dataCount = closing.size() + 5;
        session.SendStep(SmtpState::Content, std::string(closing) + "\r\n.\r\n");
        return;
    }
    dataCount = chunk.size();
    session.SendStep(SmtpState::Content, chunk);
}

void CSmtpTransaction::Lost(const CFailure& failure)
{
    session.Drop();
    End(CCopyOutcome::End::Failed, failure);
}

void CSmtpTransaction::End(CCopyOutcome::End how, const CFailure& failure)
{
    parts.Close();
    job->outcome.end = how;
    if (!failure.Empty())
        job->outcome.failure = failure;
    session.EndSteps();
    CCopyJob* finished = job;
    job = nullptr;
    run->CopyEnded(*finished);
}
