// bounces/delivery_report.h: recognising a delivery status notification (RFC 3464) or a feedback
// report (RFC 5965) in a message read one line at a time.
//
// A report is a message whose top-level Content-Type is multipart/report with report-type
// delivery-status (or feedback-report), holding a part of type message/delivery-status
// (message/feedback-report). Only such a part is believed: plain text that merely looks like a
// bounce ("Action: failed" in a body, a forwarded report inside another message) is no report.
// From the status part come, for each recipient, Final-Recipient (its address), Action and Status;
// from a feedback report, Feedback-Type and Original-Rcpt-To. A recipient without Final-Recipient
// is named by its Original-Recipient. From the returned message's headers (the first
// text/rfc822-headers or message/rfc822 part) come its Message-ID and From address, and from the
// report's own To,
// Delivered-To and X-Original-To headers the envelope sender a copy was sent with (for VERP). The
// Subject of any message is kept: an unsubscribe request names its copy there.
//
// Memory is bounded whatever the message: a header is kept up to kMaxHeader bytes, at most
// kMaxRecipients recipients, and the rest of the message is only looked at for its boundaries,
// so a report of 50 MiB costs what one of 5 KiB does. Malformed input never fails: it only
// makes the message not a report, or a recipient not counted.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

struct CReportRecipient {
    std::string address;   // the Final-Recipient's address (else the Original-Recipient's), as written
    std::string action;    // lower case: failed, delayed, delivered, relayed, expanded
    std::string status;    // "5.1.1"
    // A permanent failure: the address goes on the do-not-send list.
    bool Hard() const { return action == "failed" && status.size() >= 5 && status[0] == '5' && status[1] == '.'; }
    // A delay or a temporary failure: only counted.
    bool Soft() const
    {
        return action == "delayed" || (action == "failed" && status.size() >= 5 && status[0] == '4' && status[1] == '.');
    }
};

struct CDeliveryReport {
    bool report = false;           // a multipart/report whose status part was found
    bool feedback = false;         // a feedback report (a complaint: the recipient wants no more)
    std::vector<CReportRecipient> recipients;   // of a delivery-status report, or the complainant
    bool returned = false;          // the returned message's headers came back
    std::string originalMessageId;  // of the returned message, "<...>", when it came back
    std::string returnedFrom;       // the returned message's From address, when it came back
    std::vector<std::string> envelopeTo;   // the report's To, Delivered-To and X-Original-To addresses
    std::string subject;            // the message's own Subject, unfolded (up to kMaxHeader bytes)
    // Whether deleting it loses nothing: a report that told something (a failure, a delay or a
    // complaint) about at least one recipient.
    bool Recognised() const;
};

class CDeliveryReportParser {
public:
    static constexpr std::size_t kMaxHeader = 16 * 1024;
    static constexpr std::size_t kMaxRecipients = 1000;

    // One line of the message, without its line end (and, from POP3, with dot-stuffing undone).
    void Feed(std::string_view line);
    // The end of the message: what was found.
    CDeliveryReport Finish();
    // Once the message's own header block has ended: whether its Content-Type makes it a report,
    // so that only the rest of it can say what it reports.
    bool ReportAhead() const { return where != Where::TopHeaders && (reportType || feedbackType); }

private:
    enum class Where {
        TopHeaders,     // the message's own header block
        Preamble,       // after it, before the first boundary (or the body of a non-report)
        PartHeaders,    // a part's header block
        StatusFields,   // the body of the status part
        Returned,       // the body of the returned message's part: its header block
        OtherBody,      // any other part's body, or the returned message's own body
        Epilogue,       // after the closing boundary
    };
    enum class Part { Other, Status, Feedback, Returned };

    // A boundary line of the report's own ends the part it closes: true when `line` is one.
    bool Boundary(std::string_view line);
    // An empty line ends the current block of headers or fields.
    void EndBlock();
    // A header (unfolded) of the current block is complete.
    void Header(std::string_view header);
    void Field(std::string_view name, std::string_view value);
    void EndFieldBlock();

    Where where = Where::TopHeaders;
    Part part = Part::Other;
    std::string pending;     // the header being unfolded
    std::string boundary;    // "--" + the top-level boundary
    bool reportType = false;
    bool feedbackType = false;
    bool sawStatus = false;
    CReportRecipient recipient;   // of the current per-recipient block
    std::string originalRecipient;   // its Original-Recipient
    std::string feedbackKind;
    CDeliveryReport found;
};

// Whether `address` holds a VERP tag "+q-TAG" before its '@' (RFC 5233 subaddress); the TAG then.
bool VerpTag(std::string_view address, std::string& tag);
