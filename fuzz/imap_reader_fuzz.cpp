// What an IMAP server sends, to the response reader: the first byte picks the size of the pieces
// the rest arrives in. Whatever the pieces, the reader gives the same responses and the same body
// bytes as when the bytes come whole; a body is exactly as long as its literal said; nothing is
// kept beyond the reader's bound; a broken stream stays broken. The responses' texts also go
// through the parser on their own, and names through the mailbox name coder, whose output is one
// quoted string of printable ASCII.
#include <cstdint>
#include <vector>

#include "fuzz_support.h"
#include "imap/imap_reader.h"

namespace {

struct CRecord {
    std::vector<std::string> events;   // responses and bodies, in order
    bool broken = false;
};

CRecord Read(std::string_view stream, std::size_t piece)
{
    CRecord record;
    CImapReader reader;
    std::uint64_t announced = 0, got = 0;
    bool open = false;
    reader.onResponse = [&](const CImapResponse& r) {
        FUZZ_CHECK(!open);
        record.events.push_back("R" + r.tag + "|" + r.word + "|" + r.code + "|" + r.codeArgument + "|" + r.text + "|" +
                                std::to_string(r.uid) + "|" + std::to_string(r.body));
        FUZZ_CHECK(r.text.size() <= CImapReader::kMaxResponse);
    };
    reader.onBodyStart = [&](std::uint64_t size) {
        FUZZ_CHECK(!open);
        open = true;
        announced = size;
        got = 0;
        record.events.push_back("B" + std::to_string(size) + ":");
    };
    reader.onBodyBytes = [&](std::string_view bytes) {
        FUZZ_CHECK(open && !bytes.empty());
        got += bytes.size();
        FUZZ_CHECK(got <= announced);
        record.events.back().append(bytes);
    };
    reader.onBodyEnd = [&] {
        FUZZ_CHECK(open && got == announced);
        open = false;
    };
    for (std::size_t at = 0; at < stream.size() && !reader.Broken(); at += piece)
        reader.Feed(stream.substr(at, piece));
    record.broken = reader.Broken();
    if (record.broken)
        FUZZ_CHECK(!reader.Feed("Q1 OK\r\n"));
    return record;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    const std::size_t piece = 1 + data[0] % 64;
    const std::string_view stream = fuzz::Bytes(data + 1, size - 1);
    const CRecord whole = Read(stream, stream.size() + 1);
    const CRecord pieces = Read(stream, piece);
    FUZZ_CHECK(whole.broken == pieces.broken);
    if (!whole.broken)
        FUZZ_CHECK(whole.events == pieces.events);

    CImapResponse response;
    (void)ParseImapResponse(stream, response);
    const std::string name = ImapMailboxName(stream.substr(0, 256));
    FUZZ_CHECK(name.size() >= 2 && name.front() == '"' && name.back() == '"');
    for (char c : name)
        FUZZ_CHECK(c >= 0x20 && c < 0x7F);
    return 0;
}
