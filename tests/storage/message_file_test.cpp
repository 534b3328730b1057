/*
 * Checks how one message file is loaded and saved. Load fills the header fields, custom header
 * lines, attachment list and body from the file and returns 1, or returns 0 when the path is no
 * readable file. Save writes these back in a fixed order, stamping the date from the platform
 * clock. It replaces the file only when the whole write succeeds, and reports the cause of a
 * failure through an optional error pointer. CFileSizeLimit caps how much a write may add, which
 * makes saves fail part-way with EFBIG.
 */
#include <gtest/gtest.h>

#include <grp.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "mime/header_block.h"
#include "storage/message_file.h"
#include "storage_fixtures.h"

namespace {

// The stored fields a message file carries.
void ExpectSameDefinition(const CMailMessage& a, const CMailMessage& b)
{
    // The comparison leaves out filePath, which callers check on their own, and the boundary,
    // which Load never reads.
    EXPECT_EQ(a.from, b.from);
    EXPECT_EQ(a.to, b.to);
    EXPECT_EQ(a.subject, b.subject);
    EXPECT_EQ(a.cc, b.cc);
    EXPECT_EQ(a.bcc, b.bcc);
    EXPECT_EQ(a.organization, b.organization);
    EXPECT_EQ(a.replyTo, b.replyTo);
    EXPECT_EQ(a.readReceiptTo, b.readReceiptTo);
    EXPECT_EQ(a.returnReceiptTo, b.returnReceiptTo);
    EXPECT_EQ(a.urgent, b.urgent);
    EXPECT_EQ(a.customHeaders, b.customHeaders);
    EXPECT_EQ(a.attachments, b.attachments);
    EXPECT_EQ(a.body, b.body);
}

mode_t ModeOf(const std::string& path)
{
    // A failed stat leaves st zeroed, so a missing file reads as mode 0.
    struct stat st{};
    ::stat(path.c_str(), &st);
    return st.st_mode & 07777;
}

TEST(MessageFile, LoadsCrLfAndLfFilesAlike)
{
    for (const char* name : {"msg_crlf.msg", "msg_lf.msg"}) {
        SCOPED_TRACE(name);
        CMailMessage m;
        ASSERT_EQ(Load(m, StorageData(name)), 1);
        EXPECT_EQ(m.filePath, StorageData(name));
        EXPECT_EQ(m.from, "Ann Example <ann@example.com>");
        EXPECT_EQ(m.to, "team@example.com");
        EXPECT_EQ(m.subject, "Quarterly news");
        EXPECT_EQ(m.cc, "cc@example.com");
        EXPECT_EQ(m.bcc, "bcc@example.com");
        EXPECT_EQ(m.organization, "Example Ltd");
        EXPECT_EQ(m.replyTo, "reply@example.com");
        EXPECT_EQ(m.readReceiptTo, "read@example.com");
        EXPECT_EQ(m.returnReceiptTo, "receipt@example.com");
        EXPECT_EQ(m.urgent, 1);
        EXPECT_EQ(m.boundary, kDefaultBoundary);   // the file's boundary is not read
        // 'Subject:x' lacks the space after the colon, so it is not taken as the subject and lands
        // among the custom lines, each of which ends in CR LF.
        EXPECT_EQ(m.customHeaders, "X-Campaign: 7\r\nSubject:x\r\n");
        EXPECT_EQ(m.attachments, (std::vector<std::string>{"/home/ann/report.pdf", "/home/ann/Caf\xE9 menu.txt"}));
        const bool lf = std::string(name) == "msg_lf.msg";
        // The body keeps the file's own line ends, while header lines of either style are read
        // alike.
        EXPECT_EQ(m.body, lf ? "\nHello team,\n\n.\nBye" : "\r\nHello team,\r\n\r\n.\r\nBye");
    }
}

TEST(MessageFile, HeaderBlockWithoutEmptyLineRunsToTheEnd)
{
    CMailMessage m;
    ASSERT_EQ(Load(m, StorageData("msg_no_blank.msg")), 1);
    EXPECT_EQ(m.from, "bob@example.com");
    EXPECT_EQ(m.subject, "last line");
    EXPECT_EQ(m.urgent, 0);
    EXPECT_EQ(m.customHeaders, "X-Note: no empty line follows\r\n");
    // Without an empty line, every line is a header line, so the body stays empty.
    EXPECT_TRUE(m.body.empty());
}

TEST(MessageFile, ReadsContentByTheLineRules)
{
    // Prefixes are matched case-sensitively, with the space after the colon, and any other line
    // becomes a custom line. Date, X-mailer, MIME-Version, X-dazed and Priority lines are dropped,
    // so Priority: high never sets urgent. Paths after the empty line count as attachments only
    // when a Multipart/Mixed Content-type line came first; otherwise they belong to the body.
    struct {
        const char* name;
        std::string content;
        std::string subject, customHeaders;
        std::vector<std::string> attachments;
        std::string body;
    } const cases[] = {
        {"later line wins", "Subject: a\r\nSubject: b\r\n\r\nx", "b", "", {}, "x"},
        {"prefixes are case-sensitive", "subject: a\r\nfrom: b\r\n\r\n", "", "subject: a\r\nfrom: b\r\n", {}, ""},
        {"a line without a colon is a custom header", "just text\r\n\r\n", "", "just text\r\n", {}, ""},
        {"ignored lines", "Date: x\r\nX-mailer: y\r\nMIME-Version: 1.0\r\nX-dazed: 1\r\nPriority: high\r\n\r\n", "",
         "", {}, ""},
        {"paths without the multipart line are body", "Subject: s\r\n\r\n/a\r\n\r\nbody", "s", "", {},
         "/a\r\n\r\nbody"},
        {"attachment list running to the end", "Content-type: Multipart/Mixed; boundary=\"b\"\r\n\r\n/a\r\n/b",
         "", "", {"/a", "/b"}, ""},
        {"multipart line with no list", "Content-type: Multipart/Mixed; boundary=\r\n", "", "", {}, ""},
        {"CR inside a line is kept", "X-A: 1\r2\r\n\r\n", "", "X-A: 1\r2\r\n", {}, ""},
        {"body keeps leading empty lines", "\r\n\r\n\r\nb\r\n", "", "", {}, "\r\n\r\nb\r\n"},
    };
    CScratchFolder scratch;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(scratch / "m.msg", c.content);
        CMailMessage m;
        ASSERT_EQ(Load(m, scratch / "m.msg"), 1);
        EXPECT_EQ(m.subject, c.subject);
        EXPECT_EQ(m.customHeaders, c.customHeaders);
        EXPECT_EQ(m.attachments, c.attachments);
        EXPECT_EQ(m.body, c.body);
        EXPECT_EQ(m.urgent, 0);
    }
}

TEST(MessageFile, EmptyFileEmptiesOnlyTheFileParts)
{
    CScratchFolder scratch;
    WriteFile(scratch / "empty.msg", "");
    CMailMessage m;
    m.from = "kept";
    m.urgent = 1;
    m.customHeaders = "X-Old: 1\r\n";
    m.attachments = {"/old"};
    m.body = "old body";
    // Load clears the custom lines, attachments and body before reading. Header fields the file
    // lacks, such as from and urgent, keep their old values.
    ASSERT_EQ(Load(m, scratch / "empty.msg"), 1);
    EXPECT_EQ(m.from, "kept");
    EXPECT_EQ(m.urgent, 1);
    EXPECT_TRUE(m.customHeaders.empty());
    EXPECT_TRUE(m.attachments.empty());
    EXPECT_TRUE(m.body.empty());
}

TEST(MessageFile, LoadFailsCleanlyOnWhatIsNoReadableFile)
{
    CScratchFolder scratch;
    std::filesystem::create_directory(scratch / "folder");
    WriteFile(scratch / "plain", "x");
    ASSERT_EQ(::mkfifo((scratch / "pipe").c_str(), 0600), 0);
    // The zero byte would cut the C path short at 'plain', which is an existing file, yet the load
    // must still fail.
    const std::string cases[] = {
        scratch / "missing.msg",
        scratch / "folder",
        scratch / "plain/x.msg",            // a path through a file
        scratch / "pipe",                   // would block a plain open for reading
        (scratch / "plain") + std::string(1, '\0') + "junk",
    };
    for (const auto& name : cases) {
        SCOPED_TRACE(name);
        CMailMessage m;
        m.from = "kept";
        m.body = "kept body";
        m.customHeaders = "X-Kept: 1\r\n";
        m.attachments = {"/old"};
        EXPECT_EQ(Load(m, name), 0);
        // Even on failure, filePath takes the name and attachments are emptied, while every other
        // field is left as it was.
        EXPECT_EQ(m.filePath, name);
        EXPECT_TRUE(m.attachments.empty());
        EXPECT_EQ(m.from, "kept");
        EXPECT_EQ(m.body, "kept body");
        EXPECT_EQ(m.customHeaders, "X-Kept: 1\r\n");
    }
}

TEST(MessageFile, LoadsBinaryAndHugeLinesWithoutHarm)
{
    CScratchFolder scratch;
    std::string blob;
    for (int i = 0; i < 1 << 16; ++i)
        blob += static_cast<char>((i * 7919) >> 3);
    WriteFile(scratch / "blob.msg", blob);
    CMailMessage m;
    EXPECT_EQ(Load(m, scratch / "blob.msg"), 1);
    // Each line may gain a CR LF when stored, so the stored text can grow, but a one-byte LF line
    // at most doubles, which keeps the total within twice the file's size.
    EXPECT_LE(m.customHeaders.size() + m.body.size(), blob.size() * 2);

    const std::string longLine = "X-Long: " + std::string(10 << 20, 'a');
    WriteFile(scratch / "long.msg", longLine + "\r\n\r\nbody");
    CMailMessage big;
    ASSERT_EQ(Load(big, scratch / "long.msg"), 1);
    // A 10 MiB header line is kept whole.
    EXPECT_EQ(big.customHeaders, longLine + "\r\n");
    EXPECT_EQ(big.body, "body");
}

// Fills every stored field, with an 8-bit subject, attachment paths that include a space, and a
// body that starts with empty lines and holds a lone dot line.
CMailMessage Definition(const std::string& path)
{
    CMailMessage m;
    m.filePath = path;
    m.from = "Ann Example <ann@example.com>";
    m.to = "team@example.com";
    m.subject = "Caf\xE9 news";
    m.cc = "cc@example.com";
    m.bcc = "bcc@example.com";
    m.organization = "Example Ltd";
    m.replyTo = "reply@example.com";
    m.readReceiptTo = "read@example.com";
    m.returnReceiptTo = "receipt@example.com";
    m.urgent = 1;
    m.customHeaders = "X-Campaign: 7\r\n";
    m.attachments = {"/home/ann/a.pdf", "/home/ann/b c.txt"};
    m.body = "\r\n\r\nHello,\r\n.\r\nBye";
    return m;
}

TEST(MessageFile, SavesTheFileLayoutByteForByte)
{
    CScratchFolder scratch;
    // The fixed clock makes the Date line known in advance.
    const CFixedPlatform platform(1700000000);
    CMailMessage m = Definition(scratch / "news.msg");
    ASSERT_EQ(Save(m, platform), 1);
    EXPECT_EQ(m.date, platform.now);
    EXPECT_EQ(m.toHeader, "team@example.com");
    // Fields go out in a fixed order, each ending in CR LF. Priority is urgent or normal from the
    // flag. The Content-type line with the default boundary appears only when there are
    // attachments. Then come the custom lines, X-dazed, X-mailer, an empty line, the attachment
    // paths closed by another empty line, and finally the body as it is.
    EXPECT_EQ(ReadFile(scratch / "news.msg"),
              "Date: " + FormatHeaderDate(platform.now) + "\r\n"
              "From: Ann Example <ann@example.com>\r\n"
              "To: team@example.com\r\n"
              "Subject: Caf\xE9 news\r\n"
              "Cc: cc@example.com\r\n"
              "Bcc: bcc@example.com\r\n"
              "Organization: Example Ltd\r\n"
              "Reply-to: reply@example.com\r\n"
              "X-Confirm-Reading-To: read@example.com\r\n"
              "Return-receipt-to: receipt@example.com\r\n"
              "Priority: urgent\r\n"
              "MIME-Version: 1.0\r\n"
              "Content-type: Multipart/Mixed; boundary=\"=====Message-Boundary-324967====\"\r\n"
              "X-Campaign: 7\r\n"
              "X-dazed: 1\r\n"
              "X-mailer: \r\n"
              "\r\n"
              "/home/ann/a.pdf\r\n"
              "/home/ann/b c.txt\r\n"
              "\r\n"
              "\r\n\r\nHello,\r\n.\r\nBye");

    CMailMessage plain;
    plain.filePath = scratch / "plain.msg";
    plain.body = "Body\r\n";
    ASSERT_EQ(Save(plain, platform), 1);
    // Cc, Bcc, Organization, Reply-to and the receipt lines are left out when empty, while From,
    // To and Subject are written even when empty.
    EXPECT_EQ(ReadFile(scratch / "plain.msg"),
              "Date: " + FormatHeaderDate(platform.now) + "\r\nFrom: \r\nTo: \r\nSubject: \r\n"
              "Priority: normal\r\nMIME-Version: 1.0\r\nX-dazed: 1\r\nX-mailer: \r\n\r\nBody\r\n");
}

TEST(MessageFile, SaveThenLoadGivesTheDefinitionBack)
{
    CScratchFolder scratch;
    CMailMessage full = Definition(scratch / "full.msg");
    CMailMessage bare;
    bare.filePath = scratch / "bare.msg";
    CMailMessage lfBody;
    lfBody.filePath = scratch / "lf.msg";
    lfBody.attachments = {"/x"};
    lfBody.body = "\nline\n\n";
    CMailMessage eightBit = Definition(scratch / "8bit.msg");
    eightBit.urgent = 0;
    // The length 6 keeps everything from the leading zero byte on, which a plain C string would
    // end at.
    eightBit.body = std::string("\x00\xFF\x80\r\n\xE9", 6);
    eightBit.from = "\xC0ndr\xE9 <a@example.com>";

    for (CMailMessage* m : {&full, &bare, &lfBody, &eightBit}) {
        SCOPED_TRACE(m->filePath);
        ASSERT_EQ(Save(*m), 1);
        CMailMessage back;
        ASSERT_EQ(Load(back, m->filePath), 1);
        EXPECT_EQ(back.filePath, m->filePath);
        ExpectSameDefinition(back, *m);
    }
}

TEST(MessageFile, CustomSubjectLineOverridesOnTheNextLoad)
{
    CScratchFolder scratch;
    CMailMessage m = Definition(scratch / "m.msg");
    m.customHeaders = "Subject: from the custom lines\r\nX-B: 2";   // no final line end: one is added
    ASSERT_EQ(Save(m), 1);
    CMailMessage back;
    ASSERT_EQ(Load(back, m.filePath), 1);
    // The custom lines are written after the Subject line, so on load their later Subject wins and
    // drops out of customHeaders.
    EXPECT_EQ(back.subject, "from the custom lines");
    EXPECT_EQ(back.customHeaders, "X-B: 2\r\n");
}

TEST(MessageFile, SaveKeepsPermissionsAndFollowsLinks)
{
    CScratchFolder scratch;
    CMailMessage m = Definition(scratch / "kept.msg");
    WriteFile(m.filePath, "old");
    ::chmod(m.filePath.c_str(), 0640);
    ASSERT_EQ(Save(m), 1);
    EXPECT_EQ(ModeOf(m.filePath), 0640u);

    // The mask is put back before the assert, since a failing ASSERT_EQ returns at once and would
    // leave 027 set for later tests.
    const mode_t savedMask = ::umask(027);
    CMailMessage fresh = Definition(scratch / "fresh.msg");
    const int saved = Save(fresh);
    ::umask(savedMask);
    ASSERT_EQ(saved, 1);
    EXPECT_EQ(ModeOf(fresh.filePath), 0640u);

    // The relative link target resolves beside the link. Saving through the link must change
    // kept.msg and leave link.msg a link.
    std::filesystem::create_symlink("kept.msg", scratch / "link.msg");
    CMailMessage viaLink = Definition(scratch / "link.msg");
    viaLink.body = "through the link";
    ASSERT_EQ(Save(viaLink), 1);
    EXPECT_TRUE(std::filesystem::is_symlink(scratch / "link.msg"));
    CMailMessage back;
    ASSERT_EQ(Load(back, scratch / "kept.msg"), 1);
    EXPECT_EQ(back.body, "through the link");
}

TEST(MessageFile, FailedSaveLeavesTheOldFileAndNoLeftovers)
{
    CScratchFolder scratch;
    const std::string old = ReadFile(StorageData("msg_crlf.msg"));
    CMailMessage m = Definition(scratch / "m.msg");
    WriteFile(m.filePath, old);
    // A 1 MiB body cannot fit under the 64 KiB limit, so the write fails part-way.
    m.body = std::string(1 << 20, 'b');
    int saved;
    {
        CFileSizeLimit limit(64 * 1024);   // the disk fills up part-way through the body
        saved = Save(m);
    }
    EXPECT_EQ(saved, 0);
    EXPECT_EQ(ReadFile(m.filePath), old);
    EXPECT_EQ(FileNames(scratch.path), std::vector<std::string>{"m.msg"});

    std::filesystem::create_directory(scratch / "folder");
    WriteFile(scratch / "plain", "x");
    for (const std::string& path : {scratch / "folder", scratch / "plain/m.msg", scratch / "none/m.msg",
                                    std::string()}) {
        SCOPED_TRACE(path);
        CMailMessage bad = Definition(path);
        EXPECT_EQ(Save(bad), 0);
    }
    // No leftover file appears beside the targets or inside the folder after any of these
    // failures.
    EXPECT_EQ(FileNames(scratch.path), (std::vector<std::string>{"folder", "m.msg", "plain"}));
    EXPECT_TRUE(std::filesystem::is_empty(scratch / "folder"));
}

// The cause decides the text the user is shown, so each failure reports its own.
TEST(MessageFile, FailedSaveSaysWhy)
{
    CScratchFolder scratch;
    std::filesystem::create_directory(scratch / "folder");
    WriteFile(scratch / "plain", "x");
    const struct {
        std::string path;
        int error;
    } cases[] = {
        {scratch / "folder", EINVAL},   // never replaced by a file
        {scratch / "plain/m.msg", ENOTDIR},
        {scratch / "none/m.msg", ENOENT},
        {std::string(), EINVAL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        CMailMessage bad = Definition(c.path);
        int error = -1;
        // errno is set to a value no case expects, so any reported cause can only come from the
        // failed save itself.
        errno = EXDEV;   // stale: never the cause reported
        EXPECT_EQ(Save(bad, SystemPlatform(), &error), 0);
        EXPECT_EQ(error, c.error);
    }

    CMailMessage big = Definition(scratch / "big.msg");
    big.body = std::string(1 << 20, 'b');
    int error = -1;
    {
        CFileSizeLimit limit(64 * 1024);
        EXPECT_EQ(Save(big, SystemPlatform(), &error), 0);
    }
    EXPECT_EQ(error, EFBIG);
    // Without the limit, the same save succeeds and sets error back to 0.
    EXPECT_EQ(Save(big, SystemPlatform(), &error), 1);
    EXPECT_EQ(error, 0);
}

TEST(MessageFile, SaveRefusesAFileTheUserMayNotWrite)
{
    CScratchFolder scratch;
    CMailMessage m = Definition(scratch / "ro.msg");
    WriteFile(m.filePath, "old");
    ::chmod(m.filePath.c_str(), 0444);
    // The file is 0444 inside a folder its owner can write, and a save by a non-root user must
    // still fail and keep the old content.
    if (::geteuid() != 0) {
        EXPECT_EQ(Save(m), 0);
        EXPECT_EQ(ReadFile(m.filePath), "old");
        return;
    }
    // Root may write any file: the save runs in a child that has become an ordinary user, owning
    // the folder and the read-only file as the user of a desktop would.
    constexpr uid_t kNobody = 65534;
    ASSERT_EQ(::chown(scratch.Path().c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(::chown(m.filePath.c_str(), kNobody, kNobody), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Supplementary groups, then the group, then the user are dropped, because after setuid
        // the process could no longer change its group. _exit keeps the child from running the
        // test framework's exit handlers, and exit code 3 marks a failed drop.
        if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)
            ::_exit(3);
        ::_exit(Save(m) == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the save went through; 3: the child kept its privileges";
    EXPECT_EQ(ReadFile(m.filePath), "old");
}

} // namespace
