// mime/html_reader.h: one reading of an HTML text by libxml2's HTML parser (forgiving of broken
// markup, never recursing over the document), for everything that must agree on what the text
// holds: the plain rendering walks its tree (html_text.h), and the filled-in values and inline
// images of a body (body_format.h) ask which start tag or attribute value stands at a place.
//
// The parser reports each start tag it takes, with its attributes, as it ends the tag, but not
// where the attribute values stand in the text. The reading finds those places by following the
// tag's bytes by the parser's own start-tag rules, and keeps them only when that ends where the
// parser ended the tag, with the same attributes in the same order and, for values without a
// character reference, the same values. A tag whose places could not be confirmed stays
// unlocated: callers treat whatever stands inside it as strictly as anything can be.
//
// The text must be valid UTF-8 without NUL bytes (CleanUtf8 in html_text.h); places count bytes.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

struct _xmlDoc;

class CHtmlReading {
public:
    struct CAttribute {
        std::string name;        // lower case, as the parser keeps it
        std::string value;       // character references decoded
        bool hasValue = false;   // false for a bare name ("<input checked>")
        // Located tags only: the value's bytes [begin, end), quotes excluded.
        std::size_t begin = 0;
        std::size_t end = 0;
        bool quoted = false;
    };
    struct CTag {
        std::string name;        // lower case
        std::size_t begin = 0;   // its "<", when located
        std::size_t end = 0;     // where the parser ended it: its ">", the "/" of "/>", or the text's end
        bool located = false;    // never for a tag without attributes: nothing in it needs a place
        std::vector<CAttribute> attributes;
    };

    // `locate`: find the places of the attributes too; the tree alone needs none.
    explicit CHtmlReading(std::string_view html, bool locate = true);
    ~CHtmlReading();
    CHtmlReading(const CHtmlReading&) = delete;
    CHtmlReading& operator=(const CHtmlReading&) = delete;

    // The document tree; null only when libxml2 could not make one.
    const _xmlDoc* Document() const { return document; }
    // Every start tag the parser took, in the order of the text; elements it implied (an html or
    // body around a fragment) appear without attributes where it implied them.
    const std::vector<CTag>& Tags() const { return tags; }
    // The located tag whose bytes hold `at`, or null.
    const CTag* TagAt(std::size_t at) const;
    // Hands `each` what the parser read as text (text and CDATA nodes, references decoded), in
    // the tree's order; comments and processing instructions are no text.
    void EachText(const std::function<void(std::string_view text)>& each) const;

private:
    struct CParse;

    _xmlDoc* document = nullptr;
    std::vector<CTag> tags;
};
