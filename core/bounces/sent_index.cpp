#include "bounces/sent_index.h"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <climits>
#include <cstring>

#include <nlohmann/json.hpp>

#include "bounces/bounce_texts.h"
#include "delivery/journal.h"
#include "net/reply_reader.h"
#include "platform/bytes.h"
#include "platform/charset.h"
#include "platform/files.h"

namespace {

using Json = nlohmann::json;

// A journal's writer sets its modification time at least every ten seconds of hand-overs.
constexpr std::int64_t kModifiedSlack = 60 * 1000;
// A copy's line names its envelope: far below this even for a large batch.
constexpr std::size_t kLongestLine = 1024 * 1024;

// An address as a journal stores it (each byte one character) with its letter case folded: what
// the parsed journal's strings are compared with.
std::string Key(std::string_view address) { return ToLowerAscii(Latin1ToUtf8(address)); }

const std::string* String(const Json& object, const char* key)
{
    const auto found = object.find(key);
    return found != object.end() && found->is_string() ? &found->get_ref<const std::string&>() : nullptr;
}

// The copy a line names, when it begins as the journal writes it: {"copy":N,
bool CopyNumber(std::string_view text, std::int64_t& copy)
{
    constexpr std::string_view kStart = "{\"copy\":";
    if (text.substr(0, kStart.size()) != kStart)
        return false;
    const char* begin = text.data() + kStart.size();
    const auto [end, error] = std::from_chars(begin, text.data() + text.size(), copy);
    return error == std::errc() && end != begin && end < text.data() + text.size() && *end == ',';
}

bool Integer(const Json& object, const char* key, std::int64_t& value)
{
    const auto found = object.find(key);
    if (found == object.end() || !found->is_number_integer())
        return false;
    value = found->get<std::int64_t>();
    return true;
}

// The address that leads a copy's envelope (its own recipient: a personalized copy's Cc and Bcc
// follow), as bytes, when the server accepted it; "" otherwise.
std::string AcceptedFirst(const Json& recipients)
{
    const Json& first = recipients.empty() ? recipients : recipients[0];
    if (!first.is_array() || first.size() < 2 || !first[0].is_string() || !first[1].is_string())
        return "";
    const bool accepted = COutcome::Code(ReplyCode(first[1].get_ref<const std::string&>())).accepted;
    return accepted ? JournalBytes(first[0].get_ref<const std::string&>()) : "";
}

} // namespace

bool CSentIndex::Build(const std::string& folder, const std::vector<std::string>& addresses,
                       const std::set<std::string>& tags, std::int64_t nowMs, std::string& failure,
                       const CCopyNames& copies)
{
    runs.clear();
    sent.clear();
    copiesWanted = copies;
    copyRecipients.clear();
    since = nowMs - kWindowMs;
    keyWithoutAt = false;
    for (const std::string& address : addresses) {
        sent.emplace(Key(address), std::vector<CSent>());
        keyWithoutAt = keyWithoutAt || address.find('@') == std::string::npos;
    }
    if ((sent.empty() && copies.empty()) || folder.empty())
        return true;
    std::vector<std::string> names;
    if (const int error = FolderNames(folder, ".journal", names); error != 0) {
        if (error == ENOENT)
            return true;
        failure = BounceText(kTextBounceJournalsUnread, folder, std::strerror(error));
        return false;
    }
    // In name order, which is the order they were made: the runs' order in ByRecipient's ties.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        const std::string path = folder + "/" + name;
        struct stat status {};
        if (::stat(path.c_str(), &status) != 0) {
            if (errno == ENOENT)   // removed meanwhile
                continue;
            failure = BounceText(kTextBounceJournalUnread, path, std::strerror(errno));
            return false;
        }
        const std::int64_t modified =
            static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1000 + status.st_mtim.tv_nsec / 1000000;
        const std::string tag = name.substr(0, name.size() - 8);
        const auto copy = copies.lower_bound({tag, 0});
        const bool tagged = tags.count(tag) != 0 || (copy != copies.end() && copy->first == tag);
        if (!S_ISREG(status.st_mode) || (!tagged && modified + kModifiedSlack < since))
            continue;
        if (!ReadJournal(path, name, failure))
            return false;
    }
    return true;
}

// One journal's lines as ReadJournal reads them into the index.
struct CSentIndex::CReading {
    CReading(CSentIndex& index, const std::string& name) : index(index), name(name), tag(name.substr(0, name.size() - 8))
    {
    }

    CSentIndex& index;
    std::string name;   // the journal's file name
    std::string tag;    // its run's tag: the name without ".journal"
    bool first = true;
    // The copies handed over and not yet ended: a copy's end follows its hand-over, and only the
    // copies of the run's few connections are under way at once.
    std::unordered_map<std::int64_t, std::int64_t> handing;
    std::string folded;

    bool Asked(std::int64_t copy) const
    {
        return copy > 0 && copy <= INT_MAX && index.copiesWanted.count({tag, static_cast<int>(copy)}) != 0;
    }

    // False once the journal turns out not to be one of ours, or its written lines end.
    bool Line(std::string_view text)
    {
        // Room taken ahead is zeros, and no line holds one: the lines written end there.
        if (text.find('\0') != std::string_view::npos)
            return false;
        if (first) {
            first = false;
            return RunLine(text);
        }
        // Most lines are read as the journal writes them, without a parser: a hand-over's time,
        // and an end that names none of the addresses looked for. Any other goes to the parser.
        std::int64_t copy = 0, at = 0;
        if (ReadHandingLine(text, copy, at)) {
            handing[copy] = at;
            return true;
        }
        if (CopyNumber(text, copy) && !index.MayName(text, folded) && !Asked(copy)) {
            handing.erase(copy);
            return true;
        }
        CopyLine(Json::parse(text, nullptr, false));
        return true;
    }

    // The journal's first line: whether it is ours, and its run's From address.
    bool RunLine(std::string_view text)
    {
        const Json line = Json::parse(text, nullptr, false);
        const std::string* program = String(line, "program");
        std::int64_t version = 0;
        const bool ours = line.is_object() && program && *program == "quillet" && Integer(line, "journal", version) &&
                          version >= 1;
        if (ours) {
            const std::string* from = String(line, "from");
            index.runs.push_back({name, from ? ToLowerAscii(*from) : std::string()});
        }
        return ours;
    }

    // A copy's hand-over or end, parsed: the addresses it reached are sent to at its hand-over.
    void CopyLine(const Json& line)
    {
        std::int64_t copy = 0, at = 0;
        if (!line.is_object() || !Integer(line, "copy", copy))
            return;
        const std::string* state = String(line, "state");
        if (state && *state == "handing") {
            if (Integer(line, "at", at))
                handing[copy] = at;
            return;
        }
        const auto handed = handing.find(copy);
        at = handed == handing.end() ? INT64_MIN : handed->second;
        if (handed != handing.end())
            handing.erase(handed);
        const auto unknown = line.find("unknown");
        const bool reached = (state && *state == "delivered") ||
                             (unknown != line.end() && unknown->is_boolean() && unknown->get<bool>());
        const auto recipients = line.find("recipients");
        if (!reached || recipients == line.end() || !recipients->is_array())
            return;
        if (Asked(copy))
            if (std::string accepted = AcceptedFirst(*recipients); !accepted.empty())
                index.copyRecipients[{tag, static_cast<int>(copy)}] = std::move(accepted);
        for (const Json& pair : *recipients)
            Reached(pair, at);
    }

    // One [address, reply] of a copy that reached its server.
    void Reached(const Json& pair, std::int64_t at)
    {
        if (!pair.is_array() || pair.size() < 2 || !pair[0].is_string() || !pair[1].is_string())
            return;
        if (!COutcome::Code(ReplyCode(pair[1].get_ref<const std::string&>())).accepted)
            return;
        const auto wanted = index.sent.find(ToLowerAscii(pair[0].get_ref<const std::string&>()));
        if (wanted == index.sent.end())
            return;
        std::vector<CSent>& by = wanted->second;
        if (by.empty() || by.back().run != index.runs.size() - 1)
            by.push_back({index.runs.size() - 1, at});
        else
            by.back().at = std::max(by.back().at, at);
    }
};

bool CSentIndex::ReadJournal(const std::string& path, const std::string& name, std::string& failure)
{
    CReading reading(*this, name);
    const int error = ReadLines(path, kLongestLine, [&](std::string_view text) { return reading.Line(text); });
    if (error != 0) {
        failure = BounceText(kTextBounceJournalUnread, path, std::strerror(error));
        return false;
    }
    return true;
}

bool CSentIndex::MayName(std::string_view text, std::string& folded) const
{
    // Every string of the line is looked up as it stands, whatever its key or place; one holding an
    // escape is left to the parser to say what it is. A string without an '@' is no address
    // looked for, unless one of those has none.
    for (std::size_t at = text.find('"'); at != std::string_view::npos; at = text.find('"', at)) {
        std::size_t end = at + 1;
        bool address = keyWithoutAt;
        for (; end < text.size() && text[end] != '"'; ++end) {
            if (text[end] == '\\')
                return true;
            address = address || text[end] == '@';
        }
        if (end == text.size())
            return true;
        if (address) {
            folded.assign(text.substr(at + 1, end - at - 1));
            for (char& c : folded)
                c = ToLowerAscii(c);
            if (sent.count(folded) != 0)
                return true;
        }
        at = end + 1;
    }
    return false;
}

std::string CSentIndex::CopyRecipient(std::string_view tag, int number) const
{
    const auto found = copyRecipients.find({std::string(tag), number});
    return found == copyRecipients.end() ? "" : found->second;
}

std::string CSentIndex::ByTag(std::string_view tag, std::string_view address) const
{
    const auto found = sent.find(Key(address));
    if (found == sent.end())
        return "";
    const std::string name = std::string(tag) + ".journal";
    for (const CSent& by : found->second)
        if (runs[by.run].name == name)
            return name;
    return "";
}

std::string CSentIndex::ByRecipient(std::string_view address, const std::string* from) const
{
    const auto found = sent.find(Key(address));
    if (found == sent.end())
        return "";
    const std::string wantedFrom = from ? Key(*from) : std::string();
    const CSent* latest = nullptr;
    for (const CSent& by : found->second) {
        const CRun& run = runs[by.run];
        if (by.at < since || run.from.empty() || (from && run.from != wantedFrom))
            continue;
        if (!latest || by.at >= latest->at)
            latest = &by;
    }
    return latest ? runs[latest->run].name : "";
}
