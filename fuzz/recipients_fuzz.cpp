// Recipient expansion. The input is a flag byte, Cc and Bcc texts and a To text; a To text with
// a path separator (or the flag) makes the rest a recipient file, written to the scratch folder,
// and the To text its path. Whatever the input:
// - every address is acceptable (an '@' with a '.' after it, no blank) and neither an address nor
//   a name holds CR, LF or NUL; names and addresses pair up; the result says whether any came;
// - with duplicates discarded no two addresses are equal, letter case aside;
// - a table with data rows has exactly one row per recipient;
// - AddRecipients keeps what a plain entry-by-entry scan with a linear duplicate search keeps,
//   so the hashed duplicate index agrees with AddUniqueAddress.
#include <cstdint>
#include <set>

#include <fuzzer/FuzzedDataProvider.h>

#include "fuzz_support.h"
#include "platform/bytes.h"
#include "recipients/recipients.h"

namespace {

bool HoldsLineBreakOrNul(const std::string& text) { return text.find_first_of(std::string("\r\n\0", 3)) != text.npos; }

void CheckRecipients(const std::vector<std::string>& names, const std::vector<std::string>& addresses,
                     bool discardDuplicates)
{
    FUZZ_CHECK(names.size() == addresses.size());
    std::set<std::string> folded;
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        const std::string& address = addresses[i];
        FUZZ_CHECK(!HoldsLineBreakOrNul(address) && !HoldsLineBreakOrNul(names[i]));
        const std::size_t at = address.find('@');
        const std::size_t dot = address.rfind('.');
        FUZZ_CHECK(at != std::string::npos && dot != std::string::npos && dot > at);
        FUZZ_CHECK(address.find_first_of(" \t") == std::string::npos);
        const bool added = folded.insert(ToLowerAscii(address)).second;
        if (discardDuplicates)
            FUZZ_CHECK(added);
    }
}

// The entries of `text` one by one, duplicates found by a linear scan.
void ReferenceAdd(const std::string& text, std::vector<std::string>& names, std::vector<std::string>& addresses,
                  bool discardDuplicates)
{
    std::size_t pos = 0;
    while (pos < text.size()) {
        const int found = FindUnescapedOneOf(text.substr(pos), ",;");
        const std::size_t end = found < 0 ? text.size() : pos + static_cast<std::size_t>(found);
        std::string entry = text.substr(pos, end - pos);
        pos = end == text.size() ? end : end + 1;
        std::string address;
        if (!ParseAddress(entry, address))
            continue;
        if (discardDuplicates && !AddUniqueAddress(addresses, address))
            continue;
        if (!discardDuplicates)
            addresses.push_back(address);
        names.push_back(entry);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzedDataProvider provider(data, size);
    const std::uint8_t flags = provider.ConsumeIntegral<std::uint8_t>();
    const bool discardDuplicates = flags & 1;
    CMailMessage message;
    message.cc = provider.ConsumeRandomLengthString(128);
    message.bcc = provider.ConsumeRandomLengthString(128);
    const std::string to = provider.ConsumeRemainingBytesAsString();

    std::string input = to;
    if ((flags & 2) || to.find_first_of("/\\") != std::string::npos) {
        input = fuzz::ScratchPath("recipients.txt");
        fuzz::WriteFile(input, to);
    }

    CSilentUserInterface ui;
    const int result = ExpandRecipients(message, input, discardDuplicates, ui);
    FUZZ_CHECK(message.recipientInput == input);
    FUZZ_CHECK(result == (message.recipientAddresses.empty() ? 0 : 1));
    CheckRecipients(message.recipientNames, message.recipientAddresses, discardDuplicates);
    const auto& rows = message.recipientTable.rows;
    if (rows.size() >= 2)
        FUZZ_CHECK(rows.size() - 1 == message.recipientAddresses.size());

    // A To text: the same as adding it, then Cc and Bcc, entry by entry.
    if (input == to) {
        std::vector<std::string> names, addresses;
        ReferenceAdd(to, names, addresses, discardDuplicates);
        if (!addresses.empty()) {
            ReferenceAdd(message.cc, names, addresses, discardDuplicates);
            ReferenceAdd(message.bcc, names, addresses, discardDuplicates);
        }
        FUZZ_CHECK(names == message.recipientNames);
        FUZZ_CHECK(addresses == message.recipientAddresses);
    }

    // AddRecipients onto a list that already holds addresses.
    std::vector<std::string> names{"", "x"}, addresses{"first@example.com", "Second@Example.com"};
    std::vector<std::string> expectedNames = names, expectedAddresses = addresses;
    const int added = AddRecipients(to, names, addresses, discardDuplicates);
    ReferenceAdd(to, expectedNames, expectedAddresses, discardDuplicates);
    FUZZ_CHECK(added == static_cast<int>(addresses.size()) - 2);
    FUZZ_CHECK(names == expectedNames && addresses == expectedAddresses);
    return 0;
}
