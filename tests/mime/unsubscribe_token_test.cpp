// Unsubscribe tokens: the MAC as an outside HMAC-SHA256 and base32 make it, every forgery
// refused, the request found in the Subject of a reply, the mailto link that carries it, and the
// key file made once, owner-only, and refused when others may read it.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "mime/unsubscribe_token.h"
#include "support/scratch_folder.h"
#include "support/test_files.h"

namespace {

// Builds a key whose bytes count upward from first, one byte per position, until kSize bytes are
// held. FixedKey() and FixedKey(2) therefore differ at every position, which lets the tests show
// that a token made under one key fails under the other.
CUnsubscribeKey FixedKey(char first = 1)
{
    std::string bytes;
    for (char c = first; bytes.size() < CUnsubscribeKey::kSize; ++c)
        bytes += c;
    CUnsubscribeKey key;
    key.SetBytes(bytes);
    return key;
}

// The expected token pins the MAC for a fixed key and input, so any change to how it is computed
// or encoded fails here. A successful check hands back the tag and copy number parsed from the
// token, and it also accepts the MAC in lower case. Each forgery changes one part: the number, the
// tag, one MAC character, the MAC length, a leading zero on the number, the missing prefix, an
// empty tag, a number beyond int's range, or nothing after the prefix.
TEST(UnsubscribeToken, MadeAsHmacAndBase32SayAndOnlyByTheKey)
{
    const CUnsubscribeKey key = FixedKey();
    // python3: hmac.new(bytes(range(1, 33)), b"20261213T100000Z-77-12", "sha256"), b32encode, first 16.
    const std::string token = UnsubscribeToken(key, "20261213T100000Z-77", 12);
    EXPECT_EQ(token, "q-20261213T100000Z-77-12-ARYQ2ZTLHNVMDKNA");

    std::string tag;
    int number = 0;
    ASSERT_TRUE(CheckUnsubscribeToken(key, token, tag, number));
    EXPECT_EQ(tag, "20261213T100000Z-77");
    EXPECT_EQ(number, 12);
    ASSERT_TRUE(CheckUnsubscribeToken(key, "q-20261213T100000Z-77-12-aryq2ztlhnvmdkna", tag, number));

    const std::string forged[] = {
        "q-20261213T100000Z-77-13-ARYQ2ZTLHNVMDKNA",   // another copy
        "q-20261213T100000Z-78-12-ARYQ2ZTLHNVMDKNA",   // another run
        "q-20261213T100000Z-77-12-ARYQ2ZTLHNVMDKNB",   // one character of the MAC
        "q-20261213T100000Z-77-12-ARYQ2ZTLHNVMDKN",    // the MAC cut short
        "q-20261213T100000Z-77-12-ARYQ2ZTLHNVMDKNAA",
        "q-20261213T100000Z-77-012-ARYQ2ZTLHNVMDKNA",  // the same number written otherwise
        "20261213T100000Z-77-12-ARYQ2ZTLHNVMDKNA",
        "q--12-ARYQ2ZTLHNVMDKNA",
        "q-20261213T100000Z-77-99999999999-ARYQ2ZTLHNVMDKNA",
        "q-",
        "",
    };
    for (const std::string& f : forged)
        EXPECT_FALSE(CheckUnsubscribeToken(key, f, tag, number)) << f;
    // The same token must fail under a key with other bytes and under a default-constructed key.
    EXPECT_FALSE(CheckUnsubscribeToken(FixedKey(2), token, tag, number));
    EXPECT_FALSE(CheckUnsubscribeToken(CUnsubscribeKey(), token, tag, number));
}

// The cases pin the rule. Any run of reply prefixes ("Re:", "Fwd:", "FW:") may come first, in any
// case and with or without blanks. Then comes the word unsubscribe in any case, whitespace
// (blanks, a tab or a folded CRLF), and a token starting with "q-" or "Q-" with more after it.
// Words after the token are ignored. Text before the word, the word run into the token, or a
// missing or bare token all give false.
TEST(UnsubscribeToken, FoundInTheSubjectOfAReply)
{
    struct Case {
        std::string subject;
        std::string token;   // empty: no request
    };
    const Case cases[] = {
        {"unsubscribe q-T-1-MAC", "q-T-1-MAC"},
        {"Re: unsubscribe q-T-1-MAC", "q-T-1-MAC"},
        {"RE: Fwd:  FW:UNSUBSCRIBE   q-T-1-MAC  thanks", "q-T-1-MAC"},
        {"re:Unsubscribe\r\n q-T-1-MAC", "q-T-1-MAC"},
        {"  unsubscribe\tQ-T-1-MAC", "Q-T-1-MAC"},
        {"unsubscribeq-T-1-MAC", ""},
        {"Please unsubscribe q-T-1-MAC", ""},
        {"Re: Re: hello", ""},
        {"unsubscribe", ""},
        {"unsubscribe me", ""},
        {"unsubscribe q-", ""},
        {"", ""},
    };
    for (const Case& c : cases) {
        std::string token;
        // token starts empty on each round, so the empty expectation also shows that a failed
        // search leaves it empty.
        EXPECT_EQ(UnsubscribeTokenInSubject(c.subject, token), !c.token.empty()) << c.subject;
        EXPECT_EQ(token, c.token) << c.subject;
    }
}

// Only mailto links, matched in any case, gain the request. Any subject parameter, whatever its
// case, is dropped, and "subject=unsubscribe%20" plus the token goes first. The other parameters
// follow in their order, and links of other schemes come back unchanged.
TEST(UnsubscribeToken, MailtoLinkCarriesTheRequest)
{
    struct Case {
        std::string link, out;
    };
    const Case cases[] = {
        {"mailto:leave@club.test", "mailto:leave@club.test?subject=unsubscribe%20q-T-3-MAC"},
        {"MAILTO:leave@club.test?subject=bye", "MAILTO:leave@club.test?subject=unsubscribe%20q-T-3-MAC"},
        {"mailto:leave@club.test?body=please&Subject=x&cc=a@b.test",
         "mailto:leave@club.test?subject=unsubscribe%20q-T-3-MAC&body=please&cc=a@b.test"},
        {"https://club.test/leave?id=3", "https://club.test/leave?id=3"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(MailtoWithToken(c.link, "q-T-3-MAC"), c.out) << c.link;
}

// Loading without create fails with a read message when the file is absent. With create, Load
// makes the folders and a 32-byte file that holds exactly the key's bytes, mode 0600, and leaves
// nothing else in the folder. A second Load returns the same bytes. A group-readable file is
// refused, and a file of the wrong size is refused and leaves the key empty.
TEST(UnsubscribeToken, KeyMadeOnceOwnerOnly)
{
    CScratchFolder data;
    const std::string path = data.Path() + "/share/quillet/unsubscribe.key";
    std::string failure;
    CUnsubscribeKey key;
    EXPECT_FALSE(key.Load(path, false, failure));
    EXPECT_EQ(failure.rfind("The unsubscribe key " + path + " cannot be read: ", 0), 0u) << failure;

    ASSERT_TRUE(key.Load(path, true, failure)) << failure;
    EXPECT_EQ(key.Bytes().size(), 32u);
    EXPECT_EQ(ReadFile(path), key.Bytes());
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(FileNames(data.Path() + "/share/quillet"), std::vector<std::string>{"unsubscribe.key"});

    CUnsubscribeKey again;
    ASSERT_TRUE(again.Load(path, true, failure));
    EXPECT_EQ(again.Bytes(), key.Bytes());
    EXPECT_NE(FixedKey().Bytes(), key.Bytes());

    ::chmod(path.c_str(), 0640);
    EXPECT_FALSE(again.Load(path, true, failure));
    EXPECT_EQ(failure, "The unsubscribe key " + path +
                           " may be read or changed by others than its owner, who could then forge unsubscribe requests: "
                           "allow its owner only (chmod 600).");
    ::chmod(path.c_str(), 0600);
    WriteFile(path, key.Bytes() + "x");
    EXPECT_FALSE(again.Load(path, true, failure));
    EXPECT_EQ(failure, "The unsubscribe key " + path + " cannot be read: it does not hold 32 bytes");
    EXPECT_TRUE(again.Bytes().empty());
}

} // namespace
