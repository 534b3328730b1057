// mime/body_format.h: a message whose custom header lines declare "Content-Type: text/markdown"
// or "Content-Type: text/html" goes out as multipart/alternative: text/plain first (the
// Markdown source as it is, or a plain rendering of the HTML, html_text.h), then text/html (the
// Markdown rendered, or the HTML as written, as a whole document). Local images the HTML names
// (files that are images by their content, nothing else) travel in a multipart/related around it, each with a Content-ID its reference now points to;
// http(s), cid: and data: references stay as they are. The declaring line is never sent.
//
// The body is prepared once a run (PrepareBody): rendered with every placeholder (table column
// name) replaced by a token that no renderer changes, its images read. Each copy then fills the
// tokens with its row: in the plain part as typed, in the HTML part escaped for where the token
// stands, so a value arrives as the characters typed (a "<script>" or "&" as text, a "*" or "_"
// in Markdown as itself) and, inside a URL attribute after the URL's start, percent-encoded.
// Both parts are quoted-printable, with CRLF line ends and lines of at most 76 characters.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "codec/quoted_printable.h"
#include "message/mail_message.h"

enum class CBodyFormat { Plain, Markdown, Html };

// The format the custom header lines declare (the first Content-Type line counts).
CBodyFormat BodyFormatOf(std::string_view customHeaders);
// The custom header lines as sent: for an HTML or Markdown body, without the line that declares
// the format and without any other Content-Type or Content-Transfer-Encoding line.
std::string SentCustomHeaders(const std::string& customHeaders);

// One filled-in text: literal pieces with a placeholder between each two.
struct CBodySlots {
    enum class Context { Raw, Text, Attribute, UnquotedAttribute, Url };
    struct CSlot {
        std::size_t column;
        Context context;
    };
    std::vector<std::string> pieces;   // one more than places
    std::vector<CSlot> places;
};

struct CInlineImage {
    std::string contentId;     // without angle brackets
    std::string fileName;      // as the part names it
    std::string contentType;
    std::string base64;        // lines of 76 characters, each ending in CRLF
    std::string content;       // the file's bytes, for a preview to show
};

struct CBodyTemplate {
    CBodyFormat format = CBodyFormat::Plain;
    // What it was prepared from: a change makes it again.
    std::string body;
    std::string customHeaders;
    std::string filePath;
    std::vector<std::string> header;

    std::vector<std::string> names;      // placeholder of each column, as UTF-8
    std::vector<std::string> defaults;   // its default, as UTF-8
    std::vector<bool> hasDefault;
    CBodySlots html;
    CBodySlots plain;                    // HTML bodies: the plain rendering
    std::vector<CInlineImage> images;
    std::string failure;                 // why the body cannot be sent (an image that cannot be read)
};

// Prepares message.bodyTemplate for a run, unless it is ready for the message as it stands; the
// failure text (an image that is missing, a folder, not a regular file, unreadable, or no PNG,
// JPEG, GIF, WebP or SVG image by its content, named with its path) or empty. Nothing to do, and
// empty, for a plain message.
std::string PrepareBody(CMailMessage& message);

// The MIME entity of a copy's body (its Content-Type line, the empty line, the multipart body up
// to and with its closing delimiter, no line end after it): `row` the copy's table row (null:
// not personalized), `plainText` the body with the row filled in as a plain message gets it.
std::string ComposeBodyEntity(const CBodyTemplate& body, const std::vector<std::string>* row,
                              const std::string& plainText);

// The HTML part of a copy as it goes out, before its transfer encoding; the plain part the same
// way (for Markdown, `plainText` itself).
std::string ComposeHtml(const CBodyTemplate& body, const std::vector<std::string>* row);
std::string ComposePlain(const CBodyTemplate& body, const std::vector<std::string>* row, const std::string& plainText);

// The value of a placeholder as it stands in `context` (values are UTF-8).
std::string EscapeValue(std::string_view value, CBodySlots::Context context);
// Finds the slots of `text` whose placeholders were made by PlaceholderToken; HTML contexts
// when `html`, else Raw.
CBodySlots FindSlots(const std::string& text, bool html);
std::string PlaceholderToken(std::size_t column);
