// sent_journal.h: journals of runs as their lines stand in the file (delivery/journal.h), for the
// tests of the bounce scan: a first line naming the run's From address (or none, as journals did
// before they kept it), then for each copy a line as it was handed over and one as the server
// took it for its one address. The file's modification time is set as the journal's writer
// keeps it: the time of its last line.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "support/test_files.h"

struct CSentCopy {
    std::string address;
    std::int64_t at;   // ms since the epoch
};

inline std::string JsonText(const std::string& bytes)
{
    std::string text = "\"";
    for (char c : bytes) {
        if (c == '"' || c == '\\')
            text += '\\';
        text += c;
    }
    return text + "\"";
}

inline void WriteSentJournal(const std::string& path, const std::string& from, const std::vector<CSentCopy>& copies)
{
    std::string text = "{\"copySize\":0," + (from.empty() ? std::string() : "\"from\":" + JsonText(from) + ",") +
                       "\"journal\":1,\"list\":\"/home/ann/club.lst\",\"message\":\"welcome\",\"program\":\"quillet\","
                       "\"recipients\":\"./members.csv\",\"sources\":[],\"started\":\"2026-12-01T09:00:00Z\"}\n";
    std::int64_t last = 0;
    for (std::size_t i = 0; i < copies.size(); ++i) {
        const std::string number = std::to_string(i + 1);
        text += "{\"copy\":" + number + ",\"state\":\"handing\",\"at\":" + std::to_string(copies[i].at) + ",\"rcpt\":1}\n";
        text += "{\"copy\":" + number + ",\"state\":\"delivered\",\"recipients\":[[" + JsonText(copies[i].address) +
                ",\"250 2.1.5 Ok\"]],\"data\":\"250 2.0.0 Ok: queued\"}\n";
        last = std::max(last, copies[i].at);
    }
    WriteFile(path, text);
    const timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(last / 1000), 0}};
    ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}
