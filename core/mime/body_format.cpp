#include "mime/body_format.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <map>

#include "codec/base64.h"
#include "mime/html_reader.h"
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

bool IsUrlAttribute(const std::string& name)
{
    return std::any_of(std::begin(kUrlAttributes), std::end(kUrlAttributes),
                       [&](const char* url) { return name == url; });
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

// A piece of the HTML the prepared part says otherwise: [begin, end) becomes `text`.
struct CEdit {
    std::size_t begin, end;
    std::string text;
};

// Reads the image file `path` into the body's parts (once per path); its Content-ID, or empty
// with the body's failure set.
std::string AddImage(const std::string& path, CBodyTemplate& body, std::map<std::string, std::string>& idOfPath)
{
    if (const auto known = idOfPath.find(path); known != idOfPath.end())
        return known->second;
    CInlineImage image;
    std::string content;
    if (const int error = ReadRegularFile(path, content); error != 0) {
        body.failure = FileErrorText(error, path);
        return {};
    }
    image.contentType = SniffImageType(content);
    if (image.contentType.empty()) {
        body.failure = FillText(kTextImageNotImage, path);
        return {};
    }
    image.fileName = SafeFileName(path);
    char id[64];
    std::snprintf(id, sizeof id, "image%zu.%016llx@quillet.invalid", body.images.size() + 1,
                  static_cast<unsigned long long>(Fnv1a(content)));
    image.contentId = id;
    image.base64 = Base64EncodeLines(content);
    image.content = std::move(content);
    idOfPath.emplace(path, image.contentId);
    body.images.push_back(std::move(image));
    return body.images.back().contentId;
}

// The edits that turn the local images of the read HTML into cid: references, reading each file
// once; none when one cannot travel (the body's failure says why). Only a file that is an image
// by its content travels: a message definition from someone else must not be able to mail any
// file of the user's (a key, a password store) to every recipient.
std::vector<CEdit> InlineImages(const CHtmlReading& reading, const std::string& messagePath, CBodyTemplate& body)
{
    std::string folder;
    if (const std::size_t slash = messagePath.rfind('/'); slash != std::string::npos)
        folder = messagePath.substr(0, slash + 1);
    std::map<std::string, std::string> idOfPath;
    std::vector<CEdit> edits;
    for (const CHtmlReading::CTag& tag : reading.Tags()) {
        if (tag.name != "img")
            continue;
        for (const CHtmlReading::CAttribute& source : tag.attributes) {
            const std::string reference(Trimmed(source.value));
            // A path made of placeholders is a copy's own: it is left as it is.
            if (source.name != "src" || !source.hasValue || IsRemote(reference) ||
                reference.find(kTokenStart) != std::string::npos)
                continue;
            std::string path = PercentDecode(reference.substr(0, reference.find_first_of("?#")));
            if (path.empty())
                continue;
            if (path[0] != '/')
                path = folder + path;
            if (!tag.located) {
                body.failure = FillText(kTextImageNotPlaced, path);
                return {};
            }
            const std::string id = AddImage(path, body, idOfPath);
            if (id.empty())
                return {};
            edits.push_back({source.begin, source.end, "cid:" + id});
        }
    }
    return edits;
}

const char* PartCharset(std::string_view text)
{
    return HasEightBit(text) ? CharsetOf(text) : "US-ASCII";
}

std::string Fill(const CBodySlots& slots, const std::vector<std::string>& values)
{
    std::string out = slots.pieces[0];
    for (std::size_t i = 0; i < slots.places.size(); ++i) {
        const CBodySlots::CSlot& place = slots.places[i];
        // A token the body itself held (written out, or made by decoding an entity) that names
        // no column of the table stays as it was written.
        out += place.column < values.size() ? EscapeValue(values[place.column], place.context)
                                            : PlaceholderToken(place.column);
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

namespace {

// A placeholder's token in a text: where it stands and whose column it is.
struct CPlaceholder {
    std::size_t at;
    std::size_t column;
};

std::vector<CPlaceholder> FindPlaceholders(std::string_view text)
{
    std::vector<CPlaceholder> found;
    for (std::size_t at = text.find(kTokenStart); at != std::string_view::npos; at = text.find(kTokenStart, at + 1)) {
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
        found.push_back({at, column});
        at += kTokenLength - 1;
    }
    return found;
}

// The text's pieces between its placeholders, each placeholder in its context, and the edits
// (which never hold a placeholder) made on the way.
CBodySlots MakeSlots(const std::string& text, const std::vector<CPlaceholder>& placeholders,
                     const std::vector<CBodySlots::Context>& contexts, const std::vector<CEdit>& edits)
{
    CBodySlots slots;
    std::size_t from = 0;
    std::size_t edit = 0;
    for (std::size_t k = 0; k <= placeholders.size(); ++k) {
        const std::size_t to = k < placeholders.size() ? placeholders[k].at : text.size();
        std::string piece;
        for (; edit < edits.size() && edits[edit].begin < to; ++edit) {
            piece.append(text, from, edits[edit].begin - from);
            piece += edits[edit].text;
            from = edits[edit].end;
        }
        piece.append(text, from, to - from);
        slots.pieces.push_back(std::move(piece));
        if (k < placeholders.size()) {
            slots.places.push_back({placeholders[k].column, contexts[k]});
            from = to + kTokenLength;
        }
    }
    return slots;
}

// `html` with each placeholder's token numbered by its place among them instead of by its column
// (same length, so every byte keeps its place), for telling the parser's reading of each apart;
// empty when there are more than the token's digits can number.
std::string NumberPlaceholders(std::string html, const std::vector<CPlaceholder>& placeholders)
{
    if (placeholders.size() > 999999)
        return {};
    for (std::size_t k = 0; k < placeholders.size(); ++k)
        html.replace(placeholders[k].at, kTokenLength, PlaceholderToken(k));
    return html;
}

// The numbers of the placeholders the parser read as text.
std::vector<bool> PlaceholdersInText(const CHtmlReading& reading, std::size_t count)
{
    std::vector<bool> inText(count);
    reading.EachText([&](std::string_view text) {
        for (const CPlaceholder& found : FindPlaceholders(text))
            if (found.column < count)
                inText[found.column] = true;
    });
    return inText;
}

// Placeholder `number`'s context where the parser read it: in a value the parser read with it,
// outside any value of a tag, or in text. Anywhere else (a comment, which readers end in different
// places, a processing instruction, a tag whose places could not be confirmed) it is escaped as
// strictly as in a tag.
CBodySlots::Context HtmlContext(const CHtmlReading& reading, std::size_t at, std::size_t number, bool inText)
{
    using Context = CBodySlots::Context;
    const CHtmlReading::CTag* tag = reading.TagAt(at);
    if (!tag)
        return inText ? Context::Text : Context::UnquotedAttribute;
    for (const CHtmlReading::CAttribute& attribute : tag->attributes) {
        if (!attribute.hasValue || at < attribute.begin || at + kTokenLength > attribute.end)
            continue;
        const std::size_t place = attribute.value.find(PlaceholderToken(number));
        if (place == std::string::npos)
            return Context::UnquotedAttribute;
        if (IsUrlAttribute(attribute.name) && !Trimmed(std::string_view(attribute.value).substr(0, place)).empty())
            return Context::Url;
        return attribute.quoted ? Context::Attribute : Context::UnquotedAttribute;
    }
    // Inside a tag but outside any value: a value must not become attributes of its own.
    return Context::UnquotedAttribute;
}

// The slots of a whole HTML document, its local images made inline (when `body`) on the way: one
// reading by the parser decides both.
CBodySlots HtmlSlots(const std::string& html, const std::string& messagePath, CBodyTemplate* body)
{
    const std::vector<CPlaceholder> placeholders = FindPlaceholders(html);
    const std::string numbered = NumberPlaceholders(html, placeholders);
    const CHtmlReading reading(numbered.empty() ? html : numbered);
    const std::vector<bool> inText = PlaceholdersInText(reading, numbered.empty() ? 0 : placeholders.size());
    std::vector<CBodySlots::Context> contexts;
    for (std::size_t k = 0; k < placeholders.size(); ++k)
        contexts.push_back(numbered.empty() ? CBodySlots::Context::UnquotedAttribute
                                            : HtmlContext(reading, placeholders[k].at, k, inText[k]));
    const std::vector<CEdit> edits = body ? InlineImages(reading, messagePath, *body) : std::vector<CEdit>();
    return MakeSlots(html, placeholders, contexts, edits);
}

}  // namespace

CBodySlots FindSlots(const std::string& text, bool html)
{
    if (html)
        return HtmlSlots(text, {}, nullptr);
    const std::vector<CPlaceholder> placeholders = FindPlaceholders(text);
    return MakeSlots(text, placeholders, std::vector<CBodySlots::Context>(placeholders.size(), CBodySlots::Context::Raw), {});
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
    html = HtmlDocument(html);
    body->html = HtmlSlots(html, message.filePath, body.get());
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
