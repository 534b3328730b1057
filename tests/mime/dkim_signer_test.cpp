// DKIM signing: the canonical forms, the key file's checks, which senders are signed, and
// signatures that dkimpy (tests/servers/verify_dkim.py) verifies for both kinds of key.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "mime/copy_composer.h"
#include "mime/dkim_signer.h"
#include "mime/header_block.h"
#include "mime_test_support.h"
#include "support/child_server.h"

namespace {

// Feeds the pieces to one CRelaxedBody in order and gathers whatever its callback emits, so the
// result shows only the canonical form and not where the input was split. Finish comes after the
// last Add because output that depends on the end of the input appears only then, as in the case
// where "a  b\t" gains its closing CR LF.
std::string Canonical(const std::vector<std::string>& pieces)
{
    std::string out;
    CRelaxedBody body([&](std::string_view bytes) { out.append(bytes); });
    for (const std::string& piece : pieces)
        body.Add(piece);
    body.Finish();
    return out;
}

// One row of the body table: a label for failure messages, the raw bytes, and the relaxed form
// expected.
struct CBodyCase {
    const char* name;
    std::string in;
    std::string out;
};

// RFC 6376 3.4.4 and its example in 3.4.5.
const CBodyCase kBodyCases[] = {
    {"rfc example", " C \r\nD \t E\r\n\r\n\r\n", " C\r\nD E\r\n"},
    {"empty body stays empty", "", ""},
    {"only empty lines", "\r\n\r\n\r\n", ""},
    {"blank lines vanish at the end only", "a\r\n \t\r\n\r\nb\r\n\r\n", "a\r\n\r\n\r\nb\r\n"},
    {"a last line without its end gets one", "a  b\t", "a b\r\n"},
    {"a lone CR or LF is no line end", "a\rb\nc \r", "a\rb\nc \r\r\n"},
    {"a line of blanks between lines is empty", "x\r\n   \r\ny\r\n", "x\r\n\r\ny\r\n"},
    {"one space between words stays, one before a line end goes", "a b c \r\nd e\t \r\n", "a b c\r\nd e\r\n"},
    {"a lone tab between words becomes a space", "one\ttwo three\tfour\r\n", "one two three four\r\n"},
};

// Each case runs twice, first as one piece and then byte by byte, and both runs must give the same
// output.
TEST(RelaxedBody, CanonicalFormWhateverThePieces)
{
    for (const CBodyCase& c : kBodyCases) {
        EXPECT_EQ(Canonical({c.in}), c.out) << c.name;
        // The same bytes one at a time: a CR LF or a run of blanks across two pieces.
        std::vector<std::string> bytes;
        for (char ch : c.in)
            bytes.emplace_back(1, ch);
        EXPECT_EQ(Canonical(bytes), c.out) << c.name << " (byte by byte)";
    }
}

// Each pair is a raw field, which may be folded or lack its line end, and its relaxed form. The
// name is lowercased, blanks around the colon go, folds and runs of blanks become one space,
// trailing blanks go, and exactly one CR LF ends the field. For example, "SUBJECT \t:\t x\r\n"
// gives "subject:x\r\n".
TEST(RelaxedHeaderField, Table)
{
    const std::pair<std::string, std::string> cases[] = {
        {"Subject: Hello  World \r\n", "subject:Hello World\r\n"},
        {"SUBJECT \t:\t x\r\n", "subject:x\r\n"},
        {"To: a@x.test,\r\n\tb@x.test\r\n", "to:a@x.test, b@x.test\r\n"},
        {"Subject: =?UTF-8?Q?a?=\r\n =?UTF-8?Q?b?=", "subject:=?UTF-8?Q?a?= =?UTF-8?Q?b?=\r\n"},
        {"X-Empty:\r\n", "x-empty:\r\n"},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(RelaxedHeaderField(in), out) << in;
}

// Keys made by the openssl command, as an administrator would make them, with the public key's
// DER beside each.
class DkimKeys : public ::testing::Test {
protected:
    // Makes the keys once for the whole suite. umask 077 leaves each key file readable by its
    // owner only, which Load requires, as the group-readable case shows. The EC key and the
    // 512-bit key exist only to be refused, and the DER public keys are what the verifier script
    // is given.
    static void SetUpTestSuite()
    {
        folder = new CScratchFolder;
        const std::string dir = folder->Path();
        const std::string make = "umask 077 && cd '" + dir + "' && " +
                                 "openssl genpkey -algorithm ed25519 -out ed25519.pem && "
                                 "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out rsa.pem && "
                                 "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:512 -out short.pem && "
                                 "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ec.pem && "
                                 "openssl pkey -in ed25519.pem -pubout -outform DER -out ed25519.der && "
                                 "openssl pkey -in rsa.pem -pubout -outform DER -out rsa.der 2>&1";
        std::string output;
        ASSERT_EQ(RunCommand(make, &output), 0) << output;
    }
    static void TearDownTestSuite() { delete folder; }

    // Path of a file in the suite's scratch folder.
    static std::string Key(const std::string& name) { return folder->Path() + "/" + name; }
    // Created before the first test of the suite and deleted after the last, so every test writes
    // into the same folder.
    static inline CScratchFolder* folder = nullptr;
};

TEST_F(DkimKeys, UnusableSettingsAreRefusedWithTheirReason)
{
    const std::string dir = folder->Path();
    // The owner-only mode leaves the content as the only thing wrong with text.pem.
    WriteFile(dir + "/text.pem", "not a key\n");
    chmod((dir + "/text.pem").c_str(), 0600);
    // A good key given mode 0640, so its group read bit is the only thing wrong with it.
    WriteFile(dir + "/shared.pem", ReadFile(Key("rsa.pem")));
    chmod((dir + "/shared.pem").c_str(), 0640);
    // Opening a FIFO for reading waits until a writer appears, so Load must report it as "not a
    // file" instead of opening it.
    ASSERT_EQ(mkfifo((dir + "/fifo.pem").c_str(), 0600), 0);
    mkdir((dir + "/folder.pem").c_str(), 0700);
    struct Case {
        const char* name;
        std::string domain, selector, key;
        const char* says;
    };
    // The last three cases use a good key, so those refusals come from the domain or selector text
    // alone.
    const Case cases[] = {
        {"missing file", "example.test", "s1", dir + "/none.pem", "cannot be read"},
        {"readable by the group", "example.test", "s1", dir + "/shared.pem", "others than its owner"},
        {"a fifo never blocks", "example.test", "s1", dir + "/fifo.pem", "not a file"},
        {"a folder", "example.test", "s1", dir + "/folder.pem", "cannot be read"},
        {"text, not a key", "example.test", "s1", dir + "/text.pem", "holds no RSA or Ed25519"},
        {"an EC key", "example.test", "s1", Key("ec.pem"), "holds no RSA or Ed25519"},
        {"a 512-bit RSA key", "example.test", "s1", Key("short.pem"), "has 512 bits"},
        {"a field in the domain", "example.test; h=from", "s1", Key("rsa.pem"), "not a domain name"},
        {"a line break in the selector", "example.test", "s1\r\nX-Evil: 1", Key("rsa.pem"), "not a selector"},
        {"an empty label", "example..test", "s1", Key("rsa.pem"), "not a domain name"},
    };
    for (const Case& c : cases) {
        std::string failure;
        // On every refusal Load returns null. The reason is matched as a substring, so the wording
        // around the key phrase can change freely.
        EXPECT_EQ(CDkimSigner::Load(c.domain, c.selector, c.key, failure), nullptr) << c.name;
        EXPECT_NE(failure.find(c.says), std::string::npos) << c.name << ": " << failure;
    }
    std::string failure;
    // A domain in mixed case and a selector with a dot are accepted. The algorithm is read from
    // the key itself, not from the settings.
    auto rsa = CDkimSigner::Load("Example.TEST", "s1", Key("rsa.pem"), failure);
    ASSERT_NE(rsa, nullptr) << failure;
    EXPECT_EQ(rsa->KeyAlgorithm(), CDkimSigner::Algorithm::Rsa);
    auto ed = CDkimSigner::Load("example.test", "2026.s", Key("ed25519.pem"), failure);
    ASSERT_NE(ed, nullptr) << failure;
    EXPECT_EQ(ed->KeyAlgorithm(), CDkimSigner::Algorithm::Ed25519);
}

// The sender's address is taken from the From text, whether it sits in angle brackets or stands
// bare, and is compared without regard to case. The address is signed when its domain is the
// signing domain or ends in a dot followed by that domain, so badexample.test and
// example.test.evil are not signed.
TEST_F(DkimKeys, OnlySendersInTheDomainOrUnderItAreSigned)
{
    std::string failure;
    auto signer = CDkimSigner::Load("Example.test", "s1", Key("ed25519.pem"), failure);
    ASSERT_NE(signer, nullptr) << failure;
    const std::pair<const char*, bool> cases[] = {
        {"ann@example.test", true},
        {"Ann Example <ANN@EXAMPLE.TEST>", true},
        {"news@mail.example.test", true},
        {"ann@badexample.test", false},
        {"ann@example.test.evil", false},
        {"Ann <ann@example.org>", false},
        {"no address at all", false},
    };
    for (const auto& [from, signs] : cases) {
        EXPECT_EQ(signer->Signs(from), signs) << from;
        // Notice is empty exactly when Signs is true, so every unsigned sender gets an
        // explanation. The last check shows that this explanation names both domains.
        EXPECT_EQ(signer->Notice(from).empty(), signs) << from;
    }
    EXPECT_NE(signer->Notice("ann@example.org").find("example.org is not example.test"), std::string::npos)
        << signer->Notice("ann@example.org");
}

// A copy with every signed field, folded custom lines, a dot line and attachment parts, signed
// and written as a destination writes it, verified by dkimpy; then a changed byte that must not.
TEST_F(DkimKeys, DkimpyVerifiesSignedCopiesOfBothKeys)
{
    // The fixed clock keeps the Date line the same on every run.
    CFakePlatform platform;
    platform.now = 1796639639;
    const std::string dir = folder->Path();
    const std::string partsPath = dir + "/parts";
    // The parts file stands for the attachments written after the text part: 2000 equal lines,
    // each ending in two blanks that relaxed canonicalization must strip, followed by the boundary
    // line.
    std::string parts = "\r\nContent-Type: application/octet-stream\r\n\r\n";
    for (int i = 0; i < 2000; ++i)
        parts += "QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVphYmNkZWZnaGlqa2xtbm9wcXJzdHV2d3h5ejAx  \r\n";
    parts += "\r\n--" + std::string(kDefaultBoundary);
    WriteFile(partsPath, parts);

    // The same message is signed with each kind of key, and SCOPED_TRACE names the kind in any
    // failure.
    for (const char* kind : {"ed25519", "rsa"}) {
        SCOPED_TRACE(kind);
        std::string failure;
        auto signer = CDkimSigner::Load("example.test", "q2026", Key(std::string(kind) + ".pem"), failure);
        ASSERT_NE(signer, nullptr) << failure;
        CMailMessage m;
        m.from = "Ann Example <ann@news.example.test>";
        m.subject = "Caf\xE9 " + std::string(90, 'x');
        m.to = "Bob <bob@example.org>";
        m.cc = "c@example.org";
        m.replyTo = "r@example.test";
        m.customHeaders = "List-Unsubscribe: <https://example.test/u?id=1>,\r\n <mailto:u@example.test>\r\n"
                          "List-Unsubscribe-Post: List-Unsubscribe=One-Click";
        m.attachments = {"/files/a.bin"};
        m.modernHeaders = 1;
        m.recipientAddresses = {"bob@example.org"};
        m.recipientNames = {""};
        m.body = "Hello  there \r\n.\r\n\xE9t\xE9\r\n\r\n\r\n";
        // The header is built before the signer is attached. SignCopy then signs the head that
        // ComposeHead gives for recipient -1, and reads the rest of the body from partsPath.
        ASSERT_EQ(BuildHeader(m, "Quillet", 1, platform), 1);
        m.signer = std::move(signer);
        CComposedHead head = ComposeHead(m, -1, m.body);
        ASSERT_TRUE(SignCopy(m, head, partsPath, failure)) << failure;
        const std::string header(head.Header());
        // The signature is the first field of the header, names the key's algorithm, and uses
        // relaxed canonicalization for both header and body.
        ASSERT_EQ(header.rfind("DKIM-Signature: v=1; a=" + std::string(kind) + "-sha256; c=relaxed/relaxed;", 0), 0u)
            << header;
        // Every signed field the copy holds, and nothing else.
        EXPECT_NE(header.find("h=From:To:Cc:Subject:Date:Message-ID:MIME-Version:Content-Type:Reply-To:\r\n"
                              "\t List-Unsubscribe:List-Unsubscribe-Post;"),
                  std::string::npos)
            << header;
        // The copy is assembled the way a destination writes it: header, text part, parts file,
        // closing and a final CR LF. Flipping one bit of a byte near the end must make
        // verification fail, which shows that the body hash covers the parts file too.
        const std::string copy = header + head.textPart + parts + std::string(CopyClosing(true)) + "\r\n";
        const std::string good = dir + "/" + kind + ".eml";
        const std::string bad = dir + "/" + kind + "-changed.eml";
        WriteFile(good, copy);
        std::string changed = copy;
        changed[changed.size() - 300] ^= 1;
        WriteFile(bad, changed);

        // The script gets the DER public key, its kind, the selector and the domain, then the
        // copy. A zero exit status means the signature verified.
        const std::string verify = "/usr/bin/python3 '" + std::string(QUILLET_TEST_DATA) +
                                   "/servers/verify_dkim.py' '" + Key(std::string(kind) + ".der") + "' " + kind +
                                   " q2026 example.test first ";
        std::string output;
        EXPECT_EQ(RunCommand(verify + "'" + good + "' 2>&1", &output), 0) << output;
        EXPECT_NE(RunCommand(verify + "'" + bad + "' 2>&1", &output), 0) << output;
    }
}

// Copies of a run that share their body: the first copy's reading serves the others, whose
// signatures are those a fresh reading gives (the parts file is gone by the second copy).
TEST_F(DkimKeys, SharedBodyIsReadOnceAndSignsAsAFreshReading)
{
    // The first copy signs with shared, which fills shared with the body reading. The fresh copy
    // reads the file itself. The second copy signs only after the file is unlinked, so it can use
    // nothing but shared. The parts file is rewritten in each loop because the previous loop
    // removed it.
    CFakePlatform platform;
    const std::string partsPath = folder->Path() + "/shared-parts";
    for (const char* kind : {"ed25519", "rsa"}) {
        SCOPED_TRACE(kind);
        WriteFile(partsPath, "\r\nContent-Type: text/plain\r\n\r\nthe  parts\t \r\n\r\n--" + std::string(kDefaultBoundary));
        std::string failure;
        CMailMessage m;
        m.from = "ann@example.test";
        m.attachments = {"/files/a.txt"};
        m.modernHeaders = 1;   // every copy its own Message-ID, so its own header
        m.recipientAddresses = {"bob@example.org"};
        m.recipientNames = {""};
        m.body = "Hello  there \r\n";
        ASSERT_EQ(BuildHeader(m, "Quillet", 1, platform), 1);
        m.signer = CDkimSigner::Load("example.test", "q2026", Key(std::string(kind) + ".pem"), failure);
        ASSERT_NE(m.signer, nullptr) << failure;

        std::string shared;
        CComposedHead first = ComposeHead(m, -1, m.body);
        ASSERT_TRUE(SignCopy(m, first, partsPath, failure, &shared)) << failure;
        ASSERT_FALSE(shared.empty());
        CComposedHead fresh = ComposeHead(m, -1, m.body);
        // second is copied from fresh before fresh is signed, so both start from the same unsigned
        // head.
        CComposedHead second = fresh;
        ASSERT_TRUE(SignCopy(m, fresh, partsPath, failure)) << failure;
        ASSERT_EQ(unlink(partsPath.c_str()), 0);
        ASSERT_TRUE(SignCopy(m, second, partsPath, failure, &shared)) << failure;
        // The two headers match, so the reused reading signs exactly as a fresh one does. They
        // differ from the first copy only through its own Message-ID.
        EXPECT_EQ(second.Header(), fresh.Header());
        EXPECT_NE(second.Header(), first.Header());
    }
}

// A sender outside the domain: the copy stays byte for byte what it was.
TEST_F(DkimKeys, CopiesOutsideTheDomainStayUnsigned)
{
    // The signer is loaded for example.test, and the sender is at elsewhere.test. SignCopy still
    // succeeds, even with an empty parts path, and leaves the header exactly as BuildHeader made
    // it.
    CFakePlatform platform;
    std::string failure;
    CMailMessage m;
    m.from = "ann@elsewhere.test";
    m.recipientAddresses = {"bob@example.org"};
    m.recipientNames = {""};
    m.body = "Hi\r\n";
    ASSERT_EQ(BuildHeader(m, "Quillet", 1, platform), 1);
    const std::string before = m.headerText;
    m.signer = CDkimSigner::Load("example.test", "s1", Key("rsa.pem"), failure);
    CComposedHead head = ComposeHead(m, -1, m.body);
    ASSERT_TRUE(SignCopy(m, head, "", failure)) << failure;
    EXPECT_EQ(head.Header(), before);
}

}  // namespace
