#include "pop3/pop3_session.h"

#include "platform/text.h"
#include "platform/bytes.h"
#include "net/reply_reader.h"
#include "net/tls_client.h"

namespace {
constexpr int kStepTexts[] = {kTextServerDidntConnect, kTextBadUserName, kTextInvalidLogin, kTextErrorQuitting};

// A line break or NUL in a value would end the command early and start another.
bool FitsOnOneLine(const std::string& value) { return value.find_first_of(std::string("\r\n\0", 3)) == std::string::npos; }
}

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
    port = address.port > 0 ? address.port : newPort > 0 ? newPort : DefaultPort(ServerProtocol::Pop3, security, kDefaultPort);
}

void CPop3Session::SetCredentials(const std::optional<std::string>& newUser, const std::optional<std::string>& newPassword)
{
    if (!newUser || !newPassword)
        return;
    userName = *newUser;
    password = *newPassword;
}

void CPop3Session::Fail(CFailure why)
{
    failure = std::move(why);
    errorText = failure.text;
}

int CPop3Session::ReadReply(int step)
{
    std::string reply;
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
    bool ok = step(kPopUser, "USER ", userName) && step(kPopPass, "PASS ", password);
    if (!ok) {
        socket.Close();
        return 0;
    }
    loggedIn = 1;
    return 1;
}

int CPop3Session::Open()
{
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
        if (security == ServerSecurity::Tls)
            why.detail = SecureFailureAdvice(host, port, socket.Tls(), true);
        Fail(std::move(why));
        return false;
    };
    if (security == ServerSecurity::Tls && !secure())
        return 0;
    if (!ReadReply(kPopGreeting))
        return 0;
    if (security != ServerSecurity::StartTls)
        return 1;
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
    return secure() ? 1 : 0;
}

int CPop3Session::Quit()
{
    if (!loggedIn)
        return 1;
    SendText("QUIT\r\n");
    int result = ReadReply(kPopQuit);
    socket.Close();
    loggedIn = 0;
    return result;
}
