// mime/html_text.h: the two renderings an HTML or Markdown body needs: Markdown into HTML
// (cmark-gfm with its table, autolink, strikethrough and tag filter extensions) and HTML into
// plain text (libxml2's HTML parser, forgiving of broken markup). Both take any bytes: text that
// is not valid UTF-8 is read as ISO-8859-1, and a NUL becomes U+FFFD. Neither recurses over the
// document, so deep nesting costs memory, never the stack.
#pragma once

#include <string>
#include <string_view>

// An HTML fragment; the author's own HTML passes through, except the tags GitHub's tag filter
// disarms (script, style, iframe, ...), which arrive as text.
std::string RenderMarkdown(std::string_view markdown);

// What a reader of the HTML sees, as lines ending in LF: blocks on lines of their own with a
// blank line between paragraphs, list items after "- " (or their number), table cells separated
// by " | ", a link followed by its target in parentheses unless its text is the target, an image
// by its alt text; head, script and style leave nothing. Empty when nothing is visible.
std::string HtmlToPlain(std::string_view html);

// `html` as a whole document: it is returned unchanged when it has an <html> element, otherwise
// wrapped in one with a UTF-8 head, so no reader takes the part for a fragment.
std::string HtmlDocument(std::string_view html);

// Valid UTF-8 for any bytes (ISO-8859-1 read when the text is not UTF-8), NUL as U+FFFD.
std::string CleanUtf8(std::string_view text);
