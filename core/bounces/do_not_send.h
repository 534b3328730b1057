// bounces/do_not_send.h: the user's do-not-send list, the addresses no run sends to.
//
// One file per user, $XDG_DATA_HOME/quillet/do-not-send.txt (~/.local/share/quillet/): a line per
// address, "address<TAB>reason<TAB>YYYY-MM-DD"; a line starting with '#' is a comment. Addresses
// compare with ASCII letter case folded; any other byte compares as it is, so a file in another
// charset than UTF-8 still works and is never converted.
//
// The file belongs to the user, who may edit it by hand: adding and removing change only the lines
// of the addresses concerned, and every other byte (comments, blank lines, junk, CRLF ends, a
// missing last line end) stays as it was. A line whose first field is not an address is junk:
// it is kept, matches nothing, and is named in Warnings(). The file is replaced whole (a temporary
// file, fsync, rename: file_io.h), so a crash leaves the old list or the new one, never half.
#pragma once

#include <cstddef>
#include <ctime>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

// The list's path: empty when neither XDG_DATA_HOME nor HOME is set.
std::string DoNotSendPath();

struct CDoNotSendEntry {
    std::string address;   // as written
    std::string reason;
    std::string date;
};

class CDoNotSendList {
public:
    // Reads `path`; a missing file is an empty list. False with `failure` for one that exists but
    // cannot be read.
    bool Load(const std::string& path, std::string& failure);
    // Writes the list back (creating its folder); false with `failure`, the old file unchanged.
    bool Save(std::string& failure) const;

    bool Contains(std::string_view address) const;
    bool Empty() const { return folded.empty(); }
    // Adds a line for `address` (its reason and the date `when`, UTC) unless it is listed already.
    // False when it was; `address` must be acceptable (AcceptableAddress).
    bool Add(std::string_view address, std::string_view reason, std::time_t when);
    // Takes out every line of `address`; false when there was none.
    bool Remove(std::string_view address);

    std::vector<CDoNotSendEntry> Entries() const;
    // One text for each junk line, naming the file and the line.
    const std::vector<std::string>& Warnings() const { return warnings; }
    const std::string& Path() const { return path; }

    // An address a line may hold: an '@' with something before and after it, no blank, no control
    // byte, no '<' or '>'.
    static bool AcceptableAddress(std::string_view address);

private:
    struct CLine {
        std::string bytes;      // the line with its end, as read or written
        std::string folded;     // its address, folded; empty for a comment, blank or junk line
    };
    void Index();

    std::string path;
    std::vector<CLine> lines;
    std::unordered_set<std::string> folded;
    std::vector<std::string> warnings;
};
