// smtp/smtp_session.h: one SMTP connection, from the open connection to its QUIT, carrying a
// send run's copies one at a time as a lane of the run (run_lanes.h).
//
// BeginConnect reads the greeting and authenticates (CRAM-MD5, AUTH LOGIN, then the plain-text
// "AUTH LOGIN PLAIN"), falling back to HELO with the local host name. As one of several
// connections of a run (SetSideBySide) without a user name, an accepted EHLO opens the session
// without authentication.
//
// The session is a state machine (SmtpState) over a non-blocking connection served by a poll loop
// (poll_loop.h), its own or one shared with other sessions. Each reply moves it on: the connect
// dialogue runs from the greeting to Ready by itself once started, whoever runs the loop. Connect
// and Quit are the blocking forms: each starts its step and runs the loop until the session
// rests again (Ready, Open, Failed or Closed), so sessions sharing a loop all progress while any
// one of them waits.
//
// A copy is one transaction (smtp_transaction.h). With a server that does not list PIPELINING
// (RFC 2920) in its answer to EHLO, a copy is a lock-step dialogue, exchange by exchange; on a
// server that does, its commands go out together. Every line of a DATA section is dot-stuffed as
// it is sent (RFC 5321 4.5.2), after quoted-printable encoding, so no line but the terminator is
// ever a lone ".". Who opens how many sessions, and the run over them, is smtp_lanes.h's.
//
// Operations return 1 on success and 0 on failure; the reason is kept in Failure() (failure.h),
// its text in GetErrorText(), and only the last failure survives. A refused RCPT is that
// recipient's outcome: the copy goes on. A Cancel seen while recipients are taken finishes the
// copy with the recipients taken so far; a Cancel seen while attachment data streams abandons the
// copy by dropping the connection before the end of data, so no recipient gets a truncated message.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "message/mail_message.h"
#include "platform/platform.h"
#include "platform/user_interface.h"
#include "delivery/run_lanes.h"
#include "net/failure.h"
#include "net/loop_channel.h"
#include "net/poll_loop.h"
#include "net/server_address.h"

class CSmtpTransaction;

// True when an EHLO reply lists `keyword` (STARTTLS, PIPELINING, AUTH) as an extension, and with
// `parameter`, lists that among the extension's own (AUTH's OAUTHBEARER); in any case.
bool EhloOffers(const std::string& reply, std::string_view keyword, std::string_view parameter = {});

// A MAIL or RCPT line in the form the program sends ("MAIL From: <a@b>", "RCPT TO: <a@b>"),
// rewritten in RFC 5321's ("MAIL FROM:<a@b>", "RCPT TO:<a@b>"), which strict servers demand.
std::string StrictPathForm(std::string_view line);

// Where a session stands. The waiting states name the reply the session waits for (or, for
// Connecting and Content, what it is doing); the others are rests.
enum class SmtpState {
    Closed,               // no connection
    Connecting,
    Greeting,             // for the server's 220
    TlsEhlo,              // EHLO sent to learn whether STARTTLS is offered
    StartTls,             // STARTTLS sent, for 220
    Handshake,            // the TLS handshake under way
    Ehlo,
    CramMd5,              // AUTH CRAM-MD5 sent, for the challenge
    CramMd5Response,      // the digest sent, for 235
    Login,                // AUTH LOGIN sent, for the user name prompt
    LoginUser,            // user name sent, for the password prompt
    LoginPassword,        // password sent, for 235
    LoginPlain,           // AUTH LOGIN PLAIN sent, for "Username:"
    LoginPlainUser,       // user name sent, for "Password:"
    LoginPlainPassword,   // password sent, for 235
    LoginPlainCancel,     // "*" sent to an unexpected prompt, for its answer
    OAuthBearer,          // AUTH OAUTHBEARER sent (RFC 7628), for 235 (or 334: the error, or the prompt)
    XOAuth2,              // AUTH XOAUTH2 sent, likewise
    OAuthResponse,        // the token sent after an empty prompt, for 235
    OAuthFailed,          // the refusal's challenge answered, for 535
    Helo,
    Open,                 // connected, but not greeted: a caller drives the dialogue itself
    Ready,                // greeted: transactions can start
    Mail,
    Rcpt,
    Data,
    Content,              // the copy's data going out
    EndOfData,            // for the reply to the end of data
    Rset,
    Quit,
    Failed,               // the connect dialogue failed and the connection is closed
};

const char* SmtpStateName(SmtpState state);
std::ostream& operator<<(std::ostream& out, SmtpState state);

class CSmtpSession : public CLane {
public:
    // `ui` lets events run while the socket waits. `loop` is shared with other sessions and must
    // outlive this one; without it the session has a loop of its own that lets `ui` process events.
    explicit CSmtpSession(CUserInterface& ui, const CPlatform& platform = SystemPlatform(), CPollLoop* loop = nullptr);
    CSmtpSession(const CSmtpSession&) = delete;
    CSmtpSession& operator=(const CSmtpSession&) = delete;
    ~CSmtpSession() override;

    // "[scheme://]host[:port[:copySize]]" (server_address.h); numbers that are not above 0
    // change nothing.
    void ParseServerSpec(const std::string& setting, int defaultPort);
    void SetCredentials(std::string user, std::string secret);
    // 1: sign in with OAuth 2.0: the secret is an access token, sent with OAUTHBEARER when EHLO
    // lists it, else XOAUTH2, and only over TLS. A refusal ends Connect; no other method follows.
    void SetSignIn(int value) { signIn = value; }
    int SignIn() const { return signIn; }
    // One of several connections of a run: without a user name, an accepted EHLO opens it, where
    // the default's authentication attempts and HELO would hide PIPELINING.
    void SetSideBySide(bool value) { sideBySide = value; }
    // The "status" of the server's last refusal of a token ("401": expired or revoked), else empty.
    const std::string& TokenStatus() const { return tokenStatus; }
    const std::string& ServerSpec() const { return serverSpec; }
    const std::string& Host() const { return host; }
    int Port() const { return port; }
    // The copy size the server setting names, else 25.
    int CopySize() const { return copySize; }

    // Starts the connect dialogue and returns at once; the session moves on whenever its loop runs.
    void BeginConnect();
    // Opens the connection: BeginConnect, then the loop until the session rests.
    int Connect();
    // Lets a connect dialogue under way end; whether the session is connected.
    int AwaitOpen();
    int Connected() const { return connected; }
    SmtpState State() const { return state; }
    // The server listed PIPELINING in its answer to the EHLO this session's opening ended with.
    bool Pipelining() const { return pipelining; }
    // Not waiting for anything: Closed, Open, Ready or Failed.
    bool Resting() const;
    CPollLoop& Loop() { return *loop; }
    CLoopChannel& Channel() { return socket; }
    const std::string& LastReply() const { return lastReply; }
    // The log line a run starts with about this connection: how it is encrypted, or that the
    // password went over it in the clear; "" when there is nothing to say.
    std::string ConnectionLogLine() const;

    // Says QUIT and waits for the answer, then drops the connection.
    int Quit();
    // Says QUIT without waiting: the answer counts for nothing, and the session rests once it came.
    void BeginQuit();
    // Drops the connection at once (a failed Connect, an abandoned copy).
    void Drop();
    // Gives the opening up as it stands (Cancel): the connection drops and the session has failed
    // with `why`.
    void GiveUp(CFailure why);
    // `why` becomes the last failure: how a run carried over this session ended.
    void SetFailure(CFailure why) { Fail(std::move(why)); }
    std::string GetErrorText() const { return errorText; }
    // The last failure with its reply code and whether it may pass; its text is GetErrorText().
    const CFailure& Failure() const { return failure; }
    // The last Connect failed because the connection could not be secured as the scheme asks:
    // a reason of its own, which no retry (after a POP3 login, say) would mend.
    bool SecureConnectionFailed() const { return secureFailed; }

    void SetLimits(const CTransportLimits& limits) { socket.SetLimits(limits); }

    // As a lane of a run: the envelope sender every copy's MAIL names.
    void SetEnvelopeSender(const std::string& address);
    void StartCopy(CDeliveryRun& run, CCopyJob& job) override;
    Connection ConnectionState() const override;
    void Reopen() override;
    CFailure OpenFailure() const override { return failure; }

private:
    friend class CSmtpTransaction;   // a copy's steps over this connection

    // Every failure of the session is set here, its text in errorText.
    void Fail(CFailure why);
    void ClearFailure();
    // The verdict of `step` on a reply; a refusal becomes the session's failure.
    int Judge(int step, long length, std::string& reply);
    // The prompt of the last 334 reply: without the code and the separator after it.
    std::string Prompt() const;

    // For the transaction under way. Enters `next` and sends `text`: its command(s), or the
    // copy's data.
    void SendStep(SmtpState next, std::string_view text);
    // Enters `next` and waits up to `wait` for its reply.
    void AwaitStep(SmtpState next, std::chrono::milliseconds wait);
    // The verdict of `step` on the reply that came (or did not), which becomes the last reply. A
    // refusal is the caller's to judge: it is not the session's failure.
    int JudgeStep(int step, CFailure& why);
    // The transaction is over: the session rests.
    void EndSteps();
    // `specified` (a MAIL or RCPT line) in the form this session sends them in.
    std::string PathLine(const std::string& specified) const
    {
        return strictPaths ? StrictPathForm(specified) : specified;
    }
    // The last reply refused the specified path form with 501: the line goes again in the strict
    // form, which the session keeps from now on.
    bool TakeStrictPaths();

    // The machine (smtp_session.cpp): entering a state sends its command or waits for its reply;
    // OnChannel moves on when the connection reports.
    void Enter(SmtpState next, std::string_view command);
    void Await(SmtpState next);
    void OnChannel(CLoopChannel::Event event);
    void OnReply(int accepted);
    void OnSendFailed();
    // The secure steps of Connect's dialogue: STARTTLS once the EHLO before it is answered, and
    // the end of the handshake.
    void OnTlsReply(int accepted);
    void OnSecured(bool secured);
    // The connect dialogue failed with `text`: the connection is closed.
    void ConnectFailed(CFailure why);
    // "Unable to connect to server", with the server, the port and the cause as its detail.
    CFailure CannotConnect() const;
    // What came instead of the greeting, for the detail of "Server didn't respond": the server and
    // the time waited, the connection closed, or the reply.
    std::string GreetingCause() const;
    void SecureFailed(std::string text, std::string detail = {});
    // Connect's dialogue is over: the session is Ready.
    void Greeted();
    // Runs the loop until this session rests.
    void RunToRest();
    // Lets a step under way end before another one starts.
    void Settle();
    // The state a finished step leaves the session in.
    SmtpState RestState() const;
    // One transaction step: `command` (none: only the reply), and the verdict on its reply.
    int Exchange(SmtpState next, std::string_view command);

    // The authentication dialogue (smtp_auth.cpp).
    void StartAuthentication();
    void StartMethod(SmtpState method);
    void OnAuthReply(int accepted);
    void OnEhloReply(int accepted);
    void MethodFailed();
    void AuthenticationEnded(int result);
    void AnswerPlainPrompt(SmtpState next, const std::string& expected, const std::string& value);
    // Enters `next` sending the password step `text`, noting when it goes unencrypted.
    void SendPassword(SmtpState next, const std::string& text);
    // OAuth 2.0 (smtp_auth.cpp): the mechanism EHLO allows, a reply to it, and the end of it all.
    void StartOAuth();
    void OnOAuthReply(int accepted);
    void OAuthEnded(CFailure why);
    std::string oauthResponse;   // the encoded response, kept while an empty prompt is awaited
    bool dialogueBearer = false; // the method under way is OAUTHBEARER
    std::string tokenScope;      // the scope the refusal's JSON named
    int signIn = 0;
    std::string tokenStatus;

    std::unique_ptr<CPollLoop> ownLoop;   // before the channel, which registers with the loop
    CPollLoop* loop;
    CLoopChannel socket;
    std::string errorText;
    int connected = 0;
    std::string lastReply;
    // The server setting: where, how secured (a TLS security is had or the connection fails),
    // and the copy size it names; and the login.
    std::string serverSpec;
    std::string host;
    int port = 25;
    int copySize = 25;
    ServerSecurity security = ServerSecurity::Plain;
    bool knownScheme = true;
    std::string userName;
    std::string password;
    bool sideBySide = false;   // one of several connections of a run

    SmtpState state = SmtpState::Closed;
    bool awaiting = false;       // the machine waits for the connection to report
    bool pipelining = false;
    std::unique_ptr<CSmtpTransaction> transaction;   // while it carries a copy, it hears every report
    int stepResult = 0;          // of the last dialogue or transaction step
    bool secureFailed = false;
    bool passwordInClear = false;   // the last Connect sent the password over a plain connection
    bool strictPaths = false;    // the server refused "MAIL From: <...>" with 501 on this connection
    CFailure failure;
    // The dialogue's host and credentials, as they were when it began.
    std::string dialogueHost, dialogueUser, dialoguePassword;
    std::string mailLine;   // every copy's MAIL command, in the specified form

    const CPlatform& platform;
};
