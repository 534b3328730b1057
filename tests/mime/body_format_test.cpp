// HTML and Markdown bodies: copies composed as a run composes them, read back by Python's email
// package and html.parser (tests/servers/check_formatted.py).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include "mime/body_format.h"
#include "mime/copy_composer.h"
#include "mime/header_block.h"
#include "mime/html_text.h"
#include "mime_test_support.h"
#include "recipients/recipient_table.h"
#include "support/child_server.h"

namespace {

std::string WithoutCr(std::string text)
{
    text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
    return text;
}

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    return lines;
}

class BodyFormatTest : public ::testing::Test {
protected:
    // A message of `custom` lines and `body`, personalized for a table of `rows` when given.
    CMailMessage Message(const std::string& custom, const std::string& body,
                         std::vector<std::vector<std::string>> rows = {})
    {
        CMailMessage m;
        m.from = "Ann <ann@example.com>";
        m.subject = "News";
        m.customHeaders = custom;
        m.body = body;
        m.filePath = scratch / "news.msg";
        m.recipientTable.rows = std::move(rows);
        m.recipientAddresses = {"a@x.test"};
        for (std::size_t r = 2; r < m.recipientTable.rows.size(); ++r)
            m.recipientAddresses.push_back(m.recipientTable.rows[r][0]);
        m.recipientNames = std::vector<std::string>(m.recipientAddresses.size());
        return m;
    }

    // Composes copy `row` (-1: not personalized) as the run does, writes it whole and checks it;
    // empty on success, else the checker's report.
    std::string Compose(CMailMessage& m, int row)
    {
        if (m.headerText.empty())
            BuildHeader(m, "Quillet", 1, platform);
        std::string text = m.body;
        if (row >= 0)
            SubstituteFieldsText(m.recipientTable.rows[0], &m.recipientTable.rows[row + 1], text);
        const CComposedHead head = ComposeHead(m, row, text);
        copy = std::string(head.Header()) + head.textPart + std::string(CopyClosing(false)) + "\r\n";
        WriteFile(scratch / "copy.eml", copy);
        std::string report;
        const int status = RunCommand("/usr/bin/python3 '" + std::string(QUILLET_TEST_DATA) +
                                          "/servers/check_formatted.py' '" + (scratch / "copy.eml") + "' '" +
                                          (scratch / "out") + "' 2>&1",
                                      &report);
        return status == 0 ? "" : report;
    }
    std::string Part(const std::string& name) const { return ReadFile(scratch / ("out/" + name)); }

    CScratchFolder scratch;
    CFakePlatform platform;
    std::string copy;
};

TEST(BodyFormat, TheFirstContentTypeLineDeclaresIt)
{
    struct {
        const char* custom;
        CBodyFormat format;
        const char* sent;
    } const cases[] = {
        {"Content-Type: text/markdown\r\n", CBodyFormat::Markdown, ""},
        {"X-A: 1\r\ncontent-type:  TEXT/HTML ; charset=utf-8\r\nX-B: 2\r\n", CBodyFormat::Html, "X-A: 1\r\nX-B: 2\r\n"},
        {"Content-Type: text/plain; charset=koi8-r\r\n", CBodyFormat::Plain, "Content-Type: text/plain; charset=koi8-r\r\n"},
        {"Content-Type: text/markdown\r\nContent-Type: text/plain\r\ncontent-transfer-encoding: 8bit\r\nX-A: 1\r\n",
         CBodyFormat::Markdown, "X-A: 1\r\n"},
        {"Content-Type: text/markdownish\r\n", CBodyFormat::Plain, "Content-Type: text/markdownish\r\n"},
        {"X-Content-Type: text/html\r\n", CBodyFormat::Plain, "X-Content-Type: text/html\r\n"},
        {"", CBodyFormat::Plain, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(BodyFormatOf(c.custom), c.format) << c.custom;
        EXPECT_EQ(SentCustomHeaders(c.custom), c.sent) << c.custom;
    }
}

// Markdown with a table, an autolink and a link, personalized and with modern headers: the
// plain part is the source filled in, the HTML part is rendered with both extensions, the
// declaring line is gone and the unsubscribe line carries the recipient's own code.
TEST_F(BodyFormatTest, MarkdownGoesOutAsAlternative)
{
    const std::string body =
        "# Hello Name\r\n\r\n| Item | Price |\r\n|------|------:|\r\n| Tea  | 3     |\r\n\r\n"
        "See https://example.org/page or [leave](https://x.test/u?c=Code).\r\n";
    CMailMessage m = Message("Content-Type: text/markdown\r\nList-Unsubscribe: <https://x.test/u?c=Code>\r\n", body,
                             {{"Email", "Name", "Code"}, {"a@x.test", "Ada", "A1"}, {"b@x.test", "Bob", "B2"}});
    m.modernHeaders = 1;
    ASSERT_EQ(PrepareBody(m), "");
    for (int row = 0; row < 2; ++row) {
        ASSERT_EQ(Compose(m, row), "") << copy;
        const std::string code = row == 0 ? "A1" : "B2";
        EXPECT_EQ(Part("structure"), "multipart/alternative\n  text/plain\n  text/html\n");
        EXPECT_EQ(copy.find("text/markdown"), std::string::npos);
        EXPECT_NE(Part("headers").find("List-Unsubscribe: <https://x.test/u?c=" + code + ">\n"), std::string::npos);
        std::string filled = body;
        SubstituteFields(m.recipientTable.rows[0], &m.recipientTable.rows[row + 1], filled);
        EXPECT_EQ(WithoutCr(Part("plain")), WithoutCr(filled));
        const std::string tags = Part("html-tags");
        for (const char* tag : {"html", "body", "h1", "table", "th", "td", "a"})
            EXPECT_NE(tags.find(std::string(tag) + "\n"), std::string::npos) << tag << "\n" << tags;
        EXPECT_EQ(Part("links"), "https://example.org/page\nhttps://x.test/u?c=" + code + "\n");
        EXPECT_NE(Part("html-text").find(row == 0 ? "Hello Ada" : "Hello Bob"), std::string::npos);
    }
}

// A value arrives as the characters typed, in both parts and both formats; inside a URL after
// its start it is percent-encoded, and a value that is the whole URL is kept as it is.
TEST_F(BodyFormatTest, ValuesArriveAsTyped)
{
    struct {
        const char* name;
        std::string value;
        std::string shown;   // as UTF-8
    } const values[] = {
        {"markup", "<script>alert(1)</script>", "<script>alert(1)</script>"},
        {"ampersand", "Tom & Jerry", "Tom & Jerry"},
        {"markdown syntax", "*bold* _x_ `c` [l](u) | #", "*bold* _x_ `c` [l](u) | #"},
        {"utf-8", "Zo\xC3\xAB", "Zo\xC3\xAB"},
        {"latin-1", "Caf\xE9", "Caf\xC3\xA9"},
    };
    const std::string markdown = "Dear Value, bye.\r\n\r\n[go](https://x.test/u?v=Value&l=1) [l](Link)\r\n";
    const std::string html = "<p>Dear Value, bye.</p><p><a href=\"https://x.test/u?v=Value&amp;l=1\">go</a> "
                             "<a href=\"Link\">l</a></p>";
    for (const auto& [custom, body] : {std::pair{"Content-Type: text/markdown\r\n", markdown},
                                       std::pair{"Content-Type: text/html\r\n", html}}) {
        for (const auto& v : values) {
            CMailMessage m = Message(custom, body, {{"Email", "Value", "Link"}, {"a@x.test", v.value, "https://e.test/?a=1&b=2"}});
            ASSERT_EQ(Compose(m, 0), "") << v.name << "\n" << copy;
            const std::string label = std::string(custom) + v.name;
            EXPECT_NE(Part("html-text").find("Dear " + v.shown + ", bye."), std::string::npos) << label << Part("html");
            EXPECT_EQ(Part("html-tags").find("script"), std::string::npos) << label;
            EXPECT_NE(Part("plain").find("Dear " + v.shown + ", bye."), std::string::npos) << label << Part("plain");
            const std::vector<std::string> links = Lines(Part("links"));
            ASSERT_EQ(links.size(), 2u) << label << Part("html");
            std::string encoded;
            for (unsigned char c : v.shown) {
                char hex[4];
                std::snprintf(hex, sizeof hex, "%%%02X", c);
                encoded += std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' ? std::string(1, c) : hex;
            }
            EXPECT_EQ(links[0], "https://x.test/u?v=" + encoded + "&l=1") << label;
            EXPECT_EQ(links[1], "https://e.test/?a=1&b=2") << label;
        }
    }
}

// Wherever a placeholder stands in a tag, its value stays inside that one place: it cannot end a
// quoted value, add an attribute, or open a tag.
TEST_F(BodyFormatTest, ValuesStayInTheirPlaceInsideTags)
{
    const std::string value = "x\" onclick=alert(1) y='z' <b>";
    CMailMessage m = Message("Content-Type: text/html\r\n",
                             "<p title=\"Name\" class=Name Name>a</p><a href='https://x.test/?n=Name'>b</a>",
                             {{"Email", "Name"}, {"a@x.test", value}});
    ASSERT_EQ(PrepareBody(m), "");
    const std::vector<std::string>& row = m.recipientTable.rows[1];
    std::string html = ComposeHtml(*m.bodyTemplate, &row);
    // As text of the quoted title, then as part of one unquoted value and of one attribute name.
    const std::string title = "title=\"x&quot; onclick=alert(1) y=&#39;z&#39; &lt;b&gt;\"";
    ASSERT_NE(html.find(title), std::string::npos) << html;
    html.erase(html.find(title), title.size());
    EXPECT_EQ(html.find("onclick="), std::string::npos) << html;
    EXPECT_EQ(html.find("<b>"), std::string::npos) << html;
    EXPECT_NE(html.find(" class=x&quot;&#32;onclick&#61;alert(1)&#32;y&#61;&#39;z&#39;&#32;&lt;b&gt; x&quot;&#32;"), std::string::npos)
        << html;
    EXPECT_NE(html.find("?n=x%22%20onclick%3Dalert%281%29%20y%3D%27z%27%20%3Cb%3E'"), std::string::npos) << html;
}

// Where a value stands is what the HTML parser that makes the plain part reads there: markup a
// hand-made scanner took for the inside of a comment is a tag, and a value inside what is a
// comment to one reader and a tag to another is escaped as strictly as in a tag.
TEST_F(BodyFormatTest, ValuesStandWhereTheParserReadsThem)
{
    const std::string value = "x onclick=alert(1)";
    struct {
        const char* name;
        std::string body;
        std::string filled;   // a piece of the HTML part as it must go out
    } const cases[] = {
        {"a comment closed by --!>", "<p>a<!-- c --!><b title=Name>y</b></p>", "<b title=x&#32;onclick&#61;alert(1)>"},
        {"<!--> opens a comment here, closes one in a browser", "<p><!--><b title=Name>y</b> --></p>",
         "<b title=x&#32;onclick&#61;alert(1)>"},
        {"a tag after a comment", "<!-- c --><i class=Name>z</i>", "<i class=x&#32;onclick&#61;alert(1)>"},
        {"a quoted value with markup before it", "<a title=\"<b\" href=\"https://x.test/?n=Name\">go</a>",
         "href=\"https://x.test/?n=x%20onclick%3Dalert%281%29\""},
    };
    for (const auto& c : cases) {
        CMailMessage m = Message("Content-Type: text/html\r\n", c.body, {{"Email", "Name"}, {"a@x.test", value}});
        ASSERT_EQ(PrepareBody(m), "") << c.name;
        const std::vector<std::string>& row = m.recipientTable.rows[1];
        const std::string html = ComposeHtml(*m.bodyTemplate, &row);
        EXPECT_NE(html.find(c.filled), std::string::npos) << c.name << "\n" << html;
        EXPECT_EQ(html.find("onclick="), std::string::npos) << c.name << "\n" << html;
    }
}

TEST(HtmlToPlain, KeepsWhatAReaderSees)
{
    struct {
        const char* html;
        const char* plain;
    } const cases[] = {
        {"<p>One</p><p>Two  words</p>", "One\n\nTwo words\n"},
        {"<p>Visit <a href=\"https://x.test/a\">our site</a>.</p>", "Visit our site (https://x.test/a).\n"},
        {"<a href=\"https://x.test/\">https://x.test/</a>", "https://x.test/\n"},
        {"<a href=\"mailto:a@x.test\">a@x.test</a>", "a@x.test\n"},
        {"a<br>b", "a\nb\n"},
        {"<ul><li>x</li><li>y</li></ul><ol><li>p</li><li>q</li></ol>", "- x\n- y\n\n1. p\n2. q\n"},
        {"<head><title>T</title><style>p{}</style></head><script>var a=1;</script><p>shown</p>", "shown\n"},
        {"<table><tr><th>A</th><th>B</th></tr><tr><td>1</td><td>2</td></tr></table>", "A | B\n1 | 2\n"},
        {"<img src=\"cid:x\" alt=\"Logo\"> text", "Logo text\n"},
        {"<pre>a  b\n  c</pre>", "a  b\n  c\n"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(HtmlToPlain(c.html), c.plain) << c.html;
}

TEST(QuotedPrintablePart, EscapesWhatMustBeAndKeepsLinesShort)
{
    struct {
        std::string in;
        std::string out;
    } const cases[] = {
        {"a=b\n", "a=3Db\r\n"},
        {"trailing \r\nx\t", "trailing=20\r\nx=09"},
        {"Zo\xC3\xAB", "Zo=C3=AB"},
        {"\x01\x7F", "=01=7F"},
        {std::string(80, 'x'), std::string(75, 'x') + "=\r\n" + std::string(5, 'x')},
        {std::string(74, 'x') + "\xE9", std::string(74, 'x') + "=\r\n=E9"},
        {"a\rb", "a\r\nb"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(EncodeQuotedPrintablePart(c.in), c.out) << c.in;
}

// Local images travel in multipart/related and the HTML points at them by Content-ID; a remote
// one stays remote, and the same file named twice travels once.
TEST_F(BodyFormatTest, LocalImagesTravelInline)
{
    const std::string png = std::string("\x89PNG\r\n\x1A\n", 8) + std::string(3000, '\x07');
    std::filesystem::create_directory(scratch / "img");
    WriteFile(scratch / "img/logo.png", png);
    CMailMessage m = Message("Content-Type: text/markdown\r\n",
                             "![Logo](img/logo.png) ![again](" + (scratch / "img/logo.png") +
                                 ") ![remote](https://cdn.test/r.png)\r\n");
    ASSERT_EQ(PrepareBody(m), "");
    ASSERT_EQ(Compose(m, -1), "") << copy;
    EXPECT_EQ(Part("structure"),
              "multipart/related\n  multipart/alternative\n    text/plain\n    text/html\n  image/png\n");
    const std::vector<std::string> images = Lines(Part("images"));
    ASSERT_EQ(images.size(), 3u);
    EXPECT_EQ(images[0], images[1]);
    ASSERT_TRUE(images[0].starts_with("cid:"));
    EXPECT_EQ(ReadFile(scratch / ("out/cid-" + images[0].substr(4))), png);
    EXPECT_EQ(images[2], "https://cdn.test/r.png");
}

// An image that cannot be read stops the body before any copy, named with its path; a FIFO is
// refused without waiting for a writer.
TEST_F(BodyFormatTest, AnImageThatCannotBeReadIsNamed)
{
    std::filesystem::create_directory(scratch / "folder.png");
    ASSERT_EQ(mkfifo((scratch / "pipe.png").c_str(), 0600), 0);
    for (const char* name : {"missing.png", "folder.png", "pipe.png"}) {
        CMailMessage m = Message("Content-Type: text/html\r\n", std::string("<p><img src=\"") + name + "\"></p>");
        const std::string failure = PrepareBody(m);
        EXPECT_NE(failure.find(scratch / name), std::string::npos) << name << ": " << failure;
    }
}

// Only files that are images by their content travel inline, each labelled with the type its
// content shows; any other file a body names, whatever its name, stops the body, named.
TEST_F(BodyFormatTest, OnlyImagesByTheirContentTravel)
{
    const std::string svg = "\xEF\xBB\xBF<?xml version=\"1.0\"?>\n<!-- logo -->\n<!DOCTYPE svg PUBLIC \"-//W3C//DTD SVG 1.1//EN\" "
                            "\"http://www.w3.org/Graphics/SVG/1.1/DTD/svg11.dtd\" [ <!ENTITY e \"x\"> ]>\n"
                            "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"1\" height=\"1\"/>\n";
    const struct {
        const char* name;
        const char* file;
        std::string content;
        const char* type;   // null: refused
    } cases[] = {
        {"png", "logo.png", std::string("\x89PNG\r\n\x1A\n", 8) + std::string(40, '\x07'), "image/png"},
        {"jpeg named png", "photo.png", "\xFF\xD8\xFF\xE0\x00\x10JFIF", "image/jpeg"},
        {"gif without a name's help", "anim", "GIF89a\x01\x00\x01\x00", "image/gif"},
        {"webp", "w.webp", std::string("RIFF\x1A\x00\x00\x00WEBPVP8 ", 16), "image/webp"},
        {"svg after a declaration, a comment and a document type", "logo.svg", svg, "image/svg+xml"},
        {"private key named as an image", "id_ed25519.png",
         "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAA\n-----END OPENSSH PRIVATE KEY-----\n", nullptr},
        {"html page holding an svg", "page.svg", "<html><body><svg width=\"1\"></svg></body></html>", nullptr},
        {"text that mentions svg", "notes.txt", "Draw it as <svg> later.\n", nullptr},
        {"cut png signature", "cut.png", std::string("\x89PNG\r\n", 6), nullptr},
        {"empty file", "empty.gif", "", nullptr},
    };
    std::filesystem::create_directory(scratch / "img");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = scratch / ("img/" + std::string(c.file));
        WriteFile(path, c.content);
        for (const bool markdown : {false, true}) {
            CMailMessage m = markdown ? Message("Content-Type: text/markdown\r\n", "![i](img/" + std::string(c.file) + ")\r\n")
                                      : Message("Content-Type: text/html\r\n",
                                                "<p><img src=\"img/" + std::string(c.file) + "\"></p>\r\n");
            const std::string failure = PrepareBody(m);
            if (!c.type) {
                EXPECT_EQ(failure, path + " is not a PNG, JPEG, GIF, WebP or SVG image, and only images travel inside a message");
                continue;
            }
            ASSERT_EQ(failure, "");
            ASSERT_EQ(Compose(m, -1), "") << copy;
            EXPECT_EQ(Part("structure"),
                      "multipart/related\n  multipart/alternative\n    text/plain\n    text/html\n  " + std::string(c.type) + "\n");
            const std::string image = Lines(Part("images")).at(0);
            EXPECT_EQ(ReadFile(scratch / ("out/cid-" + image.substr(4))), c.content);
        }
    }
}

// Broken, enormous or hostile bodies give a sound copy: no crash, no hang, nothing the email
// parser calls a defect, no script element.
TEST_F(BodyFormatTest, HostileBodiesGiveSoundCopies)
{
    struct {
        const char* name;
        const char* custom;
        std::string body;
    } const cases[] = {
        {"markdown nul", "Content-Type: text/markdown\r\n", std::string("a\0b *c*", 7)},
        {"html nul", "Content-Type: text/html\r\n", std::string("<p>a\0b</p>", 10)},
        {"invalid utf-8", "Content-Type: text/markdown\r\n", "\xC3\x28 \xFF\xFE caf\xE9"},
        {"deep quotes", "Content-Type: text/markdown\r\n", std::string(20000, '>') + " deep"},
        {"deep lists", "Content-Type: text/markdown\r\n", [] {
             std::string s;
             for (int i = 0; i < 2000; ++i)
                 s += std::string(static_cast<std::size_t>(i) * 2, ' ') + "- x\n";
             return s;
         }()},
        {"deep html", "Content-Type: text/html\r\n", [] {
             std::string s;
             for (int i = 0; i < 20000; ++i)
                 s += "<div>";
             return s + "deep";
         }()},
        {"unclosed html", "Content-Type: text/html\r\n", "<table><tr><td><a href=\"x<b><i>text"},
        {"script in markdown", "Content-Type: text/markdown\r\n", "hi <script>alert(1)</script>"},
        {"long line", "Content-Type: text/markdown\r\n", std::string(200000, 'w')},
    };
    for (const auto& c : cases) {
        CMailMessage m = Message(c.custom, c.body);
        ASSERT_EQ(Compose(m, -1), "") << c.name;
        if (std::string(c.custom).find("markdown") != std::string::npos) {
            EXPECT_EQ(Part("html-tags").find("script"), std::string::npos) << c.name;
        }
    }
}

}  // namespace

namespace {

// A body that itself holds what looks like a placeholder's inner token for a column the table
// does not have, written out or made by an entity the plain part decodes: the copy keeps the text
// as written, and nothing is read past the row's values.
TEST_F(BodyFormatTest, ATokenInTheBodyThatNamesNoColumnStaysText)
{
    const std::string literal = "7qZpLh000003q";
    for (const auto& [custom, body] :
         {std::pair{"Content-Type: text/html\r\n", "<p>Hi Name " + literal + " 7qZp&#76;h000009q</p>"},
          std::pair{"Content-Type: text/markdown\r\n", "Hi Name " + literal}}) {
        CMailMessage m = Message(custom, body, {{"Email", "Name"}, {"a@x.test", "Ada"}});
        ASSERT_EQ(Compose(m, 0), "") << custom << copy;
        EXPECT_NE(Part("html-text").find("Hi Ada " + literal), std::string::npos) << custom << Part("html");
        EXPECT_NE(Part("plain").find("Hi Ada " + literal), std::string::npos) << custom << Part("plain");
    }
}

}  // namespace
