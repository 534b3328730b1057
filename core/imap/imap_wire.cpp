/*
 * Opens the IMAP connection with libcurl, then carries raw bytes over it. Open builds a multi
 * handle, an easy handle and an epoll descriptor, sets the options and adds the easy handle. The
 * poll loop then turns: Waiting and Descriptor expose the epoll descriptor and libcurl's timer,
 * and Serve calls Drive, until libcurl reports the connect-only transfer done. The Socket and
 * Timer callbacks keep epoll and the timer in step with libcurl, and Debug keeps the server's last
 * refusal and continuation lines for OpenFailure. After that, Descriptor is the connection's own
 * socket, and Send and Receive wait through WaitFor, which sets `want` for Serve to answer.
 */
#include "imap/imap_wire.h"

#include <curl/curl.h>
#include <netdb.h>
#include <openssl/x509_vfy.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "codec/base64.h"
#include "codec/sasl.h"
#include "net/mailbox_texts.h"
#include "platform/bytes.h"
#include "platform/text.h"

namespace {

// The header keeps both handles as void*, and these give them back their libcurl types.
CURLM* Multi(void* multi) { return static_cast<CURLM*>(multi); }
CURL* Easy(void* easy) { return static_cast<CURL*>(easy); }

// An unset variable and one set to the empty string both come back empty, so callers test only
// empty().
std::string Environment(const char* name)
{
    const char* value = std::getenv(name);
    return value ? value : "";
}

// "host:port", an IPv6 address in brackets.
std::string ServerName(const CImapLogin& login)
{
    // Example: host "::1", port 993 gives "[::1]:993"; host "mail", port 143 gives "mail:143".
    const std::string host = login.host.find(':') != std::string::npos ? "[" + login.host + "]" : login.host;
    return host + ":" + std::to_string(login.port);
}

// The server's words of a "TAG NO [CODE] text" line: the text.
std::string RefusalWords(const std::string& line)
{
    // Example: "a3 NO [AUTHENTICATIONFAILED] Bad password\r\n" loses its line end, then its tag
    // and NO, then its bracketed code, leaving "Bad password". A line with fewer than two spaces
    // gives "". A '[' with no ']' is kept.
    std::string words = line;
    DropLineEnd(words);
    for (int skip = 0; skip < 2; ++skip) {   // the tag, then NO or BAD
        const std::size_t space = words.find(' ');
        words = space == std::string::npos ? std::string() : words.substr(space + 1);
    }
    if (!words.empty() && words[0] == '[') {
        const std::size_t close = words.find(']');
        if (close != std::string::npos)
            words = words.substr(close + 1);
    }
    Trim(words);
    return words;
}

} // namespace

// libcurl's callbacks, with the types it calls them with.
struct CImapWireCallbacks {
    // libcurl names a socket and what to watch on it. MOD is tried first, and ADD only when MOD
    // fails because the socket is not registered yet.
    static int Socket(CURL*, curl_socket_t fd, int what, void* self, void*)
    {
        auto* wire = static_cast<CImapWire*>(self);
        epoll_event event{};
        event.data.fd = fd;
        if (what == CURL_POLL_REMOVE) {
            ::epoll_ctl(wire->epoll, EPOLL_CTL_DEL, fd, &event);
            return 0;
        }
        event.events = (what & CURL_POLL_IN ? EPOLLIN : 0u) | (what & CURL_POLL_OUT ? EPOLLOUT : 0u);
        if (::epoll_ctl(wire->epoll, EPOLL_CTL_MOD, fd, &event) != 0)
            ::epoll_ctl(wire->epoll, EPOLL_CTL_ADD, fd, &event);
        return 0;
    }

    // A negative value means libcurl wants no timer, so the deadline moves to the far future.
    // Otherwise it becomes an absolute time that Waiting and Drive read.
    static int Timer(CURLM*, long milliseconds, void* self)
    {
        auto* wire = static_cast<CImapWire*>(self);
        wire->timer = milliseconds < 0 ? CPollClient::Clock::time_point::max()
                                       : CPollClient::Clock::now() + std::chrono::milliseconds(milliseconds);
        return 0;
    }

    // Only what the server says: what goes out carries the password or the token.
    static int Debug(CURL*, curl_infotype type, char* data, std::size_t size, void* self)
    {
        if (type != CURLINFO_HEADER_IN)
            return 0;
        auto* wire = static_cast<CImapWire*>(self);
        // At most 4096 bytes are kept, and each new matching line replaces the one before it.
        const std::string_view line(data, std::min<std::size_t>(size, 4096));
        // A "+" line is a continuation. A line not starting with "* " whose second word is NO or
        // BAD is a tagged refusal. "* NO ..." is skipped.
        if (line.compare(0, 1, "+") == 0)
            wire->lastContinuation.assign(line);
        else if (const std::size_t space = line.find(' ');
                 line.compare(0, 2, "* ") != 0 && space != std::string_view::npos &&
                 (line.compare(space, 4, " NO ") == 0 || line.compare(space, 5, " BAD ") == 0))
            wire->lastRefusal.assign(line);
        return 0;
    }
};

CImapWire::CImapWire(CPollLoop& loop, CTransportLimits limits) : loop(loop), limits(limits)
{
    static std::once_flag global;
    // Every wire calls this, but call_once lets curl_global_init run only once per process.
    std::call_once(global, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    // The wire stays registered for its whole life. The destructor closes it before removing it.
    loop.Add(this);
}

CImapWire::~CImapWire()
{
    Close();
    loop.Remove(this);
}

void CImapWire::Close()
{
    // The easy handle leaves the multi handle before either is cleaned up. Every field is reset,
    // so IsOpen is false, Waiting asks for nothing, and a second call does nothing more.
    if (easy) {
        if (multi)
            curl_multi_remove_handle(Multi(multi), Easy(easy));
        curl_easy_cleanup(Easy(easy));
        easy = nullptr;
    }
    if (multi) {
        curl_multi_cleanup(Multi(multi));
        multi = nullptr;
    }
    if (epoll >= 0) {
        ::close(epoll);
        epoll = -1;
    }
    socket = -1;
    opening = false;
    want = 0;
    timer = Clock::time_point::max();
}

// While opening, the epoll descriptor is readable whenever any of libcurl's sockets is.
int CImapWire::Descriptor() const { return opening ? epoll : socket; }

CPollClient::Wait CImapWire::Waiting() const
{
    Wait wait;
    wait.slice = limits.slice;
    // A breath asks the loop for an immediate turn, so the window's events run. Serve ends it.
    if (breathing) {
        wait.now = true;
        return wait;
    }
    if (opening) {
        wait.events = POLLIN;   // the epoll descriptor: one of libcurl's sockets is ready
        wait.deadline = timer;
        return wait;
    }
    // With nothing wanted, no events are set and the loop only counts slices.
    if (want != 0 && socket >= 0) {
        wait.events = want;
        wait.deadline = deadline;
    }
    return wait;
}

void CImapWire::Serve(short revents)
{
    if (breathing) {
        breathing = false;
        return;
    }
    if (opening) {
        // revents 0 means the slice or the timer ran out. Drive still checks the timer against the
        // clock.
        Drive(revents == 0 || Clock::now() >= timer);
        return;
    }
    if (want == 0)
        return;
    // A slice that ends without events before the deadline still sets ready. WaitFor then returns
    // true, and the caller tries the socket again and waits anew.
    if (revents == 0 && Clock::now() >= deadline)
        timedOut = true;
    ready = true;
    want = 0;
}

void CImapWire::Drive(bool timerDue)
{
    int running = 0;
    epoll_event events[8];
    // The zero time-out only collects what is ready now, up to 8 sockets a turn. The rest come on
    // later turns.
    const int count = ::epoll_wait(epoll, events, 8, 0);
    for (int i = 0; i < count; ++i) {
        const int mask = (events[i].events & EPOLLIN ? CURL_CSELECT_IN : 0) |
                         (events[i].events & EPOLLOUT ? CURL_CSELECT_OUT : 0) |
                         (events[i].events & (EPOLLERR | EPOLLHUP) ? CURL_CSELECT_ERR : 0);
        curl_multi_socket_action(Multi(multi), events[i].data.fd, mask, &running);
    }
    if (timerDue && Clock::now() >= timer) {
        // The timer is cleared before the action, because the Timer callback may set a new one
        // during it.
        timer = Clock::time_point::max();
        curl_multi_socket_action(Multi(multi), CURL_SOCKET_TIMEOUT, 0, &running);
    }
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(Multi(multi), &left)) {
        // With CONNECT_ONLY, DONE means libcurl has finished connecting and signing in, or has
        // failed. The code is kept for Open.
        if (message->msg == CURLMSG_DONE) {
            opened = true;
            openResult = message->data.result;
        }
    }
    if (opened)
        opening = false;
}

void CImapWire::SetOptions(const CImapLogin& login)
{
    CURL* e = Easy(easy);
    const bool implicit = login.security == ServerSecurity::Tls;
    const std::string host = login.host.find(':') != std::string::npos ? "[" + login.host + "]" : login.host;
    const std::string url = std::string(implicit ? "imaps://" : "imap://") + host + ":" + std::to_string(login.port) + "/";
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "imap,imaps");
    curl_easy_setopt(e, CURLOPT_CONNECT_ONLY, 1L);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    // No downgrade: STARTTLS or nothing, and TLS 1.2 or later.
    curl_easy_setopt(e, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
    curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    // An unset or empty variable leaves libcurl's default trust store.
    const std::string caFile = Environment("SSL_CERT_FILE");
    const std::string caDir = Environment("SSL_CERT_DIR");
    if (!caFile.empty())
        curl_easy_setopt(e, CURLOPT_CAINFO, caFile.c_str());
    if (!caDir.empty())
        curl_easy_setopt(e, CURLOPT_CAPATH, caDir.c_str());
    curl_easy_setopt(e, CURLOPT_USERNAME, login.user.c_str());
    if (login.oauth) {
        curl_easy_setopt(e, CURLOPT_XOAUTH2_BEARER, login.secret.c_str());
        curl_easy_setopt(e, CURLOPT_LOGIN_OPTIONS, "AUTH=OAUTHBEARER;AUTH=XOAUTH2");
    } else {
        curl_easy_setopt(e, CURLOPT_PASSWORD, login.secret.c_str());
    }
    // libcurl takes whole seconds, at least 1. A replyWait of 500 ms truncates to 0 and becomes 1.
    const auto wait = std::chrono::duration_cast<std::chrono::seconds>(limits.replyWait).count();
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connectWait.count()));
    curl_easy_setopt(e, CURLOPT_SERVER_RESPONSE_TIMEOUT, static_cast<long>(std::max<long long>(1, wait)));
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errorBuffer);
    // Cleared so that OpenFailure can tell whether libcurl wrote a detail into it.
    errorBuffer[0] = '\0';
    // Without verbose mode, libcurl would not call the Debug callback.
    curl_easy_setopt(e, CURLOPT_VERBOSE, 1L);
    curl_easy_setopt(e, CURLOPT_DEBUGFUNCTION, &CImapWireCallbacks::Debug);
    curl_easy_setopt(e, CURLOPT_DEBUGDATA, this);
    curl_multi_setopt(Multi(multi), CURLMOPT_SOCKETFUNCTION, &CImapWireCallbacks::Socket);
    curl_multi_setopt(Multi(multi), CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(Multi(multi), CURLMOPT_TIMERFUNCTION, &CImapWireCallbacks::Timer);
    curl_multi_setopt(Multi(multi), CURLMOPT_TIMERDATA, this);
}

bool CImapWire::Open(const CImapLogin& login, CFailure& failure)
{
    // Opening again starts from nothing, with earlier captured lines dropped.
    Close();
    timedOut = false;
    lastContinuation.clear();
    lastRefusal.clear();
    multi = curl_multi_init();
    easy = curl_easy_init();
    epoll = ::epoll_create1(EPOLL_CLOEXEC);
    if (!multi || !easy || epoll < 0) {
        failure = CFailure::Final(MailboxText(kTextImapSetup, "libcurl"));
        Close();
        return false;
    }
    CURL* e = Easy(easy);
    SetOptions(login);

    opening = true;
    opened = false;
    openResult = CURLE_OK;
    curl_multi_add_handle(Multi(multi), e);
    // Serve drives libcurl on each turn until Drive sees DONE or the cancel callback says true.
    loop.RunUntil([this] { return opened || Cancelled(); });
    if (!opened) {
        // Cancel is final. Any other end without DONE counts as a lost connection.
        failure = Cancelled() ? CFailure::Final(MailboxText(kTextImapCancelled))
                              : CFailure::Lost(MailboxText(kTextImapLost, ServerName(login)));
        Close();
        return false;
    }
    if (openResult != CURLE_OK) {
        failure = OpenFailure(openResult, login);
        Close();
        return false;
    }
    curl_socket_t active = CURL_SOCKET_BAD;
    // The socket libcurl left open after sign-in becomes the one Send and Receive use, and IsOpen
    // needs it.
    curl_easy_getinfo(e, CURLINFO_ACTIVESOCKET, &active);
    socket = active;
    if (socket < 0) {
        failure = CFailure::Lost(MailboxText(kTextImapLost, ServerName(login)));
        Close();
        return false;
    }
    return true;
}

CFailure CImapWire::OpenFailure(int code, const CImapLogin& login)
{
    const std::string server = ServerName(login);
    // libcurl's detailed message when it wrote one, else the generic text for the code.
    const std::string said = errorBuffer[0] ? std::string(errorBuffer) : curl_easy_strerror(static_cast<CURLcode>(code));
    switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
        // A failed lookup is reported as EAI_NONAME. A failed connect passes the system's errno to
        // ConnectCause.
        return CFailure::Lost(MailboxText(kTextImapUnreachable, server, ConnectCause(login.host, login.port, 0, EAI_NONAME)));
    case CURLE_COULDNT_CONNECT: {
        long error = 0;
        curl_easy_getinfo(Easy(easy), CURLINFO_OS_ERRNO, &error);
        return CFailure::Lost(MailboxText(kTextImapUnreachable, server,
                                          ConnectCause(login.host, login.port, static_cast<int>(error), 0)));
    }
    case CURLE_OPERATION_TIMEDOUT:
        return CFailure::Lost(MailboxText(kTextImapTimedOut, server,
                                          std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limits.replyWait).count())));
    case CURLE_USE_SSL_FAILED:
        return CFailure::Final(FillText(kTextTlsNotOffered, server, "STARTTLS"));
    case CURLE_PEER_FAILED_VERIFICATION: {
        long result = 0;
        curl_easy_getinfo(Easy(easy), CURLINFO_SSL_VERIFYRESULT, &result);
        if (result == X509_V_ERR_CERT_HAS_EXPIRED)
            return CFailure::Final(FillText(kTextTlsExpired, server));
        if (result == X509_V_ERR_CERT_NOT_YET_VALID)
            return CFailure::Final(FillText(kTextTlsNotYetValid, server));
        // A name mismatch is also recognised from "name" in libcurl's message.
        if (result == X509_V_ERR_HOSTNAME_MISMATCH || result == X509_V_ERR_IP_ADDRESS_MISMATCH ||
            said.find("name") != std::string::npos)
            return CFailure::Final(FillText(kTextTlsWrongName, server));
        // A nonzero verify result is shown with OpenSSL's text for it. Otherwise libcurl's message
        // is used.
        return CFailure::Final(FillText(kTextTlsUntrusted, server, result ? X509_verify_cert_error_string(result) : said));
    }
    case CURLE_SSL_CONNECT_ERROR:
        return CFailure::Final(FillText(kTextTlsFailed, server, said));
    case CURLE_LOGIN_DENIED: {
        // The server's own words from its last tagged refusal, or libcurl's when there are none.
        std::string words = RefusalWords(lastRefusal);
        if (!login.oauth)
            return CFailure::Final(MailboxText(kTextImapLoginRefused, server, login.user, words.empty() ? said : words));
        // RFC 7628 3.2.2: the challenge of a refused token is JSON; a scope in it is what the
        // token lacked.
        std::string challenge = lastContinuation.size() > 1 ? lastContinuation.substr(1) : std::string();
        Trim(challenge);
        std::string status, scope;
        OAuthChallengeReason(Base64Decode(challenge), status, scope);
        if (!scope.empty())
            return CFailure::Final(MailboxText(kTextMailboxTokenScope, login.user, server, scope));
        return CFailure::Final(MailboxText(kTextMailboxTokenRefused, server, login.user, words.empty() ? said : words));
    }
    default:
        return CFailure::Lost(MailboxText(kTextImapUnreachable, server, said));
    }
}

bool CImapWire::WaitFor(short events, std::chrono::milliseconds wait)
{
    // `want` and the deadline make Waiting watch the socket. The loop ran, so lastBreath restarts.
    want = events;
    ready = false;
    timedOut = false;
    deadline = Clock::now() + wait;
    loop.RunUntil([this] { return ready || Cancelled(); });
    want = 0;
    lastBreath = Clock::now();
    // True only when Serve saw readiness, the deadline had not passed, and no Cancel came.
    return ready && !timedOut && !Cancelled();
}

bool CImapWire::Send(std::string_view data)
{
    while (!data.empty()) {
        if (!IsOpen() || Cancelled())
            return false;
        std::size_t sent = 0;
        // curl_easy_send may take only part of the data. The loop drops what went and sends the
        // rest. AGAIN waits up to sendWait for the socket to become writable.
        const CURLcode result = curl_easy_send(Easy(easy), data.data(), data.size(), &sent);
        if (result == CURLE_AGAIN) {
            if (!WaitFor(POLLOUT, limits.sendWait))
                return false;
            continue;
        }
        if (result != CURLE_OK)
            return false;
        data.remove_prefix(sent);
    }
    return true;
}

long CImapWire::Receive(char* buffer, std::size_t size, std::chrono::milliseconds wait)
{
    timedOut = false;
    for (;;) {
        if (!IsOpen() || Cancelled())
            return -1;
        std::size_t got = 0;
        // Bytes TLS holds already decrypted show on no socket: read before waiting.
        const CURLcode result = curl_easy_recv(Easy(easy), buffer, size, &got);
        if (result == CURLE_OK) {
            // A message that streams in without a pause must not freeze the window either.
            if (Clock::now() - lastBreath >= limits.slice) {
                // Waiting reports `now` while this is set, so the loop takes one turn and Serve
                // clears it.
                breathing = true;
                loop.RunUntil([this] { return !breathing; });
                lastBreath = Clock::now();
                if (Cancelled())
                    return -1;
            }
            // A count of 0 here means the server closed the connection.
            return static_cast<long>(got);
        }
        if (result != CURLE_AGAIN)
            return -1;
        // Nothing was ready: wait up to `wait` for the socket to become readable, then read again.
        if (!WaitFor(POLLIN, wait))
            return -1;
    }
}
