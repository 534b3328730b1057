// smtp/smtp_session.h: the SMTP client that carries a send run, from the open connection
// to the last byte of the last copy.
//
// Connect reads the greeting and authenticates (CRAM-MD5, AUTH LOGIN, then the plain-text
// "AUTH LOGIN PLAIN"), falling back to HELO with the local host name. With more than one
// connection and no user name, an accepted EHLO opens the session without authentication.
// SendMessage builds the header block and runs the delivery loop: copies of up to copySize
// recipients (one in a personalized run, which also carries every Cc and Bcc address), each one
// MAIL, its RCPTs, DATA, the header block, the text part, the attachment parts streamed from a
// temporary file encoded once per run (or per copy when the attachment paths are personalized),
// and the end of data.
//
// Every line of a DATA section is dot-stuffed as it is sent (RFC 5321 4.5.2), after
// quoted-printable encoding, so no line but the terminator is ever a lone ".".
//
// The session is a state machine (SmtpState) over a non-blocking connection served by a poll loop
// (poll_loop.h), its own or one shared with other sessions. Each reply moves it on: the connect
// dialogue runs from the greeting to Ready by itself once started (BeginConnect), whoever runs the
// loop. The operations below keep their blocking form: each starts its step and runs the loop
// until the session rests again (Ready, Open, Failed or Closed), so sessions sharing a loop all
// progress while any one of them waits.
//
// The delivery loop is a CDeliveryRun (delivery_run.h) whose copies the session's connections
// carry as lanes (smtp_lane.h), one copy at a time each. With one connection to a server that does
// not list PIPELINING (RFC 2920) in its answer to EHLO, a copy is the lock-step dialogue above,
// exchange by exchange; on a server that does, its commands go out together. With more than one
// connection (the run's settings, or Connect's count) the session opens the others to the same
// server on its own loop, each connecting and authenticating as it does, and the copies go to
// whichever is free. Quit ends them all. What the run does (copy size, pauses, its record, the
// copies it leaves out) is the run's settings, handed to SendMessage; the session keeps only the
// connection, its state and its last reply.
//
// Operations return 1 on success and 0 on failure; the reason is kept in Failure() (failure.h),
// its text in GetErrorText(), and only the last failure survives. A refused RCPT is that recipient's outcome: the copy goes on, the run
// ends with 0. A Cancel seen while recipients are taken finishes the copy with the recipients
// taken so far; a Cancel seen while attachment data streams abandons the copy by dropping the
// connection before the end of data, so no recipient gets a truncated message.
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
#include "delivery/carrier.h"
#include "delivery/delivery_run.h"
#include "net/failure.h"
#include "net/loop_channel.h"
#include "net/poll_loop.h"
#include "delivery/progress.h"
#include "net/server_address.h"

class CSmtpLane;

// True when an EHLO reply lists `keyword` (STARTTLS, PIPELINING) as an extension, in any case.
bool EhloOffers(const std::string& reply, std::string_view keyword);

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

class CSmtpSession : public CCarrier {
public:
    // `ui` lets events run while the socket waits and answers the attachment encoder's questions;
    // `progress` makes a run's progress display (none: the run shows none). `loop` is shared with
    // other sessions and must outlive this one; without it the session has a loop of its own that
    // lets `ui` process events.
    explicit CSmtpSession(CUserInterface& ui, const CPlatform& platform = SystemPlatform(),
                          CProgressFactory progress = {}, CPollLoop* loop = nullptr);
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
    // The "status" of the server's last refusal of a token ("401": expired or revoked), else empty.
    const std::string& TokenStatus() const { return tokenStatus; }
    const std::string& ServerSpec() const { return serverSpec; }
    const std::string& Host() const { return host; }
    int Port() const { return port; }
    // The copy size the server setting names, else 25.
    int CopySize() const { return copySize; }
    // A run's settings as this server's setting makes them, the rest at their defaults.
    CRunSettings RunDefaults() const;

    // Opens the connection; with `connections` above 1 the run's other connections open alongside.
    // `cancelled`, when given, is asked between the slices of the wait: once it says so, every
    // connection is dropped as it stands and Connect fails with the Cancel text.
    int Connect(int connections = 1, const std::function<bool()>& cancelled = {});
    // Starts Connect's dialogue and returns at once; the session moves on whenever its loop runs.
    // Connect (or any operation) later waits for the rest of it.
    void BeginConnect();
    int Connected() const { return connected; }
    SmtpState State() const { return state; }
    // The server listed PIPELINING in its answer to the EHLO this session's opening ended with.
    bool Pipelining() const { return pipelining; }
    // Not waiting for anything: Closed, Open, Ready or Failed.
    bool Resting() const;
    CPollLoop& Loop() { return *loop; }
    CLoopChannel& Channel() { return socket; }
    const std::string& LastReply() const { return lastReply; }

    // Builds the header block and delivers every copy over this session's connections.
    int SendMessage(CMailMessage& message, std::FILE* logFile, const CRunSettings& settings) override;
    int SendMessage(CMailMessage& message, std::FILE* logFile) { return SendMessage(message, logFile, RunDefaults()); }
    // SendMessage without the header block, for a message that has it already.
    int Deliver(CMailMessage& message, std::FILE* logFile, const CRunSettings& settings);
    int Deliver(CMailMessage& message, std::FILE* logFile) { return Deliver(message, logFile, RunDefaults()); }
    int Quit() override;
    std::string GetErrorText() const { return errorText; }
    // The last failure with its reply code and whether it may pass; its text is GetErrorText().
    const CFailure& Failure() const override { return failure; }
    // The last Connect failed because the connection could not be secured as the scheme asks:
    // a reason of its own, which no retry (after a POP3 login, say) would mend.
    bool SecureConnectionFailed() const { return secureFailed; }

    // Reads one whole reply for `step` (reply_reader.h) into the last reply.
    int ReadReply(int step, std::chrono::milliseconds wait);
    int ReadReply(int step) { return ReadReply(step, socket.Limits().replyWait); }

    int Authenticate(const std::string& host, const std::string& userName, const std::string& password);
    int AuthCramMd5(const std::string& userName, const std::string& password);
    int AuthLogin(const std::string& userName, const std::string& password);
    int AuthLoginPlain(const std::string& userName, const std::string& password);

    void SetLimits(const CTransportLimits& limits) { socket.SetLimits(limits); }

    // For the lane carrying a copy over this session (smtp_lane.h). While attached it hears every
    // report of the connection and moves the transaction on through these.
    void Attach(CSmtpLane* carrying) { lane = carrying; }
    // Enters `next` and sends `text`: its command(s), or the copy's data.
    void SendStep(SmtpState next, std::string_view text);
    // Enters `next` and waits up to `wait` for its reply.
    void AwaitStep(SmtpState next, std::chrono::milliseconds wait);
    // The verdict of `step` on the reply that came (or did not), which becomes the last reply. A
    // refusal is the caller's to judge: it is not the session's failure.
    int JudgeStep(int step, CFailure& why);
    // The transaction is over: the session rests.
    void EndSteps();
    // Drops the connection at once (a failed Connect, an abandoned copy).
    void Drop();
    // `specified` (a MAIL or RCPT line) in the form this session sends them in.
    std::string PathLine(const std::string& specified) const
    {
        return strictPaths ? StrictPathForm(specified) : specified;
    }
    // The last reply refused the specified path form with 501: the line goes again in the strict
    // form, which the session keeps from now on.
    bool TakeStrictPaths();

private:
    // What a started dialogue aims at: Connect's whole opening, Authenticate's methods, or one
    // method alone.
    enum class Goal { Connect, Authenticate, Method };

    // Every failure of the session is set here, its text in errorText.
    void Fail(CFailure why);
    void ClearFailure();
    // The verdict of `step` on a reply; a refusal becomes the session's failure.
    int Judge(int step, long length, std::string& reply);
    // Sends all of `text`; 1 on success.
    int SendText(std::string_view text);
    // The prompt of the last 334 reply: without the code and the separator after it.
    std::string Prompt() const;
    // Takes the run's failure as the session's, unless the session's own came last; `result`.
    int Ran(const CDeliveryRun& run, int result);
    // Opens connections - 1 helper sessions side by side and waits until each has connected or failed.
    void OpenHelpers(int connections);
    // Starts connecting the helpers that are missing or failed, without waiting.
    void StartHelpers(int connections);
    // Says QUIT on every helper (and does `meanwhile`), then drops them all.
    void CloseHelpers(const std::function<void()>& meanwhile = {});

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
    // Connect's EHLO, accepted, ends the opening: a run over several connections without a user
    // name, where the default's authentication attempts and HELO would hide PIPELINING.
    bool ExtendedWithoutUser() const;
    void StartMethod(SmtpState method);
    // One authentication method on its own, run until the session rests; its result.
    int RunMethod(SmtpState method, const std::string& userName, const std::string& password);
    void OnAuthReply(int accepted);
    void OnEhloReply(int accepted);
    void MethodFailed();
    void AuthenticationEnded(int result);
    void AnswerPlainPrompt(SmtpState next, const std::string& expected, const std::string& value);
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
    int connecting = 1;   // the connections Connect opens, this one among them

    SmtpState state = SmtpState::Closed;
    bool awaiting = false;       // the machine waits for the connection to report
    bool pipelining = false;
    CSmtpLane* lane = nullptr;   // while set, it hears every report of the connection
    std::vector<std::unique_ptr<CSmtpSession>> helpers;   // the run's other connections
    bool runHelper = false;      // this session is one of another's helpers
    Goal goal = Goal::Connect;
    int stepResult = 0;          // of the last dialogue or transaction step
    bool secureFailed = false;
    bool strictPaths = false;    // the server refused "MAIL From: <...>" with 501 on this connection
    CFailure failure;
    // The dialogue's host and credentials: the session's for Connect, the arguments otherwise.
    std::string dialogueHost, dialogueUser, dialoguePassword;

    CUserInterface& ui;
    const CPlatform& platform;
    CProgressFactory progressFactory;
};
