// Which runs handed an address a copy, from their journals: read from what a run's journal writes
// (accepted recipients of copies taken or of unknown fate, letter case folded, other bytes kept),
// by a run's tag whatever its age, by the recipient within 30 days and the run's From; a journal
// from before the From was kept answers only by its tag, and nothing else in the folder answers.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bounces/sent_index.h"
#include "delivery/journal.h"
#include "platform/files.h"
#include "sent_journal.h"
#include "support/scratch_folder.h"
#include "support/transport_test_support.h"

namespace {

constexpr std::int64_t kDayMs = 24LL * 3600 * 1000;
constexpr std::int64_t kNow = 1797120000LL * 1000;   // 2026-12-13 00:00 UTC

class CClock : public CFixedPlatform {
public:
    std::time_t Now() const override { return static_cast<std::time_t>(now / 1000); }
    std::int64_t NowMilliseconds() const override { return now; }
    std::int64_t now = kNow;
};

// Copy `number` handed over at `at` to `envelope`, each address answered by `replies`, ending
// as `end` with `data` the reply to its end of data.
void Copy(CJournal& journal, CClock& clock, int number, std::int64_t at, const std::vector<std::string>& envelope,
          const std::vector<std::string>& replies, CCopyOutcome::End end, const std::string& data,
          bool fateUnknown = false)
{
    clock.now = at;
    CCopyJob job;
    job.number = number;
    job.envelope = envelope;
    job.endsRecipient.assign(envelope.size(), true);
    job.outcome.end = end;
    for (const std::string& reply : replies)
        job.outcome.recipients.push_back(COutcome::Reply(reply));
    job.outcome.data = fateUnknown ? COutcome::Unknown(CFailure::Lost("lost")) : COutcome::Reply(data);
    std::string failure;
    ASSERT_TRUE(journal.CopyHanding(job, failure)) << failure;
    ASSERT_TRUE(journal.CopyEnded(job, failure)) << failure;
}

TEST(SentIndex, ReadsWhatARunsJournalSays)
{
    using End = CCopyOutcome::End;
    CScratchFolder folder;
    CClock clock;
    std::string name;
    {
        CJournal journal(clock);
        CJournalHeader header;
        header.listPath = "/home/ann/club.lst";
        header.messageName = "welcome";
        header.from = "Sender@Quillet.test";
        std::string failure;
        ASSERT_TRUE(journal.Create(folder.Path(), header, failure)) << failure;
        name = FileNamePart(journal.Path());
        const std::int64_t recent = kNow - 2 * kDayMs;
        Copy(journal, clock, 1, recent, {"ann@x.test"}, {"250 2.1.5 Ok"}, End::Delivered, "250 queued");
        Copy(journal, clock, 2, recent, {"bob@x.test"}, {"550 5.1.1 no such user"}, End::Discarded, "");
        Copy(journal, clock, 3, recent, {"cy@x.test"}, {"250 2.1.5 Ok"}, End::Failed, "554 5.7.1 rejected");
        Copy(journal, clock, 4, recent, {"dee@x.test"}, {"250 2.1.5 Ok"}, End::Failed, "", true);
        Copy(journal, clock, 5, recent, {"ren\xE9@x.test"}, {"250 2.1.5 Ok"}, End::Delivered, "250 queued");
        Copy(journal, clock, 6, kNow - 31 * kDayMs, {"old@x.test"}, {"250 2.1.5 Ok"}, End::Delivered, "250 queued");
        Copy(journal, clock, 7, recent, {"p@x.test", "q@x.test"}, {"250 2.1.5 Ok", "550 5.1.1 no"}, End::Delivered,
             "250 queued");
        // Refused for now long ago, taken by a retry lately; and the other way round.
        Copy(journal, clock, 8, kNow - 40 * kDayMs, {"late@x.test"}, {"451 4.3.0 later"}, End::Failed, "");
        Copy(journal, clock, 8, kNow - kDayMs, {"late@x.test"}, {"250 2.1.5 Ok"}, End::Delivered, "250 queued");
        Copy(journal, clock, 9, kNow - 40 * kDayMs, {"early@x.test"}, {"250 2.1.5 Ok"}, End::Delivered, "250 queued");
        Copy(journal, clock, 9, kNow - kDayMs, {"early@x.test"}, {"451 4.3.0 later"}, End::Failed, "");
        clock.now = kNow;
        ASSERT_TRUE(journal.End("sent", "", failure)) << failure;
    }
    const struct {
        const char* address;
        const char* from;   // null: any run's
        bool recent;        // handed a copy within the window, by a run of that From
    } cases[] = {
        {"ann@x.test", "sender@quillet.test", true},
        {"ANN@X.Test", "SENDER@quillet.TEST", true},
        {"ann@x.test", nullptr, true},
        {"ann@x.test", "other@quillet.test", false},
        {"bob@x.test", nullptr, false},    // refused
        {"cy@x.test", nullptr, false},     // accepted, but the copy was refused
        {"dee@x.test", nullptr, true},     // fate unknown: it may have reached the address
        {"ren\xE9@x.test", nullptr, true},
        {"REN\xE9@x.test", nullptr, true},
        {"ren\xC9@x.test", nullptr, false},   // only ASCII letters fold
        {"old@x.test", nullptr, false},
        {"p@x.test", nullptr, true},
        {"q@x.test", nullptr, false},
        {"late@x.test", nullptr, true},
        {"early@x.test", nullptr, false},
        {"never@x.test", nullptr, false},
    };
    std::vector<std::string> addresses;
    for (const auto& c : cases)
        addresses.push_back(c.address);
    CSentIndex index;
    std::string failure;
    ASSERT_TRUE(index.Build(folder.Path(), addresses, {}, kNow, failure)) << failure;
    for (const auto& c : cases) {
        const std::string from = c.from ? c.from : "";
        EXPECT_EQ(index.ByRecipient(c.address, c.from ? &from : nullptr), c.recent ? name : "")
            << c.address << " from " << from;
    }
    // By its tag, a run answers for every address it handed a copy, however long ago.
    const std::string tag = name.substr(0, name.size() - 8);
    ASSERT_TRUE(index.Build(folder.Path(), addresses, {tag}, kNow + 400 * kDayMs, failure)) << failure;
    for (const char* address : {"ann@x.test", "old@x.test", "early@x.test", "dee@x.test"})
        EXPECT_EQ(index.ByTag(tag, address), name) << address;
    for (const char* address : {"bob@x.test", "cy@x.test", "q@x.test", "never@x.test"})
        EXPECT_EQ(index.ByTag(tag, address), "") << address;
    EXPECT_EQ(index.ByRecipient("ann@x.test", nullptr), "");
    EXPECT_EQ(index.ByTag("20261213T000000Z-1", "ann@x.test"), "");
}

TEST(SentIndex, OnlyJournalsThatSayTheirFromAnswerByRecipient)
{
    CScratchFolder scratch;
    const std::string folder = scratch.Path() + "/journals";
    std::filesystem::create_directories(folder);
    // From before journals kept the From address: its tag alone shows a report is its run's.
    WriteSentJournal(folder + "/20261201T090000Z-1.journal", "", {{"ann@x.test", kNow - kDayMs}});
    // Old, and not modified since: read only for its tag.
    WriteSentJournal(folder + "/20260801T090000Z-2.journal", "sender@x.test", {{"gone@x.test", kNow - 130 * kDayMs}});
    // Being written: its room taken ahead is zeros, the line under way cut short.
    WriteSentJournal(folder + "/20261212T090000Z-3.journal", "sender@x.test", {{"half@x.test", kNow - kDayMs}});
    {
        std::string text = ReadFile(folder + "/20261212T090000Z-3.journal");
        WriteFile(folder + "/20261212T090000Z-3.journal", text + "{\"copy\":2,\"state\":\"deliv" + std::string(4096, '\0'));
    }
    // Its lines laid out by another program (a JSON tool's spaces, keys in another order).
    WriteFile(folder + "/20261210T090000Z-4.journal",
              "{\"program\": \"quillet\", \"journal\": 1, \"from\": \"sender@x.test\"}\n"
              "{\"copy\": 1, \"at\": " + std::to_string(kNow - kDayMs) + ", \"state\": \"handing\"}\n"
              "{\"state\": \"delivered\", \"copy\": 1, \"recipients\": [ [\"spaced@x.test\", \"250 Ok\"] ]}\n"
              "{\"copy\":2,\"state\":\"handing\",\"at\":" + std::to_string(kNow - kDayMs) + ",\"rcpt\":1}\n"
              "{\"copy\":2,\"state\":\"delivered\",\"recipients\":[[ \"Spaced2@x.test\" ,\"250 Ok\"]]}\n");
    // Not a journal of this program's, a folder and a pipe by a journal's name.
    WriteFile(folder + "/notes.journal", "{}\n{\"copy\":1,\"state\":\"handing\",\"at\":1797000000000,\"rcpt\":1}\n"
                                         "{\"copy\":1,\"state\":\"delivered\",\"recipients\":[[\"ann@x.test\",\"250 Ok\"]]}\n");
    std::filesystem::create_directories(folder + "/dir.journal");
    ASSERT_EQ(::mkfifo((folder + "/pipe.journal").c_str(), 0600), 0);

    CSentIndex index;
    std::string failure;
    const std::vector<std::string> addresses{"ann@x.test", "gone@x.test", "half@x.test", "spaced@x.test", "spaced2@x.test"};
    ASSERT_TRUE(index.Build(folder, addresses, {"20261201T090000Z-1", "20260801T090000Z-2", "notes"}, kNow, failure))
        << failure;
    EXPECT_EQ(index.ByRecipient("ann@x.test", nullptr), "");
    EXPECT_EQ(index.ByTag("20261201T090000Z-1", "ann@x.test"), "20261201T090000Z-1.journal");
    EXPECT_EQ(index.ByTag("notes", "ann@x.test"), "");
    EXPECT_EQ(index.ByTag("20260801T090000Z-2", "gone@x.test"), "20260801T090000Z-2.journal");
    EXPECT_EQ(index.ByRecipient("gone@x.test", nullptr), "");
    EXPECT_EQ(index.ByRecipient("half@x.test", nullptr), "20261212T090000Z-3.journal");
    EXPECT_EQ(index.ByRecipient("spaced@x.test", nullptr), "20261210T090000Z-4.journal");
    EXPECT_EQ(index.ByRecipient("spaced2@x.test", nullptr), "20261210T090000Z-4.journal");

    ASSERT_TRUE(index.Build(scratch.Path() + "/none", addresses, {}, kNow, failure)) << failure;
    EXPECT_EQ(index.ByRecipient("half@x.test", nullptr), "");

    // One that cannot be read changes nothing and says which.
    std::filesystem::create_symlink("loop.journal", folder + "/loop.journal");
    EXPECT_FALSE(index.Build(folder, addresses, {}, kNow, failure));
    EXPECT_EQ(failure, "The journal " + folder + "/loop.journal could not be read (" + std::strerror(ELOOP) +
                           "): nothing was listed or deleted.");
}

} // namespace
