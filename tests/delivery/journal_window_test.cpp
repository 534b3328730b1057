// The journal's file through CJournal itself, in runs long enough to cross many windows: only the
// file's end is ever mapped, every line lands whole and in order whatever window it falls in (a
// first line larger than a window included), a writer killed outright loses none of them, and a
// resume goes on after the last whole line, clearing a line the kill cut short.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "delivery/journal.h"
#include "support/scratch_folder.h"
#include "support/test_files.h"

namespace {

constexpr std::size_t kMiB = 1024 * 1024;

// A header whose line is larger than a window: a personalized run with an attachment per row.
CJournalHeader LargeHeader()
{
    CJournalHeader header;
    header.listPath = "/home/ann/club.lst";
    header.messageName = "news";
    header.recipients = "./members.csv";
    for (int row = 0; row < 16000; ++row)
        header.sources.push_back({"/home/ann/invoices/invoice-of-member-" + std::to_string(row) + ".pdf",
                                  std::string(64, 'a' + row % 26)});
    return header;
}

// Copy `number` as a run records it: handing over, then its recipient's reply. The replies differ
// in length, so lines end anywhere in a page.
bool WriteCopy(CJournal& journal, int number, std::string& failure)
{
    CCopyJob job;
    job.number = number;
    job.copy.first = static_cast<std::size_t>(number - 1);
    job.envelope = {"member" + std::to_string(number) + "@example.test"};
    job.endsRecipient = {true};
    job.outcome.recipients = {COutcome::Reply("250 2.1.5 Recipient ok " + std::string(static_cast<std::size_t>(number % 97), '.'))};
    job.outcome.data = COutcome::Reply("250 2.0.0 queued as Q" + std::to_string(number));
    return journal.CopyHanding(job, failure) && journal.CopyEnded(job, failure);
}

// How much of `path` this process has mapped, in bytes.
std::size_t MappedBytes(const std::string& path)
{
    std::ifstream maps("/proc/self/maps");
    std::size_t total = 0;
    for (std::string line; std::getline(maps, line);) {
        if (line.size() < path.size() || line.compare(line.size() - path.size(), path.size(), path) != 0)
            continue;
        std::istringstream range(line);
        unsigned long start = 0, end = 0;
        char dash = 0;
        range >> std::hex >> start >> dash >> end;
        total += end - start;
    }
    return total;
}

// Every copy from `from` to `to` is in `content` as WriteCopy wrote it (as much as a resume
// keeps of it), and its line is in the journal's `text`, whole and in order.
void ExpectCopies(const CJournalContent& content, const std::string& text, int from, int to)
{
    EXPECT_EQ(content.copies.size(), static_cast<std::size_t>(to - from + 1));
    std::size_t at = 0;
    for (int number = from; number <= to; ++number) {
        const auto it = content.copies.find(number);
        ASSERT_NE(it, content.copies.end()) << "copy " << number;
        EXPECT_EQ(it->second.state, CJournalCopy::State::Delivered) << "copy " << number;
        ASSERT_EQ(it->second.recipients.size(), 1u) << "copy " << number;
        EXPECT_EQ(it->second.recipients[0].outcome.code, 250) << "copy " << number;
        const std::string line = "{\"copy\":" + std::to_string(number) +
                                 ",\"state\":\"delivered\",\"recipients\":[[\"member" + std::to_string(number) +
                                 "@example.test\",\"250 2.1.5 Recipient ok " +
                                 std::string(static_cast<std::size_t>(number % 97), '.') +
                                 "\"]],\"data\":\"250 2.0.0 queued as Q" + std::to_string(number) + "\"}\n";
        at = text.find(line, at);
        ASSERT_NE(at, std::string::npos) << "copy " << number;
    }
}

// 40,000 copies make about 10 MiB of lines after a first line of 2 MiB: the mapping never grows
// past a window's few MiB, and the file read back holds every line.
TEST(JournalWindow, LongRunMapsOnlyTheFileEnd)
{
    constexpr int copies = 40000;
    CScratchFolder folder;
    CJournal journal;
    std::string failure;
    const CJournalHeader header = LargeHeader();
    ASSERT_TRUE(journal.Create(folder.Path(), header, failure)) << failure;
    std::size_t mostMapped = MappedBytes(journal.Path());
    for (int number = 1; number <= copies; ++number) {
        ASSERT_TRUE(WriteCopy(journal, number, failure)) << failure;
        if (number % 1000 == 0)
            mostMapped = std::max(mostMapped, MappedBytes(journal.Path()));
    }
    const std::string path = journal.Path();
    const std::size_t lines = static_cast<std::size_t>(std::filesystem::file_size(path));
    EXPECT_GT(lines, 10 * kMiB);
    EXPECT_LE(mostMapped, 4 * kMiB);
    EXPECT_GT(mostMapped, 0u);
    ASSERT_TRUE(journal.End("sent", "", failure)) << failure;

    CJournalContent content;
    ASSERT_TRUE(ReadJournal(path, content, failure)) << failure;
    EXPECT_EQ(content.header.sources.size(), header.sources.size());
    EXPECT_EQ(content.header.sources.back().path, header.sources.back().path);
    const std::string text = ReadFile(path);
    ExpectCopies(content, text, 1, copies);
    EXPECT_TRUE(content.ended);
    EXPECT_EQ(text.find('\0'), std::string::npos);
    EXPECT_EQ(text.back(), '\n');
}

// A writer killed outright after many windows: every line it wrote is in the file, followed by the
// zeros of the room it took ahead. A resume, after a line the kill cut short, drops that line and
// goes on; at its end the file ends with its last line.
TEST(JournalWindow, KilledWriterLosesNoLineAndIsResumed)
{
    constexpr int copies = 12000;   // about 3 MiB of lines
    CScratchFolder folder;
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(ready[0]);
        CJournal journal;
        std::string failure;
        CJournalHeader header;
        header.listPath = "/home/ann/club.lst";
        header.messageName = "news";
        bool written = journal.Create(folder.Path(), header, failure);
        for (int number = 1; written && number <= copies; ++number)
            written = WriteCopy(journal, number, failure);
        const std::string report = written ? journal.Path() : "failed: " + failure;
        if (write(ready[1], report.data(), report.size()) < 0)
            _exit(1);
        raise(SIGKILL);   // no End, no sync, no unmapping: as if it crashed
    }
    close(ready[1]);
    std::string path;
    char buffer[4096];
    for (ssize_t n; (n = read(ready[0], buffer, sizeof buffer)) > 0;)
        path.append(buffer, static_cast<std::size_t>(n));
    close(ready[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    ASSERT_EQ(path.find("failed"), std::string::npos) << path;

    const std::string crashed = ReadFile(path);
    const std::size_t lines = crashed.find('\0');
    ASSERT_NE(lines, std::string::npos);
    EXPECT_EQ(crashed[lines - 1], '\n');
    CJournalContent content;
    std::string failure;
    ASSERT_TRUE(ReadJournal(path, content, failure)) << failure;
    ExpectCopies(content, crashed, 1, copies);
    EXPECT_FALSE(content.ended);

    // The kill cut the next line short.
    const std::string cut = "{\"copy\":99999,\"state\":\"hand";
    {
        const int fd = open(path.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(pwrite(fd, cut.data(), cut.size(), static_cast<off_t>(lines)), static_cast<ssize_t>(cut.size()));
        close(fd);
    }
    {
        CJournal journal;
        ASSERT_TRUE(journal.Resume(path, failure)) << failure;
        for (int number = copies + 1; number <= copies + 100; ++number)
            ASSERT_TRUE(WriteCopy(journal, number, failure)) << failure;
        ASSERT_TRUE(journal.End("sent", "", failure)) << failure;
    }
    const std::string resumed = ReadFile(path);
    EXPECT_EQ(resumed.substr(0, lines), crashed.substr(0, lines));
    EXPECT_EQ(resumed.compare(lines, 12, "{\"resumed\":\""), 0) << resumed.substr(lines, 40);
    EXPECT_EQ(resumed.find('\0'), std::string::npos);
    EXPECT_EQ(resumed.find(cut), std::string::npos);
    ASSERT_TRUE(ReadJournal(path, content, failure)) << failure;
    ExpectCopies(content, resumed, 1, copies + 100);
    EXPECT_TRUE(content.ended);
}

}  // namespace
