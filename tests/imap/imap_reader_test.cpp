// The IMAP response reader on its own: what it makes of each kind of response, a message body
// that looks like responses, every way the bytes can be split, and the bounds a server cannot
// push it past. Also the words a command is made of: mailbox names, UID sets, UID windows.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "imap/imap_reader.h"
#include "imap/imap_session.h"

namespace {

struct CRead {
    std::vector<CImapResponse> responses;
    std::string body;
    std::vector<std::uint64_t> sizes;
    int bodies = 0;
};

CRead Read(const std::string& bytes, std::size_t step = 0, bool* fine = nullptr)
{
    CRead read;
    CImapReader reader;
    reader.onResponse = [&](const CImapResponse& r) { read.responses.push_back(r); };
    reader.onBodyStart = [&](std::uint64_t size) { read.sizes.push_back(size); };
    reader.onBodyBytes = [&](std::string_view b) { read.body.append(b); };
    reader.onBodyEnd = [&] { ++read.bodies; };
    bool ok = true;
    if (step == 0)
        ok = reader.Feed(bytes);
    for (std::size_t at = 0; step != 0 && at < bytes.size() && ok; at += step)
        ok = reader.Feed(std::string_view(bytes).substr(at, step));
    if (fine)
        *fine = ok && reader.Idle();
    return read;
}

TEST(ImapReader, EachKindOfResponse)
{
    struct Case {
        const char* name;
        std::string line;
        CImapResponse::Kind kind;
        std::string tag, word, code, codeArgument, text;
        std::uint64_t number;
    };
    using K = CImapResponse::Kind;
    const Case cases[] = {
        {"tagged OK", "Q1 OK Logged in\r\n", K::Tagged, "Q1", "OK", "", "", "Logged in", 0},
        {"tagged NO with a code", "Q7 no [TRYCREATE] Mailbox doesn't exist: X\r\n", K::Tagged, "Q7", "NO", "TRYCREATE", "",
         "Mailbox doesn't exist: X", 0},
        {"UIDVALIDITY", "* OK [UIDVALIDITY 1797193639] UIDs valid\r\n", K::Untagged, "", "OK", "UIDVALIDITY", "1797193639",
         "UIDs valid", 0},
        {"numbered", "* 23 EXISTS\r\n", K::Untagged, "", "EXISTS", "", "", "", 23},
        {"data", "* CAPABILITY IMAP4rev1 MOVE UIDPLUS\r\n", K::Untagged, "", "CAPABILITY", "", "", "IMAP4rev1 MOVE UIDPLUS", 0},
        {"BYE", "* BYE Server shutting down.\r\n", K::Untagged, "", "BYE", "", "", "Server shutting down.", 0},
        {"continuation", "+ eyJzdGF0dXMiOiI0MDEifQ==\r\n", K::Continuation, "", "", "", "", "eyJzdGF0dXMiOiI0MDEifQ==", 0},
        {"LF alone ends a line", "Q2 OK done\n", K::Tagged, "Q2", "OK", "", "", "done", 0},
    };
    for (const Case& c : cases) {
        const CRead read = Read(c.line);
        ASSERT_EQ(read.responses.size(), 1u) << c.name;
        const CImapResponse& r = read.responses[0];
        EXPECT_EQ(r.kind, c.kind) << c.name;
        EXPECT_EQ(r.tag, c.tag) << c.name;
        EXPECT_EQ(r.word, c.word) << c.name;
        EXPECT_EQ(r.code, c.code) << c.name;
        EXPECT_EQ(r.codeArgument, c.codeArgument) << c.name;
        EXPECT_EQ(r.text, c.text) << c.name;
        EXPECT_EQ(r.number, c.number) << c.name;
    }
}

// A message holding the session's next tag, an untagged response and a literal of its own, with
// no line end at its end, followed by more responses (one with a message's header fields): however
// the bytes arrive, the bodies are exactly the message and the fields, and the responses are only
// the server's.
TEST(ImapReader, BodyLiteralIsCountedNeverRead)
{
    const std::string message = "Subject: x\r\n\r\nQ3 OK fake\r\n* 9 EXISTS\r\n{5}\r\n)\r\nlast line";
    const std::string bytes = "* 1 FETCH (UID 41 FLAGS (\\Seen $Junk) BODY[] {" + std::to_string(message.size()) + "}\r\n" +
                              message + ")\r\n* 2 FETCH (BODY[]<0> {0}\r\n UID 42)\r\n* 3 FETCH (FLAGS ())\r\n"
                              "* 4 FETCH (UID 43 body[HEADER.FIELDS (SUBJECT CONTENT-TYPE)] {14}\r\nSubject: y\r\n\r\n)\r\n"
                              "Q3 OK Fetch completed.\r\n";
    for (std::size_t step : {0, 1, 2, 7, 64}) {
        bool fine = false;
        const CRead read = Read(bytes, step, &fine);
        EXPECT_TRUE(fine) << step;
        EXPECT_EQ(read.body, message + "Subject: y\r\n\r\n") << step;
        EXPECT_EQ(read.sizes, (std::vector<std::uint64_t>{message.size(), 0, 14})) << step;
        EXPECT_EQ(read.bodies, 3) << step;
        ASSERT_EQ(read.responses.size(), 5u) << step;
        EXPECT_EQ(read.responses[0].uid, 41u);
        EXPECT_EQ(read.responses[0].flags, (std::vector<std::string>{"\\Seen", "$Junk"}));
        EXPECT_TRUE(read.responses[0].body);
        EXPECT_TRUE(read.responses[0].HasFlag("\\SEEN"));
        EXPECT_EQ(read.responses[1].uid, 42u);
        EXPECT_TRUE(read.responses[1].body);
        EXPECT_FALSE(read.responses[2].body);
        EXPECT_EQ(read.responses[3].uid, 43u);
        EXPECT_TRUE(read.responses[3].body);
        EXPECT_EQ(read.responses[4].tag, "Q3");
    }
}

// A literal other than a body is part of its response (here a mailbox name), and a body literal
// announced outside a FETCH is not a body.
TEST(ImapReader, OtherLiteralsStayInTheirResponse)
{
    const CRead read = Read("* LIST () \"/\" {4}\r\nA\r\nB\r\n* OK BODY[] {3}\r\nxyz\r\n");
    ASSERT_EQ(read.responses.size(), 2u);
    EXPECT_EQ(read.responses[0].word, "LIST");
    EXPECT_EQ(read.responses[0].text, "() \"/\" {4}\r\nA\r\nB");
    EXPECT_EQ(read.bodies, 0);
}

TEST(ImapReader, ServersCannotPushItPastItsBounds)
{
    struct Case {
        const char* name;
        std::string bytes;
    };
    const Case cases[] = {
        {"endless line", "* OK " + std::string(CImapReader::kMaxResponse, 'a')},
        {"huge literal that is no body", "* LIST () \"/\" {" + std::to_string(CImapReader::kMaxLiteral + 1) + "}\r\n"},
        {"literal size beyond any number", "* 1 FETCH (BODY[] {123456789012345678}\r\n"},
    };
    for (const Case& c : cases) {
        CImapReader reader;
        EXPECT_FALSE(reader.Feed(c.bytes)) << c.name;
        EXPECT_TRUE(reader.Broken()) << c.name;
        EXPECT_FALSE(reader.BrokenWhy().empty()) << c.name;
        EXPECT_FALSE(reader.Feed("Q1 OK\r\n")) << c.name;
    }
    // A body of 4 GiB is only counted: it may come.
    CImapReader reader;
    std::uint64_t announced = 0;
    reader.onBodyStart = [&](std::uint64_t size) { announced = size; };
    EXPECT_TRUE(reader.Feed("* 1 FETCH (UID 1 BODY[] {4294967296}\r\nabc"));
    EXPECT_EQ(announced, 4294967296u);
}

TEST(ImapReader, ResponsesItCannotReadAreSkipped)
{
    const CRead read = Read("garbage\r\n* \r\nQ1 OK fine\r\n");
    ASSERT_EQ(read.responses.size(), 3u);
    EXPECT_EQ(read.responses[0].word, "?");
    EXPECT_EQ(read.responses[1].word, "?");
    EXPECT_EQ(read.responses[2].word, "OK");
}

TEST(ImapWords, MailboxNames)
{
    struct Case {
        const char* name;
        std::string in, out;
    };
    const Case cases[] = {
        {"ASCII", "INBOX", "\"INBOX\""},
        {"a space", "Quillet Processed", "\"Quillet Processed\""},
        {"ampersand", "Tom & Jerry", "\"Tom &- Jerry\""},
        {"quote and backslash", "a\"b\\c", "\"a\\\"b\\\\c\""},
        {"RFC 3501 example", "~peter/mail/\xE5\x8F\xB0\xE5\x8C\x97/\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E",
         "\"~peter/mail/&U,BTFw-/&ZeVnLIqe-\""},
        {"ISO-8859-1", "Entw\xFCrfe", "\"Entw&APw-rfe\""},
        {"outside the BMP", "\xF0\x9F\x93\xAC", "\"&2D3c7A-\""},
        {"a line break never reaches the command", "a\r\nb", "\"a&AA0ACg-b\""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ImapMailboxName(c.in), c.out) << c.name;
}

TEST(ImapWords, UidSetsAndWindows)
{
    EXPECT_EQ(ImapUidSet({9, 3, 4, 5, 12, 4, 7}), "3:5,7,9,12");
    EXPECT_EQ(ImapUidSet({}), "");
    EXPECT_EQ(ImapUidSet({4294967295u, 4294967294u}), "4294967294:4294967295");

    struct Case {
        std::uint32_t last, uidNext, window;
        bool more;
        std::uint32_t first, end;
    };
    const Case cases[] = {
        {0, 1, 1000, false, 0, 0},                 // an empty folder
        {0, 2501, 1000, true, 1, 1000},
        {2000, 2501, 1000, true, 2001, 2500},
        {2500, 2501, 1000, false, 0, 0},           // nothing new
        {9000, 2501, 1000, false, 0, 0},           // a mark from before (UIDVALIDITY checked elsewhere)
        {5, 0, 1000, true, 6, 4294967295u},        // no UIDNEXT: everything above
        {4294967295u, 0, 1000, false, 0, 0},
    };
    for (const Case& c : cases) {
        std::uint32_t first = 0, end = 0;
        EXPECT_EQ(NextUidWindow(c.last, c.uidNext, c.window, first, end), c.more) << c.last << " " << c.uidNext;
        if (c.more) {
            EXPECT_EQ(first, c.first) << c.last;
            EXPECT_EQ(end, c.end) << c.last;
        }
    }
}

} // namespace
