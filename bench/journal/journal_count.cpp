// journal_count: how long counting the journals for the sending limits takes, for
// docs/performance.md. Not a test.
//
//   journal_count HANDOVERS [ROUNDS] [FOLDER]   (FOLDER: where the journals go, default $TMPDIR or /tmp)
//
// Writes, through CJournal as a run does, one journal of HANDOVERS copies to the server (a line
// as each copy is handed over and one as it ends, all inside the day that is counted) beside 20 journals of 5,000 copies each, half to another server and half older than
// the day (left out by their modification time). Then counts the folder ROUNDS times (default 5)
// into a fresh ledger, and prints:
//   files=F file_bytes=B handovers=N counted=C best_ms=T median_ms=M median_cpu_ms=U peak_rss_kib=P start_rss_kib=S
// (wall times, and the counting thread's CPU time, steadier on a shared machine).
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

#include "bench_journals.h"
#include "delivery/journal.h"
#include "delivery/sending_limits.h"

namespace {

constexpr std::int64_t kSecond = 1000;
constexpr std::int64_t kDay = 24 * 3600 * kSecond;

CJournalHeader Header(const std::string& server)
{
    CJournalHeader header = BenchHeader();
    header.server = server;
    return header;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s HANDOVERS [ROUNDS] [FOLDER]\n", argv[0]);
        return 2;
    }
    const int handOvers = std::atoi(argv[1]);
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    const std::string folder = BenchFolder(argc > 3 ? argv[3] : nullptr, "journal_count");
    if (folder.empty())
        return 1;
    const std::string server = "smtp.example.test:587";
    const std::int64_t now = CPosixPlatform().NowMilliseconds();
    const std::int64_t since = now - kDay;
    // The big journal's hand-overs all lie inside the day counted.
    bool written = WriteJournal(folder, Header(server), "user", handOvers, now - kDay + 60 * kSecond,
                                (kDay - 120 * kSecond) / std::max(handOvers, 1));
    for (int i = 0; written && i < 10; ++i)
        written = WriteJournal(folder, Header("relay.example.test:25"), "user", 5000, now - kDay / 2, kSecond);
    for (int i = 0; written && i < 10; ++i)
        written = WriteJournal(folder, Header(server), "user", 5000, now - 3 * kDay, kSecond);
    if (!written)
        return 1;
    std::uintmax_t bytes = 0;
    int files = 0;
    FolderSize(folder, files, bytes);

    ResetPeak();
    const long start = StatusKib("VmRSS:");
    std::vector<double> times, cpuTimes;
    for (int round = 0; round < rounds; ++round) {
        CSendingLedger ledger(CSendingLimits{});
        std::string failure;
        const auto began = std::chrono::steady_clock::now();
        const double cpuBegan = ThreadCpuMs();
        if (!CountHandOvers(folder, server, since, ledger, failure)) {
            std::fprintf(stderr, "%s\n", failure.c_str());
            return 1;
        }
        cpuTimes.push_back(ThreadCpuMs() - cpuBegan);
        times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count());
    }
    const long peak = StatusKib("VmHWM:");
    // How many were counted: the smallest daily limit that lets one more copy go, less one.
    auto fits = [&](int limit) {
        CSendingLimits limits;
        limits.copiesPerDay = limit;
        CSendingLedger ledger(limits);
        std::string failure;
        CountHandOvers(folder, server, since, ledger, failure);
        return ledger.Next(now, 1).reason == CSendingLedger::Reason::None;
    };
    int low = 0, high = handOvers + 1;   // `high` fits, `low` does not (0 stands for none)
    while (high - low > 1) {
        const int middle = low + (high - low) / 2;
        (fits(middle) ? high : low) = middle;
    }
    const int counted = high - 1;
    std::sort(times.begin(), times.end());
    std::sort(cpuTimes.begin(), cpuTimes.end());
    std::printf("files=%d file_bytes=%ju handovers=%d counted=%d best_ms=%.1f median_ms=%.1f median_cpu_ms=%.1f peak_rss_kib=%ld start_rss_kib=%ld\n",
                files, bytes, handOvers, counted, times.front(), times[times.size() / 2], cpuTimes[cpuTimes.size() / 2], peak, start);
    std::filesystem::remove_all(folder);
    return 0;
}
