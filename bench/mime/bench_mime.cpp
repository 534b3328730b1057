// Throughput of the message composition code: base64 attachment parts and quoted-printable text.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <unistd.h>

#include "mime/attachment.h"
#include "mime/quoted_printable.h"

namespace {

// A 64 MiB file of random bytes in the temporary folder, made once and removed at exit.
const std::string& SourceFile()
{
    static const std::string path = [] {
        const char* tmp = std::getenv("TMPDIR");
        std::string name = std::string(tmp && *tmp ? tmp : "/tmp") + "/quillet-bench-XXXXXX";
        const int fd = mkstemp(name.data());
        if (fd < 0)
            std::abort();
        std::mt19937_64 random(1);
        std::string block(1 << 20, '\0');
        for (int mib = 0; mib < 64; ++mib) {
            for (std::size_t i = 0; i < block.size(); i += 8) {
                const auto v = random();
                std::memcpy(block.data() + i, &v, 8);
            }
            if (write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size()))
                std::abort();
        }
        close(fd);
        std::atexit([] { unlink(SourceFile().c_str()); unlink((SourceFile() + ".out").c_str()); });
        return name;
    }();
    return path;
}

void RunAttachment(benchmark::State& state, const std::string& output)
{
    const std::string& source = SourceFile();
    CSilentUserInterface ui;
    for (auto _ : state) {
        std::string path = source;
        if (!WriteAttachmentPart(path, output, "B", kEncodingBase64, 0, nullptr, ui)) {
            state.SkipWithError("WriteAttachmentPart failed");
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * (std::int64_t(64) << 20));
}

// Read, encode and write to a file (the page cache absorbs the writes).
void BM_AttachmentToFile(benchmark::State& state) { RunAttachment(state, SourceFile() + ".out"); }
BENCHMARK(BM_AttachmentToFile)->Unit(benchmark::kMillisecond)->UseRealTime();

// Read and encode only.
void BM_AttachmentToDevNull(benchmark::State& state) { RunAttachment(state, "/dev/null"); }
BENCHMARK(BM_AttachmentToDevNull)->Unit(benchmark::kMillisecond)->UseRealTime();

// Latin-1 prose: lines of about 60 bytes ending in CRLF, one byte in eight above 126.
std::string EightBitText(std::size_t size)
{
    std::mt19937 random(2);
    std::string text;
    text.reserve(size);
    std::size_t column = 0;
    while (text.size() < size) {
        if (column >= 58 && random() % 4 == 0) {
            text += "\r\n";
            column = 0;
            continue;
        }
        const unsigned r = random() % 16;
        text += r < 2 ? static_cast<char>(0xC0 + random() % 64) : r < 4 ? ' ' : static_cast<char>('a' + random() % 26);
        ++column;
    }
    text.resize(size);
    return text;
}

void BM_EncodeQuotedPrintable(benchmark::State& state)
{
    const std::string input = EightBitText(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        state.PauseTiming();
        std::string text = input;
        state.ResumeTiming();
        benchmark::DoNotOptimize(EncodeQuotedPrintable(text, 72));
        benchmark::DoNotOptimize(text.data());
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_EncodeQuotedPrintable)->Arg(1 << 20)->Arg(8 << 20)->Complexity(benchmark::oN)
    ->Unit(benchmark::kMillisecond);

// The machine's own mime.types, as the delivery loop reads it for each attachment.
void BM_LookupContentType(benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(LookupContentType("report.pdf"));
}
BENCHMARK(BM_LookupContentType)->Unit(benchmark::kMicrosecond);

} // namespace
