// The authentication dialogue of CSmtpSession: EHLO, then CRAM-MD5 (RFC 2195), AUTH LOGIN, and the
// plain-text "AUTH LOGIN PLAIN", in that order; the first accepted method ends it. The methods
// the server advertises play no part in the choice. Each reply moves the machine one state on;
// a method that fails (refused, a prompt it does not expect, a send that failed) hands over to
// the next, and when none is left Connect's dialogue says HELO instead. A run over several
// connections without a user name has nothing to authenticate: its sessions open with EHLO alone
// (HELO when EHLO is refused), so they learn whether the server pipelines.
#include <cstdio>

#include "platform/bytes.h"
#include "codec/base64.h"
#include "codec/md5.h"
#include "net/reply_reader.h"
#include "smtp/smtp_session.h"

namespace {

constexpr std::size_t kMaxHeloName = 80;

// The method a state of the dialogue belongs to: the state that starts it.
SmtpState MethodOf(SmtpState state)
{
    switch (state) {
    case SmtpState::CramMd5:
    case SmtpState::CramMd5Response:
        return SmtpState::CramMd5;
    case SmtpState::Login:
    case SmtpState::LoginUser:
    case SmtpState::LoginPassword:
        return SmtpState::Login;
    default:
        return SmtpState::LoginPlain;
    }
}

// Up to the first zero byte: a challenge is text.
std::string Decoded(const std::string& text) { return Base64Decode(text).c_str(); }

std::string Encoded(const std::string& text) { return Base64Encode(text); }

}  // namespace

int CSmtpSession::Authenticate(const std::string& host, const std::string& userName, const std::string& password)
{
    Settle();
    goal = Goal::Authenticate;
    dialogueHost = host;
    dialogueUser = userName;
    dialoguePassword = password;
    stepResult = 0;
    StartAuthentication();
    RunToRest();
    return stepResult;
}

int CSmtpSession::AuthCramMd5(const std::string& userName, const std::string& password)
{
    return RunMethod(SmtpState::CramMd5, userName, password);
}

int CSmtpSession::AuthLogin(const std::string& userName, const std::string& password)
{
    return RunMethod(SmtpState::Login, userName, password);
}

int CSmtpSession::AuthLoginPlain(const std::string& userName, const std::string& password)
{
    return RunMethod(SmtpState::LoginPlain, userName, password);
}

int CSmtpSession::RunMethod(SmtpState method, const std::string& userName, const std::string& password)
{
    Settle();
    goal = Goal::Method;
    dialogueUser = userName;
    dialoguePassword = password;
    stepResult = 0;
    StartMethod(method);
    RunToRest();
    return stepResult;
}

bool CSmtpSession::ExtendedWithoutUser() const
{
    return dialogueUser.empty() && (connecting > 1 || runHelper);
}

void CSmtpSession::StartAuthentication()
{
    Enter(SmtpState::Ehlo, "EHLO " + dialogueHost + "\r\n");
}

void CSmtpSession::StartMethod(SmtpState method)
{
    const char* command = method == SmtpState::CramMd5 ? "AUTH CRAM-MD5\r\n"
                          : method == SmtpState::Login ? "AUTH LOGIN\r\n"
                                                       : "AUTH LOGIN PLAIN\r\n";
    Enter(method, command);
}

void CSmtpSession::OnEhloReply(int accepted)
{
    if (accepted) {
        pipelining = EhloOffers(lastReply, "PIPELINING");
        if (goal == Goal::Connect && ExtendedWithoutUser())
            Greeted();
        else
            StartMethod(SmtpState::CramMd5);
    } else {
        ClearFailure();   // no extended session: HELO follows without a message
        AuthenticationEnded(0);
    }
}

void CSmtpSession::OnAuthReply(int accepted)
{
    if (state == SmtpState::Ehlo) {
        OnEhloReply(accepted);
        return;
    }
    if (!accepted) {
        MethodFailed();
        return;
    }
    switch (state) {
    case SmtpState::CramMd5: {
        std::string challenge = Decoded(Prompt());
        std::uint8_t digest[16];
        HmacMd5(challenge.data(), challenge.size(), dialoguePassword.data(), dialoguePassword.size(), digest);
        std::string response = dialogueUser + " ";
        for (std::uint8_t byte : digest) {
            char hex[3];
            std::snprintf(hex, sizeof hex, "%02x", byte);
            response += hex;
        }
        Enter(SmtpState::CramMd5Response, Encoded(response) + "\r\n");
        return;
    }
    // An unexpected LOGIN prompt stays unanswered: the next method's command answers it, the
    // server refuses that, and the dialogue stays in step.
    case SmtpState::Login:
        if (Decoded(Prompt()) != "Username:")
            MethodFailed();
        else
            Enter(SmtpState::LoginUser, Encoded(dialogueUser) + "\r\n");
        return;
    case SmtpState::LoginUser:
        if (Decoded(Prompt()) != "Password:")
            MethodFailed();
        else
            Enter(SmtpState::LoginPassword, Encoded(dialoguePassword) + "\r\n");
        return;
    case SmtpState::LoginPlain:
        AnswerPlainPrompt(SmtpState::LoginPlainUser, "Username:", dialogueUser);
        return;
    case SmtpState::LoginPlainUser:
        AnswerPlainPrompt(SmtpState::LoginPlainPassword, "Password:", dialoguePassword);
        return;
    case SmtpState::LoginPlainCancel:   // the cancel's answer, whatever it is, ends the method
        MethodFailed();
        return;
    default:   // 235 to a method's last step
        AuthenticationEnded(1);
        return;
    }
}

// The server waits for an answer to its prompt. A prompt that is not the expected plain word gets
// the RFC 4954 cancel "*" instead of the credentials, so nothing waits on the other and the HELO
// that follows is read as a command. A value holding a line break would end the answer early and
// start a command: it is not sent.
void CSmtpSession::AnswerPlainPrompt(SmtpState next, const std::string& expected, const std::string& value)
{
    std::string prompt = Prompt();
    DropLineEnd(prompt);
    const bool oneLine = value.find_first_of(std::string("\r\n\0", 3)) == std::string::npos;
    if (prompt == expected && oneLine)
        Enter(next, value + "\r\n");
    else
        Enter(SmtpState::LoginPlainCancel, "*\r\n");
}

void CSmtpSession::MethodFailed()
{
    if (goal == Goal::Method) {
        AuthenticationEnded(0);
        return;
    }
    switch (MethodOf(state)) {
    case SmtpState::CramMd5:
        StartMethod(SmtpState::Login);
        return;
    case SmtpState::Login:
        StartMethod(SmtpState::LoginPlain);
        return;
    default:
        AuthenticationEnded(0);
        return;
    }
}

void CSmtpSession::AuthenticationEnded(int result)
{
    if (goal != Goal::Connect) {
        stepResult = result;
        state = RestState();
        return;
    }
    if (result) {
        Greeted();
        return;
    }
    pipelining = false;   // HELO starts a session without extensions
    std::string localName = platform.LocalHostName().substr(0, kMaxHeloName);
    Enter(SmtpState::Helo, "HELO " + localName + "\r\n");
}
