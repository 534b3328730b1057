// The check's record readers on any TXT text: SPF, DMARC and DKIM key records, and the names
// the check would ask about. None may crash; a fault names a part of the record (or the tag it
// misses, for the tag lists); an SPF record never costs more lookups than it has terms; a DKIM key never decodes
// to more bytes than its base64 allows; a typo is always a provider's domain within two edits.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "check/dns_records.h"
#include "check/dns_resolver.h"
#include "check/mail_providers.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    const CSpfRecord spf = ParseSpf(input);
    const auto terms = static_cast<int>(std::count(input.begin(), input.end(), ' ')) + 1;
    FUZZ_CHECK(spf.lookups <= terms);
    FUZZ_CHECK(spf.fault == RecordFault::None || input.find(spf.faultyPart) != std::string_view::npos);
    for (const std::string& target : spf.includes)
        FUZZ_CHECK(input.find(target) != std::string_view::npos);

    const CDmarcRecord dmarc = ParseDmarc(input);
    FUZZ_CHECK(dmarc.fault != RecordFault::None ||
               dmarc.policy == "none" || dmarc.policy == "quarantine" || dmarc.policy == "reject");

    const CDkimKeyRecord key = ParseDkimKey(input);
    FUZZ_CHECK(key.publicKey.size() <= input.size() * 3 / 4);
    FUZZ_CHECK(key.fault != RecordFault::None || key.keyType == "rsa" || key.keyType == "ed25519");

    const std::string name(input.substr(0, 300));
    if (ValidDnsName(name))
        FUZZ_CHECK(name.find(' ') == std::string::npos && name.find("..") == std::string::npos);
    const std::string meant = LikelyTypo(name.substr(0, 64));
    FUZZ_CHECK(meant.empty() || (ProviderOfDomain(meant) && EditDistance(name.substr(0, 64), meant, 2) <= 2));
    return 0;
}
