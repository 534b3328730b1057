/*
 * CSmtpSession's connection machinery: a state machine that runs on a poll loop and is driven by
 * its channel's events. BeginConnect copies the settings into the dialogue fields and starts
 * connecting. OnChannel then turns Connected into a TLS handshake or a wait for the greeting, Sent
 * into a wait for the same state's reply, and Replied into a judged reply for OnReply. OnReply
 * handles the greeting, STARTTLS, HELO and QUIT itself and passes every other state to the
 * authentication dialogue. The blocking operations (Connect, Quit, Exchange) start a step and run
 * the loop until Resting. As a lane, the session gives each copy to one CSmtpTransaction, which
 * takes the channel's events while it is carrying.
 */
#include "smtp/smtp_session.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <ostream>
#include <thread>

#include "platform/bytes.h"
#include "platform/text.h"
#include "recipients/recipients.h"
#include "storage/settings_store.h"
#include "net/reply_reader.h"
#include "net/tls_client.h"
#include "smtp/smtp_transaction.h"

namespace {

// The reply step each waiting state reads its reply for.
int StepOf(SmtpState state)
{
    // Only the reply step is chosen here. Greeting and StartTls share one step; authentication
    // states that ask for a prompt read kStepAuthStart; those that end a method, the OAuth states
    // among them, read kStepAuthEnd; any other (Ehlo, Helo, TlsEhlo) reads kStepOk.
    switch (state) {
    case SmtpState::Greeting:
    case SmtpState::StartTls:
        return kStepGreeting;
    case SmtpState::Data:
        return kStepData;
    case SmtpState::Quit:
        return kStepQuit;
    case SmtpState::CramMd5:
    case SmtpState::Login:
    case SmtpState::LoginUser:
    case SmtpState::LoginPlain:
    case SmtpState::LoginPlainUser:
        return kStepAuthStart;
    case SmtpState::CramMd5Response:
    case SmtpState::LoginPassword:
    case SmtpState::LoginPlainPassword:
    case SmtpState::LoginPlainCancel:
    case SmtpState::OAuthBearer:
    case SmtpState::XOAuth2:
    case SmtpState::OAuthResponse:
    case SmtpState::OAuthFailed:
        return kStepAuthEnd;
    default:
        return kStepOk;
    }
}

}  // namespace

// The keyword and parameter are compared with the upper-cased line, so callers give them in upper
// case. Example: "250-AUTH login PLAIN\r\n" with ("AUTH", "PLAIN") becomes "AUTH LOGIN PLAIN\r";
// "AUTH" ends at 4, "LOGIN" fails, and "PLAIN", cut at the '\r', matches.
bool EhloOffers(const std::string& reply, std::string_view keyword, std::string_view parameter)
{
    std::size_t at = 0;
    while (at < reply.size()) {
        std::size_t end = reply.find('\n', at);
        if (end == std::string::npos)
            end = reply.size();
        // "250-KEYWORD PARAM PARAM": the words after the code, in any case.
        std::string line = reply.substr(at, end - at);
        // A line of four characters or fewer becomes empty, so it offers nothing.
        line = line.size() > 4 ? line.substr(4) : std::string();
        for (char& c : line)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        std::size_t word = 0;
        std::size_t stop = line.find_first_of(" \r");
        if (std::string_view(line).substr(0, stop) == keyword) {
            if (parameter.empty())
                return true;
            // Only a space goes on to a further word; a '\r' or the end of the line stops the
            // search.
            while (stop != std::string::npos && line[stop] == ' ') {
                word = stop + 1;
                stop = line.find_first_of(" \r", word);
                if (std::string_view(line).substr(word, stop - word) == parameter)
                    return true;
            }
        }
        // For the last line, end is the reply's size, so this ends the loop.
        at = end + 1;
    }
    return false;
}

const char* SmtpStateName(SmtpState state)
{
    switch (state) {
    case SmtpState::Closed: return "Closed";
    case SmtpState::Connecting: return "Connecting";
    case SmtpState::Greeting: return "Greeting";
    case SmtpState::TlsEhlo: return "TlsEhlo";
    case SmtpState::StartTls: return "StartTls";
    case SmtpState::Handshake: return "Handshake";
    case SmtpState::Ehlo: return "Ehlo";
    case SmtpState::CramMd5: return "CramMd5";
    case SmtpState::CramMd5Response: return "CramMd5Response";
    case SmtpState::Login: return "Login";
    case SmtpState::LoginUser: return "LoginUser";
    case SmtpState::LoginPassword: return "LoginPassword";
    case SmtpState::LoginPlain: return "LoginPlain";
    case SmtpState::LoginPlainUser: return "LoginPlainUser";
    case SmtpState::LoginPlainPassword: return "LoginPlainPassword";
    case SmtpState::LoginPlainCancel: return "LoginPlainCancel";
    case SmtpState::OAuthBearer: return "OAuthBearer";
    case SmtpState::XOAuth2: return "XOAuth2";
    case SmtpState::OAuthResponse: return "OAuthResponse";
    case SmtpState::OAuthFailed: return "OAuthFailed";
    case SmtpState::Helo: return "Helo";
    case SmtpState::Open: return "Open";
    case SmtpState::Ready: return "Ready";
    case SmtpState::Mail: return "Mail";
    case SmtpState::Rcpt: return "Rcpt";
    case SmtpState::Data: return "Data";
    case SmtpState::Content: return "Content";
    case SmtpState::EndOfData: return "EndOfData";
    case SmtpState::Rset: return "Rset";
    case SmtpState::Quit: return "Quit";
    case SmtpState::Failed: return "Failed";
    }
    return "?";
}

std::string StrictPathForm(std::string_view line)
{
    for (std::string_view form : {std::string_view("MAIL From: <"), std::string_view("RCPT TO: <")}) {
        if (line.substr(0, form.size()) == form) {
            std::string strict(form.substr(0, 4));
            strict += form.substr(4, 5) == " From" ? " FROM:<" : " TO:<";
            strict.append(line.substr(form.size()));
            return strict;
        }
    }
    return std::string(line);
}

std::ostream& operator<<(std::ostream& out, SmtpState state)
{
    const char* name = SmtpStateName(state);
    // The fallback "?" is the only name that starts with '?'.
    if (name[0] == '?')   // a value outside the list still shows what it is
        return out << "SmtpState(" << static_cast<int>(state) << ")";
    return out << name;
}

// The socket is built on *loop, so this relies on ownLoop and loop being declared before socket.
// Without a shared loop the session owns one.
CSmtpSession::CSmtpSession(CUserInterface& ui, const CPlatform& platform, CPollLoop* shared)
    : ownLoop(shared ? nullptr : std::make_unique<CPollLoop>(&ui)),
      loop(shared ? shared : ownLoop.get()),
      socket(*loop),
      platform(platform)
{
    // Every channel event reaches the machine through OnChannel.
    socket.SetListener([this](CLoopChannel::Event event) { OnChannel(event); });
}

CSmtpSession::~CSmtpSession()
{
    // Quit runs the QUIT exchange on the loop, so destroying a connected session waits for it.
    if (connected)
        Quit();
    socket.Close();
}

void CSmtpSession::ParseServerSpec(const std::string& setting, int defaultPort)
{
    serverSpec = setting;
    const CServerAddress address = ParseServerAddress(setting, ServerProtocol::Smtp);
    host = address.host;
    security = address.security;
    knownScheme = address.knownScheme;
    // A port in the setting wins. Otherwise the default depends on the security the scheme chose.
    // A copy size is taken only when the setting gives a positive one.
    port = address.port > 0 ? address.port : DefaultPort(ServerProtocol::Smtp, security, defaultPort);
    if (address.copySize > 0)
        copySize = address.copySize;
}

void CSmtpSession::SetCredentials(std::string user, std::string secret)
{
    // The dialogue uses these only from the next BeginConnect, which copies them.
    userName = std::move(user);
    password = std::move(secret);
}

int CSmtpSession::Judge(int step, long length, std::string& reply)
{
    CFailure why;
    // A refusal keeps JudgeSmtpReply's failure; an acceptance leaves any earlier failure in place.
    const int accepted = JudgeSmtpReply(step, length, reply, lastReply, why);
    if (!accepted)
        Fail(std::move(why));
    return accepted;
}

void CSmtpSession::Fail(CFailure why)
{
    failure = std::move(why);
    errorText = failure.text;
}

void CSmtpSession::ClearFailure()
{
    failure = {};
    errorText.clear();
}

std::string CSmtpSession::Prompt() const
{
    // Drops the code and its separator but keeps the line end. Example: "334 abc\r\n" gives
    // "abc\r\n". A reply shorter than four characters gives an empty prompt.
    return lastReply.size() < 4 ? std::string() : lastReply.substr(4);
}

// --- the transaction's steps --------------------------------------------------------------------------

void CSmtpSession::SendStep(SmtpState next, std::string_view text)
{
    state = next;
    awaiting = true;
    socket.StartSend(text);
}

void CSmtpSession::AwaitStep(SmtpState next, std::chrono::milliseconds wait)
{
    state = next;
    awaiting = true;
    socket.StartReply(ReplyShape::Smtp, wait);
}

int CSmtpSession::JudgeStep(int step, CFailure& why)
{
    return JudgeSmtpReply(step, socket.ReplyLength(), socket.Reply(), lastReply, why);
}

void CSmtpSession::EndSteps()
{
    awaiting = false;
    state = RestState();
}

bool CSmtpSession::TakeStrictPaths()
{
    // Dovecot's submission server, for one, refuses the space before the path with 501.
    if (strictPaths || socket.ReplyLength() <= 0 || ReplyCode(lastReply) != 501)
        return false;
    strictPaths = true;
    return true;
}

void CSmtpSession::Drop()
{
    // The failure is left as it was; only the connection and the step are forgotten.
    socket.Close();
    connected = 0;
    awaiting = false;
    state = SmtpState::Closed;
}

void CSmtpSession::GiveUp(CFailure why)
{
    Drop();
    Fail(std::move(why));
    // Set after Drop's Closed: both count as Resting, but Failed keeps the reason visible.
    state = SmtpState::Failed;
}

bool CSmtpSession::Resting() const
{
    return state == SmtpState::Closed || state == SmtpState::Open || state == SmtpState::Ready ||
           state == SmtpState::Failed;
}

SmtpState CSmtpSession::RestState() const
{
    // Ready after a greeting, Open for a socket not yet greeted, Closed otherwise.
    if (connected)
        return SmtpState::Ready;
    return socket.IsOpen() ? SmtpState::Open : SmtpState::Closed;
}

void CSmtpSession::Settle()
{
    // The connection serves one step at a time: a dialogue under way finishes first.
    if (awaiting)
        RunToRest();
}

void CSmtpSession::RunToRest()
{
    // RunUntil gives false when the loop has nothing left to run; the step is then ended by force.
    if (loop->RunUntil([this] { return Resting(); }))
        return;
    // Nothing left to wait for and still not at rest: cannot happen while every wait has a limit.
    awaiting = false;
    state = RestState();
}

// --- the machine ----------------------------------------------------------------------------------

void CSmtpSession::Enter(SmtpState next, std::string_view command)
{
    state = next;
    awaiting = true;
    socket.StartSend(command);
}

void CSmtpSession::Await(SmtpState next)
{
    state = next;
    awaiting = true;
    const CTransportLimits& limits = socket.Limits();
    socket.StartReply(ReplyShape::Smtp, limits.replyWait);
}

void CSmtpSession::OnChannel(CLoopChannel::Event event)
{
    // Between copies a run that retries may open the connection again: that dialogue is the session's.
    if (transaction && transaction->Carrying()) {
        transaction->OnChannel(event);
        return;
    }
    // An event that arrives while no step waits (after Drop, for example) is ignored.
    if (!awaiting)
        return;
    switch (event) {
    case CLoopChannel::Event::Connected:
        // With implicit TLS the handshake comes before the greeting, with dialogueHost as the
        // server name.
        if (security == ServerSecurity::Tls) {
            state = SmtpState::Handshake;
            socket.StartTls(dialogueHost);
        } else {
            Await(SmtpState::Greeting);
        }
        return;
    case CLoopChannel::Event::ConnectFailed:
        awaiting = false;
        ConnectFailed(CannotConnect());
        return;
    case CLoopChannel::Event::Secured:
    case CLoopChannel::Event::SecureFailed:
        OnSecured(event == CLoopChannel::Event::Secured);
        return;
    case CLoopChannel::Event::Sent:
        // The command is out; the same state now waits for its reply, bounded by replyWait.
        Await(state);
        return;
    case CLoopChannel::Event::SendFailed:
        OnSendFailed();
        return;
    case CLoopChannel::Event::Replied: {
        // Cleared before judging, so OnReply may start the next step.
        awaiting = false;
        const int accepted = Judge(StepOf(state), socket.ReplyLength(), socket.Reply());
        OnReply(accepted);
        return;
    }
    }
}

void CSmtpSession::OnSendFailed()
{
    switch (state) {
    case SmtpState::TlsEhlo:
    case SmtpState::StartTls:
    case SmtpState::Helo:
    case SmtpState::Quit:
        // Whatever the server managed to say is still its answer (or the reason there is none).
        Await(state);
        return;
    case SmtpState::Ehlo:
        // A failed EHLO send takes the HELO path, or ends an OAuth sign-in, as a refused EHLO
        // would.
        awaiting = false;
        AuthenticationEnded(0);
        return;
    default:   // an authentication method: it failed without an answer
        awaiting = false;
        MethodFailed();
        return;
    }
}

void CSmtpSession::OnReply(int accepted)
{
    switch (state) {
    case SmtpState::Greeting:
        if (!accepted) {
            // The greeting's code (421: too busy) says whether a later try may pass.
            CFailure why = failure;
            why.text = LoadText(kTextServerDidntRespond);
            why.detail = GreetingCause();
            ConnectFailed(std::move(why));
        } else if (security == ServerSecurity::StartTls && !socket.Secured()) {
            // For STARTTLS the first EHLO is sent in the clear, only to learn whether STARTTLS is
            // offered.
            Enter(SmtpState::TlsEhlo, "EHLO " + dialogueHost + "\r\n");
        } else {
            StartAuthentication();
        }
        return;
    case SmtpState::TlsEhlo:
    case SmtpState::StartTls:
        OnTlsReply(accepted);
        return;
    case SmtpState::Helo:
        if (accepted) {
            Greeted();
            return;
        }
        // A refused HELO leaves Judge's failure in place, with connected still 0.
        socket.Close();
        state = SmtpState::Failed;
        return;
    case SmtpState::Quit:   // a transaction's steps are its own (smtp_transaction.h)
        // Exchange returns this after RunToRest.
        stepResult = accepted;
        state = RestState();
        return;
    default:
        OnAuthReply(accepted);
        return;
    }
}

CFailure CSmtpSession::CannotConnect() const
{
    CFailure why = CFailure::Lost(LoadText(kTextCannotConnect));
    why.detail = ConnectCause(host, port, socket.LastError(), socket.NameError());
    return why;
}

std::string CSmtpSession::GreetingCause() const
{
    const std::string server = ServerName(host, port);
    const long length = socket.ReplyLength();
    // Example: with a replyWait of 30000 ms the text says 30 seconds. A length of zero means the
    // server closed; any other negative length is a connection error.
    if (length < 0 && socket.LastError() == ETIMEDOUT) {
        const auto waited = std::chrono::duration_cast<std::chrono::seconds>(socket.Limits().replyWait);
        return FillText(kTextNoGreeting, server, std::to_string(waited.count()));
    }
    if (length == 0)
        return FillText(kTextClosedBeforeGreeting, server);
    if (length < 0)
        return ConnectCause(host, port, socket.LastError(), 0);
    std::string reply = lastReply;
    DropLineEnd(reply);
    return FillText(kTextConnectOther, server, reply);
}

void CSmtpSession::ConnectFailed(CFailure why)
{
    Fail(std::move(why));
    socket.Close();
    awaiting = false;
    // Failed, not Closed, so Resting holds and the waiters stop.
    state = SmtpState::Failed;
}

void CSmtpSession::SecureFailed(std::string text, std::string detail)
{
    CFailure why = CFailure::Final(std::move(text));
    why.detail = std::move(detail);
    ConnectFailed(std::move(why));
    // Set after ConnectFailed, which does not touch the flag; SecureConnectionFailed reports it.
    secureFailed = true;
}

void CSmtpSession::OnTlsReply(int accepted)
{
    // Nothing is sent in the clear once TLS is asked for and cannot be had: no credentials, no
    // message, and no fallback.
    if (state == SmtpState::TlsEhlo) {
        // EHLO must be accepted and must list STARTTLS; either failing ends the connection.
        if (accepted && EhloOffers(lastReply, "STARTTLS"))
            Enter(SmtpState::StartTls, "STARTTLS\r\n");
        else
            SecureFailed(FillText(kTextTlsNotOffered, dialogueHost, "STARTTLS"));
        return;
    }
    if (!accepted) {
        // lastReply is the last reply that came: STARTTLS's only when this one came at all.
        std::string reply = socket.ReplyLength() > 0 ? lastReply : std::string();
        DropLineEnd(reply);
        SecureFailed(reply.empty() ? FillText(kTextTlsNoAnswer, dialogueHost, "STARTTLS")
                                   : FillText(kTextTlsRefused, dialogueHost, "STARTTLS", reply));
        return;
    }
    // The Secured or SecureFailed event then comes to OnSecured.
    state = SmtpState::Handshake;
    awaiting = true;
    socket.StartTls(dialogueHost);
}

void CSmtpSession::OnSecured(bool secured)
{
    if (!secured) {
        SecureFailed(SecureFailureText(dialogueHost, socket.Tls(), socket.LastError()),
                     security == ServerSecurity::Tls ? SecureFailureAdvice(dialogueHost, port, socket.Tls(), false) : "");
        return;
    }
    if (security == ServerSecurity::Tls)
        Await(SmtpState::Greeting);
    else
        StartAuthentication();   // RFC 3207: the client forgets what it knew and says EHLO again
}

void CSmtpSession::Greeted()
{
    // Clears the failures that refused methods or a refused EHLO left behind on the way here.
    ClearFailure();
    connected = 1;
    state = SmtpState::Ready;
}

int CSmtpSession::Exchange(SmtpState next, std::string_view command)
{
    Settle();
    // Reset first, so a step that ends some other way (a failed connection) returns 0.
    stepResult = 0;
    if (command.empty())
        Await(next);
    else
        Enter(next, command);
    RunToRest();
    return stepResult;
}

// --- the operations -------------------------------------------------------------------------------

void CSmtpSession::BeginConnect()
{
    // Does nothing while a step is under way. A connected session only has its failure cleared.
    if (!Resting())
        return;
    ClearFailure();
    if (connected)
        return;
    secureFailed = false;
    passwordInClear = false;
    if (!knownScheme) {
        Fail(CFailure::Final(FillText(kTextUnknownScheme, serverSpec, "smtp, smtp+starttls or smtps")));
        secureFailed = true;
        state = SmtpState::Failed;
        return;
    }
    // No token ever goes over a connection that is not secured.
    if (signIn == 1 && security == ServerSecurity::Plain) {
        Fail(CFailure::Final(FillText(kTextOAuthNeedsTls, serverSpec)));
        secureFailed = true;
        state = SmtpState::Failed;
        return;
    }
    pipelining = false;
    strictPaths = false;
    tokenStatus.clear();
    tokenScope.clear();
    // The dialogue works on copies, so settings changed during it take effect only on the next
    // connection.
    dialogueHost = host;
    dialogueUser = userName;
    dialoguePassword = password;
    // Unlike a scheme or TLS failure, this one leaves secureFailed false.
    if (!socket.Create()) {
        Fail(CFailure::Final(LoadText(kTextCannotCreateSocket)));
        state = SmtpState::Failed;
        return;
    }
    state = SmtpState::Connecting;
    awaiting = true;
    socket.StartConnect(host, port);
}

int CSmtpSession::Connect()
{
    // Starts a connection only when none is under way, then blocks until the session rests.
    if (Resting())
        BeginConnect();
    return AwaitOpen();
}

int CSmtpSession::AwaitOpen()
{
    Settle();
    return connected;
}

int CSmtpSession::Quit()
{
    // Nothing to close counts as success.
    if (!connected)
        return 1;
    const int result = Exchange(SmtpState::Quit, "QUIT\r\n");
    // Dropped whatever QUIT's reply was; the result is that reply's judgement.
    Drop();
    return result;
}

void CSmtpSession::BeginQuit()
{
    // Does not wait; the reply brings the state back to rest through OnReply, and whoever runs the
    // loop waits for it.
    if (connected && Resting())
        Enter(SmtpState::Quit, "QUIT\r\n");
}

std::string CSmtpSession::ConnectionLogLine() const
{
    // An encrypted connection's line takes precedence; the plain-text password line is written
    // only for a host that is not loopback, and otherwise the text is empty.
    if (socket.Secured())
        return FillText(kTextLogEncrypted, host, socket.Tls()->Description());
    if (passwordInClear && !IsLoopbackHost(host))
        return FillText(kTextLogPasswordInClear, host);
    return {};
}

// --- as a lane of a run ---------------------------------------------------------------------------

void CSmtpSession::SetEnvelopeSender(const std::string& address)
{
    // The spaced form; StrictPathForm rewrites it to "MAIL FROM:<" when needed.
    mailLine = "MAIL From: <" + address + ">\r\n";
}

void CSmtpSession::StartCopy(CDeliveryRun& run, CCopyJob& job)
{
    // Made once and reused for every later copy; while it is carrying, OnChannel passes it the
    // channel's events.
    if (!transaction)
        transaction = std::make_unique<CSmtpTransaction>(*this);
    transaction->Start(run, job, mailLine);
}

CLane::Connection CSmtpSession::ConnectionState() const
{
    if (connected)
        return Connection::Open;
    // Every state that is not at rest, authentication included, counts as opening.
    return Resting() ? Connection::Closed : Connection::Opening;
}

void CSmtpSession::Reopen()
{
    // Drop sets Closed, which lets BeginConnect's Resting check pass.
    Drop();
    BeginConnect();
}
