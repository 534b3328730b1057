// Who may write a journal: one run at a time, the one holding its lock. Two resumes of one journal
// at once (two processes, or two journals in one process) leave one refused; a lock file left
// beside the journal, whatever process it names, stands in no run's way.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/text.h"
#include "support/scratch_folder.h"
#include "support/test_files.h"
#include "delivery/journal.h"

namespace {

constexpr int kContenders = 4;

// A journal a run began and ended, in `folder`: its path.
std::string EndedJournal(const CScratchFolder& folder)
{
    CJournal journal;
    CJournalHeader header;
    header.listPath = "/home/ann/club.lst";
    header.messageName = "news";
    std::string failure;
    EXPECT_TRUE(journal.Create(folder.Path(), header, failure)) << failure;
    const std::string path = journal.Path();
    EXPECT_TRUE(journal.End("canceled", "", failure)) << failure;
    return path;
}

std::string Locked(const std::string& path, pid_t by)
{
    return FillText(kTextJournalLocked, path, std::to_string(by));
}

// In one process: the run writing a journal (new or resumed) keeps every other journal object,
// reader and resume out until it ends, and the refusal names it.
TEST(JournalLock, ARunKeepsOthersOutUntilItEnds)
{
    CScratchFolder folder;
    CJournal created;
    CJournalHeader header;
    header.listPath = "/home/ann/club.lst";
    std::string failure;
    ASSERT_TRUE(created.Create(folder.Path(), header, failure)) << failure;
    const std::string path = created.Path();

    CJournal second;
    CJournalContent content;
    EXPECT_FALSE(second.Resume(path, failure));
    EXPECT_EQ(failure, Locked(path, getpid()));
    failure.clear();
    EXPECT_FALSE(ReadJournal(path, content, failure));
    EXPECT_EQ(failure, Locked(path, getpid()));
    ASSERT_TRUE(created.End("canceled", "", failure)) << failure;

    CJournal first;
    ASSERT_TRUE(first.Resume(path, failure)) << failure;
    EXPECT_FALSE(second.Resume(path, failure));
    EXPECT_EQ(failure, Locked(path, getpid()));
    ASSERT_TRUE(first.End("sent", "", failure)) << failure;
    ASSERT_TRUE(second.Resume(path, failure)) << failure;
    ASSERT_TRUE(second.End("sent", "", failure)) << failure;
    ASSERT_TRUE(ReadJournal(path, content, failure)) << failure;
}

// Several processes resume `path` at the same moment: one goes on, the others are refused, naming
// the one that goes on; the refused write nothing.
void ResumeTwiceAtOnce(const std::string& path)
{
    const std::string before = ReadFile(path);
    int go[2], done[2], results[2];
    ASSERT_EQ(pipe(go), 0);
    ASSERT_EQ(pipe(done), 0);
    ASSERT_EQ(pipe(results), 0);
    pid_t children[kContenders];
    for (pid_t& child : children) {
        child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(go[1]);
            close(done[1]);
            close(results[0]);
            char byte = 0;
            if (read(go[0], &byte, 1) != 1)
                _exit(3);
            CJournal journal;
            std::string failure;
            const bool resumed = journal.Resume(path, failure);
            // One fixed-size record per child, so the two never interleave.
            char record[1024] = {};
            std::snprintf(record, sizeof record, "%d %d %s", static_cast<int>(getpid()), resumed ? 1 : 0, failure.c_str());
            if (write(results[1], record, sizeof record) != static_cast<ssize_t>(sizeof record))
                _exit(3);
            // The one that resumed holds the journal until both have tried.
            if (read(done[0], &byte, 1) < 0)
                _exit(3);
            _exit(resumed && !journal.End("sent", "", failure) ? 4 : 0);
        }
    }
    close(go[0]);
    close(done[0]);
    close(results[1]);
    ASSERT_EQ(write(go[1], std::string(kContenders, 'g').data(), kContenders), kContenders);
    int winners = 0;
    pid_t winner = 0;
    std::vector<std::string> refusals;
    for (int i = 0; i < kContenders; ++i) {
        char record[1024];
        std::size_t got = 0;
        for (ssize_t n; got < sizeof record && (n = read(results[0], record + got, sizeof record - got)) > 0;)
            got += static_cast<std::size_t>(n);
        ASSERT_EQ(got, sizeof record);
        int pid = 0, resumed = 0, used = 0;
        ASSERT_EQ(std::sscanf(record, "%d %d %n", &pid, &resumed, &used), 2);
        if (resumed) {
            ++winners;
            winner = pid;
        } else {
            refusals.emplace_back(record + used);
        }
    }
    close(done[1]);
    for (pid_t child : children) {
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    close(go[1]);
    close(results[0]);
    EXPECT_EQ(winners, 1);
    EXPECT_EQ(refusals, std::vector<std::string>(kContenders - 1, Locked(path, winner)));
    // One resumed line and one end: the refused one wrote nothing.
    const std::string after = ReadFile(path);
    ASSERT_EQ(after.compare(0, before.size(), before), 0);
    const std::string added = after.substr(before.size());
    EXPECT_EQ(added.find("{\"resumed\":"), 0u) << added;
    EXPECT_EQ(added.find("{\"resumed\":", 1), std::string::npos) << added;
}

// A lock that is checked, then taken, lets both through now and then: many contests, so a window
// between the two is seen.
TEST(JournalLock, TwoResumesAtOnceOneIsRefused)
{
    CScratchFolder folder;
    const std::string path = EndedJournal(folder);
    for (int contest = 0; contest < 50 && !HasFailure(); ++contest) {
        SCOPED_TRACE(contest);
        ResumeTwiceAtOnce(path);
    }
}

// What an older version left beside a journal says nothing: a lock file naming a live process
// that holds no lock (init, this test) blocks neither reading nor resuming.
TEST(JournalLock, LockFileBesideTheJournalIsIgnored)
{
    CScratchFolder folder;
    const std::string path = EndedJournal(folder);
    for (const std::string& named : {std::string("1"), std::to_string(getppid()), std::string("garbage")}) {
        SCOPED_TRACE(named);
        WriteFile(path + ".lock", named + "\n");
        CJournalContent content;
        std::string failure;
        EXPECT_TRUE(ReadJournal(path, content, failure)) << failure;
        CJournal journal;
        EXPECT_TRUE(journal.Resume(path, failure)) << failure;
        EXPECT_TRUE(journal.End("sent", "", failure)) << failure;
    }
}

}  // namespace
