// transport/smtp_session.h: the SMTP client that carries a send run, from the open connection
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
// The delivery loop is a CDeliveryRun (delivery_run.h) with the session as its destination. With
// a Simple MAPI mailer in mapiMailer the same run goes without any connection: each copy is one
// submission to the local mail system (mapi_delivery.cpp), and Quit logs the mailer off and
// destroys it. With a destination set (a preview folder), that destination takes the copies.
//
// With `connections` above 1, or a server that lists PIPELINING (RFC 2920) in its answer to EHLO,
// the run goes over lanes (smtp_lane.h): the session opens connections - 1 more sessions to the
// same server on its own loop when the run starts, each connecting and authenticating as it does,
// and the copies go to whichever is free. Quit ends them all. With one connection to a server that
// does not list PIPELINING, the run is the lock-step dialogue above, exchange by exchange.
//
// Operations return 1 on success and 0 on failure; the reason is kept in Failure() (failure.h),
// its text in errorText, and only the last failure survives. A refused RCPT is that recipient's outcome: the copy goes on, the run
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
#include "storage/settings_store.h"
#include "transport/delivery_run.h"
#include "transport/failure.h"
#include "transport/loop_channel.h"
#include "transport/poll_loop.h"
#include "transport/progress.h"
#include "transport/server_address.h"

class CMapiMailer;   // the Simple MAPI path; while null every run goes over SMTP
class CSmtpLane;

// True when an EHLO reply lists `keyword` (STARTTLS, PIPELINING) as an extension, in any case.
bool EhloOffers(const std::string& reply, std::string_view keyword);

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

class CSmtpSession {
public:
    // Reads "Discard duplicates" from `settings`. `ui` lets events run while the socket waits and
    // answers the attachment encoder's questions; `progress` makes the run's progress display
    // (none: the run shows none). `loop` is shared with other sessions and must outlive this one;
    // without it the session has a loop of its own that lets `ui` process events.
    CSmtpSession(CSettingsStore& settings, CUserInterface& ui, const CPlatform& platform = SystemPlatform(),
                 CProgressFactory progress = {}, CPollLoop* loop = nullptr);
    CSmtpSession(const CSmtpSession&) = delete;
    CSmtpSession& operator=(const CSmtpSession&) = delete;
    virtual ~CSmtpSession();

    // "[scheme://]host[:port[:copySize]]" (server_address.h); numbers that are not above 0
    // change nothing.
    void ParseServerSpec(const std::string& setting, int defaultPort);
    int Connect();
    // Starts Connect's dialogue and returns at once; the session moves on whenever its loop runs.
    // Connect (or any operation) later waits for the rest of it.
    void BeginConnect();
    SmtpState State() const { return state; }
    // The server listed PIPELINING in its answer to the EHLO this session's opening ended with.
    bool Pipelining() const { return pipelining; }
    // Not waiting for anything: Closed, Open, Ready or Failed.
    bool Resting() const;
    CPollLoop& Loop() { return *loop; }
    int SendMessage(CMailMessage& message, std::FILE* logFile);
    virtual int PrepareMessage(CMailMessage& message);
    int Deliver(CMailMessage& message, std::FILE* logFile);
    int Quit();
    std::string GetErrorText() const { return errorText; }
    // The last failure with its reply code and whether it may pass; its text is errorText.
    const CFailure& Failure() const { return failure; }
    // The last Connect failed because the connection could not be secured as the scheme asks:
    // a reason of its own, which no retry (after a POP3 login, say) would mend.
    bool SecureConnectionFailed() const { return secureFailed; }

    // Reads one whole reply for `step` (reply_reader.h) into lastReply.
    int ReadReply(int step, std::chrono::milliseconds wait);
    int ReadReply(int step) { return ReadReply(step, socket.Limits().replyWait); }

    int Authenticate(const std::string& host, const std::string& userName, const std::string& password);
    int AuthCramMd5(const std::string& userName, const std::string& password);
    int AuthLogin(const std::string& userName, const std::string& password);
    int AuthLoginPlain(const std::string& userName, const std::string& password);

    void SetLimits(const CTransportLimits& limits) { socket.SetLimits(limits); }

    std::string errorText;
    int connected = 0;
    int port = 25;
    std::string serverSpec;
    std::string mailerName;
    std::string host;
    std::string userName;
    std::string password;
    std::string lastReply;
    // What the server setting's scheme asks for; a TLS security is had or the connection fails.
    ServerSecurity security = ServerSecurity::Plain;
    bool knownScheme = true;
private:
    std::unique_ptr<CPollLoop> ownLoop;   // before the channel, which registers with the loop
    CPollLoop* loop;

public:
    CLoopChannel socket;
    int copySize = 25;
    int pauseEvery = 0;
    int pauseMillis = 0;
    CMapiMailer* mapiMailer = nullptr;   // owned: Quit and the destructor log it off and destroy it
    int discardDuplicates = 1;
    // The pause between copies, for tests; unset, the run pauses in the session's loop.
    std::function<void(int millis)> pause;
    // Not owned: while set, runs hand their copies to it instead of the server or mail system.
    CDestination* destination = nullptr;
    // For the next runs (delivery_run.h): the record kept of them, the copies they leave out, and
    // how many copies they send at most (0: all).
    CRunRecord* record = nullptr;
    std::function<bool(int number)> skip;
    std::function<bool(int number, const std::string& address)> taken;
    int limit = 0;
    // How many sessions a run opens to the server (1 to kMaxConnections).
    int connections = 1;

private:
    friend class CSmtpDestination;
    friend class CSmtpLane;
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
    // Drops the connection at once (a failed Connect, an abandoned copy).
    void Drop();
    // The destination of the Simple MAPI path: each copy is one submission to mapiMailer.
    std::unique_ptr<CDestination> MakeMapiDestination(const CMailMessage& message);
    // Takes the run's failure as the session's, unless the session's own came last; `result`.
    int Ran(const CDeliveryRun& run, int result);
    // A run over lanes: this session and the helpers that could connect.
    int DeliverOverLanes(CMailMessage& message, std::FILE* logFile, const CRunSettings& settings);
    // Opens connections - 1 helper sessions side by side and waits until each has connected or failed.
    void OpenHelpers();
    // Starts connecting the helpers that are missing or failed, without waiting.
    void StartHelpers();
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

    SmtpState state = SmtpState::Closed;
    bool awaiting = false;       // the machine waits for the connection to report
    bool pipelining = false;
    CSmtpLane* lane = nullptr;   // while set, it hears every report of the connection
    std::vector<std::unique_ptr<CSmtpSession>> helpers;   // the run's other connections
    bool runHelper = false;      // this session is one of another's helpers
    Goal goal = Goal::Connect;
    int stepResult = 0;          // of the last dialogue or transaction step
    bool secureFailed = false;
    CFailure failure;
    // The dialogue's host and credentials: the session's for Connect, the arguments otherwise.
    std::string dialogueHost, dialogueUser, dialoguePassword;

    CUserInterface& ui;
    const CPlatform& platform;
    CProgressFactory progressFactory;
};

// The session as a delivery run's destination: each copy is one SMTP transaction.
class CSmtpDestination : public CDestination {
public:
    CSmtpDestination(CSmtpSession& session, const CMailMessage& message);
    bool StartCopy(CDeliveryRun& run) override;
    bool AddRecipient(CDeliveryRun& run, const std::string& address) override;
    bool DiscardCopy(CDeliveryRun& run) override;
    End EndCopy(CDeliveryRun& run, const CCopy& copy) override;
    const std::string& MailLine() const { return mailLine; }

private:
    // A refused step's failure becomes the copy's; whether it was accepted.
    bool Judged(CDeliveryRun& run, int accepted);

    CSmtpSession& session;
    std::string mailLine;
    std::string data;   // one copy's header block and text part, as sent
};
