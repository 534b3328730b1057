// Safe mass sending through the built program against the real SMTP test server, which counts
// what it stored per address: runs broken in every way the server or the machine can break them,
// each finished with --resume, so that no address gets a copy twice and none is missed apart from
// the copies reported as of unknown fate; journals that cannot be resumed; the refused recipients
// fed back as a new run's recipients; test copies and limits.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <filesystem>
#include <functional>
#include <map>
#include <regex>

#include "platform/platform.h"
#include "storage/list_file.h"
#include "support/await.h"
#include "support/received_mail.h"
#include "support/scratch_folder.h"
#include "support/test_files.h"
#include "support/child_server.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kUser = "mailer";
constexpr const char* kPassword = "s3cret";
constexpr int kMembers = 6;

struct CResult {
    int status = -1;
    std::string errors;
};

class Journal : public testing::Test {
protected:
    // Starts the server with `serverArguments` (faults, refusals) and writes the run's files.
    void Start(std::vector<std::string> serverArguments = {}, int members = kMembers)
    {
        std::vector<std::string> args{"--folder", mail.Path(), "--user", kUser, "--password", kPassword};
        args.insert(args.end(), serverArguments.begin(), serverArguments.end());
        server = std::make_unique<CChildServer>("smtp_server.py", args);
        ASSERT_NE(server->Port(), 0) << server->Failure();
        WriteFile(dir + "/club.lst", "0\r\n127.0.0.1:" + std::to_string(server->Port()) + "\r\n127.0.0.1\r\n" + kUser +
                                         "\r\n" + kPassword + "\r\n" + dir + "/news.msg");
        WriteFile(dir + "/news.msg", "From: Club <club@example.test>\r\nTo: \r\nSubject: News\r\n\r\n\r\n\r\n"
                                     "Dear Name, the club meets on Friday.\r\n");
        std::string table = "Delimiter=;\r\nName;Email\r\n";
        for (int i = 1; i <= members; ++i)
            table += "M" + std::to_string(i) + ";m" + std::to_string(i) + "@example.test\r\n";
        WriteFile(dir + "/members.csv", table);
    }

    std::string Command(const std::string& arguments) const
    {
        return "cd '" + dir + "' && env -i PATH=/usr/bin:/bin HOME='" + dir + "' XDG_CONFIG_HOME='" + dir +
               "/config' '" QUILLET_BINARY "' " + arguments;
    }

    CResult Run(const std::string& arguments)
    {
        CResult result;
        result.status = RunCommand(Command(arguments) + " 2>'" + dir + "/stderr'");
        result.errors = ReadFile(dir + "/stderr");
        return result;
    }

    // The journal a failed run named on standard error.
    static std::string JournalNamed(const std::string& errors)
    {
        std::smatch found;
        return std::regex_search(errors, found, std::regex("recorded in (\\S+\\.journal):")) ? found[1].str() : "";
    }

    std::string OnlyJournal() const
    {
        std::vector<std::string> journals;
        for (const auto& entry : fs::directory_iterator(dir + "/.local/state/quillet"))
            if (entry.path().extension() == ".journal")
                journals.push_back(entry.path().string());
        return journals.size() == 1 ? journals[0] : "";
    }

    std::map<std::string, int> Deliveries() const { return DeliveriesPerAddress(mail.Path(), "example.test"); }

    // The per-user settings, as the program's settings store keeps them.
    void WriteSettings(const std::string& lines) const
    {
        fs::create_directories(dir + "/config/Tavrix Software Inc.");
        WriteFile(dir + "/config/Tavrix Software Inc./Quillet.conf", "[Settings]\n" + lines);
    }

    // Every member once, but those of the copies named as of unknown fate, at most once.
    void ExpectEachOnce(const std::string& unknownReport, int members = kMembers)
    {
        const std::map<std::string, int> got = Deliveries();
        for (int i = 1; i <= members; ++i) {
            const std::string address = "m" + std::to_string(i) + "@example.test";
            const auto it = got.find(address);
            const int times = it == got.end() ? 0 : it->second;
            if (unknownReport.find("Copy " + std::to_string(i) + " may") != std::string::npos)
                EXPECT_LE(times, 1) << address;
            else
                EXPECT_EQ(times, 1) << address;
        }
    }

    CScratchFolder scratch;
    CScratchFolder mail;
    std::string dir = scratch.Path();
    std::unique_ptr<CChildServer> server;
};

// A run broken at its third copy, then resumed: status 75 (it may pass), the journal named, and
// after the resume every member has exactly one copy. A copy stored by the server whose answer
// never came is reported and not sent again.
TEST_F(Journal, InterruptedRunsAreFinishedWithoutDuplicates)
{
    struct {
        const char* fault;
        bool unknown;   // the third copy's fate is unknown
    } cases[] = {
        {"drop-mail:3", false},
        {"drop-rcpt:3", false},
        {"drop-data:3", true},
        {"tempfail:3", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        for (const auto& entry : fs::directory_iterator(mail.Path()))
            fs::remove(entry.path());
        Start({"--fault", c.fault});
        const CResult broken = Run("club.lst ./members.csv news");
        EXPECT_EQ(broken.status, 75) << broken.errors;
        const std::string journal = JournalNamed(broken.errors);
        ASSERT_FALSE(journal.empty()) << broken.errors;
        EXPECT_EQ(Deliveries().size(), c.unknown ? 3u : 2u);

        const CResult resumed = Run("--resume '" + journal + "'");
        EXPECT_EQ(resumed.status, 0) << resumed.errors;
        EXPECT_EQ(resumed.errors.find("Copy 3 may or may not have arrived") != std::string::npos, c.unknown)
            << resumed.errors;
        ExpectEachOnce(resumed.errors);
        EXPECT_EQ(Deliveries().size(), std::size_t(kMembers));

        // Finished: a second resume has nothing left to send.
        const CResult again = Run("--resume '" + journal + "'");
        EXPECT_EQ(again.status, 0);
        EXPECT_NE(again.errors.find("was taken already: nothing was sent"), std::string::npos) << again.errors;
        server.reset();
    }
}

// --resend-unknown sends the copy of unknown fate again: here the server had it, so it arrives
// twice, which is why it is not the default.
TEST_F(Journal, ResendUnknownSendsTheUnknownCopyAgain)
{
    Start({"--fault", "drop-data:2"});
    const std::string journal = JournalNamed(Run("club.lst ./members.csv news").errors);
    ASSERT_FALSE(journal.empty());
    EXPECT_EQ(Run("--resume '" + journal + "' --resend-unknown").status, 0);
    EXPECT_EQ(Deliveries()["m2@example.test"], 2);
    EXPECT_EQ(Deliveries()["m3@example.test"], 1);
}

// With Retries on, the server drops the connection after storing the third copy: the retries do
// not send it again, the others go on over a new connection, and the run ends with status 2,
// naming the copy as of unknown fate. Each member has one copy, and a resume has nothing to send.
TEST_F(Journal, RetriesDoNotSendACopyOfUnknownFateAgain)
{
    Start({"--fault", "drop-data:3"});
    WriteSettings("Retries=1\n");
    const CResult run = Run("club.lst ./members.csv news");
    EXPECT_EQ(run.status, 2) << run.errors;
    EXPECT_NE(run.errors.find("Copy 3 may or may not have arrived"), std::string::npos) << run.errors;
    ExpectEachOnce("");
    const std::string journal = JournalNamed(run.errors);
    ASSERT_FALSE(journal.empty()) << run.errors;
    const CResult resumed = Run("--resume '" + journal + "'");
    EXPECT_EQ(resumed.status, 0) << resumed.errors;
    EXPECT_NE(resumed.errors.find("nothing was sent"), std::string::npos) << resumed.errors;
    ExpectEachOnce("");
}

// The settings dialog's OK writes the list file and every message file again, with a new Date
// line: a run broken before that still resumes, for it sends the same message. A changed body
// does not; a journal of an earlier version, which fingerprinted the message file whole, resumes
// while the file's bytes are as they were.
TEST_F(Journal, ARunResumesAfterTheListIsSavedAgain)
{
    // As OK saves them, a day later.
    const auto saveAgain = [this](const std::string&) {
        struct CTomorrow : CPosixPlatform {
            std::time_t Now() const override { return CPosixPlatform::Now() + 24 * 60 * 60; }
        } tomorrow;
        CMessageList list;
        std::string smtpServer, popServer, user, password;
        int useMapi = 0;
        ASSERT_EQ(LoadList(list, smtpServer, popServer, user, password, useMapi, dir + "/club.lst"), 1);
        ASSERT_EQ(SaveList(list, smtpServer, popServer, user, password, useMapi, tomorrow), 1);
    };
    const auto changeBody = [this](const std::string&) {
        WriteFile(dir + "/news.msg", ReadFile(dir + "/news.msg") + "P.S. Bring a friend.\r\n");
    };
    // The first line as an earlier version wrote it: the message file's digest over its bytes.
    const auto olderJournal = [this](const std::string& journal) {
        const std::string message = ReadFile(dir + "/news.msg");
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        EVP_Digest(message.data(), message.size(), digest, &length, EVP_sha256(), nullptr);
        std::string hex;
        for (unsigned int i = 0; i < length; ++i)
            hex += {"0123456789abcdef"[digest[i] >> 4], "0123456789abcdef"[digest[i] & 15]};
        std::string content = ReadFile(journal);
        std::smatch found;
        ASSERT_TRUE(std::regex_search(content, found, std::regex("\"file\":\"[^\"]*/news\\.msg\",\"sha256\":\"([0-9a-f]{64})")))
            << content.substr(0, content.find('\n'));
        content.replace(static_cast<std::size_t>(found.position(1)), 64, hex);
        WriteFile(journal, content);
    };
    const struct {
        const char* name;
        std::vector<std::function<void(const std::string&)>> meanwhile;
        bool resumes;
    } cases[] = {
        {"saved again as OK does", {saveAgain}, true},
        {"the body changed", {changeBody}, false},
        {"an older journal, the file as it was", {olderJournal}, true},
        {"an older journal, the file saved again", {olderJournal, saveAgain}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& entry : fs::directory_iterator(mail.Path()))
            fs::remove(entry.path());
        Start({"--fault", "drop-mail:3"});
        const CResult broken = Run("club.lst ./members.csv news");
        ASSERT_EQ(broken.status, 75) << broken.errors;
        const std::string journal = JournalNamed(broken.errors);
        ASSERT_FALSE(journal.empty()) << broken.errors;
        for (const auto& step : c.meanwhile)
            step(journal);
        const CResult resumed = Run("--resume '" + journal + "'");
        if (c.resumes) {
            EXPECT_EQ(resumed.status, 0) << resumed.errors;
            ExpectEachOnce("");
        } else {
            EXPECT_EQ(resumed.status, 2) << resumed.errors;
            EXPECT_NE(resumed.errors.find(dir + "/news.msg has changed since its run"), std::string::npos)
                << resumed.errors;
            EXPECT_EQ(Deliveries().size(), 2u);
        }
    }
}

// Killed outright in the middle of a long run against a slow server, then resumed.
TEST_F(Journal, KilledRunIsResumed)
{
    constexpr int members = 60;
    Start({"--data-delay", "0.02"}, members);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // exec all the way down: the process killed is the program itself.
        std::string command = Command("club.lst ./members.csv news 2>/dev/null");
        command.replace(command.find("&& env"), 2, "&& exec");
        execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    const bool underWay = Await([&] { return Deliveries().size() >= 20; });
    ASSERT_EQ(kill(child, SIGKILL), 0);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(underWay) << "the run never reached its 20th copy";
    ASSERT_TRUE(WIFSIGNALED(status));
    const std::size_t before = Deliveries().size();
    EXPECT_LT(before, std::size_t(members));

    const std::string journal = OnlyJournal();
    ASSERT_FALSE(journal.empty());
    const CResult resumed = Run("--resume '" + journal + "'");
    EXPECT_EQ(resumed.status, 0) << resumed.errors;
    ExpectEachOnce(resumed.errors, members);
}

TEST_F(Journal, JournalsThatCannotBeResumed)
{
    Start({"--fault", "drop-mail:2"});
    const std::string journal = JournalNamed(Run("club.lst ./members.csv news").errors);
    ASSERT_FALSE(journal.empty());
    const std::string content = ReadFile(journal);

    struct {
        const char* name;
        std::string text;       // the journal's content
        bool held;              // this process holds the journal's lock, as a run writing it does
        std::string expected;   // the start of the text on standard error
    } cases[] = {
        {"truncated", content.substr(0, content.size() - 5), false, "quillet: The journal " + journal + " ends in the middle"},
        {"not JSON", content + "{not json\n", false, "quillet: The journal " + journal + " cannot be read: line "},
        {"another program's", "{\"program\":\"other\"}\n", false, "quillet: " + journal + " is not a journal of this program."},
        {"empty", "", false, "quillet: " + journal + " is not a journal of this program."},
        {"still being written", content, true,
         "quillet: The journal " + journal + " belongs to a run that is still going (process " + std::to_string(getpid())},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(journal, c.text);
        const int held = c.held ? open(journal.c_str(), O_RDONLY | O_CLOEXEC) : -1;
        if (c.held) {
            ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
        }
        const CResult result = Run("--resume '" + journal + "'");
        if (held >= 0)
            close(held);
        EXPECT_EQ(result.status, 2);
        EXPECT_EQ(result.errors.substr(0, c.expected.size()), c.expected) << result.errors;
    }
    fs::remove(journal + ".lock");
    const CResult missing = Run("--resume '" + dir + "/nothing.journal'");
    EXPECT_EQ(missing.status, 2);
    EXPECT_EQ(Deliveries().size(), 1u);   // the one copy before the break, nothing since

    // A crash may cut its last line short before the room the journal took ahead (zeros), and an
    // older version left a lock file beside it, here naming a live process that holds no lock:
    // neither stands in the way.
    WriteFile(journal, content + "{\"copy\":2,\"sta" + std::string(300, '\0'));
    WriteFile(journal + ".lock", "1\n");
    const CResult resumed = Run("--resume '" + journal + "'");
    EXPECT_EQ(resumed.status, 0) << resumed.errors;
    EXPECT_EQ(Deliveries().size(), std::size_t(kMembers));
}

// The table changed since the run: resuming would send the rest of another run.
TEST_F(Journal, ChangedFilesAreRefused)
{
    Start({"--fault", "drop-mail:2"});
    const std::string journal = JournalNamed(Run("club.lst ./members.csv news").errors);
    ASSERT_FALSE(journal.empty());
    WriteFile(dir + "/members.csv", ReadFile(dir + "/members.csv") + "M7;m7@example.test\r\n");
    const CResult result = Run("--resume '" + journal + "'");
    EXPECT_EQ(result.status, 2);
    EXPECT_NE(result.errors.find("cannot be resumed: " + dir + "/members.csv has changed since its run"),
              std::string::npos)
        << result.errors;
    EXPECT_EQ(Deliveries().size(), 1u);
}

// Refused recipients end up in a table of their rows, which works as a new run's recipients.
TEST_F(Journal, RefusedRecipientsAreListedForANewRun)
{
    Start({"--refuse", "m2@example.test", "--refuse", "m5@example.test"});
    const CResult run = Run("club.lst ./members.csv news");
    EXPECT_EQ(run.status, 2);
    std::smatch found;
    ASSERT_TRUE(std::regex_search(run.errors, found, std::regex("listed in (\\S+\\.refused\\.csv),"))) << run.errors;
    const std::string refused = found[1].str();
    EXPECT_EQ(ReadFile(refused), "Delimiter=;\r\nName;Email\r\nM2;m2@example.test\r\nM5;m5@example.test\r\n");
    EXPECT_EQ(Deliveries().size(), 4u);

    // Accepted now: the new run sends exactly those two.
    server.reset();
    for (const auto& entry : fs::directory_iterator(mail.Path()))
        fs::remove(entry.path());
    Start();
    const CResult again = Run("club.lst '" + refused + "' news");
    EXPECT_EQ(again.status, 0) << again.errors;
    EXPECT_EQ(Deliveries(), (std::map<std::string, int>{{"m2@example.test", 1}, {"m5@example.test", 1}}));
}

// A refused Cc of a personalized copy is no refusal of the copy's row: the list holds the rows
// whose own address was refused, and no other.
TEST_F(Journal, RefusedCcIsNotTheRowsRecipient)
{
    Start({"--refuse", "desk@example.test", "--refuse", "m2@example.test"}, 3);
    WriteFile(dir + "/news.msg", "From: Club <club@example.test>\r\nTo: \r\nCc: desk@example.test\r\nSubject: News\r\n"
                                 "\r\n\r\n\r\nDear Name, the club meets on Friday.\r\n");
    const CResult run = Run("club.lst ./members.csv news");
    EXPECT_EQ(run.status, 2);
    std::smatch found;
    ASSERT_TRUE(std::regex_search(run.errors, found, std::regex("listed in (\\S+\\.refused\\.csv),"))) << run.errors;
    EXPECT_EQ(ReadFile(found[1].str()), "Delimiter=;\r\nName;Email\r\nM2;m2@example.test\r\n");
}

TEST_F(Journal, TestCopyAndLimit)
{
    Start();
    EXPECT_EQ(Run("--test-to me@example.test club.lst ./members.csv news").status, 0);
    std::map<std::string, int> got = Deliveries();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got["me@example.test"], 1);
    // The first row's text, under the subject as it is.
    const std::string copy = ReadFile(mail.Path() + "/0001.eml");
    EXPECT_NE(copy.find("Dear M1, the club meets"), std::string::npos) << copy;
    EXPECT_NE(copy.find("Subject: News\r\n"), std::string::npos);

    EXPECT_EQ(Run("--limit 2 club.lst ./members.csv news").status, 0);
    got = Deliveries();
    EXPECT_EQ(got.size(), 3u);
    EXPECT_EQ(got["m1@example.test"], 1);
    EXPECT_EQ(got["m2@example.test"], 1);
}

// A run that skipped addresses of the do-not-send list numbers its copies over the rest: its
// journal resumes only while the list leaves out exactly the same ones, or the copies left would
// be other recipients' (one missed, another sent twice).
TEST_F(Journal, ResumeNeedsTheSameRecipientsSkipped)
{
    Start({"--fault", "drop-rcpt:3"});
    const std::string list = dir + "/.local/share/quillet/do-not-send.txt";
    fs::create_directories(dir + "/.local/share/quillet");
    WriteFile(list, "m1@example.test\tasked\t2026-01-01\n");
    const CResult broken = Run("club.lst ./members.csv news");
    EXPECT_EQ(broken.status, 75) << broken.errors;
    const std::string journal = JournalNamed(broken.errors);
    ASSERT_NE(journal, "") << broken.errors;

    // A bounce scan between the two puts another member of the run on the list.
    WriteFile(list, "m1@example.test\tasked\t2026-01-01\nm2@example.test\tbounce 5.1.1\t2026-01-02\n");
    CResult resumed = Run("--resume " + journal);
    EXPECT_EQ(resumed.status, 2);
    EXPECT_NE(resumed.errors.find(list + " has changed since its run"), std::string::npos) << resumed.errors;

    WriteFile(list, "m1@example.test\tasked\t2026-01-01\n");
    resumed = Run("--resume " + journal);
    EXPECT_EQ(resumed.status, 0) << resumed.errors;
    const std::map<std::string, int> got = Deliveries();
    EXPECT_EQ(got.count("m1@example.test"), 0u);
    for (int i = 2; i <= kMembers; ++i)
        EXPECT_EQ(got.count("m" + std::to_string(i) + "@example.test") ? got.at("m" + std::to_string(i) + "@example.test") : 0, 1) << i;
}

}  // namespace
