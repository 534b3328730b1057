// A message definition from the input (subject, organization, custom header lines, body and the
// urgent flag), delivered to one recipient over a loopback server that accepts everything. On
// the wire, between "DATA" and the end of data: no line is a lone ".", and with the added dots
// taken off again the section is exactly the header block and the text part (quoted-printable
// when the body holds 8-bit bytes), or for a body declared Markdown or HTML the header block and
// then, at its end, the composed parts. Bare line feeds count as line ends, as lenient servers take
// them.
#include <cstdint>

#include <fuzzer/FuzzedDataProvider.h>

#include "fuzz_support.h"
#include "mime/body_format.h"
#include "mime/quoted_printable.h"
#include "smtp/smtp_lanes.h"

namespace {

constexpr std::string_view kReplies =
    "220 hi\r\n500 no EHLO\r\n250 hello\r\n250 sender\r\n250 recipient\r\n354 go\r\n250 queued\r\n221 bye\r\n";

std::string Unstuffed(std::string_view data)
{
    std::string out;
    bool lineStart = true;
    for (char c : data) {
        if (!(lineStart && c == '.'))
            out.push_back(c);
        lineStart = c == '\n';
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzedDataProvider provider(data, size);
    CMailMessage message;
    message.from = "Ann <ann@example.com>";
    message.urgent = provider.ConsumeBool();
    message.subject = provider.ConsumeRandomLengthString(128);
    message.organization = provider.ConsumeRandomLengthString(64);
    message.customHeaders = provider.ConsumeRandomLengthString(256);
    message.body = provider.ConsumeRemainingBytesAsString();
    message.recipientAddresses = {"r@x.test"};
    message.recipientNames = {"R"};

    static fuzz::CScriptedPeer peer;
    peer.Start(kReplies);
    std::string expected;
    bool formatted = false;
    {
        CSilentUserInterface ui;
        CSmtpLanes session(ui);
        session.SetLimits(fuzz::ShortLimits(512));
        session.ParseServerSpec("127.0.0.1:" + std::to_string(peer.Port()), 25);
        FUZZ_CHECK(session.Connect() == 1);
        FUZZ_CHECK(session.SendMessage(message, nullptr) == 1);
        FUZZ_CHECK(session.Quit() == 1);
        std::string text = message.body;
        EncodeQuotedPrintable(text, 72);
        expected = message.headerText + text;
        if (message.bodyTemplate && message.bodyTemplate->format != CBodyFormat::Plain) {
            // A declared Markdown or HTML body: its parts, from the first delimiter on, end the
            // section; the entity's own header lines are the header block's.
            formatted = true;
            const std::string entity = ComposeBodyEntity(*message.bodyTemplate, nullptr, message.body);
            const std::size_t delimiter = entity.find("\r\n--");
            FUZZ_CHECK(delimiter != std::string::npos);
            expected = entity.substr(delimiter);
        }
    }
    const std::string& sent = peer.Finish();

    constexpr std::string_view kData = "DATA\r\n", kEnd = "\r\n.\r\nQUIT\r\n";
    const std::size_t start = sent.find(kData);
    FUZZ_CHECK(start != std::string::npos && sent.ends_with(kEnd));
    FUZZ_CHECK(start + kData.size() <= sent.size() - kEnd.size());
    const std::string_view section =
        std::string_view(sent).substr(start + kData.size(), sent.size() - kEnd.size() - start - kData.size());
    std::size_t lineStart = 0;
    while (lineStart <= section.size()) {
        const std::size_t lf = section.find('\n', lineStart);
        const std::string_view line = section.substr(lineStart, (lf == std::string_view::npos ? section.size() : lf) - lineStart);
        FUZZ_CHECK(line != "." && line != ".\r");
        if (lf == std::string_view::npos)
            break;
        lineStart = lf + 1;
    }
    const std::string unstuffed = Unstuffed(section);
    if (formatted)
        FUZZ_CHECK(unstuffed.starts_with(message.headerText) && unstuffed.ends_with(expected));
    else
        FUZZ_CHECK(unstuffed == expected);
    return 0;
}
