/*
 * Gets OAuth tokens over HTTP with Qt Network, running each request in its own local event loop
 * that the `cancelled` callback can break. Discover fetches a discovery document and fills
 * COAuthEndpoints, which SignInWithBrowser, SignInWithDevice and Refresh then take. All three end
 * in TokenRequest, which posts a form to the token endpoint and fills COAuthTokens. The browser
 * flow waits for its redirect on a loopback TCP listener that answers a single GET for "/".
 * Failures come back as user texts in `failure`, with the server's OAuth error code passed
 * separately where a caller branches on it.
 */
#include "signin/oauth_flow.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QEventLoop>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QRandomGenerator>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>

#include "platform/text.h"
#include "signin/oauth_rules.h"

namespace {

// Transfer timeout for each request: a request with no data moving for 30 seconds fails, and Http
// then reports status 0.
constexpr int kHttpWaitMillis = 30000;
// RFC 8628 3.5: the interval a server asks to slow down by.
constexpr int kSlowDownSeconds = 5;

// Starts from Qt's default configuration, whose CA list is the system one, and appends every
// certificate read from the file named by $SSL_CERT_FILE. An unset or empty variable leaves the
// defaults unchanged, and an unreadable file adds nothing.
QSslConfiguration TrustConfiguration()
{
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    if (const char* file = std::getenv("SSL_CERT_FILE"); file && *file) {
        QList<QSslCertificate> authorities = configuration.caCertificates();
        authorities += QSslCertificate::fromPath(QString::fromLocal8Bit(file));
        configuration.setCaCertificates(authorities);
    }
    return configuration;
}

// Outcome of one Http call. Status 0 means no HTTP answer arrived (a connection failure, a timeout
// or a cancel), and `error` then holds Qt's text.
struct CHttpAnswer {
    int status = 0;
    QByteArray body;
    std::string error;   // the connection's, when no HTTP answer came
    std::string url;     // where the answer came from, after any redirect
};

// Runs `loop` until it quits, or until `cancelled` says so (asked every 50 ms); true when cancelled.
bool RunLoop(QEventLoop& loop, const std::function<bool()>& cancelled)
{
    QTimer watch;
    bool stopped = false;
    if (cancelled) {
        QObject::connect(&watch, &QTimer::timeout, &loop, [&] {
            if (cancelled()) {
                stopped = true;
                loop.quit();
            }
        });
        // This 50 ms poll is the only way a cancel is noticed; with no callback, the loop runs
        // until `loop` quits by itself.
        watch.start(50);
    }
    loop.exec();
    return stopped;
}

// Sends a GET, or a form POST when `form` is set, and blocks until the reply finishes or
// `cancelled` says so. On a cancel the reply is aborted and its results are read as they stand.
// Redirects are followed except from https to http.
CHttpAnswer Http(const QString& url, const QByteArray* form, const std::function<bool()>& cancelled)
{
    QNetworkAccessManager manager;
    QNetworkRequest request{QUrl(url)};
    request.setSslConfiguration(TrustConfiguration());
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    request.setTransferTimeout(kHttpWaitMillis);
    request.setRawHeader("Accept", "application/json");
    QNetworkReply* reply = nullptr;
    if (form) {
        request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/x-www-form-urlencoded"));
        reply = manager.post(request, *form);
    } else {
        reply = manager.get(request);
    }
    // Declared after the manager, so the reply is destroyed before it when the function returns.
    std::unique_ptr<QNetworkReply> owned(reply);
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    // isFinished is checked first because a reply that has already finished has sent its finished
    // signal, and the loop would otherwise wait for it in vain.
    if (!reply->isFinished() && RunLoop(loop, cancelled))
        reply->abort();
    CHttpAnswer answer;
    answer.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    answer.body = reply->readAll();
    // An HTTP error such as 404 keeps its status and body; only a missing status takes Qt's error
    // string.
    if (answer.status == 0)
        answer.error = reply->errorString().toStdString();
    // The final URL after any redirect lets Discover's DiscoveryProblem check judge where the
    // document really came from.
    answer.url = reply->url().toString(QUrl::FullyEncoded).toStdString();
    return answer;
}

// URL-safe alphabet with the padding left off, as PKCE and the state value use: 32 bytes give 43
// characters, and 16 bytes give 22.
QString Base64Url(const QByteArray& bytes)
{
    return QString::fromLatin1(bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

// Fills the buffer from the system generator in 32-bit words and encodes it with Base64Url, so
// RandomText(16) yields 22 characters.
QString RandomText(int bytes)
{
    QByteArray random(bytes, '\0');
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32*>(random.data()), bytes / 4);
    return Base64Url(random);
}

// A missing or non-string key gives an empty string, so callers treat empty as absent.
std::string Text(const QJsonObject& object, const char* key)
{
    return object.value(QLatin1String(key)).toString().toStdString();
}

QString Q(const std::string& text) { return QString::fromStdString(text); }

// Opens `url` in the user's browser: $BROWSER's first word (a program, as the convention has it),
// else xdg-open.
bool OpenInBrowser(const std::string& url)
{
    const char* browser = std::getenv("BROWSER");
    QString program = QStringLiteral("xdg-open");
    if (browser && *browser)
        program = QString::fromLocal8Bit(browser).split(QLatin1Char(':')).first();
    return QProcess::startDetached(program, {Q(url)});
}

}  // namespace

// Tries the OpenID Connect place first, then the RFC 8414 place, and takes the first 200 answer
// that is a JSON object with a token_endpoint. A connection failure ends discovery at once, while
// a non-200 or unusable answer moves on to the next place. The final failure reports unusable JSON
// if any place gave it, else the last HTTP status.
bool COAuthFlow::Discover(COAuthEndpoints& endpoints, std::string& failure)
{
    QUrl issuer(Q(settings.issuer));
    if (!SecureOAuthUrl(settings.issuer, true) || issuer.host().isEmpty()) {
        failure = FillText(kTextOAuthIssuerNotHttps, settings.issuer);
        return false;
    }
    QString base = Q(settings.issuer);
    while (base.endsWith(QLatin1Char('/')))
        base.chop(1);
    const QString path = issuer.path().endsWith(QLatin1Char('/')) ? issuer.path().chopped(1) : issuer.path();
    // OpenID Connect appends to the issuer; RFC 8414 puts the well-known part before its path.
    const QString origin = issuer.scheme() + QStringLiteral("://") + issuer.authority();
    const QString places[] = {base + QStringLiteral("/.well-known/openid-configuration"),
                              origin + QStringLiteral("/.well-known/oauth-authorization-server") + path};
    std::string why;
    bool garbage = false;
    for (const QString& place : places) {
        const CHttpAnswer answer = Http(place, nullptr, cancelled);
        if (answer.status == 0) {
            failure = FillText(kTextOAuthNoAnswer, settings.issuer, answer.error);
            return false;
        }
        if (answer.status != 200) {
            why = "HTTP " + std::to_string(answer.status);
            continue;
        }
        const QJsonDocument document = QJsonDocument::fromJson(answer.body);
        const QJsonObject object = document.object();
        if (!document.isObject() || Text(object, "token_endpoint").empty()) {
            garbage = true;
            continue;
        }
        const COAuthDocument named{Text(object, "issuer"), Text(object, "authorization_endpoint"),
                                   Text(object, "token_endpoint"), Text(object, "device_authorization_endpoint")};
        // A document that cannot be trusted ends the sign-in: the other place is no better.
        if (failure = DiscoveryProblem(settings.issuer, answer.url, named); !failure.empty())
            return false;
        // Only the endpoints are kept; the document's issuer served only the check above.
        endpoints.authorization = named.authorization;
        endpoints.token = named.token;
        endpoints.device = named.device;
        return true;
    }
    failure = garbage ? FillText(kTextOAuthDiscoveryNotJson, settings.issuer)
                      : FillText(kTextOAuthNoDiscovery, settings.issuer, why);
    return false;
}

// Adds client_id, plus client_secret when set, posts the form, and succeeds only on a 200 that
// carries an access_token. On a refusal, `error` gets the server's OAuth error code (empty when
// none was sent), and `failure` gets a text built from that code or the status, plus any
// error_description, as in "invalid_grant (token revoked)".
bool COAuthFlow::TokenRequest(const std::string& endpoint, CFormFields form, COAuthTokens& tokens,
                              std::string& error, std::string& failure)
{
    form.emplace_back("client_id", settings.client);
    if (!settings.secret.empty())
        form.emplace_back("client_secret", settings.secret);
    QByteArray body = QByteArray::fromStdString(FormBody(form));
    const CHttpAnswer answer = Http(Q(endpoint), &body, cancelled);
    // The encoded form may hold the client secret, an authorization code or a refresh token, so
    // its buffer is overwritten once the request is done.
    body.fill('\0');
    // Cleared first, so a connection failure leaves no stale code for the device loop to act on;
    // an empty code ends that loop.
    error.clear();
    if (answer.status == 0) {
        failure = FillText(kTextOAuthNoAnswer, settings.issuer, answer.error);
        return false;
    }
    const QJsonObject object = QJsonDocument::fromJson(answer.body).object();
    if (answer.status != 200 || Text(object, "access_token").empty()) {
        error = Text(object, "error");
        std::string description = Text(object, "error_description");
        std::string reason = error.empty() ? "HTTP " + std::to_string(answer.status) : error;
        if (!description.empty())
            reason += " (" + description + ")";
        failure = FillText(kTextOAuthServerRefused, settings.issuer, reason);
        return false;
    }
    tokens.accessToken = Text(object, "access_token");
    const std::string refresh = Text(object, "refresh_token");
    // When the server sends no new refresh token, the one already in `tokens` stays; Refresh
    // presets it for this reason.
    if (!refresh.empty())
        tokens.refreshToken = refresh;
    const int expiresIn = object.value(QLatin1String("expires_in")).toInt();
    // expires_in 3600 at time 1000 gives 4600; a missing, zero or negative value gives 0, meaning
    // unknown.
    tokens.expiresAt = expiresIn > 0 ? static_cast<std::int64_t>(std::time(nullptr)) + expiresIn : 0;
    return true;
}

namespace {

// One answer to the loopback redirect: the query of the first request for "/", or nothing
// when the wait ran out.
class CRedirectListener {
public:
    // Port 0 lets the system pick a free port on the IPv4 loopback address, which Port then
    // reports for the redirect URI.
    bool Listen() { return server.listen(QHostAddress::LocalHost, 0); }
    int Port() const { return server.serverPort(); }

    // Runs a local loop until one valid redirect is answered, `limit` passes, or `cancelled` says
    // so. Returns whether the redirect came; its query parameters go into `query`, and `page` is
    // sent back to the browser as the body.
    bool Wait(std::chrono::seconds limit, const std::function<bool()>& cancelled, const QByteArray& page,
              std::map<std::string, std::string>& query)
    {
        QEventLoop loop;
        bool answered = false;
        QObject::connect(&server, &QTcpServer::newConnection, &loop, [&] {
            while (QTcpSocket* socket = server.nextPendingConnection()) {
                QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
                QObject::connect(socket, &QTcpSocket::readyRead, &loop, [&, socket] {
                    // Bytes are gathered per socket because a request can arrive over several
                    // reads. Parsing starts at the blank line that ends the headers, or once 16384
                    // bytes have come.
                    QByteArray& request = requests[socket];
                    request += socket->readAll();
                    if (!request.contains("\r\n\r\n") && request.size() < 16384)
                        return;
                    const QList<QByteArray> words = request.left(request.indexOf("\r\n")).split(' ');
                    const QUrl target(QString::fromLatin1(words.value(1)));
                    // Anything other than a GET for "/" gets an empty 404, including a favicon
                    // request, another method, or a second hit after the answer. Only the first
                    // redirect counts.
                    if (words.value(0) != "GET" || target.path() != QLatin1String("/") || answered) {
                        socket->write("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
                        socket->disconnectFromHost();
                        return;
                    }
                    answered = true;
                    // RFC 6749 4.1.2: the answer is a form in the query, where "+" is a blank.
                    const QByteArray raw = words.value(1);
                    const qsizetype mark = raw.indexOf('?');
                    // The query is taken from the raw request bytes so that FormFields does all
                    // the form decoding; a target without '?' gives no fields.
                    query = FormFields(mark < 0 ? std::string_view() : std::string_view(raw).substr(mark + 1));
                    socket->write("HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
                                  "Content-Length: " + QByteArray::number(page.size()) + "\r\n\r\n" + page);
                    socket->disconnectFromHost();
                    loop.quit();
                });
            }
        });
        // The deadline and the cancel poll quit the same loop; `answered` tells the redirect apart
        // from them.
        QTimer::singleShot(limit, &loop, &QEventLoop::quit);
        RunLoop(loop, cancelled);
        return answered;
    }

private:
    QTcpServer server;
    std::map<QTcpSocket*, QByteArray> requests;
};

}  // namespace

// Opens the authorization endpoint with a PKCE challenge and a fresh state, then waits for the
// loopback redirect and checks its state. The code is then exchanged at the token endpoint, along
// with the same redirect URI and the verifier.
bool COAuthFlow::SignInWithBrowser(const COAuthEndpoints& endpoints, COAuthTokens& tokens, std::string& failure)
{
    CRedirectListener listener;
    if (!listener.Listen()) {
        failure = FillText(kTextOAuthBrowserFailed, settings.issuer);
        return false;
    }
    const QString redirect = QStringLiteral("http://127.0.0.1:%1/").arg(listener.Port());
    // 32 random bytes make a 43-character verifier, the shortest PKCE allows; the challenge is its
    // SHA-256 hash in Base64Url.
    const QString verifier = RandomText(32);
    const QString challenge = Base64Url(QCryptographicHash::hash(verifier.toLatin1(), QCryptographicHash::Sha256));
    const QString state = RandomText(16);
    // RFC 6749 4.1.1: the request is a form added to the endpoint's own query.
    std::string address = endpoints.authorization.substr(0, endpoints.authorization.find('#'));
    address += address.find('?') == std::string::npos ? '?' : '&';
    address += FormBody({{"response_type", "code"},
                         {"client_id", settings.client},
                         {"redirect_uri", redirect.toStdString()},
                         {"scope", settings.scope},
                         {"state", state.toStdString()},
                         {"code_challenge", challenge.toStdString()},
                         {"code_challenge_method", "S256"}});
    // When openUrl is set, it is used instead of OpenInBrowser.
    if (!(openUrl ? openUrl(address) : OpenInBrowser(address))) {
        failure = FillText(kTextOAuthBrowserFailed, settings.issuer);
        return false;
    }
    std::map<std::string, std::string> answer;
    if (!listener.Wait(browserWait, cancelled, QByteArray::fromStdString(LoadText(kTextOAuthBrowserDone)), answer)) {
        failure = FillText(kTextOAuthBrowserTimeout, std::to_string(browserWait.count()));
        return false;
    }
    // RFC 6749 10.12: an answer without the state sent is someone else's, however it looks.
    if (answer["state"] != state.toStdString()) {
        failure = LoadText(kTextOAuthWrongState);
        return false;
    }
    // The map's operator[] gives an empty string for a missing key. A redirect with no state
    // therefore failed the check above, since the sent state is never empty, and one with no code
    // is refused here.
    const std::string error = answer["error"];
    const std::string code = answer["code"];
    if (!error.empty() || code.empty()) {
        failure = FillText(kTextOAuthBrowserRefused, error.empty() ? std::string("no code") : error);
        return false;
    }
    // The server's error code isn't needed here, because `failure` already carries the text.
    std::string refusal;
    return TokenRequest(endpoints.token,
                        {{"grant_type", "authorization_code"},
                         {"code", code},
                         {"redirect_uri", redirect.toStdString()},
                         {"code_verifier", verifier.toStdString()}},
                        tokens, refusal, failure);
}

// Asks the device endpoint for a device code and a user code and shows them through `tell`. It
// then polls the token endpoint after each interval until tokens come, the server refuses, the
// code's lifetime passes, or `cancelled` says so.
bool COAuthFlow::SignInWithDevice(const COAuthEndpoints& endpoints, const std::function<void(const std::string&)>& tell,
                                  COAuthTokens& tokens, std::string& failure)
{
    if (endpoints.device.empty()) {
        failure = FillText(kTextOAuthNoDevice, settings.issuer);
        return false;
    }
    QByteArray body = QByteArray::fromStdString(FormBody({{"client_id", settings.client}, {"scope", settings.scope}}));
    const CHttpAnswer answer = Http(Q(endpoints.device), &body, cancelled);
    if (answer.status == 0) {
        failure = FillText(kTextOAuthNoAnswer, settings.issuer, answer.error);
        return false;
    }
    const QJsonObject object = QJsonDocument::fromJson(answer.body).object();
    const std::string deviceCode = Text(object, "device_code");
    if (answer.status != 200 || deviceCode.empty()) {
        const std::string error = Text(object, "error");
        failure = FillText(kTextOAuthServerRefused, settings.issuer,
                           error.empty() ? "HTTP " + std::to_string(answer.status) : error);
        return false;
    }
    std::string where = Text(object, "verification_uri");
    if (where.empty())
        where = Text(object, "verification_url");   // as one large provider spells it
    tell(FillText(kTextOAuthDeviceCode, where, Text(object, "user_code")));
    // Missing values default to a 5 s interval and a 600 s lifetime, and each is at least 1.
    int interval = std::max(1, object.value(QLatin1String("interval")).toInt(5));
    const int lifetime = std::max(1, object.value(QLatin1String("expires_in")).toInt(600));
    const std::time_t deadline = std::time(nullptr) + lifetime;
    const CFormFields form{{"grant_type", "urn:ietf:params:oauth:grant-type:device_code"}, {"device_code", deviceCode}};
    // The wait comes before each poll, so the first request goes out one interval after the code
    // is shown.
    while (std::time(nullptr) < deadline) {
        QEventLoop loop;
        QTimer::singleShot(std::chrono::seconds(interval), &loop, &QEventLoop::quit);
        if (RunLoop(loop, cancelled))
            return false;
        std::string error;
        if (TokenRequest(endpoints.token, form, tokens, error, failure))
            return true;
        // slow_down adds 5 s to this and every later wait (5, 10, 15…), and authorization_pending
        // keeps polling. Any other error, or no answer at all, ends the loop with TokenRequest's
        // failure.
        if (error == "slow_down")
            interval += kSlowDownSeconds;
        else if (error != "authorization_pending")
            return false;
    }
    // Reported as the expired_token refusal the server itself would give.
    failure = FillText(kTextOAuthServerRefused, settings.issuer, "expired_token");
    return false;
}

// Presets the old refresh token in `tokens` so it survives when the server doesn't rotate it, and
// sends the scope only when one is configured. Only invalid_grant sets `signInAgain`, and it
// replaces the failure text.
bool COAuthFlow::Refresh(const COAuthEndpoints& endpoints, const std::string& refreshToken, COAuthTokens& tokens,
                         std::string& failure, bool& signInAgain)
{
    CFormFields form{{"grant_type", "refresh_token"}, {"refresh_token", refreshToken}};
    if (!settings.scope.empty())
        form.emplace_back("scope", settings.scope);
    tokens.refreshToken = refreshToken;
    std::string error;
    const bool refreshed = TokenRequest(endpoints.token, std::move(form), tokens, error, failure);
    signInAgain = !refreshed && error == "invalid_grant";
    if (signInAgain)
        failure = FillText(kTextOAuthSignInAgain, settings.issuer);
    return refreshed;
}
