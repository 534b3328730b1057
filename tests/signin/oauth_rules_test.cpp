// What OAuth sign-in sends and trusts: form bodies as RFC 6749 appendix B has them, and the
// checks that keep a discovery document from another server, or from plain http, out of use.
#include <gtest/gtest.h>

#include <string>

#include "signin/oauth_rules.h"

namespace {

TEST(OAuthForm, EveryValueArrivesAsItWas)
{
    const struct {
        const char* name;
        std::string value;
        std::string encoded;
    } cases[] = {
        // RFC 6749 appendix B's own example: " %&+£€".
        {"appendix B", " %&+\xc2\xa3\xe2\x82\xac", "+%25%26%2B%C2%A3%E2%82%AC"},
        {"secret with form delimiters", "p+q&r=s t", "p%2Bq%26r%3Ds+t"},
        {"unreserved characters stay", "Az09-._~", "Az09-._~"},
        {"a URL as a value", "http://127.0.0.1:4711/?a=b#c", "http%3A%2F%2F127.0.0.1%3A4711%2F%3Fa%3Db%23c"},
        {"control bytes", std::string("a\r\n\0b", 5), "a%0D%0A%00b"},
        {"empty", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string body = FormBody({{"grant_type", "refresh_token"}, {"v", c.value}});
        EXPECT_EQ(body, "grant_type=refresh_token&v=" + c.encoded);
        const auto fields = FormFields(body);
        ASSERT_EQ(fields.count("v"), 1u);
        EXPECT_EQ(fields.at("v"), c.value);
    }
}

TEST(OAuthForm, FieldsOfARedirectsQuery)
{
    const auto fields = FormFields("code=a+b%2Bc%3d&state=s1&state=s2&bad=%zz%4&flag&&=x");
    EXPECT_EQ(fields.at("code"), "a b+c=");
    EXPECT_EQ(fields.at("state"), "s1");   // the first of two
    EXPECT_EQ(fields.at("bad"), "%zz%4");  // an escape that is none stays as written
    EXPECT_EQ(fields.at("flag"), "");
    EXPECT_EQ(fields.at(""), "x");
    EXPECT_TRUE(FormFields("").empty());
}

TEST(OAuthAddresses, HttpsOrLoopbackForTests)
{
    const struct {
        const char* url;
        bool loopbackAllowed;
        bool secure;
    } cases[] = {
        {"https://login.example.test/common/v2.0", false, true},
        {"HTTPS://Login.Example.Test:8443", false, true},
        {"http://login.example.test", true, false},
        {"http://127.0.0.1:8080/", true, true},
        {"http://127.0.0.1:8080/", false, false},
        {"http://127.31.0.200/token", true, true},
        {"http://[::1]:9000/token", true, true},
        {"http://user@127.0.0.1/", true, true},
        {"http://127.0.0.1.evil.test/", true, false},
        {"http://127.0.0.1.5/", true, false},
        {"http://127.1/", true, false},
        {"http://127.0.0.1.evil.test/", true, false},
        {"http://127.0.0.1.5/", true, false},
        {"http://127.1/", true, false},
        {"http://128.0.0.1/", true, false},
        {"http://127.0.0.256/", true, false},
        {"http://localhost:8080/", true, false},
        {"http://[::2]/", true, false},
        {"https://", false, false},
        {"https://host:port/", false, false},
        {"https://a b.test/", false, false},
        {"https://a.test/\r\nx", false, false},
        {"https:/a.test", false, false},
        {"ftp://a.test", true, false},
        {"", true, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SecureOAuthUrl(c.url, c.loopbackAllowed), c.secure) << c.url << " " << c.loopbackAllowed;
}

TEST(OAuthDiscovery, OnlyTheConfiguredIssuersDocumentOverHttpsIsUsed)
{
    const std::string issuer = "https://auth.example.test/tenant";
    const std::string from = issuer + "/.well-known/openid-configuration";
    const COAuthDocument good{issuer, issuer + "/authorize", issuer + "/token", issuer + "/device"};
    const std::string microsoft = "https://login.microsoftonline.com/common/v2.0";
    const std::string loopback = "http://127.0.0.1:4000";
    const struct {
        const char* name;
        std::string issuer;
        std::string from;
        COAuthDocument document;
        std::string problem;
    } cases[] = {
        {"as configured", issuer, from, good, ""},
        {"a trailing slash is no other issuer", issuer + "/", from, good, ""},
        {"endpoints on another https host", issuer, from,
         {issuer, "https://login.example.test/a", "https://api.example.test/t", ""}, ""},
        {"multi-tenant issuer", microsoft, microsoft + "/.well-known/openid-configuration",
         {"https://login.microsoftonline.com/{tenantid}/v2.0", microsoft + "/a", microsoft + "/t", ""}, ""},
        {"loopback issuer for tests", loopback, loopback + "/.well-known/openid-configuration",
         {loopback, loopback + "/authorize", "http://[::1]:4000/token", ""}, ""},
        {"came over http", issuer, "http://auth.example.test/tenant/.well-known/openid-configuration", good,
         "The discovery document of " + issuer + " came from http://auth.example.test/tenant/.well-known/"
         "openid-configuration, which is not an https:// address, and was not used"},
        {"another issuer", issuer, from, {"https://evil.test/tenant", good.authorization, good.token, ""},
         "The discovery document at " + from + " is for the issuer https://evil.test/tenant, not " + issuer +
             ", and was not used"},
        {"another tenant", issuer, from, {"https://auth.example.test/other", good.authorization, good.token, ""},
         "The discovery document at " + from + " is for the issuer https://auth.example.test/other, not " + issuer +
             ", and was not used"},
        {"a tenant template only stands for a multi-tenant name", "https://login.microsoftonline.com/contoso/v2.0",
         "https://login.microsoftonline.com/contoso/v2.0/.well-known/openid-configuration",
         {"https://login.microsoftonline.com/{tenantid}/v2.0", "https://a.test/a", "https://a.test/t", ""},
         "The discovery document at https://login.microsoftonline.com/contoso/v2.0/.well-known/openid-configuration "
         "is for the issuer https://login.microsoftonline.com/{tenantid}/v2.0, not "
         "https://login.microsoftonline.com/contoso/v2.0, and was not used"},
        {"no issuer named", issuer, from, {"", good.authorization, good.token, ""},
         "The discovery document at " + from + " names no issuer, so it may not be for " + issuer +
             ", and was not used"},
        {"token endpoint over http", issuer, from, {issuer, good.authorization, "http://auth.example.test/token", ""},
         "The discovery document of " + issuer +
             " gives http://auth.example.test/token as its token_endpoint, which is not an https:// address, and "
             "was not used"},
        {"authorization endpoint over http", issuer, from, {issuer, "http://auth.example.test/a", good.token, ""},
         "The discovery document of " + issuer +
             " gives http://auth.example.test/a as its authorization_endpoint, which is not an https:// address, "
             "and was not used"},
        {"device endpoint on loopback for an https issuer", issuer, from,
         {issuer, good.authorization, good.token, "http://127.0.0.1:9/device"},
         "The discovery document of " + issuer +
             " gives http://127.0.0.1:9/device as its device_authorization_endpoint, which is not an https:// "
             "address, and was not used"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DiscoveryProblem(c.issuer, c.from, c.document), c.problem) << c.name;
}

}  // namespace
