/*
 * Builds the initial messages of OAUTHBEARER and XOAUTH2 before base64, and pulls status and scope
 * out of a refused token's JSON challenge; only OAUTHBEARER escapes the user name.
 */
#include "codec/sasl.h"

#include <nlohmann/json.hpp>

namespace {

// RFC 5801 4: "," and "=" of the authorization identity in the GS2 header are escaped.
std::string SaslName(const std::string& name)
{
    std::string escaped;
    for (char c : name)
        escaped += c == ',' ? "=2C" : c == '=' ? "=3D" : std::string(1, c);
    return escaped;
}

} // namespace

std::string OAuthBearerMessage(const std::string& user, const std::string& host, int port, const std::string& token)
{
    // The literal is split before auth, else the hex escape would swallow the a.
    return "n,a=" + SaslName(user) + ",\x01host=" + host + "\x01port=" + std::to_string(port) + "\x01" "auth=Bearer " +
           token + "\x01\x01";
}

std::string XOAuth2Message(const std::string& user, const std::string& token)
{
    return "user=" + user + "\x01" "auth=Bearer " + token + "\x01\x01";
}

void OAuthChallengeReason(std::string_view json, std::string& status, std::string& scope)
{
    status.clear();
    scope.clear();
    // Passing false turns off exceptions: text that is no JSON yields a discarded value, not an
    // object, so both outputs stay empty.
    const nlohmann::json error = nlohmann::json::parse(json, nullptr, false);
    if (!error.is_object())
        return;
    auto text = [&](const char* key) {
        const auto found = error.find(key);
        if (found == error.end())
            return std::string();
        // A number like 401 becomes "401".
        return found->is_string() ? found->get<std::string>() : found->dump();
    };
    status = text("status");
    scope = text("scope");
}
