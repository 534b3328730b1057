/*
 * Connects the program to the separately loaded sign-in module and turns stored tokens into a
 * source of access tokens. SignInApi loads the module once. MakeTokenSource returns a callback
 * that reads the keeper, hands back a fresh access token as it is, and otherwise refreshes it
 * through the module and stores the result.
 */
#include "signin/token_keeper.h"

#include <dlfcn.h>

#include <ctime>

#include "platform/files.h"
#include "platform/text.h"
#include "storage/settings_store.h"

namespace {

// A token with less than this left is refreshed before a run: it could run out in the middle.
constexpr std::int64_t kFreshSeconds = 60;

}  // namespace

const CSignInApi* SignInApi(std::string& failure)
{
    // The outcome of the single load attempt, success or failure, is kept for every later call; a
    // failed load is not retried.
    static const CSignInApi* api = nullptr;
    static std::string why;
    static bool tried = false;
    if (!tried) {
        tried = true;
        const std::string folder = ExecutableFolder();
        // Falls back to the bare name, which dlopen looks up along its own search path, when
        // neither candidate beside the executable exists.
        std::string path = kSignInModuleName;
        for (const std::string& candidate : {folder + "/" + kSignInModuleName,
                                             folder + "/" QUILLET_PROVIDER_DIR "/" + kSignInModuleName}) {
            if (!folder.empty() && GetFileStatus(candidate).exists) {
                path = candidate;
                break;
            }
        }
        void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        auto entry = module ? reinterpret_cast<SignInApiEntry>(::dlsym(module, kSignInApiName)) : nullptr;
        if (entry)
            api = entry(&LoadText);
        else
            why = FillText(kTextKeyringFailed, module ? kSignInApiName : ::dlerror());
    }
    failure = why;
    return api;
}

COAuthSettings ReadOAuthSettings(CSettingsStore& settings)
{
    return {settings.Read(kOAuthIssuer), settings.Read(kOAuthClient), settings.Read(kOAuthSecret),
            settings.Read(kOAuthScope)};
}

// Fresh means more than kFreshSeconds left: at now 1000, an expiresAt of 1061 passes and 1060
// doesn't. An expiresAt of 0 is never fresh, and `expired` forces a refresh.
bool AccessTokenFresh(const COAuthTokens& tokens, std::int64_t now, bool expired)
{
    return !expired && !tokens.accessToken.empty() && tokens.expiresAt > now + kFreshSeconds;
}

std::function<bool(bool, std::string&, std::string&)> MakeTokenSource(const COAuthSettings& settings,
                                                                    const std::string& user, CTokenKeeper& keeper)
{
    // The keeper is captured by reference and must outlive the callback; settings and user are
    // captured as copies.
    return [settings, user, &keeper](bool expired, std::string& token, std::string& failure) {
        const std::string key = TokenKey(settings.issuer, user);
        COAuthTokens tokens;
        bool found = false;
        if (!keeper.Load(key, tokens, found, failure))
            return false;
        if (!found) {
            failure = FillText(kTextOAuthNotSignedIn, user, settings.issuer);
            return false;
        }
        if (AccessTokenFresh(tokens, std::time(nullptr), expired)) {
            token = tokens.accessToken;
            return true;
        }
        if (tokens.refreshToken.empty()) {
            failure = FillText(kTextOAuthSignInAgain, settings.issuer);
            return false;
        }
        const CSignInApi* api = SignInApi(failure);
        COAuthTokens fresh;
        if (!api || !api->refresh(settings, tokens.refreshToken, fresh, failure))
            return false;
        // A refresh token that rotated is the only one that will work next time.
        if (!keeper.Store(key, fresh, failure))
            return false;
        token = fresh.accessToken;
        return true;
    };
}

