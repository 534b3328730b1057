// bounces/sent_index.h: which of this program's runs handed an address a copy, as their journals
// say (delivery/journal.h). The bounce scan's proof that a report answers one of its runs.
//
// Built once per scan for the addresses the scan's reports name: each journal is read once, a
// line at a time through one buffer, and only what concerns those addresses is kept, so a journal
// of a million copies costs the memory of one of ten. Addresses compare with ASCII letter case
// folded, byte for byte otherwise.
//
// An address was handed a copy when the server accepted it (a 2xx reply to its RCPT) for a copy
// whose end of data was accepted or whose fate is unknown: one refused, or whose copy was refused,
// was sent nothing. When it was handed over is the time of the copy's "handing" line before it.
//
// Journals read: the ones whose tag (the file name without ".journal") a report carries, whatever
// their age, and every other one modified within the window: a journal's writer keeps its
// modification time within seconds of its last hand-over. Anything else in the folder (another
// program's file, a folder or a pipe by such a name) is no journal and answers nothing. A journal
// whose first line does not say its run's From address (one written before journals did) answers
// by its tag alone: nothing in it can show that a returned message was its run's. An unsubscribe
// request names its copy by tag and number: that copy's recipient, as the journal says.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

class CSentIndex {
public:
    static constexpr std::int64_t kWindowMs = 30LL * 24 * 3600 * 1000;
    // Copies by their run's tag and their number in its journal (from 1).
    using CCopyNames = std::set<std::pair<std::string, int>>;

    // Reads the journals in `folder` for `addresses` (as reports write them), those tagged with one
    // of `tags` and those of the window before `nowMs` (ms since the epoch); and, whatever their
    // age, the journals of `copies` for the recipient each of those copies was handed. A folder
    // that does not exist holds none. False with `failure` naming the folder or journal that could
    // not be read.
    bool Build(const std::string& folder, const std::vector<std::string>& addresses, const std::set<std::string>& tags,
               std::int64_t nowMs, std::string& failure, const CCopyNames& copies = {});

    // The journal (its file name) of the run tagged `tag`, when that run handed `address` a copy;
    // "" when not.
    std::string ByTag(std::string_view tag, std::string_view address) const;
    // The journal of the run that last handed `address` a copy within the window and whose From
    // address is `from` (null: any run that says its From; empty: none); "" when none did.
    std::string ByRecipient(std::string_view address, const std::string* from) const;

    // The recipient (the first address of its envelope, as the journal stores it) that copy
    // `number` of the run tagged `tag` was handed, the server accepting it; "" when it was not, or
    // the copy was not asked for.
    std::string CopyRecipient(std::string_view tag, int number) const;

private:
    struct CRun {
        std::string name;    // the journal's file name
        std::string from;    // its From address, as the journal stores it, folded; "" when not said
    };
    struct CSent {
        std::size_t run;
        std::int64_t at;     // the latest hand-over to the address; INT64_MIN when the journal has none
    };
    // Whether a line may name an address looked for: false only when none of its strings is one.
    // `folded` is room for a string's folded form.
    bool MayName(std::string_view text, std::string& folded) const;
    // Reads one journal; false with `failure` when it cannot be read.
    bool ReadJournal(const std::string& path, const std::string& name, std::string& failure);
    struct CReading;

    std::vector<CRun> runs;
    // Folded address, as a journal stores it (each byte one character) -> the runs that sent to it.
    std::unordered_map<std::string, std::vector<CSent>> sent;
    std::int64_t since = 0;
    bool keyWithoutAt = false;   // an address looked for has no '@'
    CCopyNames copiesWanted;
    std::map<std::pair<std::string, int>, std::string> copyRecipients;
};
