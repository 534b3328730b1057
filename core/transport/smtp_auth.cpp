// The authentication step of CSmtpSession: EHLO, then CRAM-MD5 (RFC 2195), AUTH LOGIN, and the
// plain-text "AUTH LOGIN PLAIN", in that order; the first accepted method ends it. The methods
// the server advertises play no part in the choice.
#include <cstdio>

#include "platform/bytes.h"
#include "transport/base64_coder.h"
#include "transport/md5.h"
#include "transport/reply_reader.h"
#include "transport/smtp_session.h"

int CSmtpSession::Authenticate(const std::string& host, const std::string& userName, const std::string& password)
{
    if (!SendText("EHLO " + host + "\r\n"))
        return 0;
    if (!ReadReply(kStepOk)) {
        errorText.clear();   // no extended session: HELO follows without a message
        return 0;
    }
    if (AuthCramMd5(userName, password))
        return 1;
    if (AuthLogin(userName, password))
        return 1;
    return AuthLoginPlain(userName, password);
}

int CSmtpSession::AuthCramMd5(const std::string& userName, const std::string& password)
{
    if (!SendText("AUTH CRAM-MD5\r\n") || !ReadReply(kStepAuthStart))
        return 0;
    CBase64Coder coder;
    coder.DecodeText(Prompt());
    std::string challenge = coder.DecodedText();
    std::uint8_t digest[16];
    HmacMd5(challenge.data(), challenge.size(), password.data(), password.size(), digest);
    std::string response = userName + " ";
    for (std::uint8_t byte : digest) {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02x", byte);
        response += hex;
    }
    coder.EncodeText(response);
    if (!SendText(coder.EncodedText() + "\r\n"))
        return 0;
    return ReadReply(kStepAuthEnd);
}

int CSmtpSession::AuthLogin(const std::string& userName, const std::string& password)
{
    if (!SendText("AUTH LOGIN\r\n") || !ReadReply(kStepAuthStart))
        return 0;
    CBase64Coder coder;
    coder.DecodeText(Prompt());
    // An unexpected prompt stays unanswered: the next method's command answers it, the server
    // refuses that, and the dialogue stays in step.
    if (coder.DecodedText() != "Username:")
        return 0;
    coder.EncodeText(userName);
    if (!SendText(coder.EncodedText() + "\r\n") || !ReadReply(kStepAuthStart))
        return 0;
    coder.DecodeText(Prompt());
    if (coder.DecodedText() != "Password:")
        return 0;
    coder.EncodeText(password);
    if (!SendText(coder.EncodedText() + "\r\n"))
        return 0;
    return ReadReply(kStepAuthEnd);
}

int CSmtpSession::AuthLoginPlain(const std::string& userName, const std::string& password)
{
    if (!SendText("AUTH LOGIN PLAIN\r\n") || !ReadReply(kStepAuthStart))
        return 0;
    // The server waits for an answer to its prompt. A prompt that is not the expected plain word
    // gets the RFC 4954 cancel "*" instead of the credentials, so nothing waits on the other and
    // the HELO that follows is read as a command.
    // A value holding a line break would end the answer early and start a command: it is not sent.
    auto answer = [this](const std::string& expected, const std::string& value) {
        std::string prompt = Prompt();
        DropLineEnd(prompt);
        bool oneLine = value.find_first_of(std::string("\r\n\0", 3)) == std::string::npos;
        if (prompt == expected && oneLine)
            return SendText(value + "\r\n");
        if (SendText("*\r\n"))
            ReadReply(kStepAuthEnd);
        return 0;
    };
    if (!answer("Username:", userName) || !ReadReply(kStepAuthStart))
        return 0;
    if (!answer("Password:", password))
        return 0;
    return ReadReply(kStepAuthEnd);
}
