#include "recipients/recipients.h"

// System library
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <limits>

// Utility library
#include "platform/bytes.h"
#include "platform/file_error.h"
#include "platform/files.h"

// Application-specific
#include "recipients/recipient_table.h"
#include "platform/text_finder.h"

namespace {

constexpr std::size_t kNoLimit = std::numeric_limits<std::size_t>::max();

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// std::string::find_first_of calls memchr on the set for every character; these sets are tiny.
bool HoldsLineBreakOrNul(std::string_view text)
{
    return std::any_of(text.begin(), text.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

bool HoldsPathSeparator(std::string_view text)
{
    return std::any_of(text.begin(), text.end(), [](char c) { return c == '/' || c == '\\'; });
}

// First unescaped character at or after `from` for which `isTarget` holds, in one forward pass.
// A character is escaped by an odd run of backslashes directly before it; callers start `from`
// just after a separator, so no run crosses it.
template <class Predicate>
std::size_t FindUnescaped(std::string_view text, std::size_t from, Predicate isTarget)
{
    bool escaped = false;
    for (std::size_t i = from; i < text.size(); ++i) {
        const char c = text[i];
        if (!escaped && isTarget(c))
            return i;
        escaped = c == '\\' && !escaped;
    }
    return std::string_view::npos;
}

bool IsSeparator(char c) { return c == ',' || c == ';'; }

// Positions in an address list, hashed by the address with ASCII case folded: each duplicate
// check costs O(1) instead of a scan of every address so far. Open addressing with linear
// probing keeps the table flat, and each slot keeps its full hash so that neither probing nor
// growing reads the addresses again; only a full hash match compares the texts.
class CFoldedAddressIndex {
public:
    explicit CFoldedAddressIndex(const std::vector<std::string>& list) : list(list) {}

    // Adds list[index]; false when an equal address is already indexed.
    bool Insert(std::size_t index)
    {
        if ((count + 1) * 4 > slots.size() * 3)
            Grow();
        const std::uint64_t hash = FoldedHash(list[index]);
        for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
            Slot& slot = slots[i];
            if (slot.index == kEmpty) {
                slot = {hash, index};
                ++count;
                return true;
            }
            if (slot.hash == hash && EqualsNoCase(list[slot.index], list[index]))
                return false;
        }
    }

private:
    static constexpr std::size_t kEmpty = std::numeric_limits<std::size_t>::max();
    struct Slot {
        std::uint64_t hash;
        std::size_t index;
    };

    void Grow()
    {
        std::vector<Slot> old(slots.size() < 16 ? 16 : slots.size() * 2, Slot{0, kEmpty});
        old.swap(slots);
        mask = slots.size() - 1;
        for (const Slot& slot : old) {
            if (slot.index == kEmpty)
                continue;
            std::size_t i = slot.hash & mask;
            while (slots[i].index != kEmpty)
                i = (i + 1) & mask;
            slots[i] = slot;
        }
    }

    const std::vector<std::string>& list;
    std::vector<Slot> slots;
    std::size_t mask = 0;
    std::size_t count = 0;
};

// The recipient lists of one expansion, and the index of their addresses when duplicates are
// discarded.
class CRecipientCollector {
public:
    CRecipientCollector(std::vector<std::string>& names, std::vector<std::string>& addresses,
                        int discardDuplicates)
        : names(names), addresses(addresses), discardDuplicates(discardDuplicates != 0), seen(addresses)
    {
        if (this->discardDuplicates)
            for (std::size_t i = 0; i < addresses.size(); ++i)
                seen.Insert(i);
    }

    // Appends the accepted entries of `text`, at most `limit` of them; returns how many.
    std::size_t Add(std::string_view text, std::size_t limit = kNoLimit)
    {
        std::size_t count = 0;
        std::size_t pos = 0;
        std::string entry;
        std::string address;
        while (pos < text.size() && count < limit) {
            const std::size_t p = FindUnescaped(text, pos, IsSeparator);
            const std::size_t end = p == std::string_view::npos ? text.size() : p;
            entry.assign(text.substr(pos, end - pos));
            pos = end == text.size() ? end : end + 1;
            if (ParseAddress(entry, address) && Append(entry, address))
                ++count;
        }
        return count;
    }

private:
    bool Append(std::string& name, std::string& address)
    {
        addresses.push_back(std::move(address));
        if (discardDuplicates && !seen.Insert(addresses.size() - 1)) {
            addresses.pop_back();
            return false;
        }
        names.push_back(std::move(name));
        return true;
    }

    std::vector<std::string>& names;
    std::vector<std::string>& addresses;
    bool discardDuplicates;
    CFoldedAddressIndex seen;
};

// Each data row gets at most one recipient (see recipients.h); rows that get none are dropped by
// compacting the table once, keeping their order.
void AddTableRecipients(CRecipientTable& table, CRecipientCollector& collector)
{
    std::vector<std::vector<std::string>>& rows = table.rows;
    std::size_t column = std::string::npos;
    for (std::size_t c = 0; c < rows[0].size(); ++c) {
        const std::string name = ToLowerAscii(rows[0][c]);
        if (name.find("email") != name.npos || name.find("e-mail") != name.npos) {
            column = c;
            break;
        }
    }
    std::size_t kept = 1;
    for (std::size_t r = 1; r < rows.size(); ++r) {
        const std::string_view cell = column < rows[r].size() ? std::string_view(rows[r][column]) : "";
        if (collector.Add(cell, 1) == 0)
            continue;
        if (kept != r)
            rows[kept] = std::move(rows[r]);
        ++kept;
    }
    rows.resize(kept);
}

void AddListFile(const std::string& path, CRecipientCollector& collector, CUserInterface& ui)
{
    int errorNumber = 0;
    std::FILE* file = OpenRecipientFile(path, errorNumber);
    if (!file) {
        ui.ShowMessage(FileErrorText(errorNumber, path));
        return;
    }
    std::string line;
    while (ReadLine(file, line))
        collector.Add(line);
    errorNumber = errno;
    if (std::ferror(file))
        ui.ShowMessage(FileErrorText(errorNumber, path));
    std::fclose(file);
}

} // namespace

int ExpandRecipients(CMailMessage& message, const std::string& recipientInput, int discardDuplicates,
                     CUserInterface& ui)
{
    message.recipientInput = recipientInput;
    message.recipientAddresses.clear();
    message.recipientNames.clear();
    // Rows left from an earlier expansion would pair with the wrong recipients.
    message.recipientTable = CRecipientTable();

    const std::string& input = message.recipientInput;
    CRecipientCollector collector(message.recipientNames, message.recipientAddresses, discardDuplicates);
    if (!HoldsPathSeparator(input)) {
        collector.Add(input);
    } else if (GetFileStatus(input).exists) {
        if (LoadTable(message.recipientTable, input))
            AddTableRecipients(message.recipientTable, collector);
        else
            AddListFile(input, collector, ui);
    }

    if (message.recipientAddresses.empty())
        return 0;
    if (message.recipientTable.rows.size() < 2) {
        collector.Add(message.cc);
        collector.Add(message.bcc);
    }
    return 1;
}

int AddRecipients(std::string text, std::vector<std::string>& names, std::vector<std::string>& addresses,
                  int discardDuplicates)
{
    CRecipientCollector collector(names, addresses, discardDuplicates);
    return static_cast<int>(collector.Add(text));
}

int ParseAddress(std::string& entry, std::string& address)
{
    const std::size_t open = entry.find('<');
    if (open != std::string::npos) {
        address.assign(entry, open + 1);
        entry.resize(open);
        const std::size_t close = address.find('>');
        address.resize(close == std::string::npos ? 0 : close);
    } else {
        address = std::move(entry);
        entry.clear();
    }
    Trim(address);
    Trim(entry);
    if (HoldsLineBreakOrNul(address) || HoldsLineBreakOrNul(entry)) {
        address.clear();
        entry.clear();
        return 0;
    }

    std::size_t at = address.find('@');
    if (at == std::string::npos)
        return 0;
    for (std::size_t i = at; i-- > 0;) {
        if (IsBlank(address[i]) || address[i] == '<') {
            address.erase(0, i + 1);
            at -= i + 1;
            break;
        }
    }
    for (std::size_t i = at + 1; i < address.size(); ++i) {
        if (IsBlank(address[i]) || address[i] == '>') {
            address.resize(i);
            break;
        }
    }
    const std::size_t dot = address.rfind('.');
    return dot != std::string::npos && dot > at ? 1 : 0;
}

int AddUniqueAddress(std::vector<std::string>& addresses, const std::string& address)
{
    for (const std::string& present : addresses)
        if (EqualsNoCase(present, address))
            return 0;
    addresses.push_back(address);
    return 1;
}

int FindUnescapedOneOf(const std::string& text, const std::string& set)
{
    bool inSet[256] = {};
    for (char c : set)
        inSet[static_cast<unsigned char>(c)] = true;
    const std::size_t at = FindUnescaped(text, 0, [&](char c) { return inSet[static_cast<unsigned char>(c)]; });
    return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

void FormatRecipient(const CMailMessage& message, std::string& output, int index)
{
    output.clear();
    if (index < 0 || static_cast<std::size_t>(index) >= message.recipientAddresses.size() ||
        static_cast<std::size_t>(index) >= message.recipientNames.size())
        return;
    output = message.recipientNames[index] + " <" + message.recipientAddresses[index] + ">";
    TrimLeft(output);
}

void FormatRecipient(const CRecipient& recipient, std::string& output)
{
    output = recipient.name + " <" + recipient.address + ">";
    TrimLeft(output);
}
