#include "mime/body_format.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <map>

#include "mime/html_text.h"
#include "platform/bytes.h"
#include "platform/charset.h"
#include "platform/file_error.h"
#include "platform/files.h"
#include "platform/text.h"
#include "recipients/recipient_stream.h"

namespace {

// Distinct from the message's own boundary and from each other, so no delimiter line of one
// level can be read as another's.
const char kAlternativeBoundary[] = "=====Alternative-Boundary-324967====";
const char kRelatedBoundary[] = "=====Related-Boundary-324967====";

// A placeholder's token: letters and digits only, so Markdown, HTML and URL escaping leave it be;
// a digit first, so "<" before it never opens a tag.
const char kTokenStart[] = "7qZpLh";
constexpr std::size_t kTokenDigits = 6;
const char kTokenEnd = 'q';
constexpr std::size_t kTokenLength = sizeof kTokenStart - 1 + kTokenDigits + 1;

// Attributes whose value is a URL: a value placed after the URL's start is a piece of it.
constexpr const char* kUrlAttributes[] = {"href", "src", "action", "background", "cite", "poster", "formaction",
                                          "longdesc", "usemap", "xlink:href", "data"};

std::string_view LineAt(std::string_view text, std::size_t start)
{
    const std::size_t end = text.find('\n', start);
    return text.substr(start, end == std::string_view::npos ? std::string_view::npos : end + 1 - start);
}

// The first Content-Type line of the custom lines: its place and length (line end included).
bool FindTypeLine(std::string_view custom, std::size_t& at, std::size_t& length)
{
    for (std::size_t start = 0; start < custom.size();) {
        const std::string_view line = LineAt(custom, start);
        if (StartsWithNoCase(line, "Content-Type:")) {
            at = start;
            length = line.size();
            return true;
        }
        start += line.size();
    }
    return false;
}

// The element of the Content-Type value before any parameter, lower case.
CBodyFormat FormatOfLine(std::string_view line)
{
    std::string value(line.substr(std::string_view("Content-Type:").size()));
    value = value.substr(0, value.find(';'));
    Trim(value);
    value = ToLowerAscii(value);
    if (value == "text/markdown")
        return CBodyFormat::Markdown;
    if (value == "text/html")
        return CBodyFormat::Html;
    return CBodyFormat::Plain;
}

// Every placeholder of `text` as its token, in one pass: at each place the first column (in the
// table's order) whose name stands there wins, and a value is never searched again.
std::string PlaceTokens(std::string_view text, const std::vector<std::string>& names)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        bool placed = false;
        for (std::size_t c = 0; c < names.size() && !placed; ++c) {
            const std::string& name = names[c];
            if (!name.empty() && text.compare(i, name.size(), name) == 0) {
                out += PlaceholderToken(c);
                i += name.size();
                placed = true;
            }
        }
        if (!placed)
            out += text[i++];
    }
    return out;
}

// One attribute value of an HTML start tag: [begin, end) in the text.
struct CAttributeValue {
    std::string tag;
    std::string name;
    std::size_t begin;
    std::size_t end;
    bool quoted;
};

// The attribute values of every start tag, in order. Comments, and the text of script and style
// elements, hold no tags.
std::vector<CAttributeValue> ScanAttributes(std::string_view html,
                                            std::vector<std::pair<std::size_t, std::size_t>>* tags = nullptr)
{
    std::vector<CAttributeValue> values;
    const std::size_t n = html.size();
    auto isNameEnd = [](char c) { return IsWhiteSpace(c) || c == '=' || c == '>' || c == '/'; };
    std::size_t i = 0;
    while (i < n) {
        const std::size_t open = html.find('<', i);
        if (open == std::string_view::npos || open + 1 >= n)
            break;
        i = open + 1;
        if (html.compare(open, 4, "<!--") == 0) {
            const std::size_t close = html.find("-->", open + 4);
            i = close == std::string_view::npos ? n : close + 3;
            continue;
        }
        const char first = html[i];
        if (!((first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z')))
            continue;
        std::size_t nameEnd = i;
        while (nameEnd < n && !isNameEnd(html[nameEnd]))
            ++nameEnd;
        const std::string tag = ToLowerAscii(html.substr(i, nameEnd - i));
        i = nameEnd;
        while (i < n && html[i] != '>') {
            if (IsWhiteSpace(html[i]) || html[i] == '/') {
                ++i;
                continue;
            }
            std::size_t attributeEnd = i;
            while (attributeEnd < n && !isNameEnd(html[attributeEnd]))
                ++attributeEnd;
            if (attributeEnd == i)
                attributeEnd = i + 1;   // a stray '=': skip it
            const std::string name = ToLowerAscii(html.substr(i, attributeEnd - i));
            i = attributeEnd;
            while (i < n && IsWhiteSpace(html[i]))
                ++i;
            if (i >= n || html[i] != '=')
                continue;
            ++i;
            while (i < n && IsWhiteSpace(html[i]))
                ++i;
            if (i >= n)
                break;
            if (html[i] == '"' || html[i] == '\'') {
                const std::size_t close = html.find(html[i], i + 1);
                const std::size_t end = close == std::string_view::npos ? n : close;
                values.push_back({tag, name, i + 1, end, true});
                i = end == n ? n : end + 1;
            } else {
                std::size_t end = i;
                while (end < n && !IsWhiteSpace(html[end]) && html[end] != '>')
                    ++end;
                values.push_back({tag, name, i, end, false});
                i = end;
            }
        }
        if (tags)
            tags->emplace_back(open, i);
        if (tag == "script" || tag == "style") {
            // Their text is not HTML: the element ends at its end tag, whatever stands before.
            std::size_t close = i;
            const std::string lower = ToLowerAscii(html.substr(i));
            const std::size_t endTag = lower.find("</" + tag);
            close = endTag == std::string::npos ? n : i + endTag;
            i = close;
        }
    }
    return values;
}

bool IsUrlAttribute(const std::string& name)
{
    return std::any_of(std::begin(kUrlAttributes), std::end(kUrlAttributes),
                       [&](const char* url) { return name == url; });
}

// An attribute value as the browser reads it, for the entities a URL holds.
std::string DecodeEntities(std::string_view value)
{
    static const std::pair<std::string_view, char> kNamed[] = {
        {"&amp;", '&'}, {"&quot;", '"'}, {"&apos;", '\''}, {"&lt;", '<'}, {"&gt;", '>'}, {"&#39;", '\''}};
    std::string out;
    for (std::size_t i = 0; i < value.size();) {
        bool matched = false;
        for (const auto& [entity, c] : kNamed)
            if (value.compare(i, entity.size(), entity) == 0) {
                out += c;
                i += entity.size();
                matched = true;
                break;
            }
        if (!matched)
            out += value[i++];
    }
    return out;
}

// A reference that names something other than a local file: a scheme ("https:", "cid:",
// "data:"), a network path, or a fragment.
bool IsRemote(std::string_view reference)
{
    if (reference.empty() || reference.starts_with("//") || reference[0] == '#')
        return true;
    for (std::size_t i = 0; i < reference.size(); ++i) {
        const char c = reference[i];
        if (c == ':')
            return i > 1;   // "C:" is no scheme; a one-letter scheme does not exist
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        const bool schemeChar = letter || (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
        if (!schemeChar)
            return false;
    }
    return false;
}

std::string Base64Lines(std::string_view data)
{
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve(data.size() / 57 * 78 + 80);
    for (std::size_t line = 0; line < data.size(); line += 57) {
        const std::size_t end = std::min(data.size(), line + 57);
        for (std::size_t i = line; i < end; i += 3) {
            const unsigned b0 = static_cast<unsigned char>(data[i]);
            const unsigned b1 = i + 1 < end ? static_cast<unsigned char>(data[i + 1]) : 0;
            const unsigned b2 = i + 2 < end ? static_cast<unsigned char>(data[i + 2]) : 0;
            out += kAlphabet[b0 >> 2];
            out += kAlphabet[((b0 & 3) << 4) | (b1 >> 4)];
            out += i + 1 < end ? kAlphabet[((b1 & 15) << 2) | (b2 >> 6)] : '=';
            out += i + 2 < end ? kAlphabet[b2 & 63] : '=';
        }
        out += "\r\n";
    }
    return out;
}

// A regular file read whole; never blocks on a FIFO or device. 0, or an errno value.
int ReadRegularFile(const std::string& path, std::string& content)
{
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return errno;
    struct stat status{};
    int error = 0;
    if (fstat(fd, &status) != 0)
        error = errno;
    else if (S_ISDIR(status.st_mode))
        error = EISDIR;
    else if (!S_ISREG(status.st_mode))
        error = EINVAL;
    char buffer[65536];
    while (!error) {
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            error = errno;
        else if (got == 0)
            break;
        else
            content.append(buffer, static_cast<std::size_t>(got));
    }
    close(fd);
    return error;
}

// Whether `data` is an SVG document: after a byte order mark, blanks, an XML declaration,
// comments and a document type, its first element is <svg>.
bool IsSvgDocument(std::string_view data)
{
    if (data.starts_with("\xEF\xBB\xBF"))
        data.remove_prefix(3);
    for (;;) {
        while (!data.empty() && IsWhiteSpace(data.front()))
            data.remove_prefix(1);
        std::string_view close;
        if (data.starts_with("<?"))
            close = "?>";
        else if (data.starts_with("<!--"))
            close = "-->";
        else if (data.starts_with("<!DOCTYPE"))
            close = data.find('[') < data.find('>') ? "]>" : ">";
        else
            break;
        const std::size_t end = data.find(close);
        if (end == std::string_view::npos)
            return false;
        data.remove_prefix(end + close.size());
    }
    return data.starts_with("<svg") && data.size() > 4 &&
           (IsWhiteSpace(data[4]) || data[4] == '>' || data[4] == '/');
}

// The type of an image by its content; empty for anything that is not one of these.
std::string SniffImageType(std::string_view data)
{
    if (data.starts_with("\x89PNG\r\n\x1A\n"))
        return "image/png";
    if (data.starts_with("\xFF\xD8\xFF"))
        return "image/jpeg";
    if (data.starts_with("GIF87a") || data.starts_with("GIF89a"))
        return "image/gif";
    if (data.size() >= 12 && data.starts_with("RIFF") && data.substr(8, 4) == "WEBP")
        return "image/webp";
    if (IsSvgDocument(data))
        return "image/svg+xml";
    return {};
}

// A name for the part's header: printable ASCII, no quote or backslash.
std::string SafeFileName(std::string_view path)
{
    std::string name(path.substr(path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/') + 1));
    for (char& c : name)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E || c == '"' || c == '\\')
            c = '_';
    return name.empty() ? "image" : name;
}

std::uint64_t Fnv1a(std::string_view data)
{
    std::uint64_t hash = 1469598103934665603ull;
    for (char c : data) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 1099511628211ull;
    }
    return hash;
}

// Turns the local images of `html` into cid: references, reading each file once. Only a file
// that is an image by its content travels: a message definition from someone else must not be
// able to mail any file of the user's (a key, a password store) to every recipient.
std::string InlineImages(std::string html, const std::string& messagePath, CBodyTemplate& body)
{
    std::string folder;
    if (const std::size_t slash = messagePath.rfind('/'); slash != std::string::npos)
        folder = messagePath.substr(0, slash + 1);
    std::map<std::string, std::string> idOfPath;
    struct CEdit {
        std::size_t begin, end;
        std::string text;
    };
    std::vector<CEdit> edits;
    for (const CAttributeValue& value : ScanAttributes(html)) {
        if (value.tag != "img" || value.name != "src")
            continue;
        std::string reference = DecodeEntities(std::string_view(html).substr(value.begin, value.end - value.begin));
        Trim(reference);
        // A path made of placeholders is a copy's own: it is left as it is.
        if (IsRemote(reference) || reference.find(kTokenStart) != std::string::npos)
            continue;
        std::string path = PercentDecode(reference.substr(0, reference.find_first_of("?#")));
        if (path.empty())
            continue;
        if (path[0] != '/')
            path = folder + path;
        auto known = idOfPath.find(path);
        if (known == idOfPath.end()) {
            CInlineImage image;
            std::string content;
            if (const int error = ReadRegularFile(path, content); error != 0) {
                body.failure = FileErrorText(error, path);
                return html;
            }
            image.contentType = SniffImageType(content);
            if (image.contentType.empty()) {
                body.failure = FillText(kTextImageNotImage, path);
                return html;
            }
            image.fileName = SafeFileName(path);
            char id[64];
            std::snprintf(id, sizeof id, "image%zu.%016llx@quillet.invalid", body.images.size() + 1,
                          static_cast<unsigned long long>(Fnv1a(content)));
            image.contentId = id;
            image.base64 = Base64Lines(content);
            image.content = std::move(content);
            known = idOfPath.emplace(path, image.contentId).first;
            body.images.push_back(std::move(image));
        }
        edits.push_back({value.begin, value.end, "cid:" + known->second});
    }
    for (auto edit = edits.rbegin(); edit != edits.rend(); ++edit)
        html.replace(edit->begin, edit->end - edit->begin, edit->text);
    return html;
}

const char* PartCharset(std::string_view text)
{
    return HasEightBit(text) ? CharsetOf(text) : "US-ASCII";
}

std::string Fill(const CBodySlots& slots, const std::vector<std::string>& values)
{
    std::string out = slots.pieces[0];
    for (std::size_t i = 0; i < slots.places.size(); ++i) {
        out += EscapeValue(values[slots.places[i].column], slots.places[i].context);
        out += slots.pieces[i + 1];
    }
    return out;
}

}  // namespace

CBodyFormat BodyFormatOf(std::string_view customHeaders)
{
    std::size_t at = 0, length = 0;
    if (!FindTypeLine(customHeaders, at, length))
        return CBodyFormat::Plain;
    return FormatOfLine(customHeaders.substr(at, length));
}

std::string SentCustomHeaders(const std::string& customHeaders)
{
    if (BodyFormatOf(customHeaders) == CBodyFormat::Plain)
        return customHeaders;
    // The composer labels the body: any other label of the author's would contradict it.
    std::string sent;
    for (std::size_t start = 0; start < customHeaders.size();) {
        const std::string_view line = LineAt(customHeaders, start);
        if (!StartsWithNoCase(line, "Content-Type:") && !StartsWithNoCase(line, "Content-Transfer-Encoding:"))
            sent += line;
        start += line.size();
    }
    return sent;
}

std::string PlaceholderToken(std::size_t column)
{
    char digits[16];
    std::snprintf(digits, sizeof digits, "%06zu", column % 1000000);
    return kTokenStart + std::string(digits) + kTokenEnd;
}

CBodySlots FindSlots(const std::string& text, bool html)
{
    CBodySlots slots;
    std::vector<CAttributeValue> attributes;
    std::vector<std::pair<std::size_t, std::size_t>> tags;   // [<, >] of every start tag
    if (html)
        attributes = ScanAttributes(text, &tags);
    std::size_t attribute = 0;
    std::size_t tag = 0;
    std::size_t from = 0;
    for (std::size_t at = text.find(kTokenStart); at != std::string::npos; at = text.find(kTokenStart, at + 1)) {
        if (at + kTokenLength > text.size() || text[at + kTokenLength - 1] != kTokenEnd)
            continue;
        std::size_t column = 0;
        bool digits = true;
        for (std::size_t d = 0; d < kTokenDigits; ++d) {
            const char c = text[at + sizeof kTokenStart - 1 + d];
            digits = digits && c >= '0' && c <= '9';
            column = column * 10 + static_cast<std::size_t>(c - '0');
        }
        if (!digits)
            continue;
        CBodySlots::Context context = html ? CBodySlots::Context::Text : CBodySlots::Context::Raw;
        while (attribute < attributes.size() && attributes[attribute].end <= at)
            ++attribute;
        while (tag < tags.size() && tags[tag].second < at)
            ++tag;
        if (html && tag < tags.size() && tags[tag].first < at) {
            // Inside a tag but outside any value: a value must not become attributes of its own.
            context = CBodySlots::Context::UnquotedAttribute;
        }
        if (html && attribute < attributes.size() && attributes[attribute].begin <= at) {
            const CAttributeValue& value = attributes[attribute];
            std::string before = text.substr(value.begin, at - value.begin);
            TrimLeft(before);
            if (IsUrlAttribute(value.name) && !before.empty())
                context = CBodySlots::Context::Url;
            else
                context = value.quoted ? CBodySlots::Context::Attribute : CBodySlots::Context::UnquotedAttribute;
        }
        slots.pieces.push_back(text.substr(from, at - from));
        slots.places.push_back({column, context});
        from = at + kTokenLength;
        at = from - 1;
    }
    slots.pieces.push_back(text.substr(from));
    return slots;
}

std::string EscapeValue(std::string_view value, CBodySlots::Context context)
{
    using Context = CBodySlots::Context;
    if (context == Context::Raw)
        return std::string(value);
    if (context == Context::Url)
        return PercentEncode(value);
    std::string out;
    out.reserve(value.size() + 16);
    for (char c : value) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        case '\0': out += "\xEF\xBF\xBD"; break;
        default:
            if (context == Context::UnquotedAttribute && (IsWhiteSpace(c) || c == '=' || c == '`')) {
                out += "&#" + std::to_string(static_cast<unsigned char>(c)) + ";";
            } else {
                out += c;
            }
        }
    }
    return out;
}

std::string EncodeQuotedPrintablePart(std::string_view text)
{
    static const char kHex[] = "0123456789ABCDEF";
    // Every copy's parts pass through here: runs of literal bytes are copied whole.
    static const auto kLiteral = [] {
        std::array<bool, 256> literal{};
        for (int c = 33; c <= 126; ++c)
            literal[static_cast<std::size_t>(c)] = c != '=';
        return literal;
    }();
    constexpr std::size_t kMaxColumn = 75;   // the soft break's "=" makes 76
    const std::size_t n = text.size();
    auto lineEndsAfter = [&](std::size_t i) { return i + 1 == n || text[i + 1] == '\r' || text[i + 1] == '\n'; };
    auto literalAt = [&](std::size_t i) {
        const char c = text[i];
        return kLiteral[static_cast<unsigned char>(c)] || ((c == ' ' || c == '\t') && !lineEndsAfter(i));
    };
    std::string out;
    out.reserve(n + n / 8 + 16);
    std::size_t column = 0;
    for (std::size_t i = 0; i < n;) {
        const char c = text[i];
        if (c == '\r' || c == '\n') {
            i += c == '\r' && i + 1 < n && text[i + 1] == '\n' ? 2 : 1;
            out += "\r\n";
            column = 0;
            continue;
        }
        if (literalAt(i)) {
            std::size_t j = i;
            while (j < n && j - i < kMaxColumn - column && literalAt(j))
                ++j;
            if (j == i) {
                out += "=\r\n";
                column = 0;
                continue;
            }
            out.append(text.data() + i, j - i);
            column += j - i;
            i = j;
            continue;
        }
        if (column + 3 > kMaxColumn) {
            out += "=\r\n";
            column = 0;
        }
        const unsigned char u = static_cast<unsigned char>(c);
        const char escape[3] = {'=', kHex[u >> 4], kHex[u & 15]};
        out.append(escape, 3);
        column += 3;
        ++i;
    }
    return out;
}

std::string PrepareBody(CMailMessage& message)
{
    const CBodyFormat format = message.customHeaders.empty() ? CBodyFormat::Plain : BodyFormatOf(message.customHeaders);
    if (format == CBodyFormat::Plain) {
        message.bodyTemplate.reset();
        return {};
    }
    const std::shared_ptr<CRecipientSource> recipients = RecipientsOf(message);
    const std::vector<std::string> header = recipients->Personalized() ? recipients->Header() : std::vector<std::string>();
    if (const std::shared_ptr<const CBodyTemplate>& ready = message.bodyTemplate;
        ready && ready->body == message.body && ready->customHeaders == message.customHeaders &&
        ready->filePath == message.filePath && ready->header == header)
        return ready->failure;

    auto body = std::make_shared<CBodyTemplate>();
    body->format = format;
    body->body = message.body;
    body->customHeaders = message.customHeaders;
    body->filePath = message.filePath;
    body->header = header;
    for (const std::string& column : header) {
        const std::size_t equals = column.find('=');
        body->names.push_back(ToUtf8(column.substr(0, equals)));
        body->hasDefault.push_back(equals != std::string::npos);
        body->defaults.push_back(equals == std::string::npos ? std::string() : ToUtf8(column.substr(equals + 1)));
    }
    const std::string source = PlaceTokens(CleanUtf8(message.body), body->names);
    std::string html = format == CBodyFormat::Markdown ? RenderMarkdown(source) : source;
    html = InlineImages(HtmlDocument(html), message.filePath, *body);
    body->html = FindSlots(html, true);
    if (format == CBodyFormat::Html)
        body->plain = FindSlots(HtmlToPlain(html), false);
    message.bodyTemplate = body;
    return body->failure;
}

namespace {

std::vector<std::string> ValuesOf(const CBodyTemplate& body, const std::vector<std::string>* row)
{
    std::vector<std::string> values(body.names.size());
    for (std::size_t c = 0; c < values.size(); ++c) {
        if (row && c < row->size() && !(*row)[c].empty())
            values[c] = CleanUtf8((*row)[c]);
        else
            values[c] = body.hasDefault[c] ? body.defaults[c] : body.names[c];
    }
    return values;
}

}  // namespace

std::string ComposeHtml(const CBodyTemplate& body, const std::vector<std::string>* row)
{
    return Fill(body.html, ValuesOf(body, row));
}

std::string ComposePlain(const CBodyTemplate& body, const std::vector<std::string>* row, const std::string& plainText)
{
    return body.format == CBodyFormat::Html ? Fill(body.plain, ValuesOf(body, row)) : plainText;
}

std::string ComposeBodyEntity(const CBodyTemplate& body, const std::vector<std::string>* row,
                              const std::string& plainText)
{
    const std::vector<std::string> values = ValuesOf(body, row);
    const std::string html = Fill(body.html, values);
    const std::string plain = body.format == CBodyFormat::Html ? Fill(body.plain, values) : plainText;

    std::string entity = "Content-Type: multipart/alternative;\r\n\tboundary=\"";
    entity += kAlternativeBoundary;
    entity += "\"\r\n\r\n--";
    entity += kAlternativeBoundary;
    entity += "\r\nContent-Type: text/plain; charset=";
    // What the composer makes itself is UTF-8; a Markdown source is what it was typed as.
    entity += body.format == CBodyFormat::Html ? "UTF-8" : PartCharset(plain);
    entity += "\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n";
    entity += EncodeQuotedPrintablePart(plain);
    entity += "\r\n--";
    entity += kAlternativeBoundary;
    entity += "\r\nContent-Type: text/html; charset=UTF-8";
    entity += "\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n";
    entity += EncodeQuotedPrintablePart(html);
    entity += "\r\n--";
    entity += kAlternativeBoundary;
    entity += "--";
    if (body.images.empty())
        return entity;

    std::string related = "Content-Type: multipart/related; type=\"multipart/alternative\";\r\n\tboundary=\"";
    related += kRelatedBoundary;
    related += "\"\r\n\r\n--";
    related += kRelatedBoundary;
    related += "\r\n";
    related += entity;
    for (const CInlineImage& image : body.images) {
        related += "\r\n--";
        related += kRelatedBoundary;
        related += "\r\nContent-Type: " + image.contentType + "; name=\"" + image.fileName + "\"\r\n";
        related += "Content-Transfer-Encoding: base64\r\nContent-ID: <" + image.contentId + ">\r\n";
        related += "Content-Disposition: inline; filename=\"" + image.fileName + "\"\r\n\r\n";
        related += image.base64;
        if (!image.base64.empty())
            related.erase(related.size() - 2);   // the delimiter's own line end follows
    }
    related += "\r\n--";
    related += kRelatedBoundary;
    related += "--";
    return related;
}
