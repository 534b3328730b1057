/*
 * Runs one SMTP transaction per copy over a session's connection, either lock-step (one command,
 * then its reply) or pipelined (MAIL, every RCPT and DATA in one write, replies read back in
 * order). The lane registers as the session's lane and hears the connection's reports through
 * OnChannel. A finished send waits for its reply, and each reply goes to OnReply, which dispatches
 * on the session's state to the recipient, DATA and end-of-data handlers. Accepted data then
 * streams as the header and text, then the attachment chunks, then the closing with the
 * terminator. Every path ends in End, which records the outcome, rests the session and hands the
 * copy back to the run.
 */
#include "transport/smtp_lane.h"

#include <algorithm>

#include "mime/copy_composer.h"
#include "transport/reply_reader.h"

CSmtpLane::CSmtpLane(CSmtpSession& session, std::string mailLine) : session(session), mailLine(std::move(mailLine))
{
    // While registered, the session passes the lane every report of its connection; the destructor
    // clears the registration.
    session.lane = this;
}

CSmtpLane::~CSmtpLane() { session.lane = nullptr; }

void CSmtpLane::StartCopy(CDeliveryRun& carrying, CCopyJob& copyJob)
{
    run = &carrying;
    job = &copyJob;
    pipelined = session.pipelining;
    next = 0;
    taking = job->envelope.size();
    mailAccepted = anyAccepted = emptyData = endSent = restartStrict = false;
    mailFailure = {};
    // The copy's log lines begin at logStart, so LogCommands and a restart can rewrite them
    // without touching what earlier copies logged.
    logStart = job->log.size();
    LogCommands();
    std::string commands = session.PathLine(mailLine);
    // Pipelined, the whole envelope and DATA go out in one write, and the replies are then read
    // one at a time in the same order.
    if (pipelined) {
        for (const std::string& address : job->envelope)
            commands += session.PathLine(RcptLine(address));
        commands += "DATA\r\n";
    }
    session.awaiting = true;
    Send(SmtpState::Mail, std::move(commands));
}

void CSmtpLane::LogCommands()
{
    // The log is cut back to the copy's start first, so a call after switching to the strict path
    // form replaces the earlier lines instead of adding to them.
    job->log.resize(logStart);
    job->log += session.PathLine(mailLine);
    for (const std::string& address : job->envelope)
        job->log += session.PathLine(RcptLine(address));
}

void CSmtpLane::RestartStrict()
{
    job->outcome.replies.clear();
    job->outcome.failure = {};
    CDeliveryRun& carrying = *run;
    CCopyJob& again = *job;
    const std::string log = job->log.substr(0, logStart);
    job->log = log;
    StartCopy(carrying, again);
}

void CSmtpLane::Send(SmtpState state, std::string text)
{
    // RSET and the lone "." of a DATA for nobody belong to no copy's bytes, as on the lock-step path.
    if (state != SmtpState::Rset && state != SmtpState::EndOfData)
        run->CountCommand(text.size());
    session.state = state;
    session.socket.StartSend(text);
}

void CSmtpLane::Await(SmtpState state)
{
    session.state = state;
    const CTransportLimits& limits = session.socket.Limits();
    // Only an end of data after real content gets the longer dataEndWait; the lone "." of an empty
    // DATA and every other command get replyWait.
    session.socket.StartReply(ReplyShape::Smtp,
                              state == SmtpState::EndOfData && !emptyData ? limits.dataEndWait : limits.replyWait);
}

void CSmtpLane::OnChannel(CLoopChannel::Event event)
{
    if (!job)
        return;
    switch (event) {
    case CLoopChannel::Event::Sent:
        if (session.state == SmtpState::Content)
            OnContentSent();
        else
            Await(session.state);
        return;
    case CLoopChannel::Event::SendFailed:
        // Whatever the server managed to say is still its answer (or the reason there is none);
        // data that did not all go out ends no copy.
        Await(session.state == SmtpState::Content ? SmtpState::EndOfData : session.state);
        return;
    case CLoopChannel::Event::Replied:
        OnReply();
        return;
    default:
        return;
    }
}

void CSmtpLane::OnReply()
{
    const SmtpState state = session.state;
    const long length = session.socket.ReplyLength();
    CFailure text;
    const int accepted = JudgeSmtpReply(state == SmtpState::Data ? kStepData : kStepOk, length,
                                        session.socket.Reply(), session.lastReply, text);
    // RFC 5321's form once more, for the line a strict server refused; the session keeps it.
    if (!pipelined && length > 0 && !accepted && (state == SmtpState::Mail || state == SmtpState::Rcpt) &&
        session.TakeStrictPaths()) {
        LogCommands();
        Send(state, session.PathLine(state == SmtpState::Mail ? mailLine : RcptLine(job->envelope[next])));
        return;
    }
    // Pipelined, the RCPTs and DATA are already on their way, so a refused MAIL only marks the
    // copy for a restart, done once those replies have been read.
    if (pipelined && length > 0 && !accepted && state == SmtpState::Mail && session.TakeStrictPaths())
        restartStrict = true;
    if (state == SmtpState::EndOfData && !emptyData) {
        if (length > 0)
            job->outcome.dataReply = session.lastReply;
        job->outcome.fateUnknown = endSent && length <= 0;
    }
    if (state == SmtpState::Rcpt && !restartStrict)
        job->outcome.replies.push_back(length >= 0 ? session.lastReply : std::string());
    if (length <= 0) {
        // No answer, or the server hung up: nothing more can be read in step on this connection.
        Lost(text);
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
            Send(SmtpState::Rcpt, session.PathLine(RcptLine(job->envelope[0])));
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
        if (accepted)
            End(CCopyOutcome::End::Discarded);
        else
            End(CCopyOutcome::End::Failed, text);
        return;
    default:
        return;
    }
}

void CSmtpLane::OnRecipientReply(int accepted, const CFailure& text)
{
    if (accepted)
        anyAccepted = true;
    else if (mailAccepted)
        job->outcome.failure = text;   // that recipient's outcome; the copy goes on
    if (job->endsRecipient[next] && !restartStrict)   // a restarted copy counts its recipients then
        run->Advance(CDeliveryRun::kRecipientUnits);
    ++next;
    // Cancel is honoured only lock-step, after a reply that completes a recipient; pipelined, the
    // remaining RCPTs have already been sent.
    if (!pipelined && job->endsRecipient[next - 1] && run->Cancelled())
        TakeNoMore();
    if (next < taking) {
        if (pipelined)
            Await(SmtpState::Rcpt);
        else
            Send(SmtpState::Rcpt, session.PathLine(RcptLine(job->envelope[next])));
        return;
    }
    AfterRecipients();
}

void CSmtpLane::TakeNoMore()
{
    // The RCPT lines not sent leave the copy's log, which ends with them until its data starts.
    // The envelope keeps them, without a reply: the record shows they are still due.
    for (std::size_t i = taking; i > next; --i) {
        const std::size_t size = session.PathLine(RcptLine(job->envelope[i - 1])).size();
        job->log.resize(job->log.size() - std::min(size, job->log.size()));
    }
    taking = next;
}

void CSmtpLane::AfterRecipients()
{
    if (pipelined)
        Await(SmtpState::Data);
    else if (!anyAccepted)
        Send(SmtpState::Rset, "RSET\r\n");   // no one to deliver to: the copy's data would only be refused
    else
        Send(SmtpState::Data, "DATA\r\n");
}

void CSmtpLane::AfterData(int accepted, const CFailure& text)
{
    // With MAIL and a recipient accepted this is a real DATA; any other case is pipelined, since
    // lock-step sends DATA only after both were accepted.
    if (mailAccepted && anyAccepted) {
        if (accepted)
            StartContent();
        else
            End(CCopyOutcome::End::Failed, text);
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

void CSmtpLane::AfterEndOfData(int accepted, const CFailure& refusal)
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

void CSmtpLane::StartContent()
{
    const std::size_t textSize = ComposeCopyData(*run, job->copy, data);
    job->log += run->Message().subject + "\r\n";
    std::string path;
    bool required = false;
    std::string failure;
    if (!run->PartsOf(*job, path, required) || !parts.Open(path, required, failure)) {
        // No end of data: the server discards the transaction when the connection drops.
        session.Drop();
        End(CCopyOutcome::End::Abandoned, failure.empty() ? CFailure() : CFailure::Final(failure));
        return;
    }
    content = Content::Text;
    if (path.empty()) {
        // Header, text and the end of data in one write.
        data += "\r\n.\r\n";
        content = Content::Closing;
        // The 5 is the size of "\r\n.\r\n": a text of 1000 bytes counts 1005.
        dataCount = textSize + 5;
    } else {
        dataCount = textSize;
    }
    session.state = SmtpState::Content;
    session.socket.StartSend(data);
}

void CSmtpLane::OnContentSent()
{
    run->CountData(dataCount);
    switch (content) {
    case Content::Text:
        content = Content::Parts;
        SendNextPart();
        return;
    case Content::Parts:
        // Only attachment chunks advance the progress, each by its own size, and Cancel is checked
        // between chunks.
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

void CSmtpLane::SendNextPart()
{
    std::string_view chunk;
    std::string failure;
    if (!parts.Next(chunk, failure)) {
        session.Drop();
        End(CCopyOutcome::End::Abandoned, CFailure::Final(failure));
        return;
    }
    // An empty chunk ends the parts: the closing and the terminator go out in one write, counted
    // as the closing's size plus 5.
    if (chunk.empty()) {
        const std::string_view closing = CopyClosing(true);
        content = Content::Closing;
        dataCount = closing.size() + 5;
        session.socket.StartSend(std::string(closing) + "\r\n.\r\n");
        return;
    }
    dataCount = chunk.size();
    session.socket.StartSend(chunk);
}

void CSmtpLane::Lost(const CFailure& failure)
{
    session.Drop();
    End(CCopyOutcome::End::Failed, failure);
}

void CSmtpLane::End(CCopyOutcome::End how, const CFailure& failure)
{
    parts.Close();
    job->outcome.end = how;
    // An empty failure keeps whatever failure the copy already holds, such as a refused
    // recipient's.
    if (!failure.Empty())
        job->outcome.failure = failure;
    session.awaiting = false;
    session.state = session.RestState();
    // job is cleared before the run is told, so the lane holds no copy and OnChannel ignores
    // reports until StartCopy sets one again.
    CCopyJob* finished = job;
    job = nullptr;
    run->CopyEnded(*finished);
}
