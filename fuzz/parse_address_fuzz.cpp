// ParseAddress on any entry. Neither output ever holds CR, LF or NUL, whatever the result, so no
// entry can smuggle a command or a header line. An accepted address has an '@' with a '.' after
// it and no blank; a bare address parses back to itself, and so does the "name <address>" form
// FormatRecipient writes, as long as neither part holds an angle bracket of its own. (Only blanks
// and tabs cut an address, so a vertical tab or form feed may stay at its ends; parsing it again
// trims that off.)
#include <cstdint>

#include "fuzz_support.h"
#include "platform/bytes.h"
#include "recipients/recipients.h"

namespace {

bool HoldsLineBreakOrNul(const std::string& text) { return text.find_first_of(std::string("\r\n\0", 3)) != text.npos; }

void ExpectParsesTo(std::string entry, const std::string& name, const std::string& address)
{
    std::string parsed = "left over";
    FUZZ_CHECK(ParseAddress(entry, parsed) == 1);
    FUZZ_CHECK(parsed == address);
    FUZZ_CHECK(entry == name);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string entry(fuzz::Bytes(data, size));
    std::string address = "left over";
    const int accepted = ParseAddress(entry, address);
    FUZZ_CHECK(accepted == 0 || accepted == 1);
    FUZZ_CHECK(!HoldsLineBreakOrNul(address) && !HoldsLineBreakOrNul(entry));
    if (!accepted)
        return 0;

    const std::size_t at = address.find('@');
    const std::size_t dot = address.rfind('.');
    FUZZ_CHECK(at != std::string::npos && dot != std::string::npos && dot > at);
    FUZZ_CHECK(address.find_first_of(" \t") == std::string::npos);

    std::string trimmed = address;
    Trim(trimmed);
    if (address.find('<') == std::string::npos)
        ExpectParsesTo(address, "", trimmed);
    if (address.find_first_of("<>") == std::string::npos && entry.find('<') == std::string::npos) {
        CMailMessage message;
        message.recipientNames = {entry};
        message.recipientAddresses = {address};
        std::string formatted;
        FormatRecipient(message, formatted, 0);
        ExpectParsesTo(formatted, entry, trimmed);
    }
    return 0;
}
