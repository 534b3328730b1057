/*
 * Serves a run's recipients one at a time, either from a table file or from the lists a message
 * holds. Open resets all state, opens the file, notes its size and modification time, and reads
 * the delimiter and header. CountRows then reads every row once through Accept. That pass counts
 * recipients, keeps a checkpoint every kCheckpointEvery recipients and, when duplicates are
 * discarded, sets a first-of-kind bit for each acceptable address using a CFoldedAddressSet it
 * drops afterwards. Seek jumps to the nearest checkpoint and Next reads on, with Accept deciding
 * from the bits; Changed stops either one if the open file was edited.
 */
#include "recipients/recipient_stream.h"

// System library
#include <sys/stat.h>

#include <cerrno>

// Utility library
#include "platform/bytes.h"
#include "platform/file_error.h"
#include "platform/files.h"
#include "platform/text.h"

// Application-specific
#include "recipients/address_set.h"
#include "recipients/recipient_table.h"
#include "recipients/recipients.h"
#include "platform/text_finder.h"

namespace {

constexpr std::string_view kDelimiterKey = "Delimiter=";

bool HoldsPathSeparator(std::string_view text)
{
    return text.find_first_of("/\\") != std::string_view::npos;
}

// The recipients a message holds, as a source.
class CHeldRecipients : public CRecipientSource {
public:
    explicit CHeldRecipients(const CMailMessage& message) : message(message) {}

    std::size_t Count() const override { return message.recipientAddresses.size(); }
    // rows[0] is the header, so a header plus at least one data row is needed; recipient i pairs
    // with rows[i + 1].
    bool Personalized() const override { return message.recipientTable.rows.size() >= 2; }
    const std::vector<std::string>& Header() const override
    {
        static const std::vector<std::string> none;
        return Personalized() ? message.recipientTable.rows[0] : none;
    }
    const std::string& Delimiter() const override { return message.recipientTable.delimiter; }
    // With no recipients this returns a default CRecipient, and it is filled only once.
    const CRecipient& First() const override
    {
        // Made when asked: a source is made for every look at a message's recipients.
        if (!firstMade && Count() > 0)
            Fill(0, first);
        firstMade = true;
        return first;
    }
    // Never fails: an index past Count just makes Next return false.
    bool Seek(std::size_t index, std::string&) override
    {
        next = index;
        return true;
    }
    bool Next(CRecipient& recipient, std::string& failure) override
    {
        failure.clear();
        if (next >= Count())
            return false;
        Fill(next++, recipient);
        return true;
    }

private:
    void Fill(std::size_t index, CRecipient& recipient) const
    {
        recipient.address = message.recipientAddresses[index];
        // The names list may be shorter than the addresses; a missing name is left empty.
        recipient.name = index < message.recipientNames.size() ? message.recipientNames[index] : std::string();
        const auto& rows = message.recipientTable.rows;
        if (Personalized() && index + 1 < rows.size())
            recipient.row = rows[index + 1];
        else
            recipient.row.clear();
    }

    const CMailMessage& message;
    mutable CRecipient first;
    mutable bool firstMade = false;
    std::size_t next = 0;
};

bool IsSeparator(char c) { return c == ',' || c == ';'; }

}  // namespace

CRecipientStream::~CRecipientStream() { Close(); }

void CRecipientStream::Close()
{
    if (file)
        std::fclose(file);
    file = nullptr;
}

CRecipientStream::Opened CRecipientStream::Open(const std::string& recipientPath, int discard, std::string& failure)
{
    // Open may be called again, so earlier checkpoints, bits and counts are dropped before
    // anything is read.
    Close();
    firstOfKind.clear();
    checkpoints.clear();
    count = nextIndex = nextEntry = 0;
    positioned = identified = false;
    first = CRecipient();
    path = recipientPath;
    discardDuplicates = discard != 0;
    int errorNumber = 0;
    file = OpenRecipientFile(path, errorNumber);
    if (!file)
        return Opened::NotTable;
    // identified stays false when fstat fails, as for a stream made by fmemopen, and Changed then
    // never reports a change.
    if (struct stat status{}; ::fstat(::fileno(file), &status) == 0) {
        identified = true;
        size = status.st_size;
        modified = status.st_mtim;
    }

    // As LoadTable: "Delimiter=" and a separator, a header row, at least one data row.
    if (!ReadHeader())
        return Opened::NotTable;
    return CountRows(failure);
}

bool CRecipientStream::ReadHeader()
{
    if (!ReadLine(file, line) || !StartsWithNoCase(line, kDelimiterKey))
        return false;
    delimiter = line.substr(kDelimiterKey.size());
    // A literal backslash-t in the file stands for a tab.
    ReplaceAll(delimiter, "\\t", "\t");
    if (delimiter.empty() || !ReadLine(file, line) || SplitFields(line, header, delimiter) == 0)
        return false;
    column = std::string::npos;
    // Takes the first column whose lowercased name contains "email" or "e-mail", so "E-Mail
    // Address" matches; with none, column stays npos and Accept rejects every row.
    for (std::size_t c = 0; c < header.size() && column == std::string::npos; ++c) {
        const std::string name = ToLowerAscii(header[c]);
        if (name.find("email") != name.npos || name.find("e-mail") != name.npos)
            column = c;
    }
    return true;
}

CRecipientStream::Opened CRecipientStream::CountRows(std::string& failure)
{
    std::vector<std::string> fields;
    CFoldedAddressSet seen;
    std::size_t dataRows = 0;
    CRecipient recipient;
    // Checkpoint 0 is where the first data row begins, with no entries before it.
    checkpoints.push_back({std::ftell(file), 0});
    while (ReadLine(file, line)) {
        if (SplitFields(line, fields, delimiter) == 0)
            continue;
        // Rows with no acceptable address still count here, so a table whose rows all lack one is
        // still a Table with Count 0.
        ++dataRows;
        bool full = false;
        if (!Accept(fields, recipient, discardDuplicates ? &seen : nullptr, full)) {
            if (full) {
                failure = FileErrorText(ENOMEM, path);
                return Opened::Failed;
            }
            continue;
        }
        if (count++ == 0) {
            first = recipient;
            first.row = fields;
        }
        // After recipient 1023 is read, count is 1024 and checkpoints[1] records the next line's
        // start together with nextEntry.
        if (count % kCheckpointEvery == 0)
            checkpoints.push_back({std::ftell(file), nextEntry});
    }
    // A read error or a table with no data rows falls back to reading the file as a plain list.
    if (std::ferror(file) || dataRows == 0)
        return Opened::NotTable;
    // positioned stays false, so the first Next seeks to checkpoint 0, which restores nextEntry
    // anyway.
    nextEntry = 0;
    return Opened::Table;
}

bool CRecipientStream::Accept(const std::vector<std::string>& fields, CRecipient& recipient, CFoldedAddressSet* seen,
                              bool& full)
{
    if (column >= fields.size())
        return false;
    // The row goes to the first entry of its cell that is acceptable and, when duplicates are
    // discarded, the first of its kind (recipients.h).
    const std::string_view cell = fields[column];
    std::size_t pos = 0;
    while (pos < cell.size()) {
        std::size_t end = pos;
        // A backslash escapes the next character and a doubled backslash cancels itself, so in
        // "A\,B <a@x>, c@y" the first entry runs up to the second comma.
        for (bool escaped = false; end < cell.size() && (escaped || !IsSeparator(cell[end])); ++end)
            escaped = cell[end] == '\\' && !escaped;
        recipient.name.assign(cell.substr(pos, end - pos));
        // Step over the separator, so "a@x;b@y" gives "a@x" and then starts at position 4.
        pos = end == cell.size() ? end : end + 1;
        if (!ParseAddress(recipient.name, recipient.address))
            continue;
        if (!discardDuplicates)
            return true;
        // Entries are numbered over every acceptable address in file order, in both passes alike,
        // so reading finds the bit that counting set as long as nextEntry is restored from a
        // checkpoint.
        const std::size_t entry = nextEntry++;
        bool firstKind = false;
        if (seen) {
            const CFoldedAddressSet::Added added = seen->Add(recipient.address);
            if (added == CFoldedAddressSet::Added::Full) {
                full = true;
                return false;
            }
            firstKind = added == CFoldedAddressSet::Added::New;
            // Entries arrive one at a time in order, so a single new word is enough when entry
            // reaches the next multiple of 64, for example entry 64 opens word 1.
            if (entry / 64 >= firstOfKind.size())
                firstOfKind.push_back(0);
            if (firstKind)
                firstOfKind[entry / 64] |= std::uint64_t{1} << (entry % 64);
        } else {
            // An entry past the stored bits counts as not first of its kind.
            firstKind = entry / 64 < firstOfKind.size() && (firstOfKind[entry / 64] >> (entry % 64) & 1) != 0;
        }
        // A duplicate entry does not end the row: the next entry in the same cell is tried.
        if (firstKind)
            return true;
    }
    return false;
}

bool CRecipientStream::Changed() const
{
    if (!identified)
        return false;   // converted into memory when it was opened: it cannot change
    // Replaced under its name (an editor's save), the counted file stays open here and unchanged:
    // only a change to the open file itself matters.
    struct stat status{};
    if (::fstat(::fileno(file), &status) != 0)
        return true;
    // Both size and modification time, to the nanosecond, must match what Open recorded.
    return status.st_size != size || status.st_mtim.tv_sec != modified.tv_sec ||
           status.st_mtim.tv_nsec != modified.tv_nsec;
}

bool CRecipientStream::Seek(std::size_t index, std::string& failure)
{
    failure.clear();
    if (!file) {
        failure = FileErrorText(EBADF, path);
        return false;
    }
    if (Changed()) {
        failure = FillText(kTextRecipientsChanged, path);
        return false;
    }
    // With nextIndex at 5000, index 5500 reads on 500 rows, while index 7000 goes to checkpoint 6
    // (6144) and reads 856.
    if (positioned && index >= nextIndex && index - nextIndex < kCheckpointEvery) {
        // Near ahead: reading on is cheaper than going back to a checkpoint.
    } else {
        // The checkpoint is index / kCheckpointEvery, clamped to the last one kept; index 2500
        // gives k = 2 and nextIndex 2048.
        const std::size_t k = std::min(index / kCheckpointEvery, checkpoints.size() - 1);
        // A previous read may have reached end of file; its flag is cleared before seeking.
        clearerr(file);
        if (std::fseek(file, checkpoints[k].offset, SEEK_SET) != 0) {
            failure = FileErrorText(errno, path);
            return false;
        }
        nextIndex = k * kCheckpointEvery;
        nextEntry = checkpoints[k].entry;
        positioned = true;
    }
    CRecipient skipped;
    while (nextIndex < index && nextIndex < count)
        if (!Next(skipped, failure))
            return false;
    // Past Count, nextIndex still becomes index, so the next call to Next returns false.
    nextIndex = std::max(nextIndex, index);
    return true;
}

bool CRecipientStream::Next(CRecipient& recipient, std::string& failure)
{
    failure.clear();
    if (!positioned && !Seek(0, failure))
        return false;
    if (nextIndex >= count)
        return false;
    // A file edited in place while the run reads it is seen within a checkpoint's rows.
    if (nextIndex % kCheckpointEvery == 0 && nextIndex > 0 && Changed()) {
        failure = FillText(kTextRecipientsChanged, path);
        return false;
    }
    bool full = false;
    for (;;) {
        if (!ReadLine(file, line)) {
            // Fewer rows than were counted: the file is not the one counted.
            failure = std::ferror(file) ? FileErrorText(errno ? errno : EIO, path) : FillText(kTextRecipientsChanged, path);
            return false;
        }
        // With no set passed, Accept decides duplicates from the bits; rows without an acceptable
        // address are skipped just as they were when counting.
        if (SplitFields(line, recipient.row, delimiter) > 0 && Accept(recipient.row, recipient, nullptr, full))
            break;
    }
    ++nextIndex;
    return true;
}

int ExpandRecipientsStreamed(CMailMessage& message, const std::string& recipientInput, int discardDuplicates,
                             CUserInterface& ui)
{
    // Cleared first so that a fallback to ExpandRecipients leaves no stream behind.
    message.recipientStream.reset();
    if (HoldsPathSeparator(recipientInput) && GetFileStatus(recipientInput).exists) {
        auto stream = std::make_shared<CRecipientStream>();
        std::string failure;
        switch (stream->Open(recipientInput, discardDuplicates, failure)) {
        case CRecipientStream::Opened::Table:
            message.recipientInput = recipientInput;
            message.recipientAddresses.clear();
            message.recipientNames.clear();
            message.recipientTable = CRecipientTable();
            // A table with no acceptable recipients returns 0, with the message's lists already
            // cleared.
            if (stream->Count() == 0)
                return 0;
            message.recipientStream = std::move(stream);
            return 1;
        case CRecipientStream::Opened::Failed:
            ui.ShowMessage(failure);
            return 0;
        case CRecipientStream::Opened::NotTable:
            // Not a table: the same file is expanded as a plain list below.
            break;
        }
    }
    return ExpandRecipients(message, recipientInput, discardDuplicates, ui);
}

std::shared_ptr<CRecipientSource> RecipientsOf(const CMailMessage& message)
{
    if (message.recipientStream)
        return message.recipientStream;
    // The held source refers to `message`, so the message must outlive the returned pointer.
    return std::make_shared<CHeldRecipients>(message);
}
