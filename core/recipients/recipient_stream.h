// recipients/recipient_stream.h: the recipients of a run, given one at a time, so a table of a
// million rows is never held whole.
//
// A recipient table file is read through once when the run is put together: that pass checks it
// is a table as LoadTable would, counts the recipients ExpandRecipients would take from it, notes
// where every kCheckpointEvery-th recipient's row begins, and, when duplicates are discarded,
// decides for each acceptable address in the file whether it is the first of its kind (one bit
// each, through a CFoldedAddressSet that is dropped at the end of the pass). The run then reads
// the file again from the start, row by row, and gets exactly the recipients, names and rows
// ExpandRecipients would have given, in the same order. The file stays open for the run; a file
// that changed since it was counted stops the run instead of sending to other recipients.
//
// Memory: the bits (one for each acceptable address), a position for every kCheckpointEvery
// recipients, and the row being read; while counting, the duplicate set.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "message/mail_message.h"
#include "message/recipient_source.h"
#include "platform/user_interface.h"

class CRecipientStream : public CRecipientSource {
public:
    static constexpr std::size_t kCheckpointEvery = 1024;
    enum class Opened {
        Table,      // a delimited table with at least one data row; Count() recipients in it
        NotTable,   // read it as ExpandRecipients does: a plain list
        Failed,     // too many addresses to tell duplicates apart; `failure` says so
    };

    CRecipientStream() = default;
    ~CRecipientStream() override;
    CRecipientStream(const CRecipientStream&) = delete;
    CRecipientStream& operator=(const CRecipientStream&) = delete;

    Opened Open(const std::string& path, int discardDuplicates, std::string& failure);

    std::size_t Count() const override { return count; }
    bool Personalized() const override { return true; }
    const std::vector<std::string>& Header() const override { return header; }
    const std::string& Delimiter() const override { return delimiter; }
    const CRecipient& First() const override { return first; }
    bool Seek(std::size_t index, std::string& failure) override;
    bool Next(CRecipient& recipient, std::string& failure) override;

private:
    // Open's steps: the "Delimiter=" line and the header row (false: no table), then every data
    // row counted, with a checkpoint every kCheckpointEvery recipients.
    bool ReadHeader();
    Opened CountRows(std::string& failure);
    // The address the row's e-mail cell gives (the first entry accepted), into `recipient`;
    // false when it gives none. Counting decides with `seen`, reading with the bits.
    bool Accept(const std::vector<std::string>& fields, CRecipient& recipient, class CFoldedAddressSet* seen,
                bool& full);
    bool Changed() const;
    void Close();

    std::FILE* file = nullptr;
    std::string path;
    std::string delimiter;
    std::vector<std::string> header;
    std::size_t column = 0;        // the e-mail column (npos when there is none)
    bool discardDuplicates = true;
    std::vector<std::uint64_t> firstOfKind;   // a bit for each acceptable address, in file order
    struct CCheckpoint {
        long offset;          // where the search for the recipient begins: a line's start
        std::size_t entry;    // the number of acceptable addresses before it
    };
    std::vector<CCheckpoint> checkpoints;   // recipient k * kCheckpointEvery
    std::size_t count = 0;
    CRecipient first;
    std::size_t nextIndex = 0;   // the recipient Next gives
    std::size_t nextEntry = 0;   // the number of acceptable addresses before the read position
    bool positioned = false;
    std::string line;
    // The file as it was counted: a run must not read another one.
    bool identified = false;
    off_t size = 0;
    std::timespec modified{};
};

// ExpandRecipients for a run: the same recipients, but a recipient table file is read through a
// CRecipientStream put into message.recipientStream (recipientAddresses, recipientNames and
// recipientTable stay empty). Anything else is expanded as ExpandRecipients does.
int ExpandRecipientsStreamed(CMailMessage& message, const std::string& recipientInput, int discardDuplicates,
                             CUserInterface& ui);

// The recipients of `message`: its stream, or a source over the lists and table it holds (which
// must outlive the source).
std::shared_ptr<CRecipientSource> RecipientsOf(const CMailMessage& message);
