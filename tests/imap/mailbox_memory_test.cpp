// The scan's memory of its mailboxes: kept across loads, owner-only, forgotten for a folder whose
// UIDVALIDITY changed, and a file that is not the memory is a failure, never an empty memory. One
// test takes the UIDVALIDITY from a real Dovecot whose folder was made anew.
#include <sys/stat.h>

#include "imap/mailbox_memory.h"
#include "imap_fixture.h"

namespace imaptest {
namespace {

TEST(MailboxMemory, KeptAcrossLoadsPerMailboxAndFolder)
{
    CScratchFolder state;
    const std::string path = state.Path() + "/quillet/mailboxes.json";
    const std::string inbox = CMailboxMemory::MailboxName("imaps", "ann", "mail.example.test", 993);
    const std::string other = CMailboxMemory::MailboxName("imap+starttls", "ann", "::1", 143);
    EXPECT_EQ(inbox, "imaps://ann@mail.example.test:993");
    EXPECT_EQ(other, "imap+starttls://ann@[::1]:143");

    std::string failure;
    CMailboxMemory memory;
    ASSERT_TRUE(memory.Load(path, failure)) << failure;   // none yet: nothing read
    EXPECT_EQ(memory.Mark(inbox, "INBOX", 7), (CMailboxMark{7, 0, {}}));
    memory.SetMark(inbox, "INBOX", {7, 120, {118, 120}});
    memory.SetMark(inbox, "Entw\xFCrfe", {9, 4, {}});
    memory.SetMark(other, "INBOX", {3, 4000000000u, {}});
    memory.SetMark(inbox, "INBOX", {7, 130, {}});
    ASSERT_TRUE(memory.Save(failure)) << failure;
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    CMailboxMemory again;
    ASSERT_TRUE(again.Load(path, failure)) << failure;
    EXPECT_EQ(again.Mark(inbox, "INBOX", 7), (CMailboxMark{7, 130, {}}));
    EXPECT_EQ(again.Mark(inbox, "Entw\xFCrfe", 9), (CMailboxMark{9, 4, {}}));
    EXPECT_EQ(again.Mark(other, "INBOX", 3), (CMailboxMark{3, 4000000000u, {}}));
    // Another UIDVALIDITY: the UIDs kept name other messages now.
    EXPECT_EQ(again.Mark(inbox, "INBOX", 8), (CMailboxMark{8, 0, {}}));
    again.SetMark(inbox, "INBOX", {7, 130, {131, 132}});
    ASSERT_TRUE(again.Save(failure));
    ASSERT_TRUE(memory.Load(path, failure));
    EXPECT_EQ(memory.Mark(inbox, "INBOX", 7), (CMailboxMark{7, 130, {131, 132}}));
}

TEST(MailboxMemory, AFileThatIsNotTheMemoryIsAFailure)
{
    CScratchFolder state;
    const std::string path = state.Path() + "/mailboxes.json";
    const char* cases[] = {
        "",
        "not json",
        "[]",
        "{\"mailboxes\": {}}",
        "{\"mailboxes\": [{\"mailbox\": \"imaps://a@b:993\", \"folder\": \"INBOX\", \"uidvalidity\": -1, \"last\": 3}]}",
        "{\"mailboxes\": [{\"mailbox\": \"imaps://a@b:993\", \"folder\": \"INBOX\", \"uidvalidity\": 1, \"last\": 4294967296}]}",
        "{\"mailboxes\": [{\"mailbox\": \"imaps://a@b:993\", \"folder\": 5, \"uidvalidity\": 1, \"last\": 3}]}",
        "{\"mailboxes\": [{\"mailbox\": \"imaps://a@b:993\", \"folder\": \"INBOX\", \"uidvalidity\": 1, \"last\": 3, \"moving\": [\"x\"]}]}",
        "{\"mailboxes\": [7]}",
    };
    for (const char* content : cases) {
        WriteFile(path, content);
        CMailboxMemory memory;
        std::string failure;
        EXPECT_FALSE(memory.Load(path, failure)) << content;
        EXPECT_EQ(failure.rfind("The scan's memory of the mailboxes, " + path + ", cannot be read (", 0), 0u) << failure;
    }
    CMailboxMemory memory;
    std::string failure;
    EXPECT_FALSE(memory.Load("", failure));
    EXPECT_FALSE(memory.Save(failure));
}

TEST(MailboxMemory, DefaultPathFollowsXdgStateHome)
{
    const std::string state = std::getenv("XDG_STATE_HOME") ? std::getenv("XDG_STATE_HOME") : "";
    const std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";
    setenv("XDG_STATE_HOME", "/state", 1);
    EXPECT_EQ(CMailboxMemory::DefaultPath(), "/state/quillet/mailboxes.json");
    setenv("XDG_STATE_HOME", "relative", 1);   // not absolute: ignored, as the XDG rules say
    setenv("HOME", "/home/ann", 1);
    EXPECT_EQ(CMailboxMemory::DefaultPath(), "/home/ann/.local/state/quillet/mailboxes.json");
    setenv("XDG_STATE_HOME", state.c_str(), 1);
    setenv("HOME", home.c_str(), 1);
}

class MailboxMemoryOnDovecot : public CImapServerTest {};

// The folder made anew on the server gets a new UIDVALIDITY, and the mark of the old one no
// longer holds: everything is read again.
TEST_F(MailboxMemoryOnDovecot, ANewUidValidityReadsEverythingAgain)
{
    Deliver("Subject: one\r\n\r\n1\r\n");
    Deliver("Subject: two\r\n\r\n2\r\n");
    Start();
    const std::string name = CMailboxMemory::MailboxName("imaps", kUser, "127.0.0.1", Port("imaps"));
    CMailboxMemory memory;
    std::string failure;
    ASSERT_TRUE(memory.Load(folder.Path() + "/mailboxes.json", failure));
    auto scan = [&](std::size_t expected) {
        CImapSession session;
        session.SetLimits(PatientLimits());
        ASSERT_TRUE(session.Login(Login())) << session.Failure().text;
        CImapFolderStatus status;
        ASSERT_TRUE(session.Select("INBOX", status));
        CMailboxMark mark = memory.Mark(name, "INBOX", status.uidValidity);
        CKeepingSink read;
        std::uint32_t first = 0, end = 0;
        while (NextUidWindow(mark.lastUid, status.uidNext, 1, first, end)) {
            ASSERT_TRUE(session.Fetch(first, end, read));
            mark.lastUid = end;
        }
        memory.SetMark(name, "INBOX", mark);
        ASSERT_TRUE(memory.Save(failure)) << failure;
        EXPECT_EQ(read.messages.size(), expected);
        session.Logout();
    };
    scan(2);
    scan(0);
    // Dovecot's list of UIDs and its indexes gone: the folder is new to it.
    for (const auto& entry : fs::directory_iterator(maildir))
        if (entry.path().filename().string().rfind("dovecot", 0) == 0 &&
            entry.path().filename().string().rfind("dovecot-uidvalidity", 0) != 0)
            fs::remove(entry.path());
    scan(2);
}

} // namespace
} // namespace imaptest
