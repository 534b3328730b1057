// message/mail_message.h: the message definition record and the ordered list of them.
// CMailMessage holds one saved definition (the stored fields) plus the working state of one send
// run. Copying copies the definition and the output fields but never the working lists
// (toHeader, recipientAddresses, recipientNames, recipientTable): a target keeps its own, and a
// copy-constructed record starts with them empty. Operations on the record live with their
// subsystems: expansion in recipients/, BuildHeader in mime/, Load and Save in storage/.
#pragma once

#include <ctime>
#include <string>
#include <vector>

#include "message/recipient_table.h"

inline constexpr const char* kDefaultBoundary = "=====Message-Boundary-324967====";

class CMailMessage {
public:
    CMailMessage() = default;
    CMailMessage(const CMailMessage& other);
    CMailMessage& operator=(const CMailMessage& other);
    virtual ~CMailMessage() = default;

    // Empties the definition and the recipient lists; keeps boundary, date, toHeader and
    // recipientTable.
    void Clear();

    std::string from;
    std::string subject;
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
    std::string toHeader;
    std::vector<std::string> attachments;
    std::vector<std::string> recipientAddresses;
    std::vector<std::string> recipientNames;
    CRecipientTable recipientTable;
    std::string filePath;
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
