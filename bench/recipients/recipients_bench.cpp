// Recipient expansion at 10k, 100k and 1M recipients: the time per address ("per_address") must
// stay flat as the count grows, with duplicates discarded. Covers a To text, a plain list file
// with duplicates, and a table where every other row has no usable address and is dropped.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "recipients/recipient_table.h"
#include "recipients/recipients.h"

namespace {

// Files written once per size and removed when the program ends.
class CBenchFiles {
public:
    ~CBenchFiles()
    {
        if (!folder.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(folder, ignored);
        }
    }

    const std::string& Get(const std::string& name, std::string (*make)(long), long n)
    {
        const std::string key = name + std::to_string(n);
        auto found = paths.find(key);
        if (found != paths.end())
            return found->second;
        if (folder.empty()) {
            const char* base = std::getenv("TMPDIR");
            std::string pattern = std::string(base && *base ? base : "/tmp") + "/quillet-bench-XXXXXX";
            if (!::mkdtemp(pattern.data()))
                std::abort();
            folder = pattern;
        }
        const std::string path = folder + "/" + key;
        const std::string bytes = make(n);
        std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        return paths.emplace(key, path).first->second;
    }

private:
    std::string folder;
    std::map<std::string, std::string> paths;
};

CBenchFiles& Files()
{
    static CBenchFiles files;
    return files;
}

std::string Address(long i) { return "user" + std::to_string(i) + "@example.com"; }

// Mixed case and a display name now and then, as typed by people.
std::string Entry(long i)
{
    std::string entry = Address(i);
    if (i % 3 == 0)
        entry[0] = 'U';
    return i % 5 == 0 ? "User " + std::to_string(i) + " <" + entry + ">" : entry;
}

void Report(benchmark::State& state, long addresses)
{
    state.SetComplexityN(addresses);
    state.counters["per_address"] = benchmark::Counter(
        static_cast<double>(addresses), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void Expand(benchmark::State& state, const std::string& input, std::size_t expected)
{
    CSilentUserInterface ui;
    for (auto _ : state) {
        CMailMessage message;
        ExpandRecipients(message, input, 1, ui);
        if (message.recipientAddresses.size() != expected) {
            state.SkipWithError("wrong recipient count");
            return;
        }
        benchmark::DoNotOptimize(message.recipientAddresses.data());
    }
}

// n distinct addresses typed into the To field.
void BM_ExpandToText(benchmark::State& state)
{
    const long n = state.range(0);
    std::string text;
    for (long i = 0; i < n; ++i)
        text += Entry(i) + ", ";
    Expand(state, text, static_cast<std::size_t>(n));
    Report(state, n);
}

// n entries, each address ten times in different letter cases: one recipient in ten survives.
void BM_ExpandToTextDuplicates(benchmark::State& state)
{
    const long n = state.range(0);
    std::string text;
    for (long i = 0; i < n; ++i) {
        std::string entry = Address(i / 10);
        entry[static_cast<std::size_t>(i % 4)] ^= 0x20; // "User", "uSer", …
        text += entry + ";";
    }
    Expand(state, text, static_cast<std::size_t>(n / 10));
    Report(state, n);
}

std::string MakeList(long n)
{
    std::string bytes = "\xEF\xBB\xBF";
    for (long i = 0; i < n; ++i) {
        bytes += Entry(i);
        bytes += (i % 4 == 3) ? ", " + Address(i - 1) + "\r\n" : "\r\n"; // a duplicate on every fourth line
    }
    return bytes;
}

// A plain list file: n distinct addresses on n lines, plus n/4 duplicates.
void BM_ExpandListFile(benchmark::State& state)
{
    const long n = state.range(0);
    Expand(state, Files().Get("list", MakeList, n), static_cast<std::size_t>(n));
    Report(state, n + n / 4);
}

std::string MakeTable(long n)
{
    std::string bytes = "Delimiter=;\r\nName;E-mail;Title=Friend\r\n";
    for (long i = 0; i < n; ++i)
        bytes += "Name " + std::to_string(i) + ";" + (i % 2 ? "no address" : Address(i)) + ";Dr\r\n";
    return bytes;
}

// A table of n rows where every odd row has no usable address and is dropped.
void BM_ExpandTableDroppingHalf(benchmark::State& state)
{
    const long n = state.range(0);
    Expand(state, Files().Get("table", MakeTable, n), static_cast<std::size_t>((n + 1) / 2));
    Report(state, n);
}

// One fill of a personalized text: n bytes with three placeholders in every 31 bytes.
void BM_SubstituteRow(benchmark::State& state)
{
    const long n = state.range(0);
    CRecipientTable table;
    table.rows = {{"Name", "E-mail", "Title=Friend"}, {"Ann Lee", "ann@example.com", ""}};
    std::string text;
    while (static_cast<long>(text.size()) < n)
        text += "Dear Title Name, at E-mail.    ";
    for (auto _ : state) {
        std::string filled = text;
        SubstituteRow(table, filled, 0);
        benchmark::DoNotOptimize(filled.data());
    }
    state.SetComplexityN(n);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * n);
}

} // namespace

BENCHMARK(BM_ExpandToText)->Arg(10'000)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);
BENCHMARK(BM_ExpandToTextDuplicates)->Arg(10'000)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);
BENCHMARK(BM_ExpandListFile)->Arg(10'000)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);
BENCHMARK(BM_ExpandTableDroppingHalf)->Arg(10'000)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);
BENCHMARK(BM_SubstituteRow)->Arg(1 << 14)->Arg(1 << 17)->Arg(1 << 20)->Unit(benchmark::kMicrosecond)->Complexity(benchmark::oN);
