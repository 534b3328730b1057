/*
 * Checks reading and writing the list file that holds the mail settings and the paths of the
 * message files. A list file holds the useMapi flag, the SMTP server, the POP server, the user
 * name and the password on its first five lines, then one message path per line. LoadList appends
 * each message that loads and returns how many did, and SaveList also saves the message files.
 * CSettings starts from values no file holds, so each test can tell which fields a load overwrote.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <sys/stat.h>

#include "storage/list_file.h"
#include "storage/message_file.h"
#include "storage/password.h"
#include "storage_fixtures.h"

namespace {

struct CSettings {
    std::string smtpServer = "untouched-smtp";
    std::string popServer = "untouched-pop";
    std::string userName = "untouched-user";
    std::string password = "untouched-password";
    int useMapi = 7;

    int Load(CMessageList& list, const std::string& listName)
    {
        return LoadList(list, smtpServer, popServer, userName, password, useMapi, listName);
    }
    int Save(CMessageList& list) const
    {
        return SaveList(list, smtpServer, popServer, userName, password, useMapi);
    }
};

std::vector<std::string> PathsOf(const CMessageList& list)
{
    std::vector<std::string> paths;
    for (int i = 0; i < list.GetSize(); ++i)
        paths.push_back(list.GetAt(i).filePath);
    return paths;
}

TEST(ListFile, LoadsTheFixtures)
{
    const std::string data = StorageData("");
    CCurrentFolder inData(data);   // the fixtures name their message files relative to it
    const struct {
        const char* name;
        int useMapi;
        std::string smtpServer, popServer, userName, password;
        std::vector<std::string> paths;
    } cases[] = {
        {"list_marker.lst", 0, "smtp.example.com", "pop.example.com", "ann", "",
         {data + "msg_crlf.msg", data + "msg_lf.msg"}},
        {"list_no_flag.lst", 0, "mail.example.com:587:10", "pop.example.com", "bob", "plain pass",
         {data + "msg_no_blank.msg"}},
        {"list_scrambled_lf.lst", 1, "smtp.example.com", "", "carol", "secret", {data + "msg_lf.msg"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CMessageList list;
        CSettings settings;
        // The count is of messages loaded, and a bare list name is resolved against the current
        // folder to give listPath.
        EXPECT_EQ(settings.Load(list, c.name), static_cast<int>(c.paths.size()));
        EXPECT_EQ(list.listPath, data + c.name);
        EXPECT_EQ(settings.useMapi, c.useMapi);
        EXPECT_EQ(settings.smtpServer, c.smtpServer);
        EXPECT_EQ(settings.popServer, c.popServer);
        EXPECT_EQ(settings.userName, c.userName);
        EXPECT_EQ(settings.password, c.password);
        EXPECT_EQ(PathsOf(list), c.paths);
    }

    CMessageList list;
    CSettings settings;
    ASSERT_EQ(settings.Load(list, "list_marker.lst"), 2);
    const CMailMessage first = list.GetAt(0);
    EXPECT_EQ(first.subject, "Quarterly news");
    EXPECT_EQ(first.urgent, 1);
}

TEST(ListFile, ShortAndMissingListFiles)
{
    CScratchFolder scratch;
    CCurrentFolder in(scratch.path);

    CMessageList list;
    CSettings missing;
    // An empty name falls back to default.lst in the current folder. When the file cannot be read,
    // not one setting is touched.
    EXPECT_EQ(missing.Load(list, ""), 0);
    EXPECT_EQ(list.listPath, scratch / "default.lst");
    EXPECT_EQ(missing.smtpServer, "untouched-smtp");
    EXPECT_EQ(missing.password, "untouched-password");
    EXPECT_EQ(missing.useMapi, 7);

    WriteFile(scratch / "short.lst", "1\r\nsmtp.example.com");
    CSettings shortList;
    // A file that opens clears every setting it lacks, so the three missing lines leave empty
    // strings.
    EXPECT_EQ(shortList.Load(list, "short.lst"), 0);
    EXPECT_EQ(shortList.useMapi, 1);
    EXPECT_EQ(shortList.smtpServer, "smtp.example.com");
    EXPECT_EQ(shortList.popServer, "");
    EXPECT_EQ(shortList.userName, "");
    EXPECT_EQ(shortList.password, "");

    WriteFile(scratch / "empty.lst", "");
    CSettings empty;
    EXPECT_EQ(empty.Load(list, "empty.lst"), 0);
    EXPECT_EQ(empty.useMapi, 0);
    EXPECT_EQ(empty.smtpServer, "");
    EXPECT_EQ(list.GetSize(), 0);
}

TEST(ListFile, SkipsLinesThatNameNoLoadableFile)
{
    CScratchFolder scratch;
    WriteFile(scratch / "good.msg", "Subject: good\r\n\r\n");
    WriteFile(scratch / "plain", "x");
    std::filesystem::create_directory(scratch / "folder");
    ASSERT_EQ(::mkfifo((scratch / "pipe").c_str(), 0600), 0);
    // Only the last line names a loadable message. Each of the others is skipped: a missing file,
    // an empty line, a folder, a pipe the load must not block on, a path through a plain file, a
    // path cut short by a zero byte, and a path with a trailing space.
    const std::string lines[] = {
        scratch / "missing.msg", "", scratch / "folder", scratch / "pipe", scratch / "plain/x.msg",
        (scratch / "good.msg") + std::string(1, '\0') + "junk",
        (scratch / "good.msg") + " ",   // no trimming
        scratch / "good.msg",
    };
    std::string content = "0\r\ns\r\np\r\nu\r\npw";
    for (const auto& line : lines)
        content += "\r\n" + line;
    WriteFile(scratch / "list.lst", content);

    CMessageList list;
    list.Add(CMailMessage());   // loading appends after what the list holds
    CSettings settings;
    // The return counts only the one message added, not the entry already in the list.
    EXPECT_EQ(settings.Load(list, scratch / "list.lst"), 1);
    ASSERT_EQ(list.GetSize(), 2);
    EXPECT_EQ(list.GetAt(1).subject, "good");
}

TEST(ListFile, BadListFilesLoadNothingAndNeverHang)
{
    CScratchFolder scratch;
    std::string blob;
    for (int i = 0; i < 1 << 16; ++i)
        blob += static_cast<char>((i * 7919) >> 3);
    WriteFile(scratch / "blob.lst", blob);
    // A 10 MiB server line, and a 1 MiB run of slashes that names the root folder rather than a
    // message file.
    WriteFile(scratch / "long.lst", "0\r\n" + std::string(10 << 20, 's') + "\r\np\r\nu\r\npw\r\n" +
                                         std::string(1 << 20, '/'));
    std::filesystem::create_directory(scratch / "folder.lst");
    ASSERT_EQ(::mkfifo((scratch / "pipe.lst").c_str(), 0600), 0);

    for (const char* name : {"blob.lst", "long.lst", "folder.lst", "pipe.lst"}) {
        SCOPED_TRACE(name);
        CMessageList list;
        CSettings settings;
        EXPECT_EQ(settings.Load(list, scratch / name), 0);
        EXPECT_EQ(list.GetSize(), 0);
    }
    CMessageList list;
    CSettings settings;
    settings.Load(list, scratch / "long.lst");
    // No line is cut short: the server line comes back at its full 10 << 20 = 10485760 bytes, even
    // though the load found no message.
    EXPECT_EQ(settings.smtpServer.size(), 10u << 20);
}

CMessageList TwoDefinitions(const CScratchFolder& scratch)
{
    CMessageList list;
    CMailMessage a;
    a.filePath = scratch / "a.msg";
    a.subject = "first";
    a.body = "A\r\n";
    CMailMessage b;
    b.filePath = scratch / "b.msg";
    b.subject = "second";
    b.attachments = {"/x"};
    list.Add(a);
    list.Add(b);
    // Every test that saves this list writes quillet.lst beside a.msg and b.msg in the scratch
    // folder.
    list.listPath = scratch / "quillet.lst";
    return list;
}

TEST(ListFile, SavesTheListFileByteForByteOwnerOnly)
{
    CScratchFolder scratch;
    CMessageList list = TwoDefinitions(scratch);
    WriteFile(list.listPath, "old");
    ::chmod(list.listPath.c_str(), 0644);
    CSettings settings{"smtp.example.com:25", "pop.example.com", "ann", "secret", 1};
    // An existing 0644 list file comes out readable by its owner only. Each message file is saved
    // too, as the reload of b.msg below shows.
    ASSERT_EQ(settings.Save(list), 1);
    // Paths are joined by CR LF with no line end after the last one, and the password line is not
    // the plain password.
    EXPECT_EQ(ReadFile(list.listPath), "1\r\nsmtp.example.com:25\r\npop.example.com\r\nann\r\n"
                                        "XV5849042XAVZQ2at$%*$@NFFxSlhRYUpv\r\n" +
                                            scratch / "a.msg" + "\r\n" + scratch / "b.msg");
    struct stat st{};
    ASSERT_EQ(::stat(list.listPath.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    CMailMessage back;
    ASSERT_EQ(Load(back, scratch / "b.msg"), 1);
    EXPECT_EQ(back.subject, "second");
    EXPECT_EQ(back.attachments, std::vector<std::string>{"/x"});

    CMessageList none;
    none.listPath = scratch / "none.lst";
    CSettings bare{"", "", "", "", 0};
    ASSERT_EQ(bare.Save(none), 1);
    // With no messages, the file ends right after the password line, again with no final line end.
    EXPECT_EQ(ReadFile(none.listPath), "0\r\n\r\n\r\n\r\nXV5849042XAVZQ2at$%*$@");
}

TEST(ListFile, SaveThenLoadGivesTheSettingsAndPathsBack)
{
    std::string everyByte;
    for (int c = 1; c < 256; ++c)
        if (c != '\r' && c != '\n')
            everyByte += static_cast<char>(c);
    // Every byte from 1 to 255 except CR and LF, passwords of 42 and 43 bytes, and a password that
    // begins like the saved form must all come back unchanged.
    const CSettings cases[] = {
        {"smtp.example.com", "pop.example.com", "ann", "", 0},
        {"smtp.example.com:587:10", "", "bob@example.com", std::string(42, 'p'), 1},
        {"h", "p", "u", std::string(43, 'q'), 0},
        {"10.0.0.1", "pop", "\xE9ve", everyByte, 1},
        {"s", "p", "u", "XV5849042XAVZQ2at$%*$@ looks scrambled", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.password);
        CScratchFolder scratch;
        CMessageList list = TwoDefinitions(scratch);
        ASSERT_EQ(c.Save(list), 1);
        CMessageList back;
        CSettings loaded;
        EXPECT_EQ(loaded.Load(back, list.listPath), 2);
        EXPECT_EQ(loaded.smtpServer, c.smtpServer);
        EXPECT_EQ(loaded.popServer, c.popServer);
        EXPECT_EQ(loaded.userName, c.userName);
        EXPECT_EQ(loaded.password, c.password);
        EXPECT_EQ(loaded.useMapi, c.useMapi);
        EXPECT_EQ(PathsOf(back), PathsOf(list));
    }
}

TEST(ListFile, AMessageThatCannotBeSavedStillGoesInTheList)
{
    CScratchFolder scratch;
    CMessageList list = TwoDefinitions(scratch);
    CMailMessage lost;
    lost.filePath = scratch / "no-such-folder/c.msg";
    list.Add(lost);
    CSettings settings{"s", "p", "u", "", 0};
    // A message whose file cannot be written does not fail the list save, and its path is still
    // written last. The next load drops it because the file is missing.
    EXPECT_EQ(settings.Save(list), 1);
    const std::string written = ReadFile(list.listPath);
    EXPECT_TRUE(written.ends_with("\r\n" + lost.filePath));

    CMessageList back;
    CSettings loaded;
    EXPECT_EQ(loaded.Load(back, list.listPath), 2);   // the missing one is dropped
}

// A message file that cannot be saved does not colour why the list file itself failed.
TEST(ListFile, FailedSaveSaysWhyForTheListFileItself)
{
    CScratchFolder scratch;
    WriteFile(scratch / "plain", "x");
    CMessageList list = TwoDefinitions(scratch);
    CMailMessage lost;
    lost.filePath = scratch / "plain/c.msg";   // fails with ENOTDIR
    list.Add(lost);

    int error = -1;
    // error is set to 0 on success even though one message file failed with ENOTDIR. On failure it
    // holds the list file's own cause.
    EXPECT_EQ(SaveList(list, "s", "p", "u", "", 0, SystemPlatform(), &error), 1);
    EXPECT_EQ(error, 0);
    list.listPath = scratch / "no-such-folder/quillet.lst";
    EXPECT_EQ(SaveList(list, "s", "p", "u", "", 0, SystemPlatform(), &error), 0);
    EXPECT_EQ(error, ENOENT);
}

TEST(ListFile, FailedSaveLeavesTheOldListFile)
{
    CScratchFolder scratch;
    CMessageList list = TwoDefinitions(scratch);
    const std::string old = ReadFile(StorageData("list_marker.lst"));
    WriteFile(list.listPath, old);
    // 2000 paths of over 100 bytes each come to well past 200000 bytes, far beyond the 64 KiB
    // limit.
    for (int i = 0; i < 2000; ++i) {
        CMailMessage m;
        m.filePath = scratch / ("nowhere/" + std::string(100, 'm') + std::to_string(i));
        list.Add(m);
    }
    CSettings settings{"s", "p", "u", "pw", 0};
    int saved;
    {
        CFileSizeLimit limit(64 * 1024);   // the list outgrows what the disk has left
        saved = settings.Save(list);
    }
    EXPECT_EQ(saved, 0);
    EXPECT_EQ(ReadFile(list.listPath), old);
    // The old list is untouched and no leftover file remains, while a.msg and b.msg were still
    // written.
    EXPECT_EQ(FileNames(scratch.path), (std::vector<std::string>{"a.msg", "b.msg", "quillet.lst"}));

    CMessageList unnamed;
    // A list with no listPath cannot be saved.
    EXPECT_EQ(settings.Save(unnamed), 0);
}

} // namespace
