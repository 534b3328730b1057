#include "mime/html_reader.h"

#include <libxml/HTMLparser.h>
#include <libxml/parserInternals.h>
#include <libxml/tree.h>

#include <algorithm>

#include "platform/bytes.h"

namespace {

// The start-tag rules of libxml2's HTML parser (HTMLparser.c: htmlParseStartTag, its
// IS_BLANK_CH, IS_CHAR_CH and htmlParseHTMLName), followed over the bytes to find the places the
// parser does not report.
constexpr std::size_t kNameLimit = 100;   // HTML_PARSER_BUFFER_SIZE: a longer name is cut there
// A backwards search that meets more tags of the same name than this inside one tag gives up.
constexpr int kMostCandidates = 16;

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool IsNameChar(char c) { return IsLetter(c) || (c >= '0' && c <= '9') || c == ':' || c == '-' || c == '_' || c == '.'; }

class CTagFollower {
public:
    CTagFollower(std::string_view text, std::size_t at) : text(text), at(at) {}

    std::size_t At() const { return at; }

    // The tag's name after its "<", then its attributes up to where the parser stops.
    bool Follow(const std::string& name, std::vector<CHtmlReading::CAttribute>& found)
    {
        ++at;
        if (Name() != name)
            return false;
        SkipBlanks();
        while (!AtEnd()) {
            const std::size_t before = at;
            CHtmlReading::CAttribute attribute;
            attribute.name = Name();
            if (attribute.name.empty()) {
                // The parser drops a bogus attribute up to the next blank or the tag's end.
                while (!AtEnd() && !IsBlank(Cur()))
                    ++at;
            } else {
                SkipBlanks();
                if (Cur() == '=') {
                    ++at;
                    SkipBlanks();
                    Value(attribute);
                }
                // A name given twice keeps its first value.
                if (std::none_of(found.begin(), found.end(), [&](const auto& a) { return a.name == attribute.name; }))
                    found.push_back(std::move(attribute));
            }
            SkipBlanks();
            if (at == before)
                break;
        }
        return true;
    }

private:
    char Cur() const { return at < text.size() ? text[at] : '\0'; }
    // IS_CHAR_CH fails on the end and on control characters other than tab and line ends.
    bool AtEnd() const
    {
        const char c = Cur();
        const bool isChar = static_cast<unsigned char>(c) >= 0x20 || c == '\t' || c == '\n' || c == '\r';
        return !isChar || c == '>' || (c == '/' && at + 1 < text.size() && text[at + 1] == '>');
    }
    void SkipBlanks()
    {
        while (IsBlank(Cur()))
            ++at;
    }
    std::string Name()
    {
        std::string name;
        const char first = Cur();
        if (!IsLetter(first) && first != '_' && first != ':' && first != '.')
            return name;
        while (name.size() < kNameLimit && IsNameChar(Cur()))
            name += ToLowerAscii(text[at++]);
        return name;
    }
    // A quoted value runs to its closing quote or the text's end, an unquoted one to a blank or ">".
    void Value(CHtmlReading::CAttribute& attribute)
    {
        attribute.hasValue = true;
        const char quote = Cur();
        if (quote == '"' || quote == '\'') {
            attribute.quoted = true;
            attribute.begin = ++at;
            at = std::min(text.find(quote, at), text.size());
            attribute.end = at;
            if (at < text.size())
                ++at;
            return;
        }
        attribute.begin = at;
        while (at < text.size() && Cur() != '>' && !IsBlank(Cur()))
            ++at;
        attribute.end = at;
    }

    std::string_view text;
    std::size_t at;
};

// Whether `found` (with places) is what the parser reported as `tag`'s attributes.
bool SameAttributes(std::string_view text, const CHtmlReading::CTag& tag,
                    const std::vector<CHtmlReading::CAttribute>& found)
{
    if (found.size() != tag.attributes.size())
        return false;
    for (std::size_t i = 0; i < found.size(); ++i) {
        const CHtmlReading::CAttribute& reported = tag.attributes[i];
        if (found[i].name != reported.name || found[i].hasValue != reported.hasValue)
            return false;
        const std::string_view raw = text.substr(found[i].begin, found[i].end - found[i].begin);
        if (found[i].hasValue && raw.find('&') == std::string_view::npos && raw != reported.value)
            return false;
    }
    return true;
}

// Finds `tag`'s "<" at or after `from`, trying the nearest first: a value inside the tag may hold
// text that looks like the same tag, but only the tag's own start leads exactly to its end.
bool Locate(std::string_view text, std::size_t from, CHtmlReading::CTag& tag)
{
    int candidates = 0;
    for (std::size_t at = tag.end; at > from && candidates < kMostCandidates;) {
        at = text.rfind('<', at - 1);
        if (at == std::string_view::npos || at < from)
            break;
        CTagFollower follower(text, at);
        std::vector<CHtmlReading::CAttribute> found;
        if (!follower.Follow(tag.name, found))
            continue;
        ++candidates;
        if (follower.At() != tag.end || !SameAttributes(text, tag, found))
            continue;
        for (std::size_t i = 0; i < found.size(); ++i) {
            tag.attributes[i].begin = found[i].begin;
            tag.attributes[i].end = found[i].end;
            tag.attributes[i].quoted = found[i].quoted;
        }
        tag.begin = at;
        tag.located = true;
        return true;
    }
    return false;
}

}  // namespace

// What the parser's callbacks need: the reading to fill, the parser to ask where it stands.
struct CHtmlReading::CParse {
    std::vector<CTag>* tags;
    htmlParserCtxtPtr parser;
    startElementSAXFunc buildElement;

    // Called when the parser has read a start tag up to its end, before the element is made.
    static void StartElement(void* context, const xmlChar* name, const xmlChar** attributes)
    {
        auto* parser = static_cast<htmlParserCtxtPtr>(context);
        auto* parse = static_cast<CParse*>(parser->_private);
        CTag tag;
        tag.name = reinterpret_cast<const char*>(name);
        const xmlParserInputPtr input = parser->input;
        tag.end = static_cast<std::size_t>(input->consumed) + static_cast<std::size_t>(input->cur - input->base);
        for (const xmlChar** a = attributes; a && a[0]; a += 2) {
            CAttribute attribute;
            attribute.name = reinterpret_cast<const char*>(a[0]);
            attribute.hasValue = a[1] != nullptr;
            if (a[1])
                attribute.value = reinterpret_cast<const char*>(a[1]);
            tag.attributes.push_back(std::move(attribute));
        }
        parse->tags->push_back(std::move(tag));
        parse->buildElement(context, name, attributes);
    }
};

CHtmlReading::CHtmlReading(std::string_view html, bool locate)
{
    // htmlReadMemory's steps, with the start-tag callback in between.
    htmlParserCtxtPtr parser =
        htmlCreateMemoryParserCtxt(html.data(), static_cast<int>(std::min<std::size_t>(html.size(), 1u << 30)));
    if (!parser)
        return;
    htmlCtxtUseOptions(parser, HTML_PARSE_RECOVER | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING | HTML_PARSE_NONET |
                                   HTML_PARSE_IGNORE_ENC);
    // UTF-8 without a converter, so the parser's places are the text's own bytes.
    xmlSwitchEncoding(parser, XML_CHAR_ENCODING_UTF8);
    CParse parse{&tags, parser, parser->sax->startElement};
    parser->_private = &parse;
    parser->sax->startElement = &CParse::StartElement;
    htmlParseDocument(parser);
    document = parser->myDoc;
    parser->myDoc = nullptr;
    htmlFreeParserCtxt(parser);

    if (!locate)
        return;
    std::size_t from = 0;
    for (CTag& tag : tags) {
        if (tag.attributes.empty())
            continue;
        if (Locate(html, from, tag))
            from = tag.end;
    }
}

CHtmlReading::~CHtmlReading()
{
    if (document)
        xmlFreeDoc(document);
}

const CHtmlReading::CTag* CHtmlReading::TagAt(std::size_t at) const
{
    // Located tags never overlap, and stand in the order of the text.
    auto after = std::upper_bound(tags.begin(), tags.end(), at,
                                  [](std::size_t place, const CTag& tag) { return place < tag.end; });
    for (auto tag = after; tag != tags.end() && tag->end == after->end; ++tag)
        if (tag->located && tag->begin <= at)
            return &*tag;
    return nullptr;
}

void CHtmlReading::EachText(const std::function<void(std::string_view text)>& each) const
{
    // Without recursion: a deep document costs no stack.
    const xmlNode* node = document ? document->children : nullptr;
    while (node) {
        if ((node->type == XML_TEXT_NODE || node->type == XML_CDATA_SECTION_NODE) && node->content)
            each(reinterpret_cast<const char*>(node->content));
        if (node->type == XML_ELEMENT_NODE && node->children) {
            node = node->children;
            continue;
        }
        while (node && !node->next)
            node = node->parent && node->parent->type == XML_ELEMENT_NODE ? node->parent : nullptr;
        if (node)
            node = node->next;
    }
}
