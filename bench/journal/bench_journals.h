// bench_journals.h: what the journal benchmarks share: the process's memory figures, and journals
// written through CJournal as a run writes them, by a clock the benchmark sets. Not a test.
#pragma once

#include <malloc.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "delivery/journal.h"

// A field of /proc/self/status in KiB ("VmRSS:", "VmHWM:"); -1 when it is not there.
inline long StatusKib(const char* field)
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind(field, 0) == 0)
            return std::atol(line.c_str() + std::string(field).size());
    return -1;
}

// The peak resident memory starts again from what is resident now (Linux 4.0 and later), after
// what the step before freed is given back.
inline void ResetPeak()
{
    malloc_trim(0);
    std::ofstream("/proc/self/clear_refs") << "5";
}

// This thread's CPU time in ms: steadier than the wall clock on a shared machine.
inline double ThreadCpuMs()
{
    timespec at {};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &at);
    return static_cast<double>(at.tv_sec) * 1e3 + static_cast<double>(at.tv_nsec) / 1e6;
}

// A new folder NAME-XXXXXX in `given`, else in $TMPDIR or /tmp; "" (said on standard error) when
// it cannot be made.
inline std::string BenchFolder(const char* given, const char* name)
{
    const char* tmp = std::getenv("TMPDIR");
    std::string folder = std::string(given ? given : tmp && *tmp ? tmp : "/tmp") + "/" + name + "-XXXXXX";
    if (!::mkdtemp(folder.data())) {
        std::perror("mkdtemp");
        return "";
    }
    return folder;
}

// How many files `folder` holds, and their bytes.
inline void FolderSize(const std::string& folder, int& files, std::uintmax_t& bytes)
{
    files = 0;
    bytes = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        bytes += entry.file_size();
        ++files;
    }
}

// A run's journal header as the benchmarks write it.
inline CJournalHeader BenchHeader()
{
    CJournalHeader header;
    header.listPath = "/home/ann/club.lst";
    header.messageName = "news";
    header.recipients = "./members.csv";
    return header;
}

class CBenchClock : public CPosixPlatform {
public:
    std::time_t Now() const override { return static_cast<std::time_t>(now / 1000); }
    std::int64_t NowMilliseconds() const override { return now; }
    std::int64_t now = 0;
};

// A journal under `header` of `copies` personalized copies to "PREFIXn@sink.bench.test", each
// taken by the server, handed over one every `step` ms from `from`.
inline bool WriteJournal(const std::string& folder, const CJournalHeader& header, const std::string& prefix, int copies,
                         std::int64_t from, std::int64_t step)
{
    CBenchClock clock;
    clock.now = from;
    CJournal journal(clock);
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
        job.envelope.assign(1, prefix + std::to_string(number) + "@sink.bench.test");
        job.outcome.replies[0] = "250 2.1.5 Ok";
        job.outcome.dataReply = "250 2.0.0 Ok: queued as " + std::to_string(number * 7919L % 1000003);
        if (!journal.CopyHanding(job, failure) || !journal.CopyEnded(job, failure)) {
            std::fprintf(stderr, "%s\n", failure.c_str());
            return false;
        }
    }
    return journal.End("sent", "", failure);
}
