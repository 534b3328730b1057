// Faults on the file side: a log, a temporary folder and saved files on a full file system of the
// test's own, and an attachment that disappears between encoding and sending.
#include <cstdlib>
#include <functional>

#include "fault_support.h"
#include "mime/attachment.h"
#include "storage/list_file.h"
#include "storage/message_file.h"

namespace faults {
namespace {

constexpr std::size_t kPage = 4096;

// Answers the file dialog with Cancel and remembers what it was asked for.
class CRecordingUserInterface : public CUserInterface {
public:
    void ShowMessage(const std::string& text) override { messages.push_back(text); }
    bool ChooseExistingFile(std::string& path, const std::string&) override
    {
        asked.push_back(path);
        return false;
    }
    std::vector<std::string> messages;
    std::vector<std::string> asked;
};

// The parts the encoder makes of `paths`, as the delivery loop streams them.
std::string EncodedParts(const std::vector<std::string>& paths, const std::string& scratch)
{
    const std::string out = scratch + "/expected.parts";
    CSilentUserInterface ui;
    CFixedPlatform platform;
    for (std::string path : paths)
        WriteAttachmentPart(path, out, kDefaultBoundary, kEncodingBase64, 1, nullptr, ui, platform);
    std::string parts = ReadFile(out);
    std::remove(out.c_str());
    return parts;
}

const std::string kTextPart = "This is a multi-part message in MIME format.\r\n\r\n--" + std::string(kDefaultBoundary) +
                              "\r\nContent-Type: text/plain; charset=US-ASCII\r\nContent-transfer-encoding: 7BIT\r\n"
                              "Content-description: Mail message body\r\n\r\nHello\r\n\r\n--" + kDefaultBoundary;

// ---- an attachment that disappears between encoding and sending ----------------------------

// Two copies of a message with one attachment; `between` runs in the pause before the second.
struct CTwoCopies {
    CScratchFolder files;
    std::string attachment = files.Path() + "/report.bin";
    std::string parts;
    CMailMessage message = Message(2);
    CWireRun run;

    CTwoCopies(CScript script, std::function<void(CTwoCopies&)> between) : run(std::move(script))
    {
        std::string bytes;
        for (int i = 0; i < 20000; ++i)
            bytes += static_cast<char>(i * 13);
        WriteFile(attachment, bytes);
        parts = EncodedParts({attachment}, files.Path());
        message.attachments = {attachment};
        run.rig.run.copySize = 1;
        run.rig.run.pauseEvery = 1;
        run.rig.run.pauseMillis = 1;
        run.rig.run.pause = [this, between](int) { between(*this); };
    }

    // The temporary file of the run, from inside it.
    std::string TemporaryFile()
    {
        for (const std::string& name : FileNames(run.scratch.Path()))
            if (name != "run.log")
                return run.scratch.Path() + "/" + name;
        return {};
    }
};

std::string CopyOnWire(int recipient, const std::string& parts)
{
    return kMail + Rcpt("r" + std::to_string(recipient) + "@x.test") + "DATA\r\n" + kHeader + kTextPart + parts +
           "--\r\n\r\n.\r\n";
}

// The attachment is encoded once before the first copy: deleting or replacing the source later
// changes nothing, and every copy carries what was encoded.
TEST(AttachmentFaults, SourceGoneOrReplacedAfterEncoding)
{
    struct {
        const char* name;
        std::function<void(CTwoCopies&)> between;
    } cases[] = {
        {"deleted", [](CTwoCopies& t) { std::remove(t.attachment.c_str()); }},
        {"replaced", [](CTwoCopies& t) { WriteFile(t.attachment, "something else entirely"); }},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        CScript script = Opening();
        Copy(script, 1);
        Copy(script, 1).Reply("221 bye");
        CTwoCopies t(script, c.between);
        t.run.Run(t.message);
        EXPECT_EQ(t.run.delivered, 1);
        EXPECT_TRUE(SameBytes(t.run.Sent(), CopyOnWire(0, t.parts) + CopyOnWire(1, t.parts) + "QUIT\r\n"));
        const std::size_t copyBytes = CopyOnWire(0, t.parts).size();
        EXPECT_EQ(t.run.Log(), kAttachmentAdded + t.attachment + kStarted + kMail + Rcpt("r0@x.test") + "Hi\r\n" +
                                   kStarted + kMail + Rcpt("r1@x.test") + "Hi\r\n" + EndLine("", 2 * copyBytes));
    }
}

// The temporary file that holds the encoded parts vanishes between two copies (a cleaner of the
// temporary folder): the second copy must not go out without its attachment as if whole. It is
// abandoned before its end of data and the run fails, naming the file.
TEST(AttachmentFaults, TemporaryFileGoneBetweenCopies)
{
    CScript script = Opening();
    Copy(script, 1);
    script.Reply("250 sender ok").Reply("250 recipient ok").Reply("354 go ahead");
    std::string gone;
    CTwoCopies t(script, [&gone](CTwoCopies& t) {
        gone = t.TemporaryFile();
        std::remove(gone.c_str());
    });
    t.run.Run(t.message);
    ASSERT_FALSE(gone.empty());
    const std::string failure = gone + " was not found.";
    EXPECT_EQ(t.run.delivered, 0);
    EXPECT_EQ(t.run.deliverError, failure);
    EXPECT_EQ(t.run.rig.session.First().Connected(), 0);
    // The second copy stops after its text part: no end of data, no QUIT on the dropped line.
    EXPECT_TRUE(
        SameBytes(t.run.Sent(), CopyOnWire(0, t.parts) + kMail + Rcpt("r1@x.test") + "DATA\r\n" + kHeader + kTextPart));
    const std::size_t bytes = 2 * (kMail.size() + Rcpt("r0@x.test").size() + 6 + kHeader.size() + kTextPart.size()) +
                              t.parts.size() + 9;
    EXPECT_EQ(t.run.Log(), kAttachmentAdded + t.attachment + kStarted + kMail + Rcpt("r0@x.test") + "Hi\r\n" +
                               kStarted + kMail + Rcpt("r1@x.test") + "Hi\r\n" + EndLine(failure, bytes));
}

// A personalized attachment is encoded for each copy: one that is gone by its copy is asked for
// (Cancel here), that copy goes without it, and the log has no "added" line for it.
TEST(AttachmentFaults, PersonalAttachmentGoneBeforeItsCopy)
{
    CScratchFolder files;
    WriteFile(files.Path() + "/A1.txt", "for the first\r\n");
    WriteFile(files.Path() + "/B2.txt", "for the second\r\n");
    const std::string partsA = EncodedParts({files.Path() + "/A1.txt"}, files.Path());

    CScript script = Opening();
    Copy(script, 1);
    Copy(script, 1).Reply("221 bye");
    CWireRun run(script);
    CRecordingUserInterface ui;
    CSmtpLanes session(ui, run.rig.platform);
    session.ParseServerSpec("127.0.0.1:" + std::to_string(run.server.Port()), 25);
    session.SetLimits(ShortLimits());
    CRunSettings runSettings = session.RunDefaults();
    runSettings.pauseEvery = 1;
    runSettings.pauseMillis = 1;
    runSettings.pause = [&](int) { std::remove((files.Path() + "/B2.txt").c_str()); };
    CMailMessage m = Message(0);
    m.recipientTable.delimiter = ",";
    m.recipientTable.rows = {{"EMAIL", "CODE"}, {"a@x.test", "A1"}, {"b@x.test", "B2"}};
    m.recipientAddresses = {"a@x.test", "b@x.test"};
    m.recipientNames = {"", ""};
    m.attachments = {files.Path() + "/CODE.txt"};

    ASSERT_EQ(session.Connect(), 1);
    EXPECT_EQ(session.Deliver(m, run.log, runSettings), 1);
    EXPECT_EQ(session.Quit(), 1);
    session.First().Channel().Close();
    EXPECT_EQ(ui.asked, std::vector<std::string>{files.Path() + "/B2.txt"});
    const std::string sent = run.Sent();
    const std::string closing = "--\r\n\r\n.\r\n";
    EXPECT_NE(sent.find(kTextPart + partsA + closing), std::string::npos);
    EXPECT_NE(sent.find(Rcpt("b@x.test") + "DATA\r\n" + kHeader + kTextPart + closing + "QUIT\r\n"), std::string::npos);
    const std::string log = run.Log();
    EXPECT_EQ(log.find(kAttachmentAdded), log.rfind(kAttachmentAdded));
    EXPECT_NE(log.find(kStarted + kMail + Rcpt("a@x.test") + "Hi\r\n" + kAttachmentAdded + files.Path() + "/A1.txt" +
                       kStarted + kMail + Rcpt("b@x.test") + "Hi\r\nMessage successfully sent at "),
              std::string::npos)
        << log;
}

// ---- a full file system ----------------------------------------------------------------------

class FullFileSystem : public ::testing::Test {
protected:
    void SetUp() override { QUILLET_REQUIRE_MOUNT(disk); }

    CSmallFileSystem disk{64 * 1024};
};

// The log cannot take (all of) the run's lines: the message still goes out, what was in the log
// before stays whole, and closing the log tells the caller that it is incomplete.
TEST_F(FullFileSystem, LogThatFillsUpDuringTheRun)
{
    const std::string before = "\r\nMessage started: earlier\r\n";
    struct {
        const char* name;
        std::size_t oldSize;   // of the log before the run; the rest of its last page is room
        std::size_t kept;      // of the log after the run
    } cases[] = {{"empty log", 0, 0}, {"last page full", kPage, kPage}, {"room for 40 bytes", kPage - 40, kPage}};
    const std::size_t bytes = kMail.size() + Rcpt("r0@x.test").size() + 6 + kHeader.size() + 7 + 5;
    const std::string runLog = kStarted + kMail + Rcpt("r0@x.test") + "Hi\r\n" + EndLine("", bytes);
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        disk.Empty();
        const std::string logPath = disk.Path() + "/run.log";
        const std::string old = c.oldSize ? before + std::string(c.oldSize - before.size(), '.') : "";
        WriteFile(logPath, old);
        ASSERT_TRUE(disk.Fill());

        CScript script = Opening();
        Copy(script, 1).Reply("221 bye");
        CWireRun run(script);
        std::FILE* log = std::fopen(logPath.c_str(), "ab");
        ASSERT_NE(log, nullptr);
        CMailMessage m = Message(1);
        ASSERT_EQ(run.rig.Connect(), 1);
        EXPECT_EQ(run.rig.Deliver(m, log), 1);
        EXPECT_EQ(run.rig.session.Quit(), 1);
        errno = 0;
        EXPECT_EQ(std::fclose(log), EOF);
        EXPECT_EQ(errno, ENOSPC);
        EXPECT_EQ(run.Sent(), kMail + Rcpt("r0@x.test") + "DATA\r\n" + kHeader + "Hello\r\n\r\n.\r\nQUIT\r\n");
        EXPECT_EQ(ReadFile(logPath), (old + runLog).substr(0, c.kept));
    }
}

// No room for the encoded attachment parts: no copy may go out without them as if whole. Parts
// encoded once fail the run before its first MAIL; parts encoded for each copy (a personalized
// path) abandon that copy before its end of data. Either way the log ends with the disk-full text.
TEST_F(FullFileSystem, TemporaryFolderFull)
{
    CScratchFolder files;
    WriteFile(files.Path() + "/report.bin", std::string(20000, 'r'));
    WriteFile(files.Path() + "/A1.bin", std::string(20000, 'a'));
    ASSERT_TRUE(disk.Fill());
    const std::string copyStart = kMail + Rcpt("r0@x.test") + "DATA\r\n" + kHeader + kTextPart;
    struct {
        const char* name;
        bool personal;
        CScript script;   // after the opening
        std::string sent;
        std::string log;   // up to the end line
        std::size_t bytes;
    } cases[] = {
        {"encoded once", false, CScript().Reply("221 bye"), "QUIT\r\n", "", 0},
        {"encoded for each copy", true, CScript().Reply("250 ok").Reply("250 ok").Reply("354 go"), copyStart,
         kStarted + kMail + Rcpt("r0@x.test") + "Hi\r\n", copyStart.size()},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        CWireRun run(Then(Opening(), c.script));
        run.rig.platform.tempFolder = disk.Path();
        CMailMessage m = Message(1);
        m.attachments = {files.Path() + "/report.bin"};
        if (c.personal) {
            m.recipientTable.delimiter = ",";
            m.recipientTable.rows = {{"EMAIL", "CODE"}, {"r0@x.test", "A1"}, {"r1@x.test", "B2"}};
            m.attachments = {files.Path() + "/CODE.bin"};
        }
        run.Run(m);
        EXPECT_EQ(run.delivered, 0);
        const std::string prefix = "Disk full while accessing " + disk.Path() + "/quillet";
        EXPECT_EQ(run.deliverError.substr(0, prefix.size()), prefix);
        EXPECT_EQ(run.deliverError.back(), '.');
        EXPECT_EQ(run.quit, 1);   // after the run failed or dropped the line itself
        EXPECT_EQ(run.Sent(), c.sent);
        EXPECT_EQ(run.Log(), c.log + EndLine(run.deliverError, c.bytes));
        EXPECT_EQ(FileNames(disk.Path()), std::vector<std::string>{"filler.0"});   // no temporary file left
    }
}

// The encoder tells a part it could not write (the caller's disk) from one it could not read.
TEST_F(FullFileSystem, EncoderReportsTheOutputThatCannotBeWritten)
{
    CScratchFolder files;
    const std::string source = files.Path() + "/report.bin";
    WriteFile(source, std::string(20000, 'r'));
    const std::string output = disk.Path() + "/parts";
    WriteFile(output, "earlier part");
    ASSERT_TRUE(disk.Fill());
    CRecordingUserInterface ui;
    CFixedPlatform platform;
    struct {
        const char* name;
        std::string path;
        int outputError;
    } cases[] = {{"full disk", source, ENOSPC}, {"missing source, Cancel", files.Path() + "/gone.bin", 0}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        int outputError = -1;
        EXPECT_EQ(WriteAttachmentPart(c.path, output, "B", kEncodingBase64, 1, nullptr, ui, platform, &outputError), 0);
        EXPECT_EQ(outputError, c.outputError);
        EXPECT_EQ(ReadFile(output), "earlier part");
    }
}

// A temporary folder where no file can be made at all fails the run the same way.
TEST(AttachmentFaults, TemporaryFolderMissing)
{
    CScratchFolder files;
    const std::string attachment = files.Path() + "/report.bin";
    WriteFile(attachment, "data");
    CWireRun run(Then(Opening(), CScript().Reply("221 bye")));
    run.rig.platform.tempFolder = files.Path() + "/gone";
    CMailMessage m = Message(1);
    m.attachments = {attachment};
    run.Run(m);
    EXPECT_EQ(run.delivered, 0);
    EXPECT_EQ(run.deliverError, files.Path() + "/gone was not found.");
    EXPECT_EQ(run.Sent(), "QUIT\r\n");
    EXPECT_EQ(run.Log(), EndLine(run.deliverError, 0));
}

// Saving a message file and the list file onto a full file system: both say 0, the old files stay
// byte for byte, and no temporary file is left beside them. Once with no room at all, once with
// room for part of the new content.
TEST_F(FullFileSystem, SavingKeepsTheOldFilesWhole)
{
    const std::string messagePath = disk.Path() + "/news.msg";
    const std::string listPath = disk.Path() + "/club.lst";
    const std::string oldMessage = "From: old@x.test\r\nSubject: old\r\n\r\nold body\r\n";
    const std::string oldList = "0\r\nrelay\r\n\r\n\r\n\r\n" + messagePath;
    for (std::size_t leave : {std::size_t{0}, 2 * kPage}) {
        SCOPED_TRACE("free bytes left: " + std::to_string(leave));
        WriteFile(messagePath, oldMessage);
        WriteFile(listPath, oldList);
        ASSERT_TRUE(disk.Fill(leave));
        const std::vector<std::string> names = FileNames(disk.Path());

        CFixedPlatform platform;
        CMailMessage m;
        m.from = "new@x.test";
        m.subject = "new";
        m.body = std::string(6 * kPage, 'n');   // more than the room left
        m.filePath = messagePath;
        EXPECT_EQ(Save(m, platform), 0);
        CMessageList list;
        list.listPath = listPath;
        list.Add(m);
        EXPECT_EQ(SaveList(list, "relay:" + std::string(6 * kPage, '9'), "pop", "user", "secret", 0, platform), 0);

        EXPECT_EQ(ReadFile(messagePath), oldMessage);
        EXPECT_EQ(ReadFile(listPath), oldList);
        EXPECT_EQ(FileNames(disk.Path()), names);
        disk.Empty();
    }
}

#ifdef QUILLET_BINARY
// The program run unattended with its list file on a full file system. With its log there (beside
// the list file), the message goes out, the exit status says so and standard error says the log
// is incomplete. With its temporary folder there, a message with an attachment is not sent at all.
// The journal fills the disk in the middle of a run: the run stops before the next copy, and the
// server never got a copy the journal does not name as handed over. (The journal takes its room
// in growing steps, 16, 32, then 64 KiB: a run of 800 copies needs more than this 64 KiB file
// system holds.)
TEST_F(FullFileSystem, JournalThatFillsUpStopsTheRun)
{
    constexpr int members = 800;
    CScratchFolder home;
    CScratchFolder files;
    CScript script = Opening();
    for (int i = 0; i < members; ++i)
        Copy(script, 1);
    script.Reply("221 bye");
    CScriptedServer server(script);
    std::string table = "Delimiter=;\r\nName;Email\r\n";
    for (int i = 1; i <= members; ++i)
        table += "M" + std::to_string(i) + ";m" + std::to_string(i) + "@x.test\r\n";
    WriteFile(files.Path() + "/members.csv", table);
    WriteFile(files.Path() + "/welcome.msg", "From: Club <club@x.test>\r\nSubject: Welcome\r\n\r\nHello Name\r\n");
    WriteFile(files.Path() + "/club.lst", "0\r\n127.0.0.1:" + std::to_string(server.Port()) + "\r\n\r\n\r\n\r\n" +
                                              files.Path() + "/welcome.msg");

    const std::string command = "cd '" + files.Path() + "' && env -i PATH=/usr/bin:/bin HOME='" + home.Path() +
                                "' XDG_CONFIG_HOME='" + home.Path() + "' XDG_STATE_HOME='" + disk.Path() + "' '" +
                                QUILLET_BINARY "' club.lst ./members.csv welcome 2>'" + files.Path() + "/stderr'";
    EXPECT_EQ(RunCommand(command), 2);
    const std::string errors = ReadFile(files.Path() + "/stderr");
    EXPECT_NE(errors.find("cannot be written (No space left on device): nothing more is sent"), std::string::npos)
        << errors;
    const std::string received = server.Received();
    std::size_t copies = 0;
    for (std::size_t at = received.find("\r\n.\r\n"); at != std::string::npos; at = received.find("\r\n.\r\n", at + 1))
        ++copies;
    std::string journal;
    for (const std::string& name : FileNames(disk.Path() + "/quillet"))
        if (name.size() > 8 && name.substr(name.size() - 8) == ".journal")
            journal = ReadFile(disk.Path() + "/quillet/" + name);
    std::size_t handed = 0;
    for (std::size_t at = journal.find("\"state\":\"handing\""); at != std::string::npos;
         at = journal.find("\"state\":\"handing\"", at + 1))
        ++handed;
    EXPECT_GT(copies, 0u);
    EXPECT_LT(copies, std::size_t(members));
    EXPECT_LE(copies, handed);
}

TEST_F(FullFileSystem, UnattendedRun)
{
    CScratchFolder home;
    CScratchFolder files;
    const std::string attachment = files.Path() + "/brochure.pdf";
    WriteFile(attachment, std::string(20000, 'p'));
    struct {
        const char* name;
        bool withLog;
        bool withAttachment;
        CScript script;   // after the opening
        int status;
        std::string stderrStart;   // of its only line
        std::string sent;          // the start of what follows the opening
    } cases[] = {
        {"log on the full file system", true, false, [] {
             CScript s;
             return Copy(s, 1).Reply("221 bye");
         }(),
         0, "quillet: Disk full while accessing " + disk.Path() + "/club.log.\n",
         "MAIL From: <club@x.test>\r\nRCPT TO: <ada@x.test>\r\nDATA\r\n"},
        // The second reply only keeps a faulty run from waiting minutes for one.
        {"temporary folder on the full file system", false, true, CScript().Reply("221 bye").Reply("221 bye"), 2,
         "quillet: Disk full while accessing " + disk.Path() + "/quillet", "QUIT\r\n"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string attachmentLines =
            c.withAttachment ? "Content-type: Multipart/Mixed; boundary=\"x\"\r\n\r\n" + attachment + "\r\n" : "";
        WriteFile(files.Path() + "/welcome.msg",
                  "From: Club <club@x.test>\r\nSubject: Welcome\r\n" + attachmentLines + "\r\nHello\r\n");
        CScriptedServer server(Then(Opening(), c.script));
        WriteFile(disk.Path() + "/club.lst",
                  "0\r\n127.0.0.1:" + std::to_string(server.Port()) + "\r\n\r\n\r\n\r\n" + files.Path() + "/welcome.msg");
        if (c.withLog)
            WriteFile(disk.Path() + "/club.log", "");
        const std::vector<std::string> names = FileNames(disk.Path());
        ASSERT_TRUE(disk.Fill());

        const std::string command = "cd '" + disk.Path() + "' && env -i PATH=/usr/bin:/bin HOME='" + home.Path() +
                                    "' XDG_CONFIG_HOME='" + home.Path() + "' TMPDIR='" + disk.Path() + "' '" +
                                    QUILLET_BINARY "' club.lst ada@x.test welcome 2>'" + files.Path() + "/stderr'";
        EXPECT_EQ(RunCommand(command), c.status);
        const std::string errors = ReadFile(files.Path() + "/stderr");
        EXPECT_EQ(errors.substr(0, c.stderrStart.size()), c.stderrStart) << errors;
        EXPECT_EQ(errors.find('\n'), errors.size() - 1) << errors;
        const std::string received = server.Received();
        const std::size_t helo = received.find("\r\n", received.find("HELO "));
        ASSERT_NE(helo, std::string::npos) << received.substr(0, 200);
        EXPECT_EQ(received.substr(helo + 2, c.sent.size()), c.sent);
        if (c.withLog) {
            EXPECT_EQ(ReadFile(disk.Path() + "/club.log"), "");
        }
        std::vector<std::string> after = names;
        after.push_back("filler.0");
        EXPECT_EQ(FileNames(disk.Path()), after);   // no temporary file left
        disk.Empty();
    }
}
#endif

}  // namespace
}  // namespace faults
