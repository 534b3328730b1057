// signin/oauth_rules.h: what OAuth 2.0 sign-in sends and what it trusts, apart from the network
// code that carries it (app/signin/oauth_flow.*).
//
// Form bodies are application/x-www-form-urlencoded as RFC 6749 appendix B has it: every name and
// value percent-encoded as UTF-8 bytes, a blank as "+", so a secret, code or token holding "+",
// "&", "=" or a blank arrives as it was.
//
// Addresses: an issuer, the place its discovery document came from and the endpoints it names
// must be https://. A loopback issuer (http://127.x.x.x or http://[::1], which only a test
// server has) may also use plain http on loopback, and only then.
//
// The discovery document (RFC 8414): its "issuer" must be the configured one (section 3.3), so an
// answer meant for another server is never used; a difference of one trailing "/" is none, and
// the multi-tenant issuers that name "{tenantid}" where the configured address says "common",
// "organizations" or "consumers" match it.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct COAuthDocument {
    std::string issuer;          // as the document names it
    std::string authorization;   // the endpoints; empty when the document names none
    std::string token;
    std::string device;
};

std::string FormBody(const std::vector<std::pair<std::string, std::string>>& fields);
// The fields of a form (or of a redirect's query, RFC 6749 4.1.2): "+" a blank, "%XX" a byte; a
// name given twice keeps its first value.
std::map<std::string, std::string> FormFields(std::string_view form);

// Whether `url` is http:// or https:// to 127.0.0.0/8 or [::1].
bool LoopbackUrl(std::string_view url);
// Whether `url` may carry sign-in requests: https:// with a host, or with `loopbackAllowed`
// http:// to loopback. No blank or control byte anywhere.
bool SecureOAuthUrl(std::string_view url, bool loopbackAllowed);

// Empty when the document that `fetchedFrom` (the address it finally came from, after any
// redirect) gave for the configured `issuer` may be used; else the text that says what was wrong.
std::string DiscoveryProblem(const std::string& issuer, const std::string& fetchedFrom, const COAuthDocument& document);
