/*
 * Keeps OAuth tokens and passwords in the system keyring through QtKeychain, under one service
 * name and a key given by the caller, and exports the sign-in module's entry table. Tokens are
 * stored as one compact JSON object holding the refresh token, access token and expiry. Each
 * keyring job runs to completion in a local event loop. The entry point wires in the program's
 * text loader before handing out the table of keeper factory, SignIn and Refresh.
 */
#include "signin/token_keeper.h"

#include <QEventLoop>
#include <QJsonDocument>
#include <QJsonObject>

#include <qt6keychain/keychain.h>

#include <ctime>

#include "platform/text.h"

namespace {

constexpr const char* kKeyringService = "Quillet";

void Wait(QKeychain::Job& job)
{
    QEventLoop loop;
    QObject::connect(&job, &QKeychain::Job::finished, &loop, &QEventLoop::quit);
    // Turning off auto-delete stops QtKeychain from deleting the job after it finishes, since
    // callers own it on their stack; the loop then blocks until the job is done.
    job.setAutoDelete(false);
    job.start();
    loop.exec();
}

}  // namespace



namespace {

bool ReadItem(const std::string& key, std::string& text, bool& found, std::string& failure)
{
    QKeychain::ReadPasswordJob job(QString::fromLatin1(kKeyringService));
    job.setKey(QString::fromStdString(key));
    Wait(job);
    found = false;
    // A missing entry is not an error: the call returns true with `found` false.
    if (job.error() == QKeychain::EntryNotFound)
        return true;
    if (job.error() != QKeychain::NoError) {
        failure = FillText(kTextKeyringFailed, job.errorString().toStdString());
        return false;
    }
    found = true;
    text = job.textData().toStdString();
    return true;
}

bool WriteItem(const std::string& key, const std::string& text, std::string& failure)
{
    QKeychain::WritePasswordJob job(QString::fromLatin1(kKeyringService));
    job.setKey(QString::fromStdString(key));
    job.setTextData(QString::fromStdString(text));
    Wait(job);
    if (job.error() != QKeychain::NoError) {
        failure = FillText(kTextKeyringFailed, job.errorString().toStdString());
        return false;
    }
    return true;
}

}  // namespace

bool CKeyringTokenKeeper::LoadPassword(const std::string& key, std::string& password, bool& found, std::string& failure)
{
    return ReadItem(key, password, found, failure);
}

bool CKeyringTokenKeeper::StorePassword(const std::string& key, const std::string& password, std::string& failure)
{
    return WriteItem(key, password, failure);
}

bool CKeyringTokenKeeper::Load(const std::string& key, COAuthTokens& tokens, bool& found, std::string& failure)
{
    std::string text;
    if (!ReadItem(key, text, found, failure))
        return false;
    if (!found)
        return true;
    const QJsonObject object = QJsonDocument::fromJson(QByteArray::fromStdString(text)).object();
    tokens.refreshToken = object.value(QLatin1String("refresh_token")).toString().toStdString();
    tokens.accessToken = object.value(QLatin1String("access_token")).toString().toStdString();
    tokens.expiresAt = static_cast<std::int64_t>(object.value(QLatin1String("expires_at")).toDouble());
    // Text that isn't a JSON object, or that holds neither token, counts as not found rather than
    // as a failure.
    found = !tokens.refreshToken.empty() || !tokens.accessToken.empty();
    return true;
}

bool CKeyringTokenKeeper::Store(const std::string& key, const COAuthTokens& tokens, std::string& failure)
{
    QJsonObject object;
    object.insert(QLatin1String("refresh_token"), QString::fromStdString(tokens.refreshToken));
    object.insert(QLatin1String("access_token"), QString::fromStdString(tokens.accessToken));
    // JSON numbers are doubles, which hold whole-second times exactly.
    object.insert(QLatin1String("expires_at"), static_cast<double>(tokens.expiresAt));
    return WriteItem(key, QJsonDocument(object).toJson(QJsonDocument::Compact).toStdString(), failure);
}

namespace {

bool SignIn(const COAuthSettings& settings, const std::string& user, CTokenKeeper& keeper, bool device,
            const std::function<void(const std::string&)>& tell, std::string& failure,
            const std::function<bool(const std::string&)>& openUrl, const std::function<bool()>& cancelled)
{
    // Every provider needs one; without it the issuer would only be asked in vain.
    if (settings.client.find_first_not_of(" \t") == std::string::npos) {
        failure = LoadText(kTextSignInNoClient);
        return false;
    }
    // Discover must succeed before either flow runs, and tokens are stored under TokenKey(issuer,
    // user) only after a successful sign-in.
    COAuthFlow flow(settings);
    flow.openUrl = openUrl;
    flow.cancelled = cancelled;
    COAuthEndpoints endpoints;
    COAuthTokens tokens;
    const bool signedIn = flow.Discover(endpoints, failure) &&
                          (device ? flow.SignInWithDevice(endpoints, tell, tokens, failure)
                                  : flow.SignInWithBrowser(endpoints, tokens, failure));
    // A cancelled flow fails with whatever text its last step set, so that text is replaced with
    // the canceled one.
    if (!signedIn && cancelled && cancelled())
        failure = LoadText(kTextSignInCanceled);
    return signedIn && keeper.Store(TokenKey(settings.issuer, user), tokens, failure);
}

bool Refresh(const COAuthSettings& settings, const std::string& refreshToken, COAuthTokens& tokens, std::string& failure)
{
    COAuthFlow flow(settings);
    COAuthEndpoints endpoints;
    bool signInAgain = false;
    // The signInAgain flag is dropped here, because the failure text already asks the user to sign
    // in again. No cancel callback is set, so a refresh runs its requests to the end.
    return flow.Discover(endpoints, failure) && flow.Refresh(endpoints, refreshToken, tokens, failure, signInAgain);
}

std::shared_ptr<CTokenKeeper> MakeKeeper() { return std::make_shared<CKeyringTokenKeeper>(); }

std::string (*programText)(int id) = nullptr;

}  // namespace

extern "C" __attribute__((visibility("default"))) const CSignInApi* QuilletSignInApi(std::string (*loadText)(int id))
{
    // The program's loader is kept so this module's texts come from it; with no loader, or an
    // empty text, the source reports the text as missing.
    programText = loadText;
    SetTextSource([](int id, std::string& text) {
        text = programText ? programText(id) : std::string();
        return !text.empty();
    });
    // A single static table is built on the first call, and the same pointer is returned every
    // time.
    static const CSignInApi api{MakeKeeper, SignIn, Refresh};
    return &api;
}
