// The refused recipients of a run, written beside its journal (journal.h).
#include "delivery/journal.h"

#include <fcntl.h>

#include <cerrno>
#include <map>

#include "platform/file_error.h"
#include "platform/files.h"
#include "recipients/recipient_stream.h"

// Returns the path written, or empty both when nothing was refused and when writing failed; only a
// failure sets `failure`.
std::string WriteRefusedList(const CJournal& journal, const CMailMessage& message, std::string& failure)
{
    if (journal.Refused().empty())
        return "";
    const std::shared_ptr<CRecipientSource> recipients = RecipientsOf(message);
    const bool personalized = recipients->Personalized();
    const std::string& delimiter = recipients->Delimiter();
    auto row = [&](std::string& content, const std::vector<std::string>& cells) {
        for (std::size_t i = 0; i < cells.size(); ++i)
            content += (i ? delimiter : std::string()) + cells[i];
        content += "\r\n";
    };
    std::string content;
    if (personalized) {
        // A personalized list starts with a "Delimiter=" line, with a tab spelled as \t, followed
        // by the header row.
        content = "Delimiter=" + (delimiter == "\t" ? std::string("\\t") : delimiter) + "\r\n";
        row(content, recipients->Header());
    }
    // The refused are read again from the recipients in their order (a table is not held), then
    // listed in the order they were refused.
    std::map<std::size_t, std::string> lines;
    // The map sorts the refused indices in ascending order, so the source is read in order, and an
    // index refused twice gets one entry.
    for (std::size_t index : journal.Refused())
        lines.emplace(index, std::string());
    CRecipient recipient;
    std::string readFailure;
    for (auto& [index, line] : lines) {
        // A seek or read that stops without failure text ends the reading; refused recipients not
        // reached stay empty and add nothing to the list.
        if (!recipients->Seek(index, readFailure) || !recipients->Next(recipient, readFailure)) {
            if (!readFailure.empty()) {
                failure = readFailure;
                return "";
            }
            break;
        }
        if (personalized)
            row(line, recipient.row);
        else
            line = recipient.address + "\r\n";
    }
    // The second pass restores the order of refusal, and an index refused twice is listed twice.
    for (std::size_t index : journal.Refused())
        content += lines[index];
    std::string path = journal.Path();
    // Example: "run.journal" becomes "run.refused.csv", or "run.refused.txt" for a list that is
    // not personalized.
    path = path.substr(0, path.size() - std::string(".journal").size()) + (personalized ? ".refused.csv" : ".refused.txt");
    // O_TRUNC replaces an earlier list at the same path; mode 0600 keeps the file to its owner.
    CFileDescriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    const int error = file.IsOpen() ? WriteAll(file.Get(), content) : errno;
    if (error != 0) {
        failure = FileErrorText(error, path);
        return "";
    }
    return path;
}
