/*
 * Turns Markdown into HTML through cmark-gfm, turns HTML into the plain text a reader sees, and
 * wraps fragments into whole documents. HtmlToPlain cleans the bytes with CleanUtf8, has
 * CHtmlReading parse them without locating attributes, and hands the tree to CPlainRenderer. The
 * renderer walks the tree with an explicit stack of enter and leave steps and decides, element by
 * element, what to write before and after the content. CPlainWriter owns the output and turns
 * requested breaks, collapsed blanks and preformatted lines into the final text. The list numbers
 * and preformatted depth pushed when a list or pre is entered are undone when that same element is
 * left.
 */
#include "mime/html_text.h"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>
#include <libxml/tree.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <vector>

#include "mime/html_reader.h"
#include "platform/bytes.h"
#include "platform/charset.h"

namespace {

// Names looked up after registration; a name the library does not know is skipped, not an error.
constexpr const char* kMarkdownExtensions[] = {"table", "autolink", "strikethrough", "tagfilter"};

// Case-insensitive; a node without a name never matches.
bool NameIs(const xmlNode* node, const char* name)
{
    return node->name && EqualsNoCase(reinterpret_cast<const char*>(node->name), name);
}

bool NameIn(const xmlNode* node, std::initializer_list<const char*> names)
{
    for (const char* name : names)
        if (NameIs(node, name))
            return true;
    return false;
}

// Empty both for a missing attribute and for an empty value, so callers cannot tell the two apart;
// libxml2 allocates the copy, and it is freed here.
std::string Attribute(const xmlNode* node, const char* name)
{
    xmlChar* value = xmlGetProp(node, reinterpret_cast<const xmlChar*>(name));
    if (!value)
        return {};
    std::string text(reinterpret_cast<const char*>(value));
    xmlFree(value);
    return text;
}

// Collects text with the line structure a reader sees. Breaks are asked for, never written at
// once, so runs of block ends give one blank line and the text never starts with one.
class CPlainWriter {
public:
    void Text(std::string_view text, bool preformatted)
    {
        for (char c : text) {
            // Inside pre, blanks are kept as written, each LF ends the line at once after any
            // pending breaks, and CR is dropped, so CRLF source lines give one line end.
            if (preformatted) {
                if (c == '\n') {
                    Flush();
                    out += '\n';
                    lineStart = true;
                } else if (c != '\r') {
                    Put(c);
                }
                continue;
            }
            // A run of white space becomes at most one blank, written by Put only when a visible
            // character follows; at a line start it is dropped.
            if (IsWhiteSpace(c)) {
                space = !lineStart;
                continue;
            }
            Put(c);
        }
    }
    // 1: a line end; 2: a blank line.
    void Break(int lines)
    {
        // A blank waiting before a break would only be trimmed, so it is forgotten; with nothing
        // written yet the break is ignored, which keeps leading blank lines out.
        space = false;
        if (!out.empty())
            pendingLines = std::max(pendingLines, lines);
    }
    void Word(std::string_view text)
    {
        for (char c : text)
            Put(c);
    }
    std::string Finish()
    {
        // Every non-empty result ends in exactly one LF; pending breaks after the last text are
        // dropped.
        if (!out.empty())
            out += '\n';
        return std::move(out);
    }
    // The text written since `mark`, for comparing a link's text with its target.
    std::size_t Mark() const { return out.size(); }
    // Clamped so a mark taken before trailing blanks were trimmed still yields a valid view.
    std::string_view Since(std::size_t mark) const { return std::string_view(out).substr(std::min(mark, out.size())); }

private:
    void Put(char c)
    {
        Flush();
        if (space && !lineStart)
            out += ' ';
        space = false;
        out += c;
        lineStart = false;
    }
    // Pending breaks are written lazily, before the next character, so the largest request wins:
    // Break(1) then Break(2) gives one blank line, not three line ends.
    void Flush()
    {
        if (pendingLines == 0)
            return;
        // Blanks left at a line's end are trimmed before it closes.
        while (!out.empty() && out.back() == ' ')
            out.pop_back();
        out.append(static_cast<std::size_t>(pendingLines), '\n');
        pendingLines = 0;
        lineStart = true;
    }

    std::string out;
    int pendingLines = 0;
    bool space = false;
    bool lineStart = true;
};

bool IsBlock(const xmlNode* node)
{
    return NameIn(node, {"p", "div", "h1", "h2", "h3", "h4", "h5", "h6", "ul", "ol", "dl", "table", "blockquote",
                         "pre", "hr", "section", "article", "header", "footer", "nav", "aside", "main", "figure",
                         "address", "form", "fieldset", "center"});
}

// Generic containers ask for one line end; paragraphs, headings, lists and tables ask for a blank
// line.
int BlockLines(const xmlNode* node)
{
    return NameIn(node, {"div", "section", "article", "header", "footer", "nav", "aside", "main", "center"}) ? 1 : 2;
}

}  // namespace

std::string CleanUtf8(std::string_view text)
{
    std::string utf8 = ToUtf8(text);
    // The common case returns the conversion untouched; only text holding NUL is copied.
    if (utf8.find('\0') == std::string::npos)
        return utf8;
    std::string clean;
    clean.reserve(utf8.size() + 8);
    for (char c : utf8) {
        // The three UTF-8 bytes of U+FFFD.
        if (c == '\0')
            clean += "\xEF\xBF\xBD";
        else
            clean += c;
    }
    return clean;
}

std::string RenderMarkdown(std::string_view markdown)
{
    // Must run before cmark_find_syntax_extension can see the GFM extensions.
    cmark_gfm_core_extensions_ensure_registered();
    const std::string source = CleanUtf8(markdown);
    // Raw HTML is the author's own and passes; the tag filter disarms the tags no mail reader
    // should run.
    const int options = CMARK_OPT_UNSAFE;
    std::unique_ptr<cmark_parser, decltype(&cmark_parser_free)> parser(cmark_parser_new(options), cmark_parser_free);
    if (!parser)
        return {};
    for (const char* name : kMarkdownExtensions)
        if (cmark_syntax_extension* extension = cmark_find_syntax_extension(name))
            cmark_parser_attach_syntax_extension(parser.get(), extension);
    cmark_parser_feed(parser.get(), source.data(), source.size());
    std::unique_ptr<cmark_node, decltype(&cmark_node_free)> document(cmark_parser_finish(parser.get()),
                                                                     cmark_node_free);
    // Any failure of the library gives an empty result rather than partial HTML.
    if (!document)
        return {};
    char* html = cmark_render_html(document.get(), options, cmark_parser_get_syntax_extensions(parser.get()));
    if (!html)
        return {};
    std::string rendered(html);
    // The rendered string was allocated by cmark's default allocator and must go back to it.
    cmark_get_default_mem_allocator()->free(html);
    return rendered;
}

namespace {

// Walks the parsed tree as a reader meets it, writing the plain text: each element's start
// (Enter) and end (Leave), with an explicit stack so deep nesting costs no stack.
class CPlainRenderer {
public:
    std::string Render(const xmlDoc* document)
    {
        for (xmlNode* top = document->children; top; top = top->next)
            steps.push_back({top, false, 0});
        // Reversed so the first top-level node sits at the back and is popped first.
        std::reverse(steps.begin(), steps.end());
        while (!steps.empty()) {
            const CStep step = steps.back();
            steps.pop_back();
            Visit(step);
        }
        return writer.Finish();
    }

private:
    struct CStep {
        xmlNode* node;
        bool leaving;
        std::size_t mark;   // where a link's text began
    };

    void Visit(const CStep& step)
    {
        xmlNode* node = step.node;
        if (node->type == XML_TEXT_NODE || node->type == XML_CDATA_SECTION_NODE) {
            if (node->content)
                writer.Text(reinterpret_cast<const char*>(node->content), preformatted > 0);
            return;
        }
        if (node->type != XML_ELEMENT_NODE && node->type != XML_DOCUMENT_NODE && node->type != XML_HTML_DOCUMENT_NODE)
            return;
        if (step.leaving) {
            Leave(node, step.mark);
            return;
        }
        // Skipped elements get no leave step, so Leave never runs for them; br, img and hr write
        // everything in Enter.
        if (!Enter(node))
            return;
        // The leave step goes below the children, so it pops only after the whole subtree; its
        // mark records where the element's text begins.
        steps.push_back({node, true, writer.Mark()});
        const std::size_t firstChild = steps.size();
        for (xmlNode* child = node->children; child; child = child->next)
            steps.push_back({child, false, 0});
        // Only the children just pushed are reversed, leaving the older steps in place below them.
        std::reverse(steps.begin() + static_cast<std::ptrdiff_t>(firstChild), steps.end());
    }

    // Writes what stands before the element's content; false when the content is not shown.
    bool Enter(const xmlNode* node)
    {
        if (NameIn(node, {"head", "script", "style", "title", "template", "noscript"}))
            return false;
        if (NameIs(node, "br")) {
            writer.Break(1);
            return false;
        }
        if (NameIs(node, "img")) {
            const std::string alt = Attribute(node, "alt");
            if (!alt.empty())
                writer.Text(alt, false);
            return false;
        }
        if (NameIs(node, "hr")) {
            writer.Break(2);
            writer.Word("----");
            writer.Break(2);
            return false;
        }
        if (NameIs(node, "li")) {
            writer.Break(1);
            // A positive top entry means an ordered list; the number is written and then advanced,
            // so items read "1. ", "2. ", and so on.
            if (!listNumbers.empty() && listNumbers.back() > 0)
                writer.Word(std::to_string(listNumbers.back()++) + ". ");
            else
                writer.Word("- ");
        } else if (NameIn(node, {"ul", "ol"})) {
            // A nested list asks for one line end only, the outermost for a blank line.
            writer.Break(listNumbers.empty() ? 2 : 1);
            listNumbers.push_back(NameIs(node, "ol") ? 1 : 0);
        } else if (NameIn(node, {"tr", "dt", "dd"})) {
            writer.Break(1);
        } else if (NameIn(node, {"td", "th"})) {
            const xmlNode* before = node->prev;
            while (before && before->type != XML_ELEMENT_NODE)
                before = before->prev;
            // The first cell of a row has no element sibling before it and so no leading " | ".
            if (before)
                writer.Word(" | ");
        } else if (NameIs(node, "pre")) {
            writer.Break(2);
            ++preformatted;
        } else if (IsBlock(node)) {
            writer.Break(BlockLines(node));
        }
        return true;
    }

    // Writes what follows the element's content: a link's target, the break after a block.
    void Leave(const xmlNode* node, std::size_t mark)
    {
        if (NameIs(node, "a")) {
            const std::string href = Attribute(node, "href");
            const std::string shown(writer.Since(mark));
            if (!href.empty() && href[0] != '#' && !StartsWithNoCase(href, "cid:") && shown != href &&
                !(StartsWithNoCase(href, "mailto:") && shown == href.substr(7))) {
                // The blank before the parentheses is left out when the link showed no text.
                writer.Word(shown.empty() ? "" : " ");
                writer.Word("(" + href + ")");
            }
        } else if (NameIn(node, {"ul", "ol"})) {
            if (!listNumbers.empty())
                listNumbers.pop_back();
            writer.Break(2);
        } else if (NameIs(node, "pre")) {
            --preformatted;
            writer.Break(2);
        } else if (NameIn(node, {"tr", "li", "dt", "dd"})) {
            writer.Break(1);
        } else if (IsBlock(node)) {
            writer.Break(BlockLines(node));
        }
    }

    CPlainWriter writer;
    std::vector<CStep> steps;
    std::vector<int> listNumbers;   // per open list: 0 for bullets, else the next number
    int preformatted = 0;
};

}  // namespace

std::string HtmlToPlain(std::string_view html)
{
    const std::string source = CleanUtf8(html);
    const CHtmlReading reading(source, false);
    if (!reading.Document())
        return {};
    return CPlainRenderer().Render(reading.Document());
}

std::string HtmlDocument(std::string_view html)
{
    // An <html> tag anywhere counts: a comment or doctype may come first.
    const std::string lower = ToLowerAscii(html.substr(0, std::min<std::size_t>(html.size(), 4096)));
    // Only the first 4096 bytes are searched; "<html" counts when a blank or ">" follows or the
    // window ends, so "<htmlx" does not.
    for (std::size_t at = lower.find("<html"); at != std::string::npos; at = lower.find("<html", at + 1)) {
        const char next = at + 5 < lower.size() ? lower[at + 5] : '>';
        if (next == '>' || IsWhiteSpace(next))
            return std::string(html);
    }
    std::string document =
        "<!DOCTYPE html>\n<html>\n<head>\n<meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\">\n"
        "</head>\n<body>\n";
    document += html;
    // The closing tags always begin on a line of their own.
    if (!html.empty() && html.back() != '\n')
        document += '\n';
    document += "</body>\n</html>\n";
    return document;
}
