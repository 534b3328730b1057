// journal_memory: the memory a send run's journal takes, through CJournal itself, for
// docs/performance.md. Not a test.
//
//   journal_memory COPIES [FOLDER]        (FOLDER: where the journal goes, default $TMPDIR or /tmp)
//
// Writes the journal of a personalized run of COPIES copies as a run does (a line as each copy is
// handed over, one as it ends, with its recipient's reply and the reply to its end of data), ends
// it, then reads it back as the window's resume offer does (ReadJournal) and as --resume does
// (CJournal::Open, under the lock), and goes on with it as a resumed run does (the
// journal's own part of a resume: finding where its lines end). Prints one line per step:
//   step=write copies=N file_bytes=B peak_rss_kib=P start_rss_kib=S journal_kib=P-S mapped_kib=M seconds=T
//   step=read copies=N peak_rss_kib=P start_rss_kib=S journal_kib=P-S held_kib=H seconds=T
//   step=open copies=N peak_rss_kib=P start_rss_kib=S journal_kib=P-S held_kib=H seconds=T
//   step=resume copies=N peak_rss_kib=P start_rss_kib=S journal_kib=P-S
// where peak_rss_kib is the step's peak resident memory (VmHWM, reset between the steps),
// start_rss_kib what was resident when it began, and mapped_kib the largest part of the file
// mapped at any one time, and held_kib what the journal's content, once read, keeps resident (a
// resumed run keeps it to its end). The journal is removed at the end.
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "bench_journals.h"
#include "delivery/journal.h"

namespace {

std::size_t MappedKib(const std::string& path)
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
    return total / 1024;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s COPIES [FOLDER]\n", argv[0]);
        return 2;
    }
    const int copies = std::atoi(argv[1]);
    const char* tmp = std::getenv("TMPDIR");
    const std::string folder = argc > 2 ? argv[2] : tmp && *tmp ? tmp : "/tmp";

    CJournalHeader header;
    header.listPath = "/home/ann/club.lst";
    header.messageName = "news";
    header.recipients = "./members.csv";
    header.recipientsFile = "/home/ann/members.csv";
    header.copySize = 25;
    header.sources = {{"/home/ann/news.msg", std::string(64, 'a')}, {"/home/ann/members.csv", std::string(64, 'b')}};

    ResetPeak();
    long start = StatusKib("VmRSS:");
    const auto writing = std::chrono::steady_clock::now();
    CJournal journal;
    std::string failure;
    if (!journal.Create(folder, header, failure)) {
        std::fprintf(stderr, "%s\n", failure.c_str());
        return 1;
    }
    const std::string path = journal.Path();
    std::size_t mapped = 0;
    CCopyJob job;
    job.endsRecipient = {true};
    job.outcome.replies.resize(1);
    for (int number = 1; number <= copies; ++number) {
        job.number = number;
        job.copy.first = static_cast<std::size_t>(number - 1);
        job.envelope.assign(1, "user" + std::to_string(number) + "@sink.bench.test");
        job.outcome.replies[0] = "250 2.1.5 Ok";
        job.outcome.dataReply = "250 2.0.0 Ok: queued as " + std::to_string(number * 7919L % 1000003);
        if (!journal.CopyHanding(job, failure) || !journal.CopyEnded(job, failure)) {
            std::fprintf(stderr, "%s\n", failure.c_str());
            return 1;
        }
        if (number % 10000 == 0)
            mapped = std::max(mapped, MappedKib(path));
    }
    mapped = std::max(mapped, MappedKib(path));
    if (!journal.End("sent", "", failure)) {
        std::fprintf(stderr, "%s\n", failure.c_str());
        return 1;
    }
    const double written = std::chrono::duration<double>(std::chrono::steady_clock::now() - writing).count();
    long peak = StatusKib("VmHWM:");
    std::ifstream file(path, std::ios::binary | std::ios::ate);
    std::printf("step=write copies=%d file_bytes=%lld peak_rss_kib=%ld start_rss_kib=%ld journal_kib=%ld mapped_kib=%zu"
                " seconds=%.2f\n",
                copies, static_cast<long long>(file.tellg()), peak, start, peak - start, mapped, written);

    ResetPeak();
    start = StatusKib("VmRSS:");
    const auto began = std::chrono::steady_clock::now();
    long held = 0;
    {
        CJournalContent content;
        if (!ReadJournal(path, content, failure)) {
            std::fprintf(stderr, "%s\n", failure.c_str());
            return 1;
        }
        if (content.copies.size() != static_cast<std::size_t>(copies)) {
            std::fprintf(stderr, "read %zu copies of %d\n", content.copies.size(), copies);
            return 1;
        }
        malloc_trim(0);
        held = StatusKib("VmRSS:") - start;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    peak = StatusKib("VmHWM:");
    std::printf("step=read copies=%d peak_rss_kib=%ld start_rss_kib=%ld journal_kib=%ld held_kib=%ld seconds=%.2f\n",
                copies, peak, start, peak - start, held, seconds);

    // As --resume reads it: locked first, then read through the journal's own descriptor.
    ResetPeak();
    start = StatusKib("VmRSS:");
    const auto opened = std::chrono::steady_clock::now();
    {
        CJournal locked;
        CJournalContent content;
        if (!locked.Open(path, content, failure)) {
            std::fprintf(stderr, "%s\n", failure.c_str());
            return 1;
        }
        malloc_trim(0);
        held = StatusKib("VmRSS:") - start;
    }
    peak = StatusKib("VmHWM:");
    std::printf("step=open copies=%d peak_rss_kib=%ld start_rss_kib=%ld journal_kib=%ld held_kib=%ld seconds=%.2f\n",
                copies, peak, start, peak - start, held,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - opened).count());

    ResetPeak();
    start = StatusKib("VmRSS:");
    {
        CJournal resumed;
        if (!resumed.Resume(path, failure) || !resumed.End("sent", "", failure)) {
            std::fprintf(stderr, "%s\n", failure.c_str());
            return 1;
        }
    }
    peak = StatusKib("VmHWM:");
    std::printf("step=resume copies=%d peak_rss_kib=%ld start_rss_kib=%ld journal_kib=%ld\n", copies, peak, start,
                peak - start);
    ::unlink(path.c_str());
    return 0;
}
