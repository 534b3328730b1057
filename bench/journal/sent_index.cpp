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

#include "bench_journals.h"
#include "bounces/sent_index.h"
#include "delivery/journal.h"

namespace {

constexpr std::int64_t kDay = 24LL * 3600 * 1000;

CJournalHeader Header()
{
    CJournalHeader header = BenchHeader();
    header.from = "club@bench.test";
    return header;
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
    const std::string folder = BenchFolder(argc > 4 ? argv[4] : nullptr, "sent_index");
    if (folder.empty())
        return 1;
    const std::int64_t now = CPosixPlatform().NowMilliseconds();
    bool written = WriteJournal(folder, Header(), "member", copies, now - 29 * kDay, 28 * kDay / std::max(copies, 1));
    for (int i = 0; written && i < 10; ++i)
        written = WriteJournal(folder, Header(), "recent" + std::to_string(i) + "-", 5000, now - 10 * kDay, 1000);
    for (int i = 0; written && i < 10; ++i)
        written = WriteJournal(folder, Header(), "old" + std::to_string(i) + "-", 5000, now - 60 * kDay, 1000);
    if (!written)
        return 1;
    std::uintmax_t bytes = 0;
    int files = 0;
    FolderSize(folder, files, bytes);
    // Every other report names a member of the large run, spread over it; the rest nobody.
    std::vector<std::string> addresses;
    for (int i = 0; i < reports; ++i)
        addresses.push_back(i % 2 ? "stranger" + std::to_string(i) + "@sink.bench.test"
                                  : "Member" + std::to_string(1 + static_cast<long>(i) * copies / reports) + "@sink.bench.test");

    ResetPeak();
    const long start = StatusKib("VmRSS:");
    std::vector<double> times, cpuTimes;
    int matched = 0;
    for (int round = 0; round < rounds; ++round) {
        CSentIndex index;
        std::string failure;
        const auto began = std::chrono::steady_clock::now();
        const double cpuBegan = ThreadCpuMs();
        if (!index.Build(folder, addresses, {}, now, failure)) {
            std::fprintf(stderr, "%s\n", failure.c_str());
            return 1;
        }
        cpuTimes.push_back(ThreadCpuMs() - cpuBegan);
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
