// DKIM's relaxed canonical forms and the signature field on any header block and body. The body
// form is the same however the body is cut into pieces, canonical already (a second pass changes
// nothing), empty or ending in one CR LF, with no blank before a line end, no run of blanks and no
// tab. A field's form is one line, its name in lower case. The signature field of any header
// block stays one field: its only line breaks are folds.
#include <cstdint>
#include <cstdio>
#include <memory>

#include <fuzzer/FuzzedDataProvider.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include "fuzz_support.h"
#include "mime/dkim_signer.h"

namespace {

std::string CanonicalBody(const std::vector<std::string_view>& pieces)
{
    std::string out;
    CRelaxedBody body([&](std::string_view bytes) { out.append(bytes); });
    for (std::string_view piece : pieces)
        body.Add(piece);
    body.Finish();
    return out;
}

// An Ed25519 signer of its own, made once.
const CDkimSigner& Signer()
{
    static std::unique_ptr<CDkimSigner> signer = [] {
        const std::string path = fuzz::ScratchPath("dkim.pem");
        EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
        FUZZ_CHECK(key != nullptr);
        std::FILE* file = std::fopen(path.c_str(), "w");
        FUZZ_CHECK(file && PEM_write_PrivateKey(file, key, nullptr, nullptr, 0, nullptr, nullptr) == 1);
        std::fclose(file);
        EVP_PKEY_free(key);
        chmod(path.c_str(), 0600);
        std::string failure;
        std::unique_ptr<CDkimSigner> made = CDkimSigner::Load("example.test", "s1", path, failure);
        FUZZ_CHECK(made != nullptr);
        return made;
    }();
    return *signer;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzedDataProvider provider(data, size);
    const std::size_t cut = provider.ConsumeIntegralInRange<std::size_t>(0, size);
    const std::string header = provider.ConsumeRandomLengthString(size);
    const std::string body = provider.ConsumeRemainingBytesAsString();

    const std::string whole = CanonicalBody({body});
    const std::size_t at = std::min(cut, body.size());
    FUZZ_CHECK(CanonicalBody({std::string_view(body).substr(0, at), std::string_view(body).substr(at)}) == whole);
    FUZZ_CHECK(CanonicalBody({whole}) == whole);
    FUZZ_CHECK(whole.empty() || whole.ends_with("\r\n"));
    FUZZ_CHECK(!whole.ends_with("\r\n\r\n"));
    FUZZ_CHECK(whole.find(" \r\n") == std::string::npos && whole.find("  ") == std::string::npos &&
               whole.find('\t') == std::string::npos);

    const std::string field = RelaxedHeaderField(header);
    FUZZ_CHECK(field.ends_with("\r\n"));
    const std::size_t colon = field.find(':');
    FUZZ_CHECK(colon != std::string::npos);
    for (std::size_t i = 0; i < colon; ++i)
        FUZZ_CHECK(!(field[i] >= 'A' && field[i] <= 'Z'));
    if (header.find(':') != std::string::npos && header.find("\r\n") == std::string::npos)
        FUZZ_CHECK(RelaxedHeaderField(field) == field);

    std::string failure;
    bool given = false;
    const std::string signature = Signer().Sign(
        header,
        [&](std::string_view& chunk, std::string&) {
            chunk = given ? std::string_view() : std::string_view(body);
            given = true;
            return true;
        },
        failure);
    FUZZ_CHECK(signature.starts_with("DKIM-Signature: v=1; a=ed25519-sha256;") && signature.ends_with("\r\n"));
    for (std::size_t i = 0; i + 2 < signature.size(); ++i) {
        if (signature[i] == '\r' || signature[i] == '\n') {
            FUZZ_CHECK(signature.compare(i, 3, "\r\n\t") == 0);
            i += 2;
        }
    }
    return 0;
}
