// storage/line_reader.h: walks text held in memory one line at a time. A line runs up to the next
// LF or the end of the text; the LF and then one CR before it are dropped, so LF-only files read
// like CR LF ones.
#pragma once

#include <string_view>

class CLineReader {
public:
    explicit CLineReader(std::string_view text) : text(text) {}

    // The next line, false when the text is used up.
    bool Next(std::string_view& line)
    {
        if (position >= text.size())
            return false;
        std::size_t end = text.find('\n', position);
        std::size_t next = end == std::string_view::npos ? text.size() : end + 1;
        line = text.substr(position, (end == std::string_view::npos ? text.size() : end) - position);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        position = next;
        return true;
    }

    // A missing line reads as empty.
    std::string_view NextOrEmpty()
    {
        std::string_view line;
        return Next(line) ? line : std::string_view();
    }

    std::string_view Rest() const { return text.substr(position); }

private:
    std::string_view text;
    std::size_t position = 0;
};
