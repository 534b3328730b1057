// journal_count: how long counting the journals for the sending limits takes, for
// docs/performance.md. Not a test.
//
//   journal_count HANDOVERS [ROUNDS] [FOLDER]   (FOLDER: where the journals go, default $TMPDIR or /tmp)
//
// Writes, through CJournal as a run does, one journal of HANDOVERS copies to the server (a line
// as each copy is handed over and one as it ends, half the hand-over times inside the day that is
// counted) beside 20 journals of 5,000 copies each, half to another server and half older than
// the day (left out by their modification time). Then counts the folder ROUNDS times (default 5)
// into a fresh ledger, and prints:
//   files=F file_bytes=B handovers=N counted=C best_ms=T median_ms=M peak_rss_kib=P start_rss_kib=S
// The journals are removed at the end.
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "delivery/journal.h"
#include "delivery/sending_limits.h"

namespace {

constexpr std::int64_t kSecond = 1000;
constexpr std::int64_t kDay = 24 * 3600 * kSecond;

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

// A journal of `copies` copies to `server`, handed over one every `step` ms from `from`.
bool Write(const std::string& folder, const std::string& server, int copies, std::int64_t from, std::int64_t step)
{
    CClock clock;
    clock.now = from;
    CJournal journal(clock);
    CJournalHeader header;
    header.listPath = "/home/ann/club.lst";
    header.messageName = "news";
    header.recipients = "./members.csv";
    header.server = server;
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
        job.envelope.assign(1, "user" + std::to_string(number) + "@sink.bench.test");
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
        std::fprintf(stderr, "usage: %s HANDOVERS [ROUNDS] [FOLDER]\n", argv[0]);
        return 2;
    }
    const int handOvers = std::atoi(argv[1]);
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    const char* tmp = std::getenv("TMPDIR");
    std::string folder = std::string(argc > 3 ? argv[3] : tmp && *tmp ? tmp : "/tmp") + "/journal_count-XXXXXX";
    if (!::mkdtemp(folder.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string server = "smtp.example.test:587";
    const std::int64_t now = CPosixPlatform().NowMilliseconds();
    const std::int64_t since = now - kDay;
    // The big journal spans two days up to now: half of it inside the day counted.
    bool written = Write(folder, server, handOvers, now - 2 * kDay, 2 * kDay / std::max(handOvers, 1));
    for (int i = 0; written && i < 10; ++i)
        written = Write(folder, "relay.example.test:25", 5000, now - kDay / 2, kSecond);
    for (int i = 0; written && i < 10; ++i)
        written = Write(folder, server, 5000, now - 3 * kDay, kSecond);
    if (!written)
        return 1;
    std::uintmax_t bytes = 0;
    int files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        bytes += entry.file_size();
        ++files;
    }

    malloc_trim(0);
    std::ofstream("/proc/self/clear_refs") << "5";
    const long start = StatusKib("VmRSS:");
    std::vector<double> times;
    for (int round = 0; round < rounds; ++round) {
        CSendingLedger ledger(CSendingLimits{});
        std::string failure;
        const auto began = std::chrono::steady_clock::now();
        if (!CountHandOvers(folder, server, since, ledger, failure)) {
            std::fprintf(stderr, "%s\n", failure.c_str());
            return 1;
        }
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
    std::printf("files=%d file_bytes=%ju handovers=%d counted=%d best_ms=%.1f median_ms=%.1f peak_rss_kib=%ld start_rss_kib=%ld\n",
                files, bytes, handOvers, counted, times.front(), times[times.size() / 2], peak, start);
    std::filesystem::remove_all(folder);
    return 0;
}
