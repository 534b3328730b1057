// message/mail_message.h: the message definition record and the ordered list of them.
// CMailMessage holds one saved definition (the stored fields) plus the working state of one send
// run. Copying copies the definition and the output fields but never the working lists
// (toHeader, recipientAddresses, recipientNames, recipientTable, recipientStream): a target keeps its own, and a
// copy-constructed record starts with them empty. Operations on the record live with their
// subsystems: expansion in recipients/, BuildHeader in mime/, Load and Save in storage/.
#pragma once

#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "message/copy_signer.h"
#include "message/recipient_source.h"
#include "message/recipient_table.h"

inline constexpr const char* kDefaultBoundary = "=====Message-Boundary-324967====";

class CMailMessage;
struct CBodyTemplate;   // mime/body_format.h
class CUnsubscribeKey;  // mime/unsubscribe_token.h

// A member of CMailMessage that belongs to one send run and stays behind when its record is
// copied: a copy starts with an empty value and an assignment leaves the target's own. The
// record's copy operations can then be the compiler's, so a field added later is copied without
// anyone having to remember it. Used like the member type itself. Only the record may copy one as
// a whole, so `a.toHeader = b.toHeader` does not compile instead of silently doing nothing;
// convert to the member type to copy a value across.
template <typename T>
class CRunState : public T {
public:
    CRunState() = default;
    using T::operator=;

private:
    friend class CMailMessage;
    CRunState(const CRunState&) : T() {}
    CRunState& operator=(const CRunState&) { return *this; }
};

class CMailMessage {
public:
    CMailMessage() = default;
    // Moves copy as well: a record moved from keeps its definition.
    CMailMessage(const CMailMessage& other) = default;
    CMailMessage& operator=(const CMailMessage& other) = default;
    virtual ~CMailMessage() = default;

    // Empties the definition and the recipient lists; keeps boundary, date, toHeader and
    // recipientTable.
    void Clear();

    std::string from;
    std::string subject;
    // The subject as typed, before BuildHeader made it encoded words for sending: a personalized
    // copy's Subject is filled in from it.
    CRunState<std::string> typedSubject;
    std::string headerText;
    std::time_t date = 0;
    std::string body;
    int urgent = 0;
    std::string organization;
    std::string replyTo;
    std::string readReceiptTo;
    std::string returnReceiptTo;
    std::string boundary = kDefaultBoundary;
    std::string recipientInput;
    std::string cc;
    std::string bcc;
    std::string customHeaders;
    std::string to;
    CRunState<std::string> toHeader;
    std::vector<std::string> attachments;
    CRunState<std::vector<std::string>> recipientAddresses;
    CRunState<std::vector<std::string>> recipientNames;
    CRunState<CRecipientTable> recipientTable;
    // A recipient table read from its file as the run goes, in place of the three members above
    // (recipients/recipient_stream.h); null when they hold the recipients.
    CRunState<std::shared_ptr<CRecipientSource>> recipientStream;
    std::string filePath;
    // An HTML or Markdown body as a run prepared it (mime/body_format.h); null for a plain one.
    CRunState<std::shared_ptr<const CBodyTemplate>> bodyTemplate;
    // The run's journal name (without ".journal"): it begins each copy's Message-ID ("<q.TAG.…@…>"),
    // so a delivery report quoting that identifier names the run it answers. Empty: no tag.
    CRunState<std::string> runTag;
    // The address MAIL FROM gives when it is not the From address (VERP); empty: the From address.
    CRunState<std::string> envelopeSender;
    // The user's "Modern headers" setting for a run: a Message-ID on every copy, the RFC 5322
    // Date line, and a personalized copy's custom header lines filled in. Never stored.
    int modernHeaders = 0;
    // Signs every copy of a run as it is composed (the DKIM settings); null: copies go unsigned.
    // Never stored.
    std::shared_ptr<const CCopySigner> signer;
    // Signs the unsubscribe requests of a personalized run's mailto links; null: they go bare.
    // Never stored.
    std::shared_ptr<const CUnsubscribeKey> unsubscribeKey;
};

// The name shown for a definition: the file name of `filePath` cut before its first '.'.
std::string DisplayName(const std::string& filePath);

// Ordered definitions of one list file; elements go in and out as copies.
class CMessageList {
public:
    virtual ~CMessageList() = default;

    int GetSize() const { return static_cast<int>(items.size()); }
    CMailMessage GetAt(int index) const { return items.at(index); }
    void Add(const CMailMessage& message) { items.push_back(message); }
    void SetAt(int index, const CMailMessage& message) { items.at(index) = message; }
    void RemoveAt(int index) { items.erase(items.begin() + index); }
    void RemoveAll() { items.clear(); }

    std::string listPath;

private:
    std::vector<CMailMessage> items;
};
