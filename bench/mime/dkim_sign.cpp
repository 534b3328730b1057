// The cost of one copy's DKIM signature: a W1-sized copy (a modern header block, a 2 KiB body),
// signed with an Ed25519 and with an RSA-2048 key made for the run.
#include <benchmark/benchmark.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "mime/dkim_signer.h"

namespace {

// Takes ownership of key and frees it once it is written to a fresh temporary PEM file, then loads
// the signer from that file and removes the file; a null key, an unopenable file or a failed write
// or load aborts the program.
std::unique_ptr<CDkimSigner> MakeSigner(EVP_PKEY* key)
{
    const char* tmp = std::getenv("TMPDIR");
    std::string path = std::string(tmp && *tmp ? tmp : "/tmp") + "/quillet-dkim-XXXXXX";
    const int fd = mkstemp(path.data());
    std::FILE* file = fd >= 0 ? fdopen(fd, "w") : nullptr;
    if (!key || !file || PEM_write_PrivateKey(file, key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
        std::abort();
    std::fclose(file);
    EVP_PKEY_free(key);
    std::string failure;
    auto signer = CDkimSigner::Load("bench.test", "b1", path, failure);
    unlink(path.c_str());
    if (!signer)
        std::abort();
    return signer;
}

void SignCopies(benchmark::State& state, const CDkimSigner& signer)
{
    const std::string header =
        "Date: Sun, 13 Dec 2026 12:00:00 +0000\r\nMessage-ID: <18a.1.0123456789abcdef@bench.test>\r\n"
        "From: Bench Sender <sender@bench.test>\r\nTo: Ann Example <ann.example.00001@dest.test>\r\n"
        "Subject: Quarterly letter\r\nPriority: normal\r\nMIME-Version: 1.0\r\nX-dazed: 1\r\nX-mailer: Quillet\r\n\r\n";
    std::string body;
    // The 85-byte line is repeated until the body holds at least 2048 bytes, which takes 25 lines,
    // so the body is 2125 bytes.
    while (body.size() < 2048)
        body += "Dear Ann, the quarterly letter brings the news of our club in London and elsewhere.\r\n";
    for (auto _ : state) {
        // Reset for each signature, so the callback hands over the whole body as one chunk on its
        // first call and an empty view on every later one.
        bool given = false;
        std::string failure;
        const std::string field = signer.Sign(
            header,
            [&](std::string_view& chunk, std::string&) {
                chunk = given ? std::string_view() : std::string_view(body);
                given = true;
                return true;
            },
            failure);
        benchmark::DoNotOptimize(field.data());
    }
    // One item per signature, so the reported rate is signatures per second.
    state.SetItemsProcessed(state.iterations());
}

void BM_DkimSignEd25519(benchmark::State& state)
{
    // Static, so the key is made and the signer loaded once, outside the timed loop, and reused by
    // every run of this benchmark.
    static const auto signer = MakeSigner(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    SignCopies(state, *signer);
}
BENCHMARK(BM_DkimSignEd25519);

void BM_DkimSignRsa2048(benchmark::State& state)
{
    static const auto signer = MakeSigner(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048)));
    SignCopies(state, *signer);
}
BENCHMARK(BM_DkimSignRsa2048);

}  // namespace
