/*
 * Empties a message record's definition fields and recipient lists, and derives a definition's
 * shown name from its file name.
 */
#include "message/mail_message.h"

#include "platform/files.h"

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
    // With no '.', find gives npos and the whole name is kept; "news.v2.msg" gives "news", and
    // ".hidden" gives an empty name.
    return name.substr(0, name.find('.'));
}
