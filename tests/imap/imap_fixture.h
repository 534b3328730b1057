// imap_fixture.h: a real Dovecot mailbox for the IMAP tests (tests/servers/imap_server.py), its
// Maildir read back past the server, and a sink that keeps what a fetch read.
#pragma once

#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "imap/imap_session.h"
#include "support/await.h"
#include "support/scratch_folder.h"
#include "support/test_certificates.h"
#include "support/test_files.h"
#include "support/child_server.h"
#include "support/transport_test_support.h"

namespace imaptest {

namespace fs = std::filesystem;

inline constexpr const char* kUser = "ann";
inline constexpr const char* kPassword = "s3cret";
inline constexpr const char* kFolder = "Quillet Processed";

inline std::string Certificates() { return TestCertificates(); }

// A message's lines as a reader hands them over: line ends taken off, none after a last line end.
inline std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = text.find('\n', at);
        std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (end != std::string::npos && !line.empty() && line.back() == '\r')
            line.pop_back();
        lines.push_back(line);
        at = end == std::string::npos ? text.size() : end + 1;
    }
    return lines;
}

struct CReadMessage {
    std::uint32_t uid = 0;
    std::uint64_t size = 0;
    std::vector<std::string> lines;
};

class CKeepingSink : public CImapMessageSink {
public:
    void Begin(std::uint64_t size) override { current = {0, size, {}}; }
    void Line(std::string_view line) override { current.lines.emplace_back(line); }
    void End(std::uint32_t uid) override
    {
        current.uid = uid;
        messages.push_back(std::move(current));
        current = {};
    }
    std::vector<CReadMessage> messages;

private:
    CReadMessage current;
};

class CImapServerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(Certificates().empty());
        setenv("SSL_CERT_FILE", (Certificates() + "/ca.pem").c_str(), 1);
        maildir = folder.Path() + "/mail/" + kUser;
        for (const char* sub : {"/new", "/cur", "/tmp"})
            fs::create_directories(maildir + sub);
    }
    void TearDown() override { unsetenv("SSL_CERT_FILE"); }

    // Starts the server with `options` beside the user, the certificate and (unless --oauth
    // alone is asked for) the password.
    void Start(std::vector<std::string> options = {})
    {
        std::vector<std::string> args{"--folder", folder.Path(), "--user", kUser, "--tls-cert", Certificates() + "/server.pem",
                                      "--tls-key", Certificates() + "/server.key"};
        if (std::find(options.begin(), options.end(), "--no-password") == options.end())
            args.insert(args.end(), {"--password", kPassword});
        for (const std::string& option : options)
            if (option != "--no-password")
                args.push_back(option);
        OwnMail();
        server = std::make_unique<CChildServer>("imap_server.py", args);
        ASSERT_NE(server->Port(), 0) << server->Failure();
        std::ifstream in(folder.Path() + "/ports");
        std::string name, value;
        while (in >> name >> value)
            ports[name] = value;
    }

    int Port(const std::string& name) { return std::stoi(ports[name]); }

    CImapLogin Login(const std::string& port = "imaps", ServerSecurity security = ServerSecurity::Tls)
    {
        CImapLogin login;
        login.security = security;
        login.host = "127.0.0.1";
        login.port = Port(port);
        login.user = kUser;
        login.secret = kPassword;
        return login;
    }

    // Puts a message into the Maildir folder `sub` ("" the inbox), with Maildir flags ("S" seen,
    // "T" deleted); a new message without.
    void Deliver(const std::string& content, const std::string& flags = "", const std::string& sub = "")
    {
        const std::string base = sub.empty() ? maildir : maildir + "/." + sub;
        fs::create_directories(base + "/cur");
        fs::create_directories(base + "/new");
        const std::string name = std::to_string(1000 + ++delivered) + ".M1P1.host";
        WriteFile(flags.empty() ? base + "/new/" + name : base + "/cur/" + name + ":2," + flags, content);
        OwnMail();
    }

    // Each message of a Maildir folder ("" the inbox) with its flags, by content.
    std::multimap<std::string, std::string> Messages(const std::string& sub = "")
    {
        return MaildirMessages(sub.empty() ? maildir : maildir + "/." + sub);
    }

    std::string DovecotLog() { return ReadFile(folder.Path() + "/dovecot.log"); }

    // An access token from the server's authorization server (--oauth) whose scope claims `scope`.
    std::string Token(const std::string& scope)
    {
        std::string output;
        EXPECT_EQ(RunCommand("SSL_CERT_FILE='" + Certificates() + "/ca.pem' /usr/bin/python3 '" + std::string(QUILLET_TEST_DATA) +
                                 "/servers/oauth_token.py' '" + ports["issuer"] + "' --scope '" + scope + "'",
                             &output),
                  0)
            << output;
        const std::size_t at = output.find("\"access_token\": \"");
        return at == std::string::npos ? "" : output.substr(at + 17, output.find('"', at + 17) - at - 17);
    }

    // Signs `session` in over imaps with the password and opens the inbox.
    void OpenInbox(CImapSession& session, const std::string& port = "imaps")
    {
        session.SetLimits(PatientLimits());
        ASSERT_TRUE(session.Login(Login(port))) << session.Failure().text;
        CImapFolderStatus status;
        ASSERT_TRUE(session.Select("INBOX", status)) << session.Failure().text;
    }
    // Dovecot's log process writes a while after the fact: true once `line` holds `count` times.
    bool LogSays(const std::string& fragment, std::size_t count = 1)
    {
        return Await([&] {
            const std::string log = DovecotLog();
            std::size_t found = 0;
            for (std::size_t at = log.find(fragment); at != std::string::npos; at = log.find(fragment, at + 1))
                ++found;
            return found >= count;
        });
    }

    // The mail processes run as nobody when the tests run as root.
    void OwnMail()
    {
        if (::getuid() != 0)
            return;
        const uid_t nobody = ::getpwnam("nobody")->pw_uid;
        (void)!::chown((folder.Path() + "/mail").c_str(), nobody, static_cast<gid_t>(-1));
        for (const auto& entry : fs::recursive_directory_iterator(folder.Path() + "/mail"))
            (void)!::chown(entry.path().c_str(), nobody, static_cast<gid_t>(-1));
    }

    CScratchFolder folder;
    std::string maildir;
    std::unique_ptr<CChildServer> server;
    std::map<std::string, std::string> ports;
    int delivered = 0;
};

} // namespace imaptest
