// app/signin/token_keeper.h: where a user's OAuth tokens live between runs, and the token a run
// signs in with.
//
// The keyring keeper stores one item per (issuer, user) in the desktop keyring (Secret Service,
// through QtKeychain): the refresh token, the access token and its expiry, as JSON. Nothing of it
// goes into any file of the program's. A keyring that is locked or absent is a failure with its
// reason; an item that is not there is no failure.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "signin/oauth_flow.h"

class CSettingsStore;

class CTokenKeeper {
public:
    virtual ~CTokenKeeper() = default;
    virtual bool Load(const std::string& key, COAuthTokens& tokens, bool& found, std::string& failure) = 0;
    virtual bool Store(const std::string& key, const COAuthTokens& tokens, std::string& failure) = 0;
    // A password kept for (SMTP server, user) with the setting "Keyring".
    virtual bool LoadPassword(const std::string& key, std::string& password, bool& found, std::string& failure) = 0;
    virtual bool StorePassword(const std::string& key, const std::string& password, std::string& failure) = 0;
};

class CKeyringTokenKeeper : public CTokenKeeper {
public:
    bool Load(const std::string& key, COAuthTokens& tokens, bool& found, std::string& failure) override;
    bool Store(const std::string& key, const COAuthTokens& tokens, std::string& failure) override;
    bool LoadPassword(const std::string& key, std::string& password, bool& found, std::string& failure) override;
    bool StorePassword(const std::string& key, const std::string& password, std::string& failure) override;
};

// The keyring item of the password of `user` at the SMTP server `server`.
inline std::string PasswordKey(const std::string& server, const std::string& user) { return "password " + server + " " + user; }

// The keyring item of `user` at `issuer`.
inline std::string TokenKey(const std::string& issuer, const std::string& user) { return "oauth " + issuer + " " + user; }

// The OAuth settings of the settings store (kOAuthIssuer, ...).
COAuthSettings ReadOAuthSettings(CSettingsStore& settings);

// What the sign-in module (quillet-signin.so) offers: HTTPS through Qt Network and the keyring
// through QtKeychain live there, so that a run that signs in with neither never loads them (they
// and what they bring doubled the program's start-up). The module keeps its own copy of the
// core; its texts come from the program's table (language library included) through loadText.
struct CSignInApi {
    std::shared_ptr<CTokenKeeper> (*makeKeeper)();
    // Signs `user` in at the issuer (the browser's flow, or with `device` the device grant,
    // telling the user where to go through `tell`) and stores the tokens; false with `failure`.
    // Without a client ID it fails before any request. `cancelled`, when given, is asked while it
    // waits: once it says so, the listener closes, the request is abandoned and it fails.
    bool (*signIn)(const COAuthSettings& settings, const std::string& user, CTokenKeeper& keeper, bool device,
                   const std::function<void(const std::string&)>& tell, std::string& failure,
                   const std::function<bool(const std::string&)>& openUrl, const std::function<bool()>& cancelled);
    // Discovery, then the refresh grant (COAuthFlow::Refresh).
    bool (*refresh)(const COAuthSettings& settings, const std::string& refreshToken, COAuthTokens& tokens,
                    std::string& failure);
};
inline constexpr const char* kSignInModuleName = "quillet-signin.so";
inline constexpr const char* kSignInApiName = "QuilletSignInApi";
using SignInApiEntry = const CSignInApi* (*)(std::string (*loadText)(int id));

// The module's offer, loaded on first use (beside the executable, or in the program's library
// folder once installed); null with `failure` when it cannot be loaded.
const CSignInApi* SignInApi(std::string& failure);

// Whether a run signs in with the stored access token as it is, at `now` (seconds since the
// epoch): it has more than a minute left (else it could run out in the middle of the run), its
// expiry is known, and the server did not just refuse it as expired (`expired`).
bool AccessTokenFresh(const COAuthTokens& tokens, std::int64_t now, bool expired);

// A run's token source (CSendContext::tokenSource) for `user`: the stored access token while it
// has more than a minute left, else one got with the stored refresh token (and stored in turn);
// with `expired`, a new one whatever the time says.
std::function<bool(bool expired, std::string& token, std::string& failureText)>
MakeTokenSource(const COAuthSettings& settings, const std::string& user, CTokenKeeper& keeper);
