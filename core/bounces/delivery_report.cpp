/*
 * Reads a message one line at a time and decides whether it is a multipart/report of
 * delivery-status or feedback type, collecting what it says about each recipient. Feed drops a
 * trailing CR and lets Boundary catch the report's own boundary lines. It unfolds every other line
 * into pending and hands each complete header to Header, which acts by the state in where; an
 * empty line moves that state on through EndBlock. Status fields gather in recipient until a blank
 * line or a boundary calls EndFieldBlock, which files it in found. Finish flushes what is still
 * pending and moves found out, so it is called once, after the last line.
 */
#include "bounces/delivery_report.h"

#include "platform/bytes.h"

namespace {

// A Content-Type value: its type/subtype in lower case, and the parameters asked for.
struct CContentType {
    std::string type;
    std::string boundary;
    std::string reportType;
};

// Splits at the first ';' into the type and a list of name=value parameters, each quoted or
// running to the next ';'. Only boundary and report-type are kept, and a later duplicate
// overwrites an earlier one. A parameter without '=' ends the scan. Example: `multipart/report;
// report-type="Delivery-Status"; boundary=abc` gives type multipart/report, reportType
// delivery-status and boundary abc.
CContentType ParseContentType(std::string_view value)
{
    CContentType result;
    const std::size_t semicolon = value.find(';');
    result.type = ToLowerAscii(Trimmed(value.substr(0, semicolon)));
    std::size_t at = semicolon == std::string_view::npos ? value.size() : semicolon + 1;
    while (at < value.size()) {
        while (at < value.size() && (IsWhiteSpace(value[at]) || value[at] == ';'))
            ++at;
        const std::size_t equals = value.find('=', at);
        if (equals == std::string_view::npos)
            break;
        const std::string name = ToLowerAscii(Trimmed(value.substr(at, equals - at)));
        at = equals + 1;
        while (at < value.size() && IsWhiteSpace(value[at]))
            ++at;
        std::string parameter;
        if (at < value.size() && value[at] == '"') {
            // A quoted string: a backslash takes the next character as it is.
            for (++at; at < value.size() && value[at] != '"'; ++at) {
                if (value[at] == '\\' && at + 1 < value.size())
                    ++at;
                parameter += value[at];
            }
            // Steps over the closing quote; for an unterminated string this puts at one past the
            // end, which also ends the outer loop.
            ++at;
        } else {
            const std::size_t end = value.find(';', at);
            parameter = std::string(Trimmed(value.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at)));
            at = end == std::string_view::npos ? value.size() : end;
        }
        if (name == "boundary")
            result.boundary = parameter;
        else if (name == "report-type")
            result.reportType = ToLowerAscii(parameter);
    }
    return result;
}

// The address in "rfc822; <a@b>" or "a@b" or "Name <a@b>".
std::string AddressIn(std::string_view value)
{
    // A ';' counts as a type prefix only when no '@' comes before it, so "rfc822; a@b" loses
    // "rfc822" while "a@b;x" is left whole.
    const std::size_t semicolon = value.find(';');
    if (semicolon != std::string_view::npos && value.substr(0, semicolon).find('@') == std::string_view::npos)
        value.remove_prefix(semicolon + 1);
    value = Trimmed(value);
    // The last '<' is taken, so "Name <x> <a@b>" gives a@b; with no '>' after it, everything after
    // the '<' is kept.
    const std::size_t open = value.rfind('<');
    if (open != std::string_view::npos) {
        const std::size_t close = value.find('>', open);
        value = value.substr(open + 1, close == std::string_view::npos ? std::string_view::npos : close - open - 1);
    }
    return std::string(Trimmed(value));
}

// Lower-cases the leading token up to a blank, '(' or ';': "Failed (mailbox full)" gives failed
// and "5.1.1 (user unknown)" gives 5.1.1.
std::string FirstWord(std::string_view value)
{
    value = Trimmed(value);
    std::size_t end = 0;
    while (end < value.size() && !IsWhiteSpace(value[end]) && value[end] != '(' && value[end] != ';')
        ++end;
    return ToLowerAscii(value.substr(0, end));
}

} // namespace

bool CDeliveryReport::Recognised() const
{
    // Needs at least one recorded recipient. For a feedback report any recorded complainant is
    // enough; otherwise one of them must be a hard or soft failure.
    if (!report)
        return false;
    for (const CReportRecipient& recipient : recipients)
        if (feedback || recipient.Hard() || recipient.Soft())
            return true;
    return false;
}

// Looks for the first "+q-" in the local part before the last '@' with at least one character
// after it: "list+q-abc@host" gives abc, "list+q-@host" gives false.
bool VerpTag(std::string_view address, std::string& tag)
{
    const std::size_t at = address.rfind('@');
    if (at == std::string_view::npos)
        return false;
    const std::string_view local = address.substr(0, at);
    const std::size_t plus = local.find("+q-");
    if (plus == std::string_view::npos || plus + 3 >= local.size())
        return false;
    tag = std::string(local.substr(plus + 3));
    return true;
}

bool CDeliveryReportParser::Boundary(std::string_view line)
{
    // Boundaries count only once the top-level Content-Type has set one, never in the message's
    // own headers or after the closing boundary; only the line's prefix must match.
    if (boundary.empty() || where == Where::TopHeaders || where == Where::Epilogue ||
        line.substr(0, boundary.size()) != boundary)
        return false;
    const std::string_view rest = line.substr(boundary.size());
    const bool closing = rest.substr(0, 2) == "--";
    // Anything after the boundary other than a closing "--" or blanks means the line is not a
    // boundary.
    if (!closing && !Trimmed(rest).empty())
        return false;
    // A header still being unfolded belongs to the part now ending, so it is handed over before
    // the state changes.
    if (where == Where::PartHeaders || where == Where::StatusFields || where == Where::Returned) {
        if (!pending.empty())
            Header(pending);
        pending.clear();
    }
    // A status part with no blank line before the boundary still files its last recipient here.
    if (where == Where::StatusFields)
        EndFieldBlock();
    where = closing ? Where::Epilogue : Where::PartHeaders;
    // Every new part starts as Other until its own Content-Type says otherwise.
    part = Part::Other;
    return true;
}

void CDeliveryReportParser::EndBlock()
{
    // Top headers lead to the preamble, and a part's headers lead to a body state chosen by its
    // kind. In the status part a blank line only closes one field block and stays in StatusFields.
    // The returned message's header block gives way to its body, which is ignored.
    switch (where) {
    case Where::TopHeaders:
        where = Where::Preamble;
        break;
    case Where::PartHeaders:
        where = part == Part::Status || part == Part::Feedback ? Where::StatusFields
                : part == Part::Returned                       ? Where::Returned
                                                               : Where::OtherBody;
        break;
    case Where::StatusFields:
        EndFieldBlock();
        break;
    case Where::Returned:
        where = Where::OtherBody;
        break;
    default:
        break;
    }
}

void CDeliveryReportParser::Feed(std::string_view line)
{
    // Dropping a CR left by a CRLF end lets boundaries and blank lines compare as for LF-only
    // input.
    if (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    if (Boundary(line))
        return;
    // Body states other than header blocks and status fields look only at boundaries, so a large
    // body costs no memory.
    switch (where) {
    case Where::TopHeaders:
    case Where::PartHeaders:
    case Where::StatusFields:
    case Where::Returned:
        break;
    default:
        return;
    }
    if (!line.empty() && (line[0] == ' ' || line[0] == '\t')) {
        // A continuation line extends the pending header unless that would pass kMaxHeader, in
        // which case it is dropped; one with no header before it is ignored.
        if (!pending.empty() && pending.size() + line.size() <= kMaxHeader)
            pending.append(line);
        return;
    }
    if (!pending.empty())
        Header(pending);
    pending.clear();
    if (!line.empty())
        pending.assign(line.substr(0, kMaxHeader));
    else
        EndBlock();   // the end of a block
}

void CDeliveryReportParser::Header(std::string_view header)
{
    // A line without ':' is not a header and is ignored.
    const std::size_t colon = header.find(':');
    if (colon == std::string_view::npos)
        return;
    const std::string name = ToLowerAscii(Trimmed(header.substr(0, colon)));
    const std::string_view value = Trimmed(header.substr(colon + 1));
    switch (where) {
    case Where::TopHeaders:
        if (name == "content-type") {
            const CContentType type = ParseContentType(value);
            // Only a multipart/report with a boundary enables part parsing; its report-type
            // decides whether status or feedback parts are believed later.
            if (type.type == "multipart/report" && !type.boundary.empty()) {
                boundary = "--" + type.boundary;
                reportType = type.reportType == "delivery-status";
                feedbackType = type.reportType == "feedback-report";
            }
        } else if (name == "subject" && found.subject.empty()) {
            found.subject = std::string(value);
        } else if ((name == "to" || name == "delivered-to" || name == "x-original-to") && found.envelopeTo.size() < 8) {
            found.envelopeTo.push_back(AddressIn(value));
        }
        break;
    case Where::PartHeaders:
        if (name == "content-type") {
            const std::string type = ParseContentType(value).type;
            // A status or feedback part is believed only when the top-level report-type announced
            // that kind.
            if (reportType && (type == "message/delivery-status" || type == "message/global-delivery-status"))
                part = Part::Status;
            else if (feedbackType && type == "message/feedback-report")
                part = Part::Feedback;
            else if ((type == "text/rfc822-headers" || type == "message/rfc822") && !found.returned) {
                // Only the first returned message is believed: a second could say anything.
                part = Part::Returned;
                found.returned = true;
            }
        } else if (name == "content-transfer-encoding" && part == Part::Status) {
            // An encoded status part cannot be read line by line: not believed.
            const std::string encoding = FirstWord(value);
            if (encoding != "7bit" && encoding != "8bit" && encoding != "binary")
                part = Part::Other;
        }
        break;
    case Where::StatusFields:
        Field(name, value);
        break;
    case Where::Returned:
        if (name == "message-id" && found.originalMessageId.empty())
            found.originalMessageId = AddressIn(value).empty() ? "" : "<" + AddressIn(value) + ">";
        else if (name == "from" && found.returnedFrom.empty())
            found.returnedFrom = AddressIn(value);
        break;
    default:
        break;
    }
}

void CDeliveryReportParser::Field(std::string_view name, std::string_view value)
{
    // In a feedback part only the first Original-Rcpt-To is kept; Feedback-Type's first word is
    // judged later, in Finish.
    if (part == Part::Feedback) {
        sawStatus = true;
        if (name == "feedback-type")
            feedbackKind = FirstWord(value);
        else if (name == "original-rcpt-to" && recipient.address.empty())
            recipient.address = AddressIn(value);
        return;
    }
    sawStatus = true;
    // Final-Recipient sets the address directly, while Original-Recipient is kept aside for
    // EndFieldBlock to use only when no Final-Recipient came.
    if (name == "final-recipient")
        recipient.address = AddressIn(value);
    else if (name == "original-recipient")
        originalRecipient = AddressIn(value);
    else if (name == "action")
        recipient.action = FirstWord(value);
    else if (name == "status")
        recipient.status = FirstWord(value);
}

void CDeliveryReportParser::EndFieldBlock()
{
    // Feedback fields are not split into per-recipient blocks: Finish deals with them.
    if (part == Part::Feedback)
        return;
    if (recipient.address.empty())
        recipient.address = std::move(originalRecipient);
    originalRecipient.clear();
    // A block is filed only with both an address and an Action, so a block without them adds
    // nothing; once kMaxRecipients are filed, further ones are dropped.
    if (!recipient.address.empty() && !recipient.action.empty() && found.recipients.size() < kMaxRecipients)
        found.recipients.push_back(std::move(recipient));
    recipient = {};
}

CDeliveryReport CDeliveryReportParser::Finish()
{
    // A header left unfinished at the end is handled only in the states where headers matter.
    if (!pending.empty() && where != Where::Preamble && where != Where::OtherBody && where != Where::Epilogue)
        Header(pending);
    pending.clear();
    if (where == Where::StatusFields)
        EndFieldBlock();
    // report only means a status or feedback field was seen, not that any recipient was filed.
    found.report = sawStatus;
    found.feedback = feedbackType && sawStatus;
    // A feedback report replaces any filed recipients with at most one complainant, and only when
    // the type is abuse or absent.
    if (found.feedback) {
        found.recipients.clear();
        if (!recipient.address.empty() && (feedbackKind == "abuse" || feedbackKind.empty()))
            found.recipients.push_back({recipient.address, "complaint", ""});
    }
    return std::move(found);
}
