/*
 * Logs in to a POP3 server and holds the connection until Quit or destruction. Login connects,
 * reads the greeting, then sends USER and PASS, and ReadReply reads the answer to each. ReadReply
 * reads one line through ReadWholeReply and turns a refusal into the failure text of its step. The
 * loggedIn flag ties the calls together: a second Login returns at once, and only a logged-in
 * session sends QUIT.
 */
#include "transport/pop3_session.h"

#include "platform/text.h"
#include "transport/reply_reader.h"

namespace {
// Indexed by the Pop3Step value, so the order of these texts must follow the enum.
constexpr int kStepTexts[] = {kTextServerDidntConnect, kTextBadUserName, kTextInvalidLogin, kTextErrorQuitting};
}

CPop3Session::CPop3Session(std::optional<std::string> host, int port, std::optional<std::string> userName,
                           std::optional<std::string> password, CUserInterface* events)
    : port(port),
      host(host.value_or(std::string())),
      userName(userName.value_or(std::string())),
      password(password.value_or(std::string())),
      socket(events)
{
}

CPop3Session::~CPop3Session()
{
    // QUIT goes out only over an open login; the socket is closed either way.
    if (loggedIn)
        Quit();
    socket.Close();
}

void CPop3Session::SetServer(const std::optional<std::string>& newHost, int newPort)
{
    if (!newHost)
        return;
    host = *newHost;
    port = newPort;
}

void CPop3Session::SetCredentials(const std::optional<std::string>& newUser, const std::optional<std::string>& newPassword)
{
    if (!newUser || !newPassword)
        return;
    userName = *newUser;
    password = *newPassword;
}

int CPop3Session::ReadReply(int step)
{
    std::string reply;
    long n = ReadWholeReply(socket, ReplyShape::Line, socket.Limits().replyWait, reply);
    if (n < 0) {
        errorText = LoadText(kTextSocketError);
        return 0;
    }
    lastReply = std::move(reply);
    bool hungUp = n == 0 && step != kPopQuit;
    // A reply shorter than four bytes cannot match "-ERR", so it is accepted.
    if (hungUp || lastReply.compare(0, 4, "-ERR") == 0) {
        errorText = LoadText(kStepTexts[step]);
        return 0;
    }
    return 1;
}

int CPop3Session::Login()
{
    if (loggedIn)
        return 1;
    if (!socket.Create()) {
        errorText = LoadText(kTextCannotConnect);
        return 0;
    }
    if (!socket.Connect(host, port)) {
        errorText = LoadText(kTextCannotConnect);
        socket.Close();
        return 0;
    }
    // A failed send shows as a failed read of the reply that follows.
    bool ok = ReadReply(kPopGreeting) && (SendText("USER " + userName + "\r\n"), ReadReply(kPopUser)) &&
              (SendText("PASS " + password + "\r\n"), ReadReply(kPopPass));
    // Closing here lets a later Login create and connect a fresh socket.
    if (!ok) {
        socket.Close();
        return 0;
    }
    loggedIn = 1;
    return 1;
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
