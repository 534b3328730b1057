// smtp_dialogue.h: the scripted SMTP dialogue the session and fault tests build on: the client's
// opening and MAIL lines, the server's opening and per-copy replies, and a message to n recipients.
#pragma once

#include <string>

#include "message/mail_message.h"
#include "support/scripted_server.h"

// What the client sends first (EHLO refused, then HELO), and its MAIL line for Ann.
inline const std::string kOpening = "EHLO 127.0.0.1\r\nHELO client.test\r\n";
inline const std::string kMail = "MAIL From: <ann@example.com>\r\n";
// The log's first line for a message, at the fixed platform's time.
inline const std::string kStarted = "\r\nMessage started: 11/14/23 22:13:20\r\n";

inline std::string Rcpt(const std::string& address) { return "RCPT TO: <" + address + ">\r\n"; }

// Greeting, EHLO refused, HELO accepted.
inline CScript Opening()
{
    CScript s;
    s.Send("220 test\r\n").Reply("500 no EHLO").Reply("250 hello");
    return s;
}

// The replies of one accepted copy.
inline CScript& Copy(CScript& s, int recipients)
{
    s.Reply("250 sender ok");
    for (int i = 0; i < recipients; ++i)
        s.Reply("250 recipient ok");
    return s.Reply("354 go ahead").DataReply("250 queued");
}

// From Ann, subject "Hi", body "Hello", with `header` as its header text, to r0@x.test ... .
inline CMailMessage MessageWithHeader(const std::string& header, int recipients)
{
    CMailMessage m;
    m.from = "Ann <ann@example.com>";
    m.subject = "Hi";
    m.headerText = header;
    m.body = "Hello\r\n";
    for (int i = 0; i < recipients; ++i) {
        m.recipientAddresses.push_back("r" + std::to_string(i) + "@x.test");
        m.recipientNames.push_back("");
    }
    return m;
}
