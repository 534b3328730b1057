#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <random>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "mime/attachment.h"
#include "mime_test_support.h"

namespace {

// ---- LookupContentType ---------------------------------------------------------------------

struct CTypeCase {
    const char* fileName;
    const char* type;
};

TEST(LookupContentType, FromOneFile)
{
    CFakePlatform platform;
    platform.mimeTypeFiles = {FixturePath("system.mime.types")};
    const std::string octet = "application/octet-stream";
    const CTypeCase cases[] = {
        {"a.pdf", "application/pdf"},
        {"REPORT.PDF", "application/pdf"},                // extension case ignored
        {"/some/folder/a.pdf", "application/pdf"},
        {"run.sh", "application/x-sh"},                   // the first entry for an extension counts
        {"notes.txt", "application/octet-stream"},        // text types travel as binary
        {"page.HTML", "application/octet-stream"},        // "Text/..." is a text type too
        {"photo.jpg", "image/jpeg"},                      // not the first extension on its line
        {"archive.tar.zip", "application/zip"},           // from the last '.'
        {"x.spx", "audio/ogg"},
        {"noextension", "application/octet-stream"},
        {"/dir.with.dot/noextension", "application/octet-stream"},
        {"trailing.", "application/octet-stream"},
        {"x.zz", "application/octet-stream"},             // after '#' on a line
        {"x.png2", "application/octet-stream"},           // an indented comment line
        {"x.unknown", "application/octet-stream"},
        {"x.end", "application/x-last-line-without-newline"},
        {"x.long81", "application/octet-stream"},         // over 80 characters: not a type to send
    };
    for (const auto& c : cases)
        EXPECT_EQ(LookupContentType(c.fileName, platform), c.type) << c.fileName;
    EXPECT_EQ(LookupContentType("x.long80", platform), "application/" + std::string(68, 'x'));
}

TEST(LookupContentType, LaterFileOverridesEarlier)
{
    CFakePlatform platform;
    platform.mimeTypeFiles = {FixturePath("system.mime.types"), FixturePath("user.mime.types")};
    EXPECT_EQ(LookupContentType("a.png", platform), "image/x-custom-png");
    EXPECT_EQ(LookupContentType("a.pdf", platform), "application/pdf");          // not in the later file
    EXPECT_EQ(LookupContentType("a.mine", platform), "application/octet-stream"); // "TEXT/..."

    platform.mimeTypeFiles = {FixturePath("user.mime.types"), FixturePath("system.mime.types")};
    EXPECT_EQ(LookupContentType("a.png", platform), "image/png");
}

TEST(LookupContentType, MissingFilesGiveTheDefault)
{
    CFakePlatform platform;
    EXPECT_EQ(LookupContentType("a.pdf", platform), "application/octet-stream");
    platform.mimeTypeFiles = {FixturePath("system.mime.types"), FixturePath("no-such.mime.types")};
    EXPECT_EQ(LookupContentType("a.pdf", platform), "application/pdf");
}

// A user's ~/.mime.types that is a pipe or a folder is passed over like a missing one: a pipe
// with no writer would otherwise stop the run for good.
TEST(LookupContentType, FilesThatAreNotRegularAreSkipped)
{
    CScratchFolder scratch;
    ASSERT_EQ(::mkfifo((scratch / "pipe").c_str(), 0600), 0);
    CFakePlatform platform;
    ::alarm(10);   // a blocked open ends the test instead of hanging the suite
    for (const std::string& later : {scratch / "pipe", scratch.Path()}) {
        SCOPED_TRACE(later);
        platform.mimeTypeFiles = {FixturePath("system.mime.types"), later};
        EXPECT_EQ(LookupContentType("a.pdf", platform), "application/pdf");
    }
    ::alarm(0);
}

// ---- WriteAttachmentPart -------------------------------------------------------------------

const std::string kBase64Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// An independent encoder: bit by bit, 57 bytes a line.
std::string Base64Lines(const std::string& data)
{
    std::string out;
    for (std::size_t start = 0; start < data.size(); start += 57) {
        const std::size_t end = std::min(data.size(), start + 57);
        std::string line;
        unsigned bits = 0;
        int bitCount = 0;
        for (std::size_t i = start; i < end; ++i) {
            bits = (bits << 8) | static_cast<unsigned char>(data[i]);
            bitCount += 8;
            while (bitCount >= 6) {
                line += kBase64Alphabet[(bits >> (bitCount - 6)) & 63];
                bitCount -= 6;
            }
        }
        if (bitCount > 0)
            line += kBase64Alphabet[(bits << (6 - bitCount)) & 63];
        while (line.size() % 4)
            line += '=';
        out += line + "\r\n";
    }
    return out;
}

std::string DecodeBase64Lines(const std::string& text)
{
    std::string out;
    unsigned bits = 0;
    int bitCount = 0;
    for (char c : text) {
        const auto v = kBase64Alphabet.find(c);
        if (v == std::string::npos)
            continue;
        bits = (bits << 6) | static_cast<unsigned>(v);
        bitCount += 6;
        if (bitCount >= 8) {
            out += static_cast<char>((bits >> (bitCount - 8)) & 0xFF);
            bitCount -= 8;
        }
    }
    return out;
}

std::string PartHeader(const std::string& name, const std::string& type)
{
    return "\r\nContent-Description: \"" + name + "\"\r\nContent-Type: " + type + ";\r\n      name=\"" +
           name + "\"\r\nContent-Transfer-Encoding: base64\r\nContent-Disposition: attachment;\r\n" +
           "      filename=\"" + name + "\"\r\n\r\n";
}

std::string Bytes(std::size_t size, unsigned seed)
{
    std::mt19937 random(seed);
    std::string data(size, '\0');
    for (char& c : data)
        c = static_cast<char>(random());
    return data;
}

class WriteAttachmentPartTest : public ::testing::Test {
protected:
    WriteAttachmentPartTest() { platform.mimeTypeFiles = {FixturePath("system.mime.types")}; }

    std::string Source(const std::string& name, const std::string& content)
    {
        WriteFile(folder / name, content);
        return folder / name;
    }

    int Write(std::string& path, int append = 1, std::FILE* log = nullptr, const std::string& boundary = "B")
    {
        return WriteAttachmentPart(path, output, boundary, kEncodingBase64, append, log, ui, platform);
    }

    CScratchFolder folder;
    CFakePlatform platform;
    CRecordingUserInterface ui;
    std::string output = folder / "parts.tmp";
};

TEST_F(WriteAttachmentPartTest, EmptyFileIsHeaderAndPartEnd)
{
    std::string path = Source("empty.pdf", "");
    ASSERT_EQ(Write(path), 1);
    EXPECT_EQ(ReadFile(output),
              "\r\nContent-Description: \"empty.pdf\"\r\n"
              "Content-Type: application/pdf;\r\n"
              "      name=\"empty.pdf\"\r\n"
              "Content-Transfer-Encoding: base64\r\n"
              "Content-Disposition: attachment;\r\n"
              "      filename=\"empty.pdf\"\r\n"
              "\r\n"
              "\r\n--B");
    EXPECT_TRUE(ui.askedPaths.empty());
}

TEST_F(WriteAttachmentPartTest, FiftyEightBytesGolden)
{
    std::string data;
    for (int i = 0; i < 58; ++i)
        data += static_cast<char>(i);
    std::string path = Source("a.pdf", data);
    ASSERT_EQ(Write(path, 1, nullptr, "=====Message-Boundary-324967===="), 1);
    EXPECT_EQ(ReadFile(output),
              PartHeader("a.pdf", "application/pdf") +
                  "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1Njc4\r\n"
                  "OQ==\r\n"
                  "\r\n--=====Message-Boundary-324967====");
}

// Line and block edges: one line exactly, one byte over, one read chunk plus one byte, and the
// encoder's own block size (57 * 2048) on either side.
TEST_F(WriteAttachmentPartTest, SizesAroundLineAndBlockEdges)
{
    for (std::size_t size : {1u, 2u, 3u, 56u, 57u, 58u, 5700u, 5701u, 116735u, 116736u, 116737u, 233477u}) {
        const std::string data = Bytes(size, static_cast<unsigned>(size));
        std::string path = Source("blob.bin", data);
        ASSERT_EQ(Write(path, 0), 1) << size;
        const std::string written = ReadFile(output);
        EXPECT_EQ(written, PartHeader("blob.bin", "application/octet-stream") + Base64Lines(data) + "\r\n--B")
            << size;
    }
}

TEST_F(WriteAttachmentPartTest, LineShapes)
{
    struct CShape {
        std::size_t size;
        std::size_t fullLines;
        std::string lastLine;   // the short last line's ending, empty when the last line is full
    };
    for (const CShape& s : {CShape{57, 1, ""}, CShape{58, 1, "=="}, CShape{59, 1, "="}, CShape{60, 1, "x"},
                            CShape{5701, 100, "=="}}) {
        std::string path = Source("s.bin", std::string(s.size, 'x'));
        ASSERT_EQ(Write(path, 0), 1);
        std::string body = ReadFile(output).substr(PartHeader("s.bin", "application/octet-stream").size());
        ASSERT_EQ(body.substr(body.size() - 5), "\r\n--B");
        body.resize(body.size() - 5);
        std::size_t full = 0;
        std::string last;
        for (std::size_t pos = 0; pos < body.size();) {
            const std::size_t end = body.find("\r\n", pos);
            ASSERT_NE(end, std::string::npos) << "every line ends in CRLF";
            const std::string line = body.substr(pos, end - pos);
            if (line.size() == 76) {
                EXPECT_TRUE(last.empty()) << "a full line after the short one";
                ++full;
            } else {
                last = line;
            }
            pos = end + 2;
        }
        EXPECT_EQ(full, s.fullLines) << s.size;
        if (s.lastLine.empty()) {
            EXPECT_TRUE(last.empty()) << s.size;
        } else {
            EXPECT_EQ(last.size(), 4u) << s.size;
            if (s.lastLine != "x")
                EXPECT_EQ(last.substr(4 - s.lastLine.size()), s.lastLine) << s.size;
            else
                EXPECT_EQ(last.find('='), std::string::npos) << s.size;
        }
    }
}

TEST_F(WriteAttachmentPartTest, RandomMegabyteRoundTrips)
{
    const std::string data = Bytes(1 << 20, 42);
    std::string path = Source("random.dat", data);
    ASSERT_EQ(Write(path), 1);
    std::string written = ReadFile(output);
    const std::string header = PartHeader("random.dat", "application/octet-stream");
    ASSERT_EQ(written.compare(0, header.size(), header), 0);
    ASSERT_EQ(written.substr(written.size() - 5), "\r\n--B");
    EXPECT_EQ(DecodeBase64Lines(written.substr(header.size(), written.size() - header.size() - 5)), data);
}

TEST_F(WriteAttachmentPartTest, AppendsOrWritesAfresh)
{
    std::string first = Source("one.pdf", "1");
    std::string second = Source("two.bin", "22");
    WriteFile(output, "TEXT PART");
    ASSERT_EQ(Write(first, 1), 1);
    ASSERT_EQ(Write(second, 1), 1);
    EXPECT_EQ(ReadFile(output), "TEXT PART" + PartHeader("one.pdf", "application/pdf") + "MQ==\r\n\r\n--B" +
                                    PartHeader("two.bin", "application/octet-stream") + "MjI=\r\n\r\n--B");
    ASSERT_EQ(Write(second, 0), 1);
    EXPECT_EQ(ReadFile(output), PartHeader("two.bin", "application/octet-stream") + "MjI=\r\n\r\n--B");
}

TEST_F(WriteAttachmentPartTest, HeaderNamesTheFileLogNamesThePath)
{
    ASSERT_EQ(mkdir((folder / "sub").c_str(), 0755), 0);
    std::string path = Source("sub/report.txt", "abc");
    std::FILE* log = std::tmpfile();
    ASSERT_NE(log, nullptr);
    ASSERT_EQ(Write(path, 1, log), 1);
    EXPECT_EQ(ReadFile(output), PartHeader("report.txt", "application/octet-stream") + "YWJj\r\n\r\n--B");

    std::rewind(log);
    char text[512] = {};
    const std::size_t n = std::fread(text, 1, sizeof text - 1, log);
    std::fclose(log);
    EXPECT_EQ(std::string(text, n), "\r\nBase64(MIME) attachment file added: " + folder.path + "/sub/report.txt");
}

TEST_F(WriteAttachmentPartTest, NameCannotBreakThePartHeader)
{
    std::string path = Source("a\r\nX-Bad: \"1\\.pdf", "z");
    ASSERT_EQ(Write(path), 1);
    EXPECT_EQ(ReadFile(output), PartHeader("a__X-Bad: _1_.pdf", "application/pdf") + "eg==\r\n\r\n--B");
}

TEST_F(WriteAttachmentPartTest, FolderOrMissingPathAsksForAnotherFile)
{
    const std::string chosen = Source("chosen.pdf", "abc");
    for (const std::string& asked : {folder.path, folder / "missing.pdf", std::string()}) {
        CRecordingUserInterface chooser;
        chooser.answer = true;
        chooser.choice = chosen;
        std::string path = asked;
        std::FILE* log = std::tmpfile();
        ASSERT_EQ(WriteAttachmentPart(path, output, "B", kEncodingBase64, 0, log, chooser, platform), 1);
        ASSERT_EQ(chooser.askedPaths.size(), 1u);
        EXPECT_EQ(chooser.askedPaths[0], asked);
        EXPECT_EQ(chooser.filters[0], "All Files|*.*||");
        EXPECT_EQ(path, chosen);
        EXPECT_EQ(ReadFile(output), PartHeader("chosen.pdf", "application/pdf") + "YWJj\r\n\r\n--B");
        std::rewind(log);
        char text[512] = {};
        std::string logged(text, std::fread(text, 1, sizeof text - 1, log));
        std::fclose(log);
        EXPECT_EQ(logged, "\r\nBase64(MIME) attachment file added: " + chosen);
    }
}

TEST_F(WriteAttachmentPartTest, CancelWritesNothing)
{
    WriteFile(output, "BEFORE");
    for (const std::string& asked : {folder.path, folder / "missing.pdf"}) {
        std::string path = asked;
        std::FILE* log = std::tmpfile();
        EXPECT_EQ(Write(path, 1, log), 0);
        EXPECT_EQ(path, asked);
        EXPECT_EQ(std::ftell(log), 0L);
        std::fclose(log);
    }
    EXPECT_EQ(ui.askedPaths.size(), 2u);
    EXPECT_EQ(ReadFile(output), "BEFORE");
}

TEST_F(WriteAttachmentPartTest, ChoosingAnotherMissingFileWritesNothing)
{
    ui.answer = true;
    ui.choice = folder / "also-missing";
    std::string path = folder / "missing";
    EXPECT_EQ(Write(path), 0);
    EXPECT_EQ(path, folder / "missing");
    EXPECT_NE(access(output.c_str(), F_OK), 0);
}

TEST_F(WriteAttachmentPartTest, RefusalsWriteNothing)
{
    std::string path = Source("a.pdf", "abc");
    std::FILE* log = std::tmpfile();
    EXPECT_EQ(WriteAttachmentPart(path, output, "B", 1, 1, log, ui, platform), 0) << "not base64";
    std::string unreachable = folder / "no-folder/parts.tmp";
    EXPECT_EQ(WriteAttachmentPart(path, unreachable, "B", kEncodingBase64, 1, log, ui, platform), 0);
    EXPECT_NE(access(output.c_str(), F_OK), 0);
    EXPECT_EQ(std::ftell(log), 0L);
    std::fclose(log);
}

// Appending a file to itself would never end; writing it afresh would wipe the attachment.
TEST_F(WriteAttachmentPartTest, OutputThatIsTheSourceIsRefused)
{
    std::string path = Source("self.bin", "keep me");
    for (int append : {1, 0}) {
        EXPECT_EQ(WriteAttachmentPart(path, path, "B", kEncodingBase64, append, nullptr, ui, platform), 0);
        EXPECT_EQ(ReadFile(path), "keep me");
    }
}

TEST_F(WriteAttachmentPartTest, FullDeviceIsAFailure)
{
    std::string path = Source("a.pdf", Bytes(10000, 1));
    std::string full = "/dev/full";
    std::FILE* log = std::tmpfile();
    EXPECT_EQ(WriteAttachmentPart(path, full, "B", kEncodingBase64, 1, log, ui, platform), 0);
    EXPECT_EQ(std::ftell(log), 0L);
    std::fclose(log);
}

// A file size limit stands in for a full disk part-way through the data: the call says 0 and
// the output is cut back to what it held before, so no half part follows the text part.
TEST_F(WriteAttachmentPartTest, WriteFailureMidPartLeavesOutputAsBefore)
{
    const std::string source = Source("big.bin", Bytes(300000, 3));
    for (int append : {1, 0}) {
        WriteFile(output, "TEXT PART");
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            std::signal(SIGXFSZ, SIG_IGN);
            const rlimit limit{50000, 50000};
            setrlimit(RLIMIT_FSIZE, &limit);
            std::string path = source;
            CSilentUserInterface silent;
            _exit(WriteAttachmentPart(path, output, "B", kEncodingBase64, append, nullptr, silent, platform) == 0
                      ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "reported success, append " << append;
        EXPECT_EQ(ReadFile(output), append ? "TEXT PART" : "") << append;
    }
}

// Reading /proc/self/mem from offset 0 fails with EIO: a read error must not end the data like
// an end of file, or a truncated attachment would go out as if complete.
TEST_F(WriteAttachmentPartTest, ReadErrorIsAFailure)
{
    WriteFile(output, "TEXT PART");
    std::string path = "/proc/self/mem";
    std::FILE* log = std::tmpfile();
    EXPECT_EQ(Write(path, 1, log), 0);
    EXPECT_EQ(ReadFile(output), "TEXT PART");
    EXPECT_EQ(std::ftell(log), 0L);
    std::fclose(log);
}

} // namespace
