// DKIM from the command line, as a user runs it: a personalized run with a per-row attachment
// and a one-click unsubscribe line filled in per recipient, signed with an Ed25519 and with an
// RSA key, through a real Postfix relay (tests/servers/submission_server.py --relay, which adds
// its own fields above the signature) and into a preview folder; dkimpy verifies every copy with
// the public key handed in. Then the settings a run must refuse, and a sender outside the domain.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "postfix_relay.h"
#include "support/scratch_folder.h"
#include "support/test_files.h"
#include "support/child_server.h"

namespace {

namespace fs = std::filesystem;

constexpr int kRows = 4;

class Dkim : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = scratch.Path();
        std::string output;
        ASSERT_EQ(RunCommand("umask 077 && cd '" + dir + "' && "
                             "openssl genpkey -algorithm ed25519 -out ed25519.pem && "
                             "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out rsa.pem && "
                             "openssl pkey -in ed25519.pem -pubout -outform DER -out ed25519.der && "
                             "openssl pkey -in rsa.pem -pubout -outform DER -out rsa.der 2>&1",
                             &output),
                  0)
            << output;
        fs::create_directories(dir + "/cards");
        std::string table = "Delimiter=;\r\nFirstName;E-Mail;City;Card\r\n";
        for (int i = 1; i <= kRows; ++i) {
            const std::string n = std::to_string(i);
            WriteFile(dir + "/cards/card" + n + ".txt", "Member card " + n + "\n" + std::string(3000, 'c' + i % 20));
            table += "M" + n + "_ *x*;m" + n + "@dest.test;City " + n + ";card" + n + ".txt\r\n";
        }
        WriteFile(dir + "/members.csv", table);
        WriteMessage("Club <club@news.example.test>");
        fs::create_directories(dir + "/config/Tavrix Software Inc.");
    }

    void WriteMessage(const std::string& from)
    {
        WriteFile(dir + "/news.msg",
                  "From: " + from + "\r\nTo: \r\nSubject: Caf\xe9 news for our members, long enough to need several words\r\n"
                  "Content-type: Multipart/Mixed; boundary=\"x\"\r\n"
                  "List-Unsubscribe: <https://example.test/unsubscribe?who=E-Mail>\r\n"
                  "List-Unsubscribe-Post: List-Unsubscribe=One-Click\r\n\r\n" +
                      dir + "/cards/Card\r\n\r\n"
                      "Dear FirstName,\r\n.\r\n  see you in City   \r\n\r\n\r\n");
    }

    void WriteSettings(const std::string& key, const std::string& more = "")
    {
        WriteFile(dir + "/config/Tavrix Software Inc./Quillet.conf",
                  "[Settings]\nModern%20headers=1\nDKIM%20domain=example.test\nDKIM%20selector=q2026\n"
                  "DKIM%20key%20file=" + key + "\n" + more);
    }

    // Runs the program on `list` with the members; its status, and its standard error in `errors`.
    int Run(const std::string& list, const std::string& options, std::string& errors)
    {
        const std::string command = "cd '" + dir + "' && env -i PATH=/usr/bin:/bin HOME='" + dir +
                                    "' XDG_CONFIG_HOME='" + dir + "/config' '" QUILLET_BINARY "' " + options + " " +
                                    list + " ./members.csv news 2>'" + dir + "/stderr'";
        const int status = RunCommand(command);
        errors = ReadFile(dir + "/stderr");
        return status;
    }

    // dkimpy's verdict on `files`: empty when every one verifies.
    std::string Verify(const std::string& kind, const std::string& where, const std::vector<std::string>& files)
    {
        std::string command = "/usr/bin/python3 '" + std::string(QUILLET_TEST_DATA) + "/servers/verify_dkim.py' '" +
                              dir + "/" + kind + ".der' " + kind + " q2026 example.test " + where;
        for (const std::string& file : files)
            command += " '" + file + "'";
        std::string output;
        return RunCommand(command + " 2>&1", &output) == 0 ? "" : output;
    }

    static std::vector<std::string> Messages(const std::string& folder)
    {
        std::vector<std::string> files;
        for (const std::string& name : FileNames(folder))
            if (name.size() > 4 && name.substr(name.size() - 4) == ".eml")
                files.push_back(folder + "/" + name);
        std::sort(files.begin(), files.end());
        return files;
    }

    CScratchFolder scratch;
    std::string dir;
};

TEST_F(Dkim, PersonalizedCopiesVerifyThroughAPostfixRelayForBothKeys)
{
    CPostfixRelay relay;
    ASSERT_NE(relay.Port(), 0) << relay.Failure();
    const std::string mail = relay.Mail();
    WriteFile(dir + "/club.lst",
              "0\r\n127.0.0.1:" + std::to_string(relay.Port()) + "\r\n127.0.0.1\r\nclub\r\nx\r\n" + dir + "/news.msg");

    // The RSA run over two connections: a lane encodes each copy's parts before its signature.
    int expected = 0;
    for (const char* kind : {"ed25519", "rsa"}) {
        SCOPED_TRACE(kind);
        WriteSettings(dir + "/" + kind + ".pem", std::string(kind) == "rsa" ? "Connections=2\n" : "");
        std::string errors;
        ASSERT_EQ(Run("club.lst", "", errors), 0) << errors;
        expected += kRows;
        relay.AwaitCopies(expected);
        std::vector<std::string> copies = Messages(mail);
        ASSERT_EQ(copies.size(), static_cast<std::size_t>(expected));
        copies.erase(copies.begin(), copies.end() - kRows);
        EXPECT_EQ(Verify(kind, "relayed", copies), "");
        for (const std::string& copy : copies) {
            const std::string bytes = ReadFile(copy);
            // Postfix's own field above the signature; the unsubscribe link is the recipient's own,
            // the address percent-encoded as a value in a link.
            EXPECT_EQ(bytes.rfind("Received: ", 0), 0u);
            EXPECT_NE(bytes.find("a=" + std::string(kind) + "-sha256"), std::string::npos);
            const std::size_t to = bytes.find("\r\nTo: ");
            const std::size_t open = bytes.find('<', to);
            const std::string address = bytes.substr(open + 1, bytes.find('>', open) - open - 1);
            const std::string local = address.substr(0, address.find('@'));
            EXPECT_NE(bytes.find("unsubscribe?who=" + local + "%40dest.test>"), std::string::npos) << address;
        }
    }
}

// The whole chain: a personalized Markdown newsletter with an inline image, each member's own
// card attached and a one-click unsubscribe link, signed with each kind of key and relayed by a
// real Postfix, arrives well formed (Python's email package, html.parser), each copy its
// member's own, and its signature, which covers the unsubscribe fields, verifies.
TEST_F(Dkim, MarkdownNewsletterThroughAPostfixRelayArrivesWholeAndVerifies)
{
    CPostfixRelay relay;
    ASSERT_NE(relay.Port(), 0) << relay.Failure();
    const std::string logo = std::string("\x89PNG\r\n\x1A\n", 8) + std::string(4000, '\x42');
    WriteFile(dir + "/logo.png", logo);
    WriteFile(dir + "/news.msg",
              "From: Club <club@news.example.test>\r\nTo: \r\nSubject: Winter news\r\n"
              "Content-type: Multipart/Mixed; boundary=\"x\"\r\nContent-Type: text/markdown\r\n"
              "List-Unsubscribe: <https://example.test/unsubscribe?who=E-Mail>\r\n"
              "List-Unsubscribe-Post: List-Unsubscribe=One-Click\r\n\r\n" +
                  dir + "/cards/Card\r\n\r\n"
                  "![Club logo](logo.png)\r\n\r\n# News for FirstName\r\n\r\n"
                  "Dear **FirstName**, see you in City.\r\n\r\n| Member | City |\r\n|---|---|\r\n"
                  "| FirstName | City |\r\n\r\n[Leave the list](https://example.test/unsubscribe?who=E-Mail)\r\n");
    WriteFile(dir + "/club.lst",
              "0\r\n127.0.0.1:" + std::to_string(relay.Port()) + "\r\n127.0.0.1\r\nclub\r\nx\r\n" + dir + "/news.msg");

    struct {
        const char* kind;
        const char* settings;
    } runs[] = {{"ed25519", ""}, {"rsa", "Connections=2\n"}};
    int expected = 0;
    for (const auto& run : runs) {
        SCOPED_TRACE(run.kind);
        WriteSettings(dir + "/" + run.kind + ".pem", run.settings);
        std::string errors;
        ASSERT_EQ(Run("club.lst", "", errors), 0) << errors;
        expected += kRows;
        relay.AwaitCopies(expected);
        const std::vector<std::string> copies = relay.LastCopies(kRows);
        ASSERT_EQ(copies.size(), static_cast<std::size_t>(kRows));
        EXPECT_EQ(Verify(run.kind, "relayed", copies), "");

        std::set<std::string> members;
        for (const std::string& copy : copies) {
            const std::string out = dir + "/check";
            std::filesystem::remove_all(out);
            std::string report;
            ASSERT_EQ(RunCommand("/usr/bin/python3 '" + std::string(QUILLET_TEST_DATA) +
                                     "/servers/check_formatted.py' '" + copy + "' '" + out + "' 2>&1",
                                 &report),
                      0)
                << copy << ": " << report;
            auto part = [&](const char* name) { return ReadFile(out + "/" + name); };
            // The card's type is whatever the machine's mime.types says of ".txt".
            const std::string structure = part("structure");
            EXPECT_TRUE(structure.starts_with("multipart/mixed\n"
                                              "  multipart/related\n"
                                              "    multipart/alternative\n"
                                              "      text/plain\n"
                                              "      text/html\n"
                                              "    image/png\n"
                                              "  "))
                << structure;
            EXPECT_EQ(std::count(structure.begin(), structure.end(), '\n'), 7) << structure;
            // Whose copy it is, by its To line; everything personal must be that member's.
            const std::string headers = part("headers");
            const std::size_t at = headers.find("@dest.test");
            ASSERT_NE(at, std::string::npos) << headers;
            const std::string n = headers.substr(headers.rfind('m', at) + 1, at - headers.rfind('m', at) - 1);
            members.insert(n);
            EXPECT_EQ(headers.find("markdown"), std::string::npos) << headers;
            EXPECT_NE(headers.find("List-Unsubscribe: <https://example.test/unsubscribe?who=m" + n + "%40dest.test>\n"),
                      std::string::npos)
                << headers;
            EXPECT_NE(headers.find("List-Unsubscribe-Post: List-Unsubscribe=One-Click\n"), std::string::npos);
            EXPECT_EQ(part("attachment-1"), ReadFile(dir + "/cards/card" + n + ".txt"));
            EXPECT_NE(part("html-text").find("News for M" + n + "_ *x*\n"), std::string::npos) << part("html-text");
            EXPECT_NE(part("html-tags").find("table\n"), std::string::npos);
            EXPECT_TRUE(part("links").starts_with("https://example.test/unsubscribe?who=m" + n)) << part("links");
            const std::string image = part("images");
            ASSERT_TRUE(image.starts_with("cid:")) << image;
            EXPECT_EQ(ReadFile(out + "/cid-" + image.substr(4, image.size() - 5)), logo);

            // The signature names both unsubscribe fields among those it covers.
            const std::string raw = ReadFile(copy);
            const std::size_t signature = raw.find("DKIM-Signature:");
            ASSERT_NE(signature, std::string::npos);
            std::string fields = raw.substr(signature, raw.find("bh=", signature) - signature);
            std::erase_if(fields, [](char c) { return c == '\r' || c == '\n' || c == '\t' || c == ' '; });
            EXPECT_NE(fields.find(":List-Unsubscribe:List-Unsubscribe-Post;"), std::string::npos) << fields;
        }
        EXPECT_EQ(members.size(), static_cast<std::size_t>(kRows));
    }
}

// A run that is not personalized, one recipient a copy: every copy has the same body, hashed
// once for the run, and each copy's own signature verifies.
TEST_F(Dkim, BatchCopiesOfOneBodyEachVerify)
{
    WriteFile(dir + "/batch.msg", "From: Club <club@example.test>\r\nTo: \r\nSubject: News\r\n"
                                  "Content-type: Multipart/Mixed; boundary=\"x\"\r\n\r\n" +
                                      dir + "/cards/card1.txt\r\n\r\nDear member,\r\n  see you soon  \r\n\r\n");
    WriteFile(dir + "/club.lst", "0\r\n127.0.0.1:9:1\r\n127.0.0.1\r\nclub\r\nx\r\n" + dir + "/batch.msg");
    for (const char* kind : {"ed25519", "rsa"}) {
        SCOPED_TRACE(kind);
        WriteSettings(dir + "/" + kind + ".pem", "");
        std::string output;
        ASSERT_EQ(RunCommand("cd '" + dir + "' && env -i PATH=/usr/bin:/bin HOME='" + dir + "' XDG_CONFIG_HOME='" + dir +
                                 "/config' '" QUILLET_BINARY "' --preview batch-" + kind +
                                 " club.lst 'a@dest.test, b@dest.test, c@dest.test' batch 2>&1",
                             &output),
                  0)
            << output;
        const std::vector<std::string> copies = Messages(dir + "/batch-" + kind);
        ASSERT_EQ(copies.size(), 3u);
        EXPECT_EQ(Verify(kind, "first", copies), "");
    }
}

TEST_F(Dkim, PreviewCopiesCarryTheSignatureFirst)
{
    WriteFile(dir + "/club.lst", "0\r\n127.0.0.1:9\r\n127.0.0.1\r\nclub\r\nx\r\n" + dir + "/news.msg");
    WriteSettings(dir + "/ed25519.pem");
    std::string errors;
    ASSERT_EQ(Run("club.lst", "--preview preview", errors), 0) << errors;
    const std::vector<std::string> copies = Messages(dir + "/preview");
    ASSERT_EQ(copies.size(), static_cast<std::size_t>(kRows));
    EXPECT_EQ(Verify("ed25519", "first", copies), "");
}

TEST_F(Dkim, UnusableSettingsEndTheRunBeforeAnythingIsWritten)
{
    WriteFile(dir + "/club.lst", "0\r\n127.0.0.1:9\r\n127.0.0.1\r\nclub\r\nx\r\n" + dir + "/news.msg");
    WriteFile(dir + "/open.pem", ReadFile(dir + "/rsa.pem"));
    chmod((dir + "/open.pem").c_str(), 0644);
    WriteFile(dir + "/text.pem", "-----BEGIN PRIVATE KEY-----\nbm90IGEga2V5\n-----END PRIVATE KEY-----\n");
    chmod((dir + "/text.pem").c_str(), 0600);
    const std::pair<std::string, const char*> cases[] = {
        {dir + "/open.pem", "may be read or changed by others than its owner"},
        {dir + "/text.pem", "holds no RSA or Ed25519 private key"},
        {dir + "/missing.pem", "cannot be read"},
    };
    for (const auto& [key, says] : cases) {
        WriteSettings(key);
        std::string errors;
        EXPECT_EQ(Run("club.lst", "--preview preview", errors), 2) << key;
        EXPECT_NE(errors.find(says), std::string::npos) << errors;
        EXPECT_FALSE(fs::exists(dir + "/preview") && !fs::is_empty(dir + "/preview")) << key;
    }
}

TEST_F(Dkim, SenderOutsideTheDomainGetsUnsignedCopiesAndALogLine)
{
    CScratchFolder received;
    CChildServer smtp("smtp_server.py", {"--folder", received.Path(), "--user", "club", "--password", "x"});
    ASSERT_NE(smtp.Port(), 0) << smtp.Failure();
    WriteMessage("Club <club@elsewhere.test>");
    WriteFile(dir + "/club.lst",
              "0\r\n127.0.0.1:" + std::to_string(smtp.Port()) + "\r\n127.0.0.1\r\nclub\r\nx\r\n" + dir + "/news.msg");
    WriteFile(dir + "/club.log", "");
    WriteSettings(dir + "/rsa.pem");
    std::string errors;
    ASSERT_EQ(Run("club.lst", "", errors), 0) << errors;
    const std::vector<std::string> copies = Messages(received.Path());
    ASSERT_EQ(copies.size(), static_cast<std::size_t>(kRows));
    for (const std::string& copy : copies)
        EXPECT_EQ(ReadFile(copy).find("DKIM-Signature"), std::string::npos);
    EXPECT_NE(ReadFile(dir + "/club.log").find("DKIM: the sender's domain elsewhere.test is not example.test"),
              std::string::npos)
        << ReadFile(dir + "/club.log");
}

}  // namespace
