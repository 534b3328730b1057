// The delivery report parser on any message, fed line by line. It must never crash or grow
// beyond its bounds; a message that never names multipart/report is never a report; and the
// same lines ended by CRLF or by LF read alike.
#include <cstdint>
#include <string>
#include <string_view>

#include "bounces/delivery_report.h"
#include "fuzz_support.h"
#include "platform/bytes.h"

namespace {

CDeliveryReport Parse(std::string_view input, bool crlf)
{
    CDeliveryReportParser parser;
    std::string line;
    for (std::size_t start = 0; start <= input.size();) {
        std::size_t end = input.find('\n', start);
        if (end == std::string_view::npos)
            end = input.size();
        line.assign(input.substr(start, end - start));
        if (crlf)
            line += '\r';
        parser.Feed(line);
        start = end + 1;
    }
    return parser.Finish();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    // A line's own CR would be taken for its end: only inputs without one are read both ways.
    const CDeliveryReport lf = Parse(input, false);
    FUZZ_CHECK(lf.recipients.size() <= CDeliveryReportParser::kMaxRecipients && lf.envelopeTo.size() <= 8);
    for (const CReportRecipient& recipient : lf.recipients)
        FUZZ_CHECK(recipient.address.size() <= CDeliveryReportParser::kMaxHeader);
    FUZZ_CHECK(!lf.report || ToLowerAscii(input).find("multipart/report") != std::string::npos);
    if (input.find('\r') == std::string_view::npos) {
        const CDeliveryReport crlf = Parse(input, true);
        FUZZ_CHECK(crlf.report == lf.report && crlf.recipients.size() == lf.recipients.size() &&
                   crlf.originalMessageId == lf.originalMessageId);
        for (std::size_t i = 0; i < lf.recipients.size(); ++i)
            FUZZ_CHECK(crlf.recipients[i].address == lf.recipients[i].address &&
                       crlf.recipients[i].status == lf.recipients[i].status);
    }
    return 0;
}
