// What the sending limits learn from the journals: each hand-over's time by the journal's clock and
// its envelope size, counted across every journal to one server from a moment on, while a run may
// be writing one of them; a folder or journal that cannot be read refuses the count.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "delivery/journal.h"
#include "delivery/sending_limits.h"
#include "platform/text.h"
#include "support/scratch_folder.h"
#include "support/test_files.h"
#include "support/transport_test_support.h"

// Allocations made by each thread, to see a copy's line take none.
thread_local long allocations = 0;

// GCC takes the malloc inside for the standard operator's and calls freeing it a mismatch.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size)
{
    ++allocations;
    if (void* block = std::malloc(size ? size : 1))
        return block;
    throw std::bad_alloc();
}
void operator delete(void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
#pragma GCC diagnostic pop

namespace {

using Millis = CSendingLedger::Millis;
constexpr Millis kMinute = 60 * 1000;
constexpr Millis kHour = 60 * kMinute;
constexpr Millis kDay = 24 * kHour;
const std::string kServer = "smtp.example.test:587";

// A clock the test moves, in milliseconds.
class CClock : public CFixedPlatform {
public:
    std::time_t Now() const override { return static_cast<std::time_t>(now / 1000); }
    Millis NowMilliseconds() const override { return now; }
    Millis now = 0;
};

// The real clock's time, to the millisecond: journals written "now" have matching file times.
Millis WallClock()
{
    timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<Millis>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

CJournalHeader Header(const std::string& server)
{
    CJournalHeader header;
    header.listPath = "/home/ann/club.lst";
    header.messageName = "news";
    header.recipients = "./members.csv";
    header.server = server;
    return header;
}

// Hands copy `number` over to `recipients` envelope addresses at `at`.
void Hand(CJournal& journal, CClock& clock, int number, Millis at, int recipients = 1)
{
    clock.now = at;
    CCopyJob job;
    job.number = number;
    job.envelope.assign(static_cast<std::size_t>(recipients), "a@example.test");
    std::string failure;
    ASSERT_TRUE(journal.CopyHanding(job, failure)) << failure;
}

struct CCounted {
    std::vector<Millis> times;   // latest first
    long long recipients = 0;
    bool operator==(const CCounted&) const = default;
};

std::ostream& operator<<(std::ostream& out, const CCounted& counted)
{
    out << "{times";
    for (Millis at : counted.times)
        out << ' ' << at;
    return out << ", recipients " << counted.recipients << '}';
}

// What CountHandOvers tells a ledger, read back through its limits at `now`: with a daily limit of
// L the next copy waits until the L-th latest hand-over is a day old; the recipients of the day
// are what a daily recipient limit leaves no room beside.
CCounted Count(const std::string& folder, const std::string& server, Millis since, Millis now)
{
    CClock clock;
    CCounted counted;
    std::string failure;
    for (int limit = 1;; ++limit) {
        CSendingLimits limits;
        limits.copiesPerDay = limit;
        CSendingLedger ledger(limits, clock);
        EXPECT_TRUE(CountHandOvers(folder, server, since, ledger, failure)) << failure;
        const CSendingLedger::CSlot slot = ledger.Next(now, 1);
        if (slot.reason == CSendingLedger::Reason::None || limit > 1000)
            break;
        counted.times.push_back(slot.at - kDay);
    }
    CSendingLimits limits;
    limits.recipientsPerDay = 1 << 30;
    CSendingLedger ledger(limits, clock);
    EXPECT_TRUE(CountHandOvers(folder, server, since, ledger, failure)) << failure;
    int room = 0;   // the largest copy that may go now
    for (int low = 0, high = limits.recipientsPerDay; low <= high;) {
        const int middle = low + (high - low) / 2;
        if (ledger.Next(now, middle).reason == CSendingLedger::Reason::None)
            room = middle, low = middle + 1;
        else
            high = middle - 1;
    }
    counted.recipients = limits.recipientsPerDay - room;
    return counted;
}

// Each handing line says when (the journal's clock, ms) and to how many; every attempt of a
// retried copy has its own line, a resumed run's lines count as the first run's, and the server
// in the first line comes back. A journal naming no server counts for none.
TEST(JournalCount, HandOversRecordTheirTimeAndEnvelopeAndAllCount)
{
    CScratchFolder folder;
    CClock clock;
    const Millis t0 = WallClock() - 3 * kHour;
    std::string failure;
    std::string path;
    {
        CJournal journal(clock);
        clock.now = t0;
        ASSERT_TRUE(journal.Create(folder.Path(), Header(kServer), failure)) << failure;
        path = journal.Path();
        Hand(journal, clock, 1, t0 + 123, 3);
        Hand(journal, clock, 2, t0 + kMinute);
        CCopyJob refused;
        refused.number = 2;
        refused.envelope = {"a@example.test"};
        refused.outcome.recipients = {COutcome::Reply("451 later")};
        refused.outcome.end = CCopyOutcome::End::Failed;
        ASSERT_TRUE(journal.CopyEnded(refused, failure)) << failure;
        Hand(journal, clock, 2, t0 + 2 * kMinute);   // retried after the 4xx
        ASSERT_TRUE(journal.End("temporary", "", failure)) << failure;
    }
    const std::string text = ReadFile(path);
    EXPECT_NE(text.find("\"recipients\":\"./members.csv\",\"server\":\"smtp.example.test:587\",\"sources\":[]"),
              std::string::npos) << text;
    EXPECT_NE(text.find("\n{\"copy\":1,\"state\":\"handing\",\"at\":" + std::to_string(t0 + 123) + ",\"rcpt\":3}\n"),
              std::string::npos) << text;
    {
        CJournal journal(clock);
        clock.now = t0 + kHour;
        ASSERT_TRUE(journal.Resume(path, failure)) << failure;
        Hand(journal, clock, 2, t0 + kHour + 5, 2);
        ASSERT_TRUE(journal.End("sent", "", failure)) << failure;
    }
    CJournalContent content;
    ASSERT_TRUE(ReadJournal(path, content, failure)) << failure;
    EXPECT_EQ(content.header.server, kServer);
    ASSERT_EQ(content.copies.size(), 2u);
    const CJournalCopy& retried = content.copies.find(2)->second;
    EXPECT_EQ(retried.state, CJournalCopy::State::Handing);
    ASSERT_EQ(retried.earlier.size(), 1u);
    EXPECT_EQ(retried.earlier[0].state, CJournalCopy::State::Failed);
    EXPECT_TRUE(retried.earlier[0].recipients[0].outcome.RefusedForNow());

    const CCounted all{{t0 + kHour + 5, t0 + 2 * kMinute, t0 + kMinute, t0 + 123}, 7};
    EXPECT_EQ(Count(folder.Path(), kServer, t0, t0 + 2 * kHour), all);
    EXPECT_EQ(Count(folder.Path(), "smtp.example.test:25", t0, t0 + 2 * kHour), CCounted{});

    // Written before the server was recorded: it reads, and counts for no server.
    WriteFile(folder / "old.journal",
              "{\"copySize\":1,\"journal\":1,\"list\":\"l\",\"message\":\"m\",\"program\":\"quillet\",\"recipients\":\"r\",\"sources\":[]}\n"
              "{\"copy\":1,\"state\":\"handing\",\"at\":" + std::to_string(t0 + 7) + ",\"rcpt\":1}\n");
    ASSERT_TRUE(ReadJournal(folder / "old.journal", content, failure)) << failure;
    EXPECT_EQ(content.header.server, "");
    EXPECT_EQ(Count(folder.Path(), kServer, t0, t0 + 2 * kHour), all);
}

// Several journals, two servers and the local mail system: only the server's hand-overs at or after
// `since` count, in whichever journal and order they are; another program's files, garbage and
// lines written by hand in another key order are no failure.
TEST(JournalCount, CountsEveryJournalOfTheServerFromSince)
{
    CScratchFolder folder;
    CClock clock;
    const Millis t0 = WallClock() - 5 * kHour;
    auto run = [&](const std::string& server, std::vector<std::pair<Millis, int>> handOvers) {
        CJournal journal(clock);
        clock.now = handOvers.front().first;
        std::string failure;
        ASSERT_TRUE(journal.Create(folder.Path(), Header(server), failure)) << failure;
        int number = 0;
        for (const auto& [at, recipients] : handOvers)
            Hand(journal, clock, ++number, at, recipients);
        ASSERT_TRUE(journal.End("sent", "", failure)) << failure;
    };
    run(kServer, {{t0, 1}, {t0 + kHour, 2}, {t0 + 3 * kHour, 4}});
    run("relay.example.test:25", {{t0 + 2 * kHour, 50}});
    run("", {{t0 + 2 * kHour, 60}});
    run(kServer, {{t0 + 30 * kMinute, 8}, {t0 + 2 * kHour, 16}});
    WriteFile(folder / "zz-by-hand.journal",
              "{\"program\":\"quillet\",\"journal\":1,\"server\":\"smtp.example.test:587\"}\n"
              "{\"rcpt\":32, \"at\":" + std::to_string(t0 + 4 * kHour) + ", \"state\":\"handing\", \"copy\":1}\n"
              "{\"copy\":2,\"state\":\"handing\"}\n"
              "{\"copy\":1,\"state\":\"delivered\",\"recipients\":[[\"\\\"handing\\\"@x\",\"250 ok\"]]}\n");
    WriteFile(folder / "other.journal", "{\"program\":\"elsewhere\",\"server\":\"smtp.example.test:587\"}\n"
                                       "{\"copy\":1,\"state\":\"handing\",\"at\":" + std::to_string(t0) + ",\"rcpt\":64}\n");
    WriteFile(folder / "garbage.journal", std::string("\x89PNG\r\n\x1a\n\0\0\0", 12) + "not json at all\n");
    WriteFile(folder / "empty.journal", "");
    WriteFile(folder / "notes.txt", "{\"program\":\"quillet\",\"journal\":1,\"server\":\"smtp.example.test:587\"}\n"
                                   "{\"copy\":1,\"state\":\"handing\",\"at\":" + std::to_string(t0) + ",\"rcpt\":128}\n");

    // A run that crashed 9 s after its writer last set the file's time (every 10 s, as a write
    // through the mapping may leave it behind): its last hand-over is newer than the file.
    const Millis crash = t0 + 4 * kHour + 30 * kMinute;
    std::string crashed;
    {
        CJournal journal(clock);
        clock.now = crash;
        std::string failure;
        ASSERT_TRUE(journal.Create(folder.Path(), Header(kServer), failure)) << failure;
        Hand(journal, clock, 1, crash, 128);
        Hand(journal, clock, 2, crash + 9000, 256);
        crashed = journal.Path();
    }
    const timespec touched[2] = {{0, UTIME_OMIT}, {static_cast<std::time_t>(crash / 1000), static_cast<long>(crash % 1000) * 1000000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, crashed.c_str(), touched, 0), 0);

    const Millis now = t0 + 5 * kHour;
    const struct {
        Millis since;
        CCounted expected;
    } cases[] = {
        {t0, {{crash + 9000, crash, t0 + 4 * kHour, t0 + 3 * kHour, t0 + 2 * kHour, t0 + kHour, t0 + 30 * kMinute, t0}, 447}},
        {t0 + 1, {{crash + 9000, crash, t0 + 4 * kHour, t0 + 3 * kHour, t0 + 2 * kHour, t0 + kHour, t0 + 30 * kMinute}, 446}},
        {t0 + 2 * kHour, {{crash + 9000, crash, t0 + 4 * kHour, t0 + 3 * kHour, t0 + 2 * kHour}, 436}},
        {t0 + 4 * kHour + 1, {{crash + 9000, crash}, 384}},
        // The day's edge passes between the file's time and the crashed run's last hand-over.
        {crash + 1, {{crash + 9000}, 256}},
        {crash + 9001, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.since - t0);
        EXPECT_EQ(Count(folder.Path(), kServer, c.since, now), c.expected);
    }
}

// A run still writing its journal holds its lock: the count reads it anyway, takes nothing from
// the run (it goes on and ends), and leaves out the line a crash or the writer left unfinished.
TEST(JournalCount, JournalBeingWrittenCountsAndItsUnfinishedLineDoesNot)
{
    CScratchFolder folder;
    CClock clock;
    const Millis t0 = WallClock() - kHour;
    CJournal journal(clock);
    clock.now = t0;
    std::string failure;
    ASSERT_TRUE(journal.Create(folder.Path(), Header(kServer), failure)) << failure;
    Hand(journal, clock, 1, t0 + 1, 2);
    Hand(journal, clock, 2, t0 + 2, 3);
    EXPECT_EQ(Count(folder.Path(), kServer, t0, t0 + kHour), (CCounted{{t0 + 2, t0 + 1}, 5}));
    CJournal other;
    EXPECT_FALSE(other.Resume(journal.Path(), failure));
    Hand(journal, clock, 3, t0 + 3, 4);
    EXPECT_EQ(Count(folder.Path(), kServer, t0, t0 + kHour), (CCounted{{t0 + 3, t0 + 2, t0 + 1}, 9}));
    ASSERT_TRUE(journal.End("sent", "", failure)) << failure;

    // Cut short where a writer stopped: after the last '\n', or with the mapped file's zeros
    // inside a line whose end is already there.
    const std::string header = "{\"program\":\"quillet\",\"journal\":1,\"server\":\"smtp.example.test:587\"}\n";
    const std::string whole = "{\"copy\":1,\"state\":\"handing\",\"at\":" + std::to_string(t0 + 10) + ",\"rcpt\":1}\n";
    const std::string at = std::to_string(t0 + 20);
    const std::string cuts[] = {
        "{\"copy\":2,\"state\":\"handing\",\"at\":" + at + ",\"rcpt\":1}",
        "{\"copy\":2,\"state\":\"handing\",\"at\":" + at + std::string(8, '\0'),
        "{\"copy\":2,\"state\":\"handing\",\"at\":" + at.substr(0, 4) + std::string(3, '\0') + at.substr(7) + ",\"rcpt\":1}\n",
        "{\"copy\":2,\"state\":\"hand" + std::string(64 * 1024, '\0'),
    };
    for (const std::string& cut : cuts) {
        SCOPED_TRACE(::testing::PrintToString(cut.substr(0, 60)));
        CScratchFolder crashed;
        WriteFile(crashed / "a.journal", header + whole + cut);
        EXPECT_EQ(Count(crashed.Path(), kServer, t0, t0 + kHour), (CCounted{{t0 + 10}, 1}));
    }
}

// The handing line is written for every copy, each attempt: once the journal is warm it allocates
// nothing, whatever the copy's number, its time or its envelope.
TEST(JournalCount, AHandingLineAllocatesNothingOnceWarm)
{
    CScratchFolder folder;
    CClock clock;
    clock.now = WallClock();
    CJournal journal(clock);
    std::string failure;
    ASSERT_TRUE(journal.Create(folder.Path(), Header(kServer), failure)) << failure;
    CCopyJob job;
    job.number = 1;
    job.envelope = {"a@example.test", "b@example.test", "c@example.test"};
    ASSERT_TRUE(journal.CopyHanding(job, failure)) << failure;
    const long before = allocations;
    bool written = true;
    for (job.number = 2'000'000'000; written && job.number < 2'000'020'000; ++job.number) {
        clock.now += 997;   // the file's time is set every ten seconds or so
        written = journal.CopyHanding(job, failure);
    }
    EXPECT_EQ(allocations - before, 0);
    ASSERT_TRUE(written) << failure;
    ASSERT_TRUE(journal.End("sent", "", failure)) << failure;
}

// A journal idle for hours (a run waiting out a limit) hands a copy over: counting skips journals
// by their modification time, so the writer keeps it up with its own clock, which a write through
// the mapping alone does not.
TEST(JournalCount, AnIdleJournalsNextHandOverCountsAtOnce)
{
    CScratchFolder folder;
    CClock clock;
    const Millis t0 = WallClock();
    CJournal journal(clock);
    clock.now = t0;
    std::string failure;
    ASSERT_TRUE(journal.Create(folder.Path(), Header(kServer), failure)) << failure;
    Hand(journal, clock, 1, t0);
    Hand(journal, clock, 2, t0 + 3 * kHour, 2);
    EXPECT_EQ(Count(folder.Path(), kServer, t0 + 3 * kHour - kMinute, t0 + 3 * kHour), (CCounted{{t0 + 3 * kHour}, 2}));
    clock.now = t0 + 4 * kHour;
    ASSERT_TRUE(journal.End("sent", "", failure)) << failure;
    EXPECT_EQ(Count(folder.Path(), kServer, t0 + 3 * kHour, t0 + 4 * kHour), (CCounted{{t0 + 3 * kHour}, 2}));
}

// Nothing to count where no journal was ever written; a folder or a journal that is there and
// cannot be read refuses the count, naming it (these fail for root too).
TEST(JournalCount, UnreadableFolderOrJournalRefuses)
{
    CScratchFolder scratch;
    CClock clock;
    CSendingLedger ledger(CSendingLimits(), clock);
    std::string failure;
    EXPECT_TRUE(CountHandOvers(scratch / "never/made", kServer, 0, ledger, failure)) << failure;

    WriteFile(scratch / "file", "");
    ASSERT_EQ(::mkdir((scratch / "folder").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((scratch / "folder/x.journal").c_str(), 0700), 0);
    const struct {
        std::string folder;
        std::string expected;
    } cases[] = {
        {scratch / "file", FillText(kTextJournalsNotCounted, scratch / "file", std::strerror(ENOTDIR))},
        {scratch / "folder", FillText(kTextJournalNotCounted, scratch / "folder/x.journal", std::strerror(EISDIR))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder);
        failure.clear();
        EXPECT_FALSE(CountHandOvers(c.folder, kServer, 0, ledger, failure));
        EXPECT_EQ(failure, c.expected);
    }
}

}  // namespace
