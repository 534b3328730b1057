// The fingerprints of the files a run's copies are composed from, and what changed since
// (journal.h).
#include "delivery/journal.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <vector>

#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include "recipients/recipient_stream.h"
#include "recipients/recipient_table.h"

namespace {

std::string Hex(const unsigned char (&digest)[SHA256_DIGEST_LENGTH])
{
    static const char hex[] = "0123456789abcdef";
    std::string text;
    for (unsigned char byte : digest) {
        text += hex[byte >> 4];
        text += hex[byte & 0xF];
    }
    return text;
}

// OpenSSL's SHA-256 uses the processor's SHA instructions: a large recipient file is hashed at every
// run, and Qt's portable one took a fifth of a short run's time. The direct form, not EVP: fetching
// a digest through the providers costs a short run more than hashing its files.
std::string Sha256(const std::string& file)
{
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return "";
    SHA256_CTX context;
    SHA256_Init(&context);
    std::vector<char> buffer(1 << 16);
    bool good = true;
    for (ssize_t n; good && (n = ::read(fd, buffer.data(), buffer.size())) != 0;) {
        if (n > 0)
            SHA256_Update(&context, buffer.data(), static_cast<std::size_t>(n));
        else
            good = errno == EINTR;
    }
    ::close(fd);
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256_Final(digest, &context);
    return good ? Hex(digest) : "";
}

// What a run sends of the definition itself: its fields, its attachment paths and its body, each
// after its length so that no two definitions run together alike. Not the file's bytes: the
// settings dialog's OK writes every message file again, with a new Date line and the header block
// in its own order, and the copies it makes are the same.
std::string DefinitionSha256(const CMailMessage& message)
{
    SHA256_CTX context;
    SHA256_Init(&context);
    auto add = [&context](std::string_view field) {
        const std::string length = std::to_string(field.size()) + ":";
        SHA256_Update(&context, length.data(), length.size());
        SHA256_Update(&context, field.data(), field.size());
    };
    for (const std::string* field : {&message.from, &message.to, &message.subject, &message.cc, &message.bcc,
                                     &message.organization, &message.replyTo, &message.readReceiptTo,
                                     &message.returnReceiptTo, &message.customHeaders})
        add(*field);
    add(message.urgent ? "urgent" : "normal");
    add(std::to_string(message.attachments.size()));
    for (const std::string& path : message.attachments)
        add(path);
    add(message.body);
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256_Final(digest, &context);
    return Hex(digest);
}

}  // namespace

std::vector<CJournalSource> Fingerprint(const CMailMessage& message, const std::string& recipientsFile)
{
    std::vector<std::string> files{message.filePath};
    if (!recipientsFile.empty())
        files.push_back(recipientsFile);
    // A personalized run's attachment paths may name table columns: every row's own file counts.
    std::set<std::string> attachments;
    const std::shared_ptr<CRecipientSource> recipients = RecipientsOf(message);
    if (!recipients->Personalized() || message.attachments.empty()) {
        attachments.insert(message.attachments.begin(), message.attachments.end());
    } else {
        // Read as the run reads them: a table is never held whole. One that cannot be read
        // fingerprints the rows read, and the run itself meets the failure.
        CRecipient recipient;
        std::string failure;
        bool read = recipients->Seek(0, failure);
        while (read && recipients->Next(recipient, failure)) {
            for (const std::string& attachment : message.attachments) {
                std::string path = attachment;
                SubstituteFields(recipients->Header(), &recipient.row, path);
                attachments.insert(std::move(path));
            }
        }
    }
    files.insert(files.end(), attachments.begin(), attachments.end());
    std::vector<CJournalSource> sources;
    sources.push_back({message.filePath, DefinitionSha256(message), true});
    for (auto file = files.begin() + 1; file != files.end(); ++file)
        sources.push_back({*file, Sha256(*file)});
    return sources;
}

std::optional<std::string> ChangedSince(const CJournalHeader& header, const std::vector<CJournalSource>& now, int copySize)
{
    for (std::size_t i = 0; i < std::max(now.size(), header.sources.size()); ++i) {
        const bool same = i < now.size() && i < header.sources.size() && now[i].path == header.sources[i].path &&
                          (now[i].sha256 == header.sources[i].sha256 ||
                           // Journals of earlier versions fingerprinted the message file whole.
                           (now[i].definition && Sha256(now[i].path) == header.sources[i].sha256));
        if (!same)
            return i < header.sources.size() ? header.sources[i].path : now[i].path;
    }
    if (header.copySize != copySize)
        return "the copy size";
    return std::nullopt;
}
