// codec/sasl.h: the client's side of the OAuth 2.0 SASL mechanisms, for every protocol that signs
// in with an access token (SMTP, POP3; IMAP's is libcurl's).
//
// OAUTHBEARER (RFC 7628 3.1): the GS2 header naming the user, then host, port and the bearer
// token, each ended by %x01. XOAUTH2 (the older form Google and Microsoft also take): the user and
// the token. Both before base64. A refused token comes back as a challenge of JSON (RFC 7628
// 3.2.2) whose status and scope say why.
#pragma once

#include <string>
#include <string_view>

std::string OAuthBearerMessage(const std::string& user, const std::string& host, int port, const std::string& token);
std::string XOAuth2Message(const std::string& user, const std::string& token);

// The status and scope of a refused token's challenge, as text (a number as its digits); empty
// when the challenge is no JSON object or lacks them.
void OAuthChallengeReason(std::string_view json, std::string& status, std::string& scope);
