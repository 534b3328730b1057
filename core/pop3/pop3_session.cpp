/*
 * Drives one POP3 connection through its steps. Open connects, applies TLS from the start or after
 * STLS as the parsed setting asks, and reads the greeting; Login then sends USER and PASS, or with
 * OAuth an AUTH exchange, and marks the session logged in; Quit ends it. ReadReply maps each step
 * number to its failure text through kStepTexts, so the Pop3Step values must keep that array's
 * order. Every failure goes through Fail, which also copies its text to errorText. A failed Open
 * or Login closes the socket.
 */
#include "pop3/pop3_session.h"

#include "codec/base64.h"
#include "codec/sasl.h"
#include "net/mailbox_texts.h"
#include "platform/text.h"
#include "platform/bytes.h"
#include "net/reply_reader.h"
#include "net/tls_client.h"

namespace {
// Four entries, one for each Pop3Step value from kPopGreeting to kPopQuit.
constexpr int kStepTexts[] = {kTextServerDidntConnect, kTextBadUserName, kTextInvalidLogin, kTextErrorQuitting};

// A line break or NUL in a value would end the command early and start another.
bool FitsOnOneLine(const std::string& value) { return value.find_first_of(std::string("\r\n\0", 3)) == std::string::npos; }
}

// Missing values start empty; SetServer then reparses a given host, so the port may come from the
// setting, the argument or the scheme's default.
CPop3Session::CPop3Session(std::optional<std::string> host, int port, std::optional<std::string> userName,
                           std::optional<std::string> password, CUserInterface* events)
    : port(port),
      host(host.value_or(std::string())),
      userName(userName.value_or(std::string())),
      password(password.value_or(std::string())),
      loop(events),
      socket(loop)
{
    SetServer(host, port);
}

CPop3Session::~CPop3Session()
{
    // QUIT goes out only for a logged-in session, letting the server carry out marked deletions;
    // Close runs either way.
    if (loggedIn)
        Quit();
    socket.Close();
}

void CPop3Session::SetServer(const std::optional<std::string>& newHost, int newPort)
{
    if (!newHost)
        return;
    setting = *newHost;
    const CServerAddress address = ParseServerAddress(setting, ServerProtocol::Pop3);
    host = address.host;
    security = address.security;
    knownScheme = address.knownScheme;
    // A port named in the setting wins, then a positive `newPort`, then DefaultPort for the parsed
    // security: a setting naming 995 keeps 995 whatever newPort is.
    port = address.port > 0 ? address.port : newPort > 0 ? newPort : DefaultPort(ServerProtocol::Pop3, security, kDefaultPort);
}

void CPop3Session::SetCredentials(const std::optional<std::string>& newUser, const std::optional<std::string>& newPassword)
{
    // A user name without a password leaves the stored pair unchanged.
    if (!newUser || !newPassword)
        return;
    userName = *newUser;
    password = *newPassword;
}

void CPop3Session::Fail(CFailure why, bool namesMailbox)
{
    failure = std::move(why);
    errorText = failure.text;
    failureNamesMailbox = namesMailbox;
}

int CPop3Session::ReadReply(int step)
{
    std::string reply;
    // n < 0 is a receive failure; n == 0 is a hang-up, a refusal for any step but QUIT.
    long n = socket.ReadReply(ReplyShape::Line, socket.Limits().replyWait, reply);
    if (n < 0) {
        Fail(CFailure::Lost(LoadText(kTextSocketError)));
        return 0;
    }
    lastReply = std::move(reply);
    bool hungUp = n == 0 && step != kPopQuit;
    if (hungUp) {
        Fail(CFailure::Lost(LoadText(kStepTexts[step])));
        return 0;
    }
    // Only a reply beginning exactly with "-ERR" refuses; any other line, even one not starting
    // "+OK", returns 1.
    if (lastReply.compare(0, 4, "-ERR") == 0) {
        Fail(CFailure::Final(LoadText(kStepTexts[step])));
        return 0;
    }
    return 1;
}

int CPop3Session::Login()
{
    if (loggedIn)
        return 1;
    // Open may have connected before failing, at STLS for instance, so the socket is closed here
    // as well.
    if (!Open()) {
        socket.Close();
        return 0;
    }
    // A failed send shows as a failed read of the reply that follows. A value that does not fit
    // on its command line is refused like the server would refuse it, and never sent.
    auto step = [this](int which, const char* command, const std::string& value) {
        if (!FitsOnOneLine(value)) {
            Fail(CFailure::Final(LoadText(kStepTexts[which])));
            return false;
        }
        SendText(command + value + "\r\n");
        return ReadReply(which) == 1;
    };
    // && stops after a refused USER, so PASS is never sent for a rejected user.
    bool ok = oauth ? OAuthLogin() : step(kPopUser, "USER ", userName) && step(kPopPass, "PASS ", password);
    if (!ok) {
        socket.Close();
        return 0;
    }
    loggedIn = 1;
    return 1;
}

bool CPop3Session::ReadLine(std::string& line)
{
    // Unlike ReadReply this does not judge the line; callers test for "+OK" themselves.
    if (socket.ReadReply(ReplyShape::Line, socket.Limits().replyWait, line) <= 0) {
        Fail(CFailure::Lost(LoadText(kTextSocketError)));
        return false;
    }
    DropLineEnd(line);
    return true;
}

bool CPop3Session::OAuthMechanisms(bool& bearer, bool& xoauth2)
{
    // RFC 2449: the SASL line of CAPA names the mechanisms; a server without CAPA may still
    // take OAUTHBEARER.
    bearer = true;
    xoauth2 = false;
    std::string line;
    if (!SendText("CAPA\r\n") || !ReadLine(line))
        return false;
    if (line.compare(0, 3, "+OK") != 0)
        return true;
    // Once CAPA answers "+OK", only a SASL line counts; without one both stay false and OAuthLogin
    // fails with the no-OAuth text.
    bearer = false;
    for (;;) {
        if (!ReadLine(line))
            return false;
        if (line == ".")
            return true;
        if (!StartsWithNoCase(line, "SASL "))
            continue;
        // Blank padding makes each test match a whole word: "SASL PLAIN XOAUTH2" becomes " plain
        // xoauth2 ", which contains " xoauth2 ".
        const std::string mechanisms = " " + ToLowerAscii(line.substr(5)) + " ";
        bearer = mechanisms.find(" oauthbearer ") != std::string::npos;
        xoauth2 = mechanisms.find(" xoauth2 ") != std::string::npos;
    }
}

bool CPop3Session::OAuthLogin()
{
    // IPv6 hosts get brackets so the port stays readable in failure texts: host ::1 and port 995
    // give "[::1]:995".
    const std::string server = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
    // The token is never sent over a connection without TLS.
    if (!socket.Secured()) {
        Fail(CFailure::Final(MailboxText(kTextMailboxOAuthNeedsTls, setting)), true);
        return false;
    }
    bool bearer = true, xoauth2 = false;
    if (!OAuthMechanisms(bearer, xoauth2))
        return false;
    if (!bearer && !xoauth2) {
        Fail(CFailure::Final(MailboxText(kTextPopNoOAuth, server)), true);
        return false;
    }
    // OAUTHBEARER is chosen whenever the server offers it, even alongside XOAUTH2.
    std::string message = bearer ? OAuthBearerMessage(userName, host, port, password) : XOAuth2Message(userName, password);
    const std::string response = Base64Encode(message);
    // The cleartext message is overwritten once it has been encoded.
    std::fill(message.begin(), message.end(), '\0');
    const std::string command = bearer ? "AUTH OAUTHBEARER" : "AUTH XOAUTH2";
    // RFC 5034 4: an initial response that would make the line longer than 255 octets waits for
    // the server's empty challenge.
    const bool initial = command.size() + 1 + response.size() + 2 <= 255;
    std::string line;
    if (!SendText(initial ? command + " " + response + "\r\n" : command + "\r\n") || !ReadLine(line))
        return false;
    // A continuation starts with "+" like "+OK", so both tests are needed before the response is
    // sent alone.
    if (!initial && line.compare(0, 1, "+") == 0 && line.compare(0, 3, "+OK") != 0) {
        if (!SendText(response + "\r\n") || !ReadLine(line))
            return false;
    }
    if (line.compare(0, 3, "+OK") == 0)
        return true;
    TokenRefused(std::move(line), bearer, server);
    return false;
}

void CPop3Session::TokenRefused(std::string line, bool bearer, const std::string& server)
{
    lastReply = line;
    std::string status, scope;
    if (line.compare(0, 1, "+") == 0) {
        // RFC 7628 3.2.2: the challenge says why in JSON; the client ends the exchange (a lone
        // %x01 for OAUTHBEARER, an empty line for XOAUTH2) and the server's -ERR follows.
        OAuthChallengeReason(Base64Decode(line.substr(1)), status, scope);
        // If sending or reading fails here, TokenRefused records no refusal of its own.
        if (!SendText(bearer ? "AQ==\r\n" : "\r\n") || !ReadLine(line))
            return;
        lastReply = line;
    }
    std::string words = line.compare(0, 4, "-ERR") == 0 ? line.substr(4) : line;
    Trim(words);
    // A leading code in brackets is dropped so only the server's words remain: "-ERR [AUTH] token
    // expired" becomes "token expired".
    if (!words.empty() && words[0] == '[' && words.find(']') != std::string::npos) {   // RFC 3206's [AUTH]
        words.erase(0, words.find(']') + 1);
        Trim(words);
    }
    // A scope from the challenge selects the scope text; otherwise the challenge's status, or
    // failing that the server's words, fill the refusal.
    if (!scope.empty())
        Fail(CFailure::Final(MailboxText(kTextMailboxTokenScope, userName, server, scope)), true);
    else
        Fail(CFailure::Final(MailboxText(kTextMailboxTokenRefused, server, userName, status.empty() ? words : status)), true);
}

int CPop3Session::Open()
{
    // An unrecognised scheme fails before any connection is tried.
    if (!knownScheme) {
        Fail(CFailure::Final(FillText(kTextUnknownScheme, setting, "pop3, pop3+stls or pop3s")));
        return 0;
    }
    if (!socket.Create() || !socket.Connect(host, port)) {
        CFailure why = CFailure::Lost(LoadText(kTextCannotConnect));
        why.detail = ConnectCause(host, port, socket.LastError(), socket.NameError());
        Fail(std::move(why));
        return 0;
    }
    auto secure = [this] {
        if (socket.Secure(host))
            return true;
        CFailure why = CFailure::Final(SecureFailureText(host, socket.Tls(), socket.LastError()));
        // Only pop3s failures carry advice; a failed handshake after STLS gets the text alone.
        if (security == ServerSecurity::Tls)
            why.detail = SecureFailureAdvice(host, port, socket.Tls(), true);
        Fail(std::move(why));
        return false;
    };
    // pop3s secures before the greeting, since the server speaks TLS from its first byte.
    if (security == ServerSecurity::Tls && !secure())
        return 0;
    if (!ReadReply(kPopGreeting))
        return 0;
    if (security != ServerSecurity::StartTls)
        return 1;
    // STLS's reply is read raw into lastReply, so no step text applies; an error and a hang-up
    // both count as no answer.
    if (!SendText("STLS\r\n") || socket.ReadReply(ReplyShape::Line, socket.Limits().replyWait, lastReply) <= 0) {
        Fail(CFailure::Final(FillText(kTextTlsNoAnswer, host, "STLS")));
        return 0;
    }
    if (lastReply.compare(0, 3, "+OK") != 0) {
        std::string reply = lastReply;
        DropLineEnd(reply);
        Fail(CFailure::Final(FillText(kTextTlsRefused, host, "STLS", reply)));
        return 0;
    }
    // No greeting is read after the handshake; Login's commands follow directly.
    return secure() ? 1 : 0;
}

void CPop3Session::Abandon()
{
    socket.Close();
    // With loggedIn 0, neither Quit nor the destructor sends QUIT.
    loggedIn = 0;
}

int CPop3Session::Quit()
{
    if (!loggedIn)
        return 1;
    // The send is not checked; a failed send shows as a failed read of the reply.
    SendText("QUIT\r\n");
    int result = ReadReply(kPopQuit);
    socket.Close();
    loggedIn = 0;
    return result;
}
