#include "recipients/skip_recipients.h"

#include <memory>

#include "platform/bytes.h"
#include "recipients/recipient_stream.h"
#include "recipients/recipients.h"

namespace {

// A source without the recipients at the places `left` (rising) of the source it reads.
class CSkippingSource : public CRecipientSource {
public:
    CSkippingSource(std::shared_ptr<CRecipientSource> inner, std::vector<std::size_t> left, CRecipient first)
        : inner(std::move(inner)), left(std::move(left)), first(std::move(first))
    {
    }

    std::size_t Count() const override { return inner->Count() - left.size(); }
    bool Personalized() const override { return inner->Personalized(); }
    const std::vector<std::string>& Header() const override { return inner->Header(); }
    const std::string& Delimiter() const override { return inner->Delimiter(); }
    const CRecipient& First() const override { return first; }

    bool Seek(std::size_t index, std::string& failure) override
    {
        // The index-th kept one: every skipped place at or before it moves it on by one.
        std::size_t at = index;
        next = 0;
        while (next < left.size() && left[next] <= at) {
            ++at;
            ++next;
        }
        innerAt = at;
        return inner->Seek(at, failure);
    }

    bool Next(CRecipient& recipient, std::string& failure) override
    {
        for (;;) {
            if (!inner->Next(recipient, failure))
                return false;
            const std::size_t at = innerAt++;
            if (next < left.size() && left[next] == at) {
                ++next;
                continue;
            }
            return true;
        }
    }

private:
    std::shared_ptr<CRecipientSource> inner;
    std::vector<std::size_t> left;   // places in `inner` left out, rising
    CRecipient first;
    std::size_t innerAt = 0;         // the place `inner` gives next
    std::size_t next = 0;            // the first entry of `left` not passed yet
};

// Takes the entries of a Cc or Bcc text whose address `skip` says out of it, with the separator
// after each; the others stay exactly as written.
void SkipEntries(std::string& text, const std::function<bool(std::string_view)>& skip, std::vector<std::string>& skipped)
{
    std::string kept;
    bool removed = false;
    for (std::size_t start = 0; start <= text.size();) {
        const int separator = FindUnescapedOneOf(text.substr(start), ",;");
        const std::size_t end = separator < 0 ? text.size() : start + static_cast<std::size_t>(separator);
        std::string entry = text.substr(start, end - start);
        std::string address;
        if (ParseAddress(entry, address) && skip(address)) {
            skipped.push_back(address);
            removed = true;
        } else {
            kept.append(text, start, end - start + (separator < 0 ? 0 : 1));
        }
        if (separator < 0)
            break;
        start = end + 1;
    }
    if (!removed)
        return;
    Trim(kept);
    while (!kept.empty() && (kept.back() == ',' || kept.back() == ';'))
        kept.pop_back();
    Trim(kept);
    text = kept;
}

// A recipient stream: the places skipped are left out by a source reading it.
bool SkipInStream(CMailMessage& message, const std::function<bool(std::string_view address)>& skip,
                  std::vector<std::string>& skipped, std::string& failure)
{
    const std::shared_ptr<CRecipientSource> inner = message.recipientStream;
    std::vector<std::size_t> left;
    std::vector<std::string> addresses;
    CRecipient recipient;
    CRecipient first;
    bool haveFirst = false;
    if (!inner->Seek(0, failure))
        return false;
    for (std::size_t i = 0; i < inner->Count(); ++i) {
        if (!inner->Next(recipient, failure))
            return false;
        if (skip(recipient.address)) {
            left.push_back(i);
            addresses.push_back(recipient.address);
        } else if (!haveFirst) {
            first = recipient;
            haveFirst = true;
        }
    }
    skipped = std::move(addresses);
    // A personalized copy goes to its recipient and to every Cc and Bcc.
    SkipEntries(message.cc, skip, skipped);
    SkipEntries(message.bcc, skip, skipped);
    if (left.empty())
        return true;
    message.recipientStream =
        std::shared_ptr<CRecipientSource>(std::make_shared<CSkippingSource>(inner, std::move(left), first));
    return true;
}

// Recipients held in memory: the kept ones move up, with their names and table rows.
void SkipInLists(CMailMessage& message, const std::function<bool(std::string_view address)>& skip,
                 std::vector<std::string>& skipped)
{
    std::vector<std::string>& addresses = message.recipientAddresses;
    std::vector<std::string>& names = message.recipientNames;
    std::vector<std::vector<std::string>>& rows = message.recipientTable.rows;
    const bool table = !rows.empty();
    std::size_t kept = 0;
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        if (skip(addresses[i])) {
            skipped.push_back(addresses[i]);
            continue;
        }
        if (kept != i) {
            addresses[kept] = std::move(addresses[i]);
            if (i < names.size())
                names[kept] = std::move(names[i]);
            // Data row i+1 belongs to recipient i.
            if (table && i + 1 < rows.size())
                rows[kept + 1] = std::move(rows[i + 1]);
        }
        ++kept;
    }
    if (table) {
        SkipEntries(message.cc, skip, skipped);
        SkipEntries(message.bcc, skip, skipped);
    }
    if (kept == addresses.size())
        return;
    addresses.resize(kept);
    if (names.size() > kept)
        names.resize(kept);
    if (table && rows.size() > kept + 1)
        rows.resize(kept + 1);
}

} // namespace

bool SkipRecipients(CMailMessage& message, const std::function<bool(std::string_view address)>& skip,
                    std::vector<std::string>& skipped, std::string& failure)
{
    skipped.clear();
    if (message.recipientStream)
        return SkipInStream(message, skip, skipped, failure);
    SkipInLists(message, skip, skipped);
    return true;
}
