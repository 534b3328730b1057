// smtp/smtp_transaction.h: one copy carried over an SMTP session (smtp_session.h) without
// blocking, so several sessions on one poll loop carry copies side by side.
//
// A copy is one transaction, MAIL, its RCPTs, DATA, the data and the end of data, as on the
// lock-step path. On a session whose server listed PIPELINING (RFC 2920) MAIL, every RCPT and DATA
// go out in one write and their replies are read in order; otherwise each command waits for the
// reply to the one before. Either way every reply is judged: a refused recipient is that
// recipient's outcome; a copy whose recipients were all refused sends no data and ends with RSET
// (when pipelined, after DATA's reply, and after a lone "." should the server have said 354 all
// the same); a refused MAIL, DATA or end of data, or a reply that never comes, fails the copy.
// A Cancel seen while attachment parts stream cuts the copy off before its end of data.
//
// While a copy is under way the transaction hears every report of its session's connection.
#pragma once

#include <string>

#include "delivery/delivery_run.h"
#include "smtp/smtp_session.h"

class CSmtpTransaction {
public:
    explicit CSmtpTransaction(CSmtpSession& session) : session(session) {}
    CSmtpTransaction(const CSmtpTransaction&) = delete;
    CSmtpTransaction& operator=(const CSmtpTransaction&) = delete;

    // Starts carrying `job` for `run`, its MAIL command `mail` (in the specified form); the copy
    // ends with run.CopyEnded(job).
    void Start(CDeliveryRun& run, CCopyJob& job, const std::string& mail);
    // A copy is under way: the connection's reports are the transaction's, not the session's.
    bool Carrying() const { return job != nullptr; }
    void OnChannel(CLoopChannel::Event event);

private:
    // Sends `text` as the command(s) of `next`; the reply is awaited once it is out.
    void Send(SmtpState next, std::string text);
    void Await(SmtpState next);
    void OnReply();
    // What the reply to `state` (of `length`, refused with `text`) says of the copy's outcome: its
    // end of data's, or a recipient's.
    void NoteOutcome(SmtpState state, long length, const CFailure& text);
    void OnRecipientReply(int accepted, const CFailure& refusal);
    void SendRecipient();
    // Cancel seen between recipients of a lock-step copy: it goes to those taken so far, as on
    // every path (a pipelined copy has sent all of its RCPTs at once).
    void TakeNoMore();
    // After the last RCPT reply, or DATA's: what the copy does next.
    void AfterRecipients();
    void AfterData(int accepted, const CFailure& refusal);
    void AfterEndOfData(int accepted, const CFailure& refusal);
    void StartContent();
    // Once the header block and text part are out: the copy's attachment parts, or it is abandoned.
    bool OpenParts();
    void SendNextPart();
    void OnContentSent();
    // A 501 to the specified MAIL or RCPT form, just read: true when the line went again in RFC
    // 5321's form (lock-step); a pipelined copy is marked to start again once its replies are in.
    bool RetriedStrict(SmtpState state);
    // Starts the copy again from MAIL once the pipelined replies of the refused form are read.
    void RestartStrict();
    // The copy ends as `how`; `failure` (when given) is its text.
    void End(CCopyOutcome::End how, const CFailure& failure = {});
    // The connection is gone or useless: the copy fails and the session closes.
    void Lost(const CFailure& failure);

    enum class Content { Text, Parts, Closing };

    CSmtpSession& session;
    std::string mailLine;
    CDeliveryRun* run = nullptr;
    CCopyJob* job = nullptr;
    bool pipelined = false;
    std::size_t next = 0;          // the RCPT whose reply comes next
    std::size_t taking = 0;        // the RCPTs sent, or to be: Cancel ends them early
    bool mailAccepted = false;
    bool anyAccepted = false;
    bool emptyData = false;        // a lone "." ended a DATA nobody should have been given
    // A pipelined MAIL refused for its path form: the replies left are read, then the copy starts
    // again in the strict form (smtp_session.h, StrictPathForm).
    bool restartStrict = false;
    std::size_t logStart = 0;      // the copy's log before its commands
    bool endSent = false;
    CFailure mailFailure;
    // DATA refused for now in a run that retries: the transaction is reset before the copy ends,
    // so the connection can carry the next one.
    CFailure resetFailure;
    std::string data;              // the copy's header block and text part, as sent
    std::size_t dataCount = 0;     // what the send under way adds to the data bytes
    Content content = Content::Text;
    CPartsReader parts;
    std::string partsPath;
    bool partsRequired = false;
    bool partsTaken = false;   // a signed copy's parts, had before its header
};

// Composes a copy's header block and text part into `data`, dot-stuffed as sent, and counts the
// header block as command bytes; the size of the text part. A signed copy is signed over the
// parts in `partsPath` (null: the run's); kNotComposed with `failure` when it cannot be.
inline constexpr std::size_t kNotComposed = static_cast<std::size_t>(-1);
std::size_t ComposeCopyData(CDeliveryRun& run, const CCopy& copy, std::string& data,
                            const std::string* partsPath, std::string& failure);
