// app/signin/oauth_flow.h: getting OAuth 2.0 tokens for SMTP sign-in, over HTTPS with Qt Network.
//
// Discover reads the issuer's discovery document (OpenID Connect's openid-configuration, else
// RFC 8414's oauth-authorization-server) and uses it only when signin/oauth_rules.h trusts it:
// over https, for the configured issuer, naming https endpoints. SignInWithBrowser runs the authorization code flow with
// PKCE (RFC 7636, S256) and a loopback redirect (RFC 8252, http://127.0.0.1:PORT/) in the system
// browser: $BROWSER when set, else xdg-open; the `state` that comes back must be the one sent.
// SignInWithDevice runs the device authorization grant (RFC 8628), telling the user where to go
// through `tell`. Refresh exchanges a refresh token. Each waits in a local event loop, so it
// needs a QCoreApplication (and a window's events run meanwhile); each fails with a text for the
// user that never holds a token.
//
// The HTTPS trust store is the system's, plus the certificates in $SSL_CERT_FILE when it is set,
// as for the mail connections.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

struct COAuthSettings {
    std::string issuer;
    std::string client;
    std::string secret;   // only for providers that give desktop apps one
    std::string scope;
};

struct COAuthEndpoints {
    std::string authorization;
    std::string token;
    std::string device;   // empty: the provider offers no device grant
};

struct COAuthTokens {
    std::string accessToken;
    std::string refreshToken;
    std::int64_t expiresAt = 0;   // seconds since the epoch; 0 when the server did not say
};

class COAuthFlow {
public:
    explicit COAuthFlow(COAuthSettings settings) : settings(std::move(settings)) {}

    bool Discover(COAuthEndpoints& endpoints, std::string& failure);
    bool SignInWithBrowser(const COAuthEndpoints& endpoints, COAuthTokens& tokens, std::string& failure);
    bool SignInWithDevice(const COAuthEndpoints& endpoints, const std::function<void(const std::string&)>& tell,
                          COAuthTokens& tokens, std::string& failure);
    // A refused refresh token (invalid_grant: revoked or expired) sets `signInAgain`.
    bool Refresh(const COAuthEndpoints& endpoints, const std::string& refreshToken, COAuthTokens& tokens,
                 std::string& failure, bool& signInAgain);

    // How long the browser step may take before the sign-in gives up.
    std::chrono::seconds browserWait{300};
    // Opens `url` in the browser; unset, $BROWSER or xdg-open does.
    std::function<bool(const std::string& url)> openUrl;
    // Asked while a step waits (a request, the browser, the next poll): once it says so, the
    // request is abandoned, the loopback listener closed, and the step fails.
    std::function<bool()> cancelled;

private:
    using CFormFields = std::vector<std::pair<std::string, std::string>>;
    // Posts `form` with the client's credentials added, every value encoded (signin/oauth_rules.h).
    bool TokenRequest(const std::string& endpoint, CFormFields form, COAuthTokens& tokens, std::string& error,
                      std::string& failure);

    COAuthSettings settings;
};
