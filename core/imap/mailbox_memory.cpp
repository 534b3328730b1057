/*
 * Keeps, per mailbox name and folder, the folder's UIDVALIDITY, last finished UID and the UIDs of
 * an unfinished move, as one JSON object whose "mailboxes" array holds one object per entry. Load
 * fills the list and remembers the path, Mark and SetMark work on the list in memory, and Save
 * writes the whole list back to that path, so a path must be set by Load before Save.
 */
#include "imap/mailbox_memory.h"

#include <cerrno>

#include <nlohmann/json.hpp>

#include "net/mailbox_texts.h"
#include "platform/charset.h"
#include "platform/file_error.h"
#include "platform/files.h"
#include "storage/file_io.h"

namespace {

using Json = nlohmann::json;

// Accepts only a JSON unsigned integer that fits 32 bits; a negative, fractional, string or null
// value, or one above 4294967295, gives false and leaves uid as it was.
bool Uid(const Json& value, std::uint32_t& uid)
{
    if (!value.is_number_unsigned() || value.get<std::uint64_t>() > 0xFFFFFFFFull)
        return false;
    uid = static_cast<std::uint32_t>(value.get<std::uint64_t>());
    return true;
}

} // namespace

std::string CMailboxMemory::DefaultPath() { return XdgUserPath("XDG_STATE_HOME", ".local/state", "quillet/mailboxes.json"); }

std::string CMailboxMemory::MailboxName(const std::string& scheme, const std::string& user, const std::string& host, int port)
{
    const std::string bracketed = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    return scheme + "://" + user + "@" + bracketed + ":" + std::to_string(port);
}

bool CMailboxMemory::Load(const std::string& file, std::string& failure)
{
    // The path is kept before any check, so a later Save writes this same file even when loading
    // it fails.
    path = file;
    entries.clear();
    if (path.empty()) {
        failure = MailboxText(kTextMailboxMemoryNoPath);
        return false;
    }
    const CFileContent read = ReadWholeFile(path);
    // ENOENT returns success with the list already cleared above.
    if (read.error == ENOENT)
        return true;
    if (read.error != 0) {
        failure = MailboxText(kTextMailboxMemoryUnreadable, path, FileErrorText(read.error, path));
        return false;
    }
    const Json json = Json::parse(read.content, nullptr, false);
    const auto list = json.is_object() ? json.find("mailboxes") : json.end();
    if (json.is_discarded() || !json.is_object() || list == json.end() || !list->is_array()) {
        failure = MailboxText(kTextMailboxMemoryUnreadable, path, "not JSON with a list of mailboxes");
        return false;
    }
    for (const Json& item : *list) {
        CEntry entry;
        const auto mailbox = item.is_object() ? item.find("mailbox") : item.end();
        const auto folder = item.is_object() ? item.find("folder") : item.end();
        // Short-circuiting keeps value() to objects holding both strings; an absent "uidvalidity"
        // or "last" reaches Uid as null and fails.
        bool valid = mailbox != item.end() && mailbox->is_string() && folder != item.end() && folder->is_string() &&
                     Uid(item.value("uidvalidity", Json()), entry.mark.uidValidity) &&
                     Uid(item.value("last", Json()), entry.mark.lastUid);
        // An absent "moving" counts as an empty list; a present one that is not an array fails the
        // entry.
        const Json moving = valid ? item.value("moving", Json::array()) : Json();
        valid = valid && moving.is_array();
        // Stops at the first UID that Uid rejects; that entry is then dropped whole, so the pushed
        // value never survives.
        for (std::size_t i = 0; valid && i < moving.size(); ++i) {
            std::uint32_t uid = 0;
            valid = Uid(moving[i], uid);
            entry.mark.moving.push_back(uid);
        }
        if (!valid) {
            failure = MailboxText(kTextMailboxMemoryUnreadable, path, "an entry that is not a mailbox's mark");
            // Loading is all or nothing: one bad entry empties the list.
            entries.clear();
            return false;
        }
        entry.mailbox = mailbox->get<std::string>();
        entry.folder = folder->get<std::string>();
        entries.push_back(std::move(entry));
    }
    return true;
}

CMailboxMark CMailboxMemory::Mark(const std::string& mailbox, const std::string& folder, std::uint32_t uidValidity) const
{
    // Names are kept as UTF-8, as JSON must hold them.
    const std::string name = ToUtf8(mailbox);
    const std::string inside = ToUtf8(folder);
    // The first entry matching all three wins; one with the right names but another UIDVALIDITY is
    // passed over.
    for (const CEntry& entry : entries)
        if (entry.mailbox == name && entry.folder == inside && entry.mark.uidValidity == uidValidity)
            return entry.mark;
    // A fresh mark has lastUid 0 and no moving UIDs, so the whole folder counts as unread.
    CMailboxMark fresh;
    fresh.uidValidity = uidValidity;
    return fresh;
}

void CMailboxMemory::SetMark(const std::string& mailbox, const std::string& folder, const CMailboxMark& mark)
{
    const std::string name = ToUtf8(mailbox);
    const std::string inside = ToUtf8(folder);
    for (CEntry& entry : entries) {
        // Matches on the names only, so a mark under a new UIDVALIDITY replaces the old entry
        // instead of adding a second one for the folder.
        if (entry.mailbox == name && entry.folder == inside) {
            entry.mark = mark;
            return;
        }
    }
    entries.push_back({name, inside, mark});
}

bool CMailboxMemory::Save(std::string& failure) const
{
    if (path.empty()) {
        failure = MailboxText(kTextMailboxMemoryNoPath);
        return false;
    }
    Json list = Json::array();
    for (const CEntry& entry : entries)
        list.push_back({{"mailbox", entry.mailbox}, {"folder", entry.folder}, {"uidvalidity", entry.mark.uidValidity},
                        {"last", entry.mark.lastUid}, {"moving", entry.mark.moving}});
    const std::string text = Json{{"mailboxes", list}}.dump(1, '\t') + "\n";
    int error = MakeParentFolders(path);
    // A ReplaceFile failure that reports no error code still becomes EIO, so it is never taken as
    // success.
    if (error == 0 && !ReplaceFile(path, {text}, CFileAccess::OwnerOnly, &error) && error == 0)
        error = EIO;
    if (error != 0) {
        failure = MailboxText(kTextMailboxMemoryNotWritten, path, FileErrorText(error, path));
        return false;
    }
    return true;
}
