// MD5, HMAC-MD5 and base64 against published vectors; the authentication dialogues
// of Connect, byte for byte, against the scripted server.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "support/scripted_server.h"
#include "codec/base64.h"
#include "codec/md5.h"
#include "net/reply_reader.h"
#include "support/transport_test_support.h"

namespace {

std::string Hex(const std::uint8_t* bytes, std::size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (std::size_t i = 0; i < n; ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
    }
    return text;
}

std::string HmacHex(const std::string& key, const std::string& text)
{
    std::uint8_t digest[16];
    HmacMd5(text.data(), text.size(), key.data(), key.size(), digest);
    return Hex(digest, 16);
}

TEST(Md5, Rfc1321TestSuite)
{
    struct {
        std::string in;
        const char* digest;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {std::string("1234567890").append("1234567890").append("1234567890").append("1234567890")
             .append("1234567890").append("1234567890").append("1234567890").append("1234567890"),
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& c : cases) {
        CMd5Digest d = Md5(c.in);
        EXPECT_EQ(Hex(d.data(), d.size()), c.digest) << '"' << c.in << '"';
    }
    // Fed in uneven pieces, across block boundaries.
    std::string long1000(1000, 'x');
    CMd5 pieces;
    for (std::size_t at = 0, step = 1; at < long1000.size(); at += step, step = step % 67 + 1)
        pieces.Update(long1000.data() + at, std::min(step, long1000.size() - at));
    CMd5Digest whole = Md5(long1000), split = pieces.Final();
    EXPECT_EQ(Hex(split.data(), 16), Hex(whole.data(), 16));
}

TEST(HmacMd5, Rfc2202TestCases)
{
    std::string key4;
    for (int i = 1; i <= 25; ++i)
        key4 += static_cast<char>(i);
    struct {
        std::string key, text;
        const char* digest;
    } cases[] = {
        {std::string(16, '\x0b'), "Hi There", "9294727a3638bb1c13f48ef8158bfc9d"},
        {"Jefe", "what do ya want for nothing?", "750c783e6ab0b503eaa86e310a5db738"},
        {std::string(16, '\xaa'), std::string(50, '\xdd'), "56be34521d144c88dbb8c733f0e8b3f6"},
        {key4, std::string(50, '\xcd'), "697eaf0aca3a3aea3a75164746ffaa79"},
        {std::string(16, '\x0c'), "Test With Truncation", "56461ef2342edc00f9bab995690efd4c"},
        {std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
         "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
        {std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data",
         "6f630fad67cda0ee1fb1f562db3aa53e"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(HmacHex(c.key, c.text), c.digest) << c.text;

    // A key of exactly one block is used as it stands, not hashed.
    std::string key64;
    for (int i = 0; i < 64; ++i)
        key64 += static_cast<char>(i);
    EXPECT_EQ(HmacHex(key64, "exactly one block of key"), "f629a229bf483ab11e2b42932b266a73");
    // RFC 2195's CRAM-MD5 example.
    EXPECT_EQ(HmacHex("tanstaaftanstaaf", "<1896.697170952@postoffice.reston.mci.net>"),
              "b913a602c7eda7a495b4e6e7334d3890");
}

TEST(Base64, EncodesOneUnbrokenLine)
{
    struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"", ""},          {"a", "YQ=="},         {"ab", "YWI="},
        {"abc", "YWJj"},   {"Username:", "VXNlcm5hbWU6"},
        {std::string("\0\xff\xfe", 3), "AP/+"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Base64Encode(c.in), c.out);
    std::string hundred(100, '\x5a');
    EXPECT_EQ(Base64Encode(hundred).size(), 136u);
    EXPECT_EQ(Base64Encode(hundred).find_first_of("\r\n"), std::string::npos);
    EXPECT_EQ(Base64Encode(std::string_view()), "");
}

TEST(Base64, DecodesSkippingWhiteSpaceAndTopBits)
{
    struct {
        std::string in;
        std::string out;          // up to the first zero byte
        std::size_t length;       // bytes decoded
    } cases[] = {
        {"VXNlcm5hbWU6", "Username:", 9},
        {"UGFzc3dvcmQ6\r\n", "Password:", 9},
        {" VX Nl\tcm5h\r\nbWU6 ", "Username:", 9},
        {"QQ==", "A", 3},   // padding gives zero bytes and still counts 3
        {"QUI=", "AB", 3},
        {"QQ", "A", 2},     // a short final group counts its characters
        {std::string("\xd1\xd1==", 4), "A", 3},   // "QQ" with the top bits set
        {"", "", 0},
    };
    for (const auto& c : cases) {
        const std::string decoded = Base64Decode(c.in);
        EXPECT_EQ(std::string(decoded.c_str()), c.out) << c.in;
        EXPECT_EQ(decoded.size(), c.length) << c.in;
    }
    EXPECT_EQ(Base64Decode("QQ=="), std::string("A\0\0", 3));
}

TEST(Base64, RoundTripsEveryByteValue)
{
    std::string all;
    for (int i = 0; i < 256; ++i)
        all += static_cast<char>(i);
    for (std::size_t n : {0u, 1u, 2u, 3u, 4u, 255u, 256u, 5000u}) {
        std::string in;
        while (in.size() < n)
            in += all;
        in.resize(n);
        const std::string back = Base64Decode(Base64Encode(in));
        ASSERT_GE(back.size(), n);
        EXPECT_EQ(back.substr(0, n), in) << n;
    }
}

// --- Authentication dialogues -------------------------------------------------------------------

const std::string kCramChallenge = "PDE4OTYuNjk3MTcwOTUyQHBvc3RvZmZpY2UucmVzdG9uLm1jaS5uZXQ+";
const std::string kCramResponse = "dGltIGI5MTNhNjAyYzdlZGE3YTQ5NWI0ZTZlNzMzNGQzODkw";

struct AuthCase {
    const char* name;
    std::string user, password;
    CScript script;            // after the greeting and EHLO; ends with the session open
    std::string expected;      // everything the client sends after "EHLO 127.0.0.1\r\n", QUIT included
};

CScript Opening()
{
    CScript s;
    s.Send("220 test ESMTP\r\n").Line().SendPieces({"250-test\r\n250-AUTH LOGIN CRAM-MD5\r\n", "250 8BITMIME\r\n"}, 20ms);
    return s;
}

CScript Then(CScript s, const CScript& more)
{
    s.steps.insert(s.steps.end(), more.steps.begin(), more.steps.end());
    return s;
}

std::vector<AuthCase> AuthCases()
{
    std::vector<AuthCase> cases;
    cases.push_back({"cram md5 accepted", "tim", "tanstaaftanstaaf",
                     CScript().Reply("334 " + kCramChallenge).Reply("235 2.7.0 ok"),
                     "AUTH CRAM-MD5\r\n" + kCramResponse + "\r\n"});
    cases.push_back({"cram md5 with empty user", "", "",
                     CScript().Reply("334 PDEuMkB4Pg==").Reply("235 ok"),
                     "AUTH CRAM-MD5\r\nIDVkNWY3YWMyZTU0NTc1YzgxNDVjMjE1MWE4ZWE4Njcx\r\n"});
    cases.push_back({"login after cram refused", "ann", "pw",
                     CScript().Reply("504 no").Reply("334 VXNlcm5hbWU6").Reply("334 UGFzc3dvcmQ6").Reply("235 ok"),
                     "AUTH CRAM-MD5\r\nAUTH LOGIN\r\nYW5u\r\ncHc=\r\n"});
    cases.push_back({"login with empty user sends an empty line", "", "",
                     CScript().Reply("504 no").Reply("334 VXNlcm5hbWU6").Reply("334 UGFzc3dvcmQ6").Reply("235 ok"),
                     "AUTH CRAM-MD5\r\nAUTH LOGIN\r\n\r\n\r\n"});
    cases.push_back({"plain variant after both refused", "ann", "pw",
                     CScript().Reply("504 no").Reply("504 no").Reply("334 Username:").Reply("334 Password:").Reply("235 ok"),
                     "AUTH CRAM-MD5\r\nAUTH LOGIN\r\nAUTH LOGIN PLAIN\r\nann\r\npw\r\n"});
    cases.push_back({"cram credentials refused falls to login", "ann", "pw",
                     CScript().Reply("334 PDEuMkB4Pg==").Reply("535 no").Reply("334 VXNlcm5hbWU6")
                         .Reply("334 UGFzc3dvcmQ6").Reply("235 ok"),
                     "AUTH CRAM-MD5\r\n" + std::string("YW5uIGY0Nzc0OWNjM2UyOWJhMDM4YWJkYTg4ZDE3Mzk0ZDEw") +
                         "\r\nAUTH LOGIN\r\nYW5u\r\ncHc=\r\n"});
    // Nothing accepted: HELO with the local host name follows.
    cases.push_back({"no method accepted", "ann", "pw",
                     CScript().Reply("504 no").Reply("504 no").Reply("504 no").Reply("250 hello"),
                     "AUTH CRAM-MD5\r\nAUTH LOGIN\r\nAUTH LOGIN PLAIN\r\nHELO client.test\r\n"});
    // An unexpected LOGIN prompt stays unanswered; the next command is taken as its answer.
    cases.push_back({"odd login prompt left unanswered", "ann", "pw",
                     CScript().Reply("504 no").Reply("334 VXNlciBOYW1lAA==").Reply("501 cannot decode")
                         .Reply("250 hello"),
                     "AUTH CRAM-MD5\r\nAUTH LOGIN\r\nAUTH LOGIN PLAIN\r\nHELO client.test\r\n"});
    cases.push_back({"short 334 reply gives an empty prompt", "ann", "pw",
                     CScript().Reply("504 no").Reply("334").Reply("501 cannot decode").Reply("250 hello"),
                     "AUTH CRAM-MD5\r\nAUTH LOGIN\r\nAUTH LOGIN PLAIN\r\nHELO client.test\r\n"});
    // The plain variant never sends credentials to a prompt it does not know, and cancels it.
    cases.push_back({"plain variant cancels an encoded prompt", "ann", "pw",
                     CScript().Reply("504 no").Reply("504 no").Reply("334 VXNlcm5hbWU6").Reply("501 aborted")
                         .Reply("250 hello"),
                     "AUTH CRAM-MD5\r\nAUTH LOGIN\r\nAUTH LOGIN PLAIN\r\n*\r\nHELO client.test\r\n"});
    cases.push_back({"plain variant cancels an odd password prompt", "ann", "pw",
                     CScript().Reply("504 no").Reply("504 no").Reply("334 Username:").Reply("334 Passphrase?")
                         .Reply("501 aborted").Reply("250 hello"),
                     "AUTH CRAM-MD5\r\nAUTH LOGIN\r\nAUTH LOGIN PLAIN\r\nann\r\n*\r\nHELO client.test\r\n"});
    cases.push_back({"plain variant never sends a line break", "ann", "pw\r\nRSET",
                     CScript().Reply("504 no").Reply("504 no").Reply("334 Username:").Reply("334 Password:")
                         .Reply("501 aborted").Reply("250 hello"),
                     "AUTH CRAM-MD5\r\nAUTH LOGIN\r\nAUTH LOGIN PLAIN\r\nann\r\n*\r\nHELO client.test\r\n"});
    cases.push_back({"plain variant needs 235", "ann", "pw",
                     CScript().Reply("504 no").Reply("504 no").Reply("334 Username:").Reply("334 Password:")
                         .Reply("535 bad").Reply("250 hello"),
                     "AUTH CRAM-MD5\r\nAUTH LOGIN\r\nAUTH LOGIN PLAIN\r\nann\r\npw\r\nHELO client.test\r\n"});
    return cases;
}

TEST(Authenticate, Dialogues)
{
    for (AuthCase& c : AuthCases()) {
        SCOPED_TRACE(c.name);
        CScriptedServer server(Then(Opening(), c.script.Reply("221 bye")));
        {
            CSessionRig rig(server.Port());
            rig.session.SetCredentials(c.user, c.password);
            EXPECT_EQ(rig.Connect(), 1);
            EXPECT_EQ(rig.session.GetErrorText(), "");
            EXPECT_EQ(rig.session.First().Connected(), 1);
            EXPECT_EQ(rig.session.Quit(), 1);
        }
        EXPECT_EQ(server.Received(), "EHLO 127.0.0.1\r\n" + c.expected + "QUIT\r\n");
    }
}

TEST(Authenticate, RefusedEhloGoesStraightToHelo)
{
    CScript script;
    script.Send("220 old server\r\n").Reply("502 what?").Reply("250 hi").Reply("221 bye");
    CScriptedServer server(script);
    {
        CSessionRig rig(server.Port());
        EXPECT_EQ(rig.Connect(), 1);
        EXPECT_EQ(rig.session.GetErrorText(), "");
        EXPECT_EQ(rig.session.Quit(), 1);
    }
    EXPECT_EQ(server.Received(), "EHLO 127.0.0.1\r\nHELO client.test\r\nQUIT\r\n");
}

TEST(Authenticate, MethodsFallBackInTurnThenHelo)
{
    CScript script;
    script.Send("220 hi\r\n").Reply("250 ok").Reply("504 no").Reply("334 VXNlcm5hbWU6").Reply("535 bad user")
        .Reply("334 Username:").Reply("334 Password:").Reply("535 bad").Reply("250 hello");
    CScriptedServer server(script);
    CSessionRig rig(server.Port());
    rig.session.SetCredentials("ann", "pw");
    ASSERT_EQ(rig.Connect(), 1);
    rig.session.First().Drop();
    EXPECT_EQ(server.Received(), "EHLO 127.0.0.1\r\nAUTH CRAM-MD5\r\nAUTH LOGIN\r\nYW5u\r\nAUTH LOGIN PLAIN\r\nann\r\npw\r\n"
                                 "HELO client.test\r\n");
}

}  // namespace
