// Message files: Load takes any bytes as a message file; what it loads survives Save and a second
// Load field for field (a loaded field never holds a line feed, so the format can carry it).
#include <cstdint>

#include "fuzz_support.h"
#include "storage/message_file.h"

namespace {

void ExpectSameDefinition(const CMailMessage& a, const CMailMessage& b)
{
    FUZZ_CHECK(a.from == b.from);
    FUZZ_CHECK(a.to == b.to);
    FUZZ_CHECK(a.subject == b.subject);
    FUZZ_CHECK(a.cc == b.cc);
    FUZZ_CHECK(a.bcc == b.bcc);
    FUZZ_CHECK(a.organization == b.organization);
    FUZZ_CHECK(a.replyTo == b.replyTo);
    FUZZ_CHECK(a.readReceiptTo == b.readReceiptTo);
    FUZZ_CHECK(a.returnReceiptTo == b.returnReceiptTo);
    FUZZ_CHECK(a.urgent == b.urgent);
    FUZZ_CHECK(a.customHeaders == b.customHeaders);
    FUZZ_CHECK(a.attachments == b.attachments);
    FUZZ_CHECK(a.body == b.body);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const std::string path = fuzz::ScratchPath("message.msg");
    fuzz::WriteFile(path, fuzz::Bytes(data, size));

    CMailMessage loaded;
    FUZZ_CHECK(Load(loaded, path) == 1);
    FUZZ_CHECK(loaded.filePath == path);
    for (const std::string* field : {&loaded.from, &loaded.to, &loaded.subject, &loaded.cc, &loaded.bcc})
        FUZZ_CHECK(field->find('\n') == std::string::npos);
    for (const std::string& attachment : loaded.attachments)
        FUZZ_CHECK(!attachment.empty() && attachment.find('\n') == std::string::npos);
    FUZZ_CHECK(loaded.body.size() <= size);

    CMailMessage saved = loaded;
    FUZZ_CHECK(Save(saved) == 1);
    CMailMessage reloaded;
    FUZZ_CHECK(Load(reloaded, path) == 1);
    ExpectSameDefinition(loaded, reloaded);
    return 0;
}
