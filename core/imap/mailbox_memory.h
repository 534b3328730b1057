// imap/mailbox_memory.h: what the bounce scan remembers of each IMAP mailbox between scans, in
// $XDG_STATE_HOME/quillet/mailboxes.json (normally ~/.local/state/quillet/).
//
// For each mailbox (its scheme, user, host and port) and folder: the folder's UIDVALIDITY, the
// last UID the scan has finished with, and the UIDs a move was under way for when the scan
// stopped, so the next scan reads only new mail and finishes that move. Messages keep their UIDs
// only as long as the folder keeps its UIDVALIDITY (RFC 9051 2.3.1.1): a mark of another
// UIDVALIDITY counts for nothing, and the scan reads everything again.
//
// Saved as every file a user cannot afford to lose (storage/file_io.h: temporary file, fsync,
// rename), readable by its owner only. A file that is missing is an empty memory; one that
// cannot be read, or is not the memory's JSON, is a failure naming the file: forgetting it
// silently would read a whole mailbox again.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct CMailboxMark {
    std::uint32_t uidValidity = 0;
    std::uint32_t lastUid = 0;              // every UID up to this one is dealt with
    std::vector<std::uint32_t> moving;      // a move that may not have finished

    bool operator==(const CMailboxMark&) const = default;
};

class CMailboxMemory {
public:
    // Where the memory lives; empty when neither XDG_STATE_HOME nor HOME says.
    static std::string DefaultPath();
    // The name a mailbox is remembered under: "imaps://ann@mail.example.org:993".
    static std::string MailboxName(const std::string& scheme, const std::string& user, const std::string& host, int port);

    bool Load(const std::string& path, std::string& failure);
    // The mark of `folder` of `mailbox` that holds for a folder whose UIDVALIDITY is now
    // `uidValidity`: the one kept when it is that one, else a fresh one (nothing read yet).
    CMailboxMark Mark(const std::string& mailbox, const std::string& folder, std::uint32_t uidValidity) const;
    void SetMark(const std::string& mailbox, const std::string& folder, const CMailboxMark& mark);
    bool Save(std::string& failure) const;

    const std::string& Path() const { return path; }

private:
    struct CEntry {
        std::string mailbox;
        std::string folder;
        CMailboxMark mark;
    };
    std::string path;
    std::vector<CEntry> entries;
};
