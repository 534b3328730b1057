/*
 * Fills in the SMTP session's server settings and runs its blocking connect and quit steps.
 * ParseServerSpec takes host, port and copy size from a setting. Connect opens the socket, reads
 * the greeting, and authenticates or falls back to HELO. Quit ends either the SMTP dialogue or the
 * Simple MAPI mailer. connected marks an open, greeted connection: Drop closes the socket and
 * clears it, and each failing step leaves its reason in errorText.
 */
#include "transport/smtp_session.h"

#include <chrono>
#include <cstdlib>
#include <thread>

#include "platform/text.h"
#include "recipients/recipients.h"
#include "transport/mapi_mailer.h"
#include "transport/reply_reader.h"

namespace {

constexpr std::size_t kMaxHeloName = 80;

// Reads a decimal number as atoi does; 0 when there is none.
int NumberAt(const std::string& text)
{
    // strtol stops at the first non-digit, so "587:10" reads 587; values above the int range clamp
    // to its maximum and negatives become 0.
    long value = std::strtol(text.c_str(), nullptr, 10);
    if (value > 0x7FFFFFFF)
        return 0x7FFFFFFF;
    return value < 0 ? 0 : static_cast<int>(value);
}

}  // namespace

CSmtpSession::CSmtpSession(CSettingsStore& settings, CUserInterface& ui, const CPlatform& platform,
                           CProgressFactory progress)
    : mailerName(LoadText(kTextProgramTitle)),
      socket(&ui),
      discardDuplicates(settings.Read(kDiscardDuplicates)),
      pause([](int millis) { std::this_thread::sleep_for(std::chrono::milliseconds(millis)); }),
      ui(ui),
      platform(platform),
      progressFactory(std::move(progress))
{
}

CSmtpSession::~CSmtpSession()
{
    if (connected)
        Quit();
    delete mapiMailer;   // its destructor logs off and unloads the provider
    socket.Close();
}

void CSmtpSession::ParseServerSpec(const std::string& setting, int defaultPort)
{
    serverSpec = setting;
    host = setting;
    port = defaultPort;
    // The first colon ends the host; a second colon in the rest carries the copy size, so
    // "host:587:10" gives port 587 and copySize 10.
    std::size_t colon = setting.find(':');
    if (colon == std::string::npos)
        return;
    host = setting.substr(0, colon);
    std::string rest = setting.substr(colon + 1);
    if (int number = NumberAt(rest); number > 0)
        port = number;
    std::size_t second = rest.find(':');
    if (second == std::string::npos)
        return;
    if (int number = NumberAt(rest.substr(second + 1)); number > 0)
        copySize = number;
}

int CSmtpSession::SendText(std::string_view text)
{
    return socket.Send(text) == static_cast<long>(text.size()) ? 1 : 0;
}

int CSmtpSession::ReadReply(int step, std::chrono::milliseconds wait)
{
    return ReadSmtpReply(socket, step, lastReply, errorText, wait);
}

std::string CSmtpSession::Prompt() const
{
    return lastReply.size() < 4 ? std::string() : lastReply.substr(4);
}

void CSmtpSession::Drop()
{
    socket.Close();
    connected = 0;
}

int CSmtpSession::Connect()
{
    errorText.clear();
    if (connected)
        return 1;
    if (!socket.Create()) {
        errorText = LoadText(kTextCannotCreateSocket);
        return 0;
    }
    if (!socket.Connect(host, port)) {
        errorText = LoadText(kTextCannotConnect);
        socket.Close();
        return 0;
    }
    if (!ReadReply(kStepGreeting)) {
        errorText = LoadText(kTextServerDidntRespond);
        socket.Close();
        return 0;
    }
    if (!Authenticate(host, userName, password)) {
        // When no authentication succeeds, the session greets with HELO and the local host name
        // cut to 80 characters.
        std::string localName = platform.LocalHostName().substr(0, kMaxHeloName);
        SendText("HELO " + localName + "\r\n");
        if (!ReadReply(kStepOk)) {
            socket.Close();
            return 0;
        }
    }
    errorText.clear();
    connected = 1;
    return 1;
}

int CSmtpSession::Quit()
{
    // On the Simple MAPI path there is no SMTP connection to quit: the mailer is logged off and
    // destroyed instead.
    if (mapiMailer) {
        mapiMailer->Logoff();
        delete mapiMailer;
        mapiMailer = nullptr;
        return 1;
    }
    if (!connected)
        return 1;
    SendText("QUIT\r\n");
    int result = ReadReply(kStepQuit);
    // The connection is dropped whether or not the QUIT reply came; the result is only that
    // reply's verdict.
    Drop();
    return result;
}
