#include "message/mail_message.h"

#include "platform/files.h"

CMailMessage::CMailMessage(const CMailMessage& other) { *this = other; }

CMailMessage& CMailMessage::operator=(const CMailMessage& other)
{
    if (this == &other)
        return *this;
    from = other.from;
    subject = other.subject;
    headerText = other.headerText;
    date = other.date;
    body = other.body;
    urgent = other.urgent;
    organization = other.organization;
    replyTo = other.replyTo;
    readReceiptTo = other.readReceiptTo;
    returnReceiptTo = other.returnReceiptTo;
    boundary = other.boundary;
    recipientInput = other.recipientInput;
    cc = other.cc;
    bcc = other.bcc;
    customHeaders = other.customHeaders;
    attachments = other.attachments;
    filePath = other.filePath;
    to = other.to;
    return *this;
}

void CMailMessage::Clear()
{
    for (std::string* field : {&from, &subject, &headerText, &body, &organization, &replyTo, &readReceiptTo,
                               &returnReceiptTo, &recipientInput, &cc, &bcc, &customHeaders, &to, &filePath})
        field->clear();
    urgent = 0;
    recipientAddresses.clear();
    recipientNames.clear();
    attachments.clear();
}

std::string DisplayName(const std::string& filePath)
{
    std::string name = FileNamePart(filePath);
    return name.substr(0, name.find('.'));
}
