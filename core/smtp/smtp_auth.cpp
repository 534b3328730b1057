// The authentication dialogue of CSmtpSession: EHLO, then CRAM-MD5 (RFC 2195), AUTH LOGIN, and the
// plain-text "AUTH LOGIN PLAIN", in that order; the first accepted method ends it. The methods
// the server advertises play no part in the choice. Each reply moves the machine one state on;
// a method that fails (refused, a prompt it does not expect, a send that failed) hands over to
// the next, and when none is left Connect's dialogue says HELO instead. With OAuth 2.0 sign-in
// the one method is OAUTHBEARER (RFC 7628) when EHLO lists it, else XOAUTH2, over TLS only; a
// refused token ends Connect with the JSON's status, and nothing falls back. A run over several
// connections without a user name has nothing to authenticate: its sessions open with EHLO alone
// (HELO when EHLO is refused), so they learn whether the server pipelines.
#include <algorithm>
#include <cctype>
#include <cstdio>

#include "platform/bytes.h"
#include "codec/base64.h"
#include "codec/md5.h"
#include "codec/sasl.h"
#include "net/reply_reader.h"
#include "platform/text.h"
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

// RFC 4954 4: an initial response that would make the AUTH line longer than a command line
// may be goes after an empty prompt instead.
constexpr std::size_t kMaxCommandLine = 512;

}  // namespace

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
        if (signIn == 1)
            StartOAuth();
        else if (dialogueUser.empty() && sideBySide)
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
    if (state >= SmtpState::OAuthBearer && state <= SmtpState::OAuthFailed) {
        OnOAuthReply(accepted);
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
            SendPassword(SmtpState::LoginPassword, Encoded(dialoguePassword) + "\r\n");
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
    if (prompt == expected && oneLine && next == SmtpState::LoginPlainPassword)
        SendPassword(next, value + "\r\n");
    else if (prompt == expected && oneLine)
        Enter(next, value + "\r\n");
    else
        Enter(SmtpState::LoginPlainCancel, "*\r\n");
}

void CSmtpSession::SendPassword(SmtpState next, const std::string& text)
{
    // Base64 hides nothing: on a plain connection the password is as good as readable.
    if (!socket.Secured())
        passwordInClear = true;
    Enter(next, text);
}

void CSmtpSession::StartOAuth()
{
    // The scheme asked for TLS before any of this, and Connect fails when it is not had; this
    // holds even so, whatever changes around it.
    if (!socket.Secured()) {
        OAuthEnded(CFailure::Final(FillText(kTextOAuthNeedsTls, serverSpec)));
        return;
    }
    const bool bearer = EhloOffers(lastReply, "AUTH", "OAUTHBEARER");
    dialogueBearer = bearer;
    tokenScope.clear();
    std::string response;
    if (bearer)
        response = OAuthBearerMessage(dialogueUser, dialogueHost, port, dialoguePassword);
    else
        response = XOAuth2Message(dialogueUser, dialoguePassword);
    const std::string command = bearer ? "AUTH OAUTHBEARER" : "AUTH XOAUTH2";
    const SmtpState method = bearer ? SmtpState::OAuthBearer : SmtpState::XOAuth2;
    std::string encoded = Encoded(response);
    std::fill(response.begin(), response.end(), '\0');
    if (command.size() + 1 + encoded.size() + 2 <= kMaxCommandLine) {
        oauthResponse.clear();
        Enter(method, command + " " + encoded + "\r\n");
    } else {
        oauthResponse = std::move(encoded);
        Enter(method, command + "\r\n");
    }
}

void CSmtpSession::OnOAuthReply(int accepted)
{
    if (accepted && state != SmtpState::OAuthFailed) {
        AuthenticationEnded(1);
        return;
    }
    std::string reply = lastReply;
    DropLineEnd(reply);
    const bool prompt = ReplyCode(reply) == 334;
    if (state == SmtpState::OAuthFailed || !prompt) {
        // The 535 after the answered challenge, or a refusal without one: the status, when the
        // challenge gave it, says more than the reply.
        if (tokenStatus.empty())
            OAuthEnded(CFailure::Refused(lastReply, FillText(kTextOAuthNotAccepted, dialogueHost, reply)));
        else
            OAuthEnded(CFailure::Refused(lastReply, FillText(kTextOAuthTokenRefused, dialogueHost, tokenStatus)));
        return;
    }
    if (!oauthResponse.empty()) {   // the empty prompt for a response too long for the AUTH line
        std::string response = std::move(oauthResponse);
        oauthResponse.clear();
        Enter(SmtpState::OAuthResponse, response + "\r\n");
        return;
    }
    // RFC 7628 3.2.2: the challenge is JSON with the error; the client ends the exchange with a
    // lone %x01 (OAUTHBEARER) or an empty line (XOAUTH2), and the server's 535 follows.
    const bool bearer = state == SmtpState::OAuthBearer || (state == SmtpState::OAuthResponse && dialogueBearer);
    std::string status, scope;
    OAuthChallengeReason(Decoded(Prompt()), status, scope);
    tokenStatus = status.empty() ? std::string("?") : std::move(status);
    tokenScope = std::move(scope);
    Enter(SmtpState::OAuthFailed, bearer ? "AQ==\r\n" : "\r\n");
}

void CSmtpSession::OAuthEnded(CFailure why)
{
    if (!tokenScope.empty() && !tokenStatus.empty())
        why.text = FillText(kTextOAuthTokenRefusedScope, dialogueHost, tokenStatus, tokenScope);
    oauthResponse.clear();
    // No other method, and no HELO: a run that asked for OAuth never goes on without it.
    ConnectFailed(std::move(why));
    secureFailed = true;
}

void CSmtpSession::MethodFailed()
{
    if (state >= SmtpState::OAuthBearer && state <= SmtpState::OAuthFailed) {
        // A send that failed: whatever the server said is gone with the connection.
        OAuthEnded(CFailure::Lost(FillText(kTextOAuthNotAccepted, dialogueHost, LoadText(kTextAuthNotCompleted))));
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
    if (result) {
        Greeted();
        return;
    }
    if (signIn == 1) {   // EHLO refused: there is no AUTH without it
        std::string reply = lastReply;
        DropLineEnd(reply);
        OAuthEnded(CFailure::Refused(lastReply, FillText(kTextOAuthNotAccepted, dialogueHost, reply)));
        return;
    }
    pipelining = false;   // HELO starts a session without extensions
    std::string localName = platform.LocalHostName().substr(0, kMaxHeloName);
    Enter(SmtpState::Helo, "HELO " + localName + "\r\n");
}
