// sent_index: how long the bounce scan takes to learn from the journals which runs sent to the
// addresses its reports name, and the memory that costs, for docs/performance.md. Not a test.
//
//   sent_index COPIES [REPORTS] [ROUNDS] [FOLDER]   (FOLDER: where the journals go, default $TMPDIR or /tmp)
//
// Writes, through CJournal as a run does, one journal of COPIES personalized copies handed over
// over the last 29 days, beside 20 journals of 5,000 copies each, ten of them older than 30 days
// (left out by their modification time). Then builds the index ROUNDS times (default 5) for
// REPORTS addresses (default 1,000), every other one sent to by the large run, and prints:
//   files=F file_bytes=B copies=N reports=R matched=M best_ms=T median_ms=M median_cpu_ms=U peak_rss_kib=P start_rss_kib=S
// The journals are removed at the end.
#include <malloc.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bounces/sent_index.h"
#include "delivery/journal.h"

namespace {

constexpr std::int64_t kDay = 24LL * 3600 * 1000;

long StatusKib(const char* field)
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind(field, 0) == 0)
            return std::atol(line.c_str() + std::string(field).size());
    return -1;
}

class CClock : public CPosixPlatform {
public:
    std::time_t Now() const override { return static_cast<std::time_t>(now / 1000); }
    std::int64_t NowMilliseconds() const override { return now; }
    std::int64_t now = 0;
};

// A journal of `copies` copies to "PREFIXn@bench.test", handed over one every `step` ms from `from`.
bool Write(const std::string& folder, const std::string& prefix, int copies, std::int64_t from, std::int64_t step)
{
    CClock clock;
    clock.now = from;
    CJournal journal(clock);
    CJournalHeader header;
    header.listPath = "/home/ann/club.lst";
    header.messageName = "news";
    header.recipients = "./members.csv";
    header.from = "club@bench.test";
    std::string failure;
    if (!journal.Create(folder, header, failure)) {
        std::fprintf(stderr, "%s\n", failure.c_str());
        return false;
    }
    CCopyJob job;
    job.endsRecipient = {true};
    job.outcome.replies.resize(1);
    for (int number = 1; number <= copies; ++number) {
        clock.now = from + step * number;
        job.number = number;
        job.envelope.assign(1, prefix + std::to_string(number) + "@bench.test");
        job.outcome.replies[0] = "250 2.1.5 Ok";
        job.outcome.dataReply = "250 2.0.0 Ok: queued as " + std::to_string(number * 7919L % 1000003);
        if (!journal.CopyHanding(job, failure) || !journal.CopyEnded(job, failure)) {
            std::fprintf(stderr, "%s\n", failure.c_str());
            return false;
        }
    }
    return journal.End("sent", "", failure);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s COPIES [REPORTS] [ROUNDS] [FOLDER]\n", argv[0]);
        return 2;
    }
    const int copies = std::atoi(argv[1]);
    const int reports = argc > 2 ? std::max(1, std::atoi(argv[2])) : 1000;
    const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 5;
    const char* tmp = std::getenv("TMPDIR");
    std::string folder = std::string(argc > 4 ? argv[4] : tmp && *tmp ? tmp : "/tmp") + "/sent_index-XXXXXX";
    if (!::mkdtemp(folder.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::int64_t now = CPosixPlatform().NowMilliseconds();
    bool written = Write(folder, "member", copies, now - 29 * kDay, 28 * kDay / std::max(copies, 1));
    for (int i = 0; written && i < 10; ++i)
        written = Write(folder, "recent" + std::to_string(i) + "-", 5000, now - 10 * kDay, 1000);
    for (int i = 0; written && i < 10; ++i)
        written = Write(folder, "old" + std::to_string(i) + "-", 5000, now - 60 * kDay, 1000);
    if (!written)
        return 1;
    std::uintmax_t bytes = 0;
    int files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        bytes += entry.file_size();
        ++files;
    }
    // Every other report names a member of the large run, spread over it; the rest nobody.
    std::vector<std::string> addresses;
    for (int i = 0; i < reports; ++i)
        addresses.push_back(i % 2 ? "stranger" + std::to_string(i) + "@bench.test"
                                  : "Member" + std::to_string(1 + static_cast<long>(i) * copies / reports) + "@bench.test");

    malloc_trim(0);
    std::ofstream("/proc/self/clear_refs") << "5";
    const long start = StatusKib("VmRSS:");
    std::vector<double> times, cpuTimes;
    auto cpu = [] {
        timespec at {};
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &at);
        return static_cast<double>(at.tv_sec) * 1e3 + static_cast<double>(at.tv_nsec) / 1e6;
    };
    int matched = 0;
    for (int round = 0; round < rounds; ++round) {
        CSentIndex index;
        std::string failure;
        const auto began = std::chrono::steady_clock::now();
        const double cpuBegan = cpu();
        if (!index.Build(folder, addresses, {}, now, failure)) {
            std::fprintf(stderr, "%s\n", failure.c_str());
            return 1;
        }
        cpuTimes.push_back(cpu() - cpuBegan);
        times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count());
        const std::string from = "club@bench.test";
        matched = 0;
        for (const std::string& address : addresses)
            matched += !index.ByRecipient(address, &from).empty();
    }
    const long peak = StatusKib("VmHWM:");
    std::sort(times.begin(), times.end());
    std::sort(cpuTimes.begin(), cpuTimes.end());
    std::printf("files=%d file_bytes=%ju copies=%d reports=%d matched=%d best_ms=%.1f median_ms=%.1f median_cpu_ms=%.1f "
                "peak_rss_kib=%ld start_rss_kib=%ld\n",
                files, bytes, copies, reports, matched, times.front(), times[times.size() / 2],
                cpuTimes[cpuTimes.size() / 2], peak, start);
    std::filesystem::remove_all(folder);
    return 0;
}
