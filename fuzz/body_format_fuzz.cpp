// HTML and Markdown bodies: any body, format and table value composes into a copy whose lines
// stay within 76 characters, whose multipart delimiters are exactly the composer's, whose parts
// decode back to what was composed, and where a value never adds markup: the HTML part filled
// with it holds as many '<' and '"' as the same part filled with a harmless value.
//
// Input: byte 0 chooses the format (bit 0: HTML, else Markdown); the rest up to the first 0xFF
// byte is the body, and what follows is the value of the "Name" column.
#include <algorithm>
#include <cstdint>

#include "fuzz_support.h"
#include "mime/body_format.h"

namespace {

int Hex(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// RFC 2045 6.7 decoding of what EncodeQuotedPrintablePart writes; false on anything it never writes.
bool DecodeQuotedPrintable(std::string_view encoded, std::string& out)
{
    for (std::size_t i = 0; i < encoded.size(); ++i) {
        const char c = encoded[i];
        if (c == '=') {
            if (encoded.substr(i + 1, 2) == "\r\n") {
                i += 2;
                continue;
            }
            if (i + 2 >= encoded.size() + 0 || Hex(encoded[i + 1]) < 0 || Hex(encoded[i + 2]) < 0)
                return false;
            out += static_cast<char>(Hex(encoded[i + 1]) * 16 + Hex(encoded[i + 2]));
            i += 2;
        } else if (c == '\r') {
            if (encoded.substr(i, 2) != "\r\n")
                return false;
            out += "\r\n";
            ++i;
        } else {
            const unsigned char u = static_cast<unsigned char>(c);
            if (u > 126 || (u < 32 && c != '\t'))
                return false;
            out += c;
        }
    }
    return true;
}

std::string CrLf(std::string_view text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' || text[i] == '\n') {
            if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
                ++i;
            out += "\r\n";
        } else {
            out += text[i];
        }
    }
    return out;
}

std::size_t Count(const std::string& text, char c) { return static_cast<std::size_t>(std::count(text.begin(), text.end(), c)); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const std::string_view input = fuzz::Bytes(data + 1, size - 1);
    const std::size_t cut = input.find('\xFF');
    const std::string body(input.substr(0, cut));
    const std::string value(cut == std::string_view::npos ? std::string_view() : input.substr(cut + 1));

    CMailMessage message;
    message.customHeaders = (data[0] & 1) ? "Content-Type: text/html\r\n" : "Content-Type: text/markdown\r\n";
    message.body = body;
    message.filePath = fuzz::ScratchPath("body.msg");
    message.recipientTable.rows = {{"Email", "Name"}, {"a@x.test", value}};
    message.recipientAddresses = {"a@x.test"};
    message.recipientNames = {""};
    // A body may name an image that is not there: the run would end, the composer must not care.
    (void)PrepareBody(message);
    FUZZ_CHECK(message.bodyTemplate != nullptr);
    const CBodyTemplate& prepared = *message.bodyTemplate;

    const std::vector<std::string> row{"a@x.test", value};
    const std::vector<std::string> harmless{"a@x.test", "x"};
    const std::string html = ComposeHtml(prepared, &row);
    const std::string plain = ComposePlain(prepared, &row, body);
    const std::string reference = ComposeHtml(prepared, &harmless);
    FUZZ_CHECK(Count(html, '<') == Count(reference, '<'));
    FUZZ_CHECK(Count(html, '"') == Count(reference, '"'));

    const std::string entity = ComposeBodyEntity(prepared, &row, plain);
    std::size_t delimiters = 0, closings = 0;
    std::size_t start = 0;
    while (start <= entity.size()) {
        std::size_t end = entity.find("\r\n", start);
        const std::string_view line = std::string_view(entity).substr(start, end == std::string::npos ? std::string::npos : end - start);
        FUZZ_CHECK(line.size() <= 76 || line.starts_with("Content-"));
        FUZZ_CHECK(line.find('\n') == std::string_view::npos && line.find('\r') == std::string_view::npos);
        if (line == "--=====Alternative-Boundary-324967====")
            ++delimiters;
        if (line == "--=====Alternative-Boundary-324967====--")
            ++closings;
        if (end == std::string::npos)
            break;
        start = end + 2;
    }
    FUZZ_CHECK(delimiters == 2 && closings == 1);

    // Each part decodes back to what was composed, line ends made CR LF.
    for (const std::string* part : {&plain, &html}) {
        std::string decoded;
        FUZZ_CHECK(DecodeQuotedPrintable(EncodeQuotedPrintablePart(*part), decoded));
        FUZZ_CHECK(decoded == CrLf(*part));
    }
    return 0;
}
