// Secure connections against real servers with certificates made for the test: aiosmtpd requiring
// STARTTLS and speaking TLS from the first byte, a real Postfix submission server that offers
// authentication only after STARTTLS (SASL through Dovecot), and Dovecot requiring TLS for POP3
// (STLS and POP3S). What arrives is read back by Python's email package.
#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <memory>
#include <set>
#include <system_error>

#include "support/child_server.h"
#include "recipients/recipients.h"
#include "support/await.h"
#include "support/received_mail.h"
#include "support/scratch_folder.h"
#include "support/test_files.h"
#include "pop3/pop3_session.h"
#include "support/transport_test_support.h"

namespace {

namespace fs = std::filesystem;

class RealTls : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        certificates = std::make_unique<CScratchFolder>();
        std::string output;
        ASSERT_EQ(RunCommand("/usr/bin/python3 '" + std::string(QUILLET_TEST_DATA) + "/servers/tls_certs.py' '" +
                                 certificates->Path() + "' 2>&1",
                             &output),
                  0)
            << output;
        setenv("SSL_CERT_FILE", (certificates->Path() + "/ca.pem").c_str(), 1);
    }
    static void TearDownTestSuite()
    {
        unsetenv("SSL_CERT_FILE");
        certificates.reset();
    }

    // A failure against Postfix is explained by its log and Dovecot's, read once both have stopped.
    void TearDown() override
    {
        server.reset();
        if (!HasFailure())
            return;
        for (const char* name : {"postfix.log", "dovecot.log"})
            if (fs::exists(scratch / name))
                std::cerr << "--- " << name << "\n" << ReadFile(scratch / name);
    }

    static std::vector<std::string> Certificate(const std::string& name = "server")
    {
        return {"--tls-cert", certificates->Path() + "/" + name + ".pem", "--tls-key",
                certificates->Path() + "/" + name + ".key"};
    }

    // Starts tests/servers/`script` on the scratch folder with user ann, password s3cret.
    void Start(const std::string& script, std::vector<std::string> extra)
    {
        ASSERT_FALSE(scratch.Path().empty());
        fs::create_directory(mail);
        fs::permissions(scratch.Path(), fs::perms(0755));
        std::vector<std::string> args{"--folder", script == "smtp_server.py" ? mail : scratch.Path(), "--user", "ann",
                                      "--password", "s3cret"};
        args.insert(args.end(), extra.begin(), extra.end());
        server = std::make_unique<CChildServer>(script, args);
        ASSERT_NE(server->Port(), 0) << server->Failure();
    }

    std::unique_ptr<CSessionRig> Session(const std::string& setting)
    {
        auto rig = std::make_unique<CSessionRig>(server->Port());
        rig->session.SetLimits(PatientLimits());
        rig->platform.tempFolder = scratch.Path();
        rig->session.ParseServerSpec(setting, 25);
        rig->session.SetCredentials("ann", "s3cret");
        return rig;
    }

    // Whether the Postfix that Start ran has passed on every message it took, or does within
    // kAwaitLimit: nothing more reaches the sink once its queue holds no message file. True at
    // once for a server that stores what it takes before it answers.
    bool Relayed() const
    {
        return Await([&] {
            for (const char* queue : {"maildrop", "incoming", "active", "deferred", "hold"}) {
                std::error_code error;
                fs::recursive_directory_iterator it(scratch.Path() + "/postfix-queue/" + queue, error), end;
                if (error == std::errc::no_such_file_or_directory)
                    continue;
                // A file Postfix moves on while it is listed makes an error: look again.
                for (; !error && it != end; it.increment(error))
                    if (it->is_regular_file(error))
                        return false;
                if (error)
                    return false;
            }
            return true;
        });
    }

    // The three copies of Personalized, each once, authenticated as `auth`.
    void ExpectCopies(const std::string& auth)
    {
        // A relaying server may store the copies in another order than they were sent. The end of
        // data follows a CRLF of its own, so each text gains an empty last line.
        std::set<std::string> texts;
        for (int n = 1; n <= 3; ++n) {
            ASSERT_TRUE(received.Arrived(n)) << "copy " << n << " never arrived";
            EXPECT_NE(received.Envelope(n).find("\"auth\": \"" + auth), std::string::npos) << received.Envelope(n);
            ASSERT_EQ(received.Check(n), "");
            texts.insert(received.Part("text"));
        }
        EXPECT_EQ(texts, (std::set<std::string>{"Dear Al,\r\n.\r\ncaf\xe9 at noon\r\n\r\n",
                                                "Dear Bo\xeb,\r\n.\r\ncaf\xe9 at noon\r\n\r\n",
                                                "Dear Cy,\r\n.\r\ncaf\xe9 at noon\r\n\r\n"}));
        ASSERT_TRUE(Relayed()) << "Postfix still holds mail";
        EXPECT_FALSE(fs::exists(mail + "/0004.json"));
    }

    static std::unique_ptr<CScratchFolder> certificates;
    CScratchFolder scratch;
    std::string mail = scratch.Path() + "/mail";
    CReceivedMail received{mail, scratch.Path()};
    std::unique_ptr<CChildServer> server;
};
std::unique_ptr<CScratchFolder> RealTls::certificates;

// A personalized run of three copies with an 8-bit body.
CMailMessage Personalized(CSessionRig& rig, const std::string& folder)
{
    WriteFile(folder + "/members.csv", "Delimiter=,\r\nEMAIL,NAME\r\nal@x.test,Al\r\nbo@x.test,Bo\xeb\r\ncy@x.test,Cy\r\n");
    CMailMessage m;
    m.from = "Ann <ann@example.com>";
    m.subject = "Secure news";
    m.body = "Dear NAME,\r\n.\r\ncaf\xe9 at noon\r\n";
    EXPECT_EQ(ExpandRecipients(m, folder + "/members.csv", 1, rig.ui), 1);
    return m;
}

// The submission server of a provider: AUTH only after STARTTLS, then every copy is relayed.
TEST_F(RealTls, PostfixSubmissionAfterStartTls)
{
    std::vector<std::string> args = Certificate();
    Start("submission_server.py", args);
    auto rig = Session("smtp+starttls://localhost:" + std::to_string(server->Port()));
    CMailMessage m = Personalized(*rig, scratch.Path());
    ASSERT_EQ(rig->Connect(), 1) << rig->session.GetErrorText();
    EXPECT_EQ(rig->Send(m, nullptr), 1) << rig->session.GetErrorText();
    EXPECT_EQ(rig->session.Quit(), 1);
    ExpectCopies("CRAM-MD5:ann");
}

// Three connections, each secured and authenticated on its own, to a server that lists
// PIPELINING: every copy arrives once, with its own recipient's text.
TEST_F(RealTls, PostfixSubmissionOverThreePipelinedConnections)
{
    Start("submission_server.py", Certificate());
    auto rig = Session("smtp+starttls://localhost:" + std::to_string(server->Port()));
    rig->run.connections = 3;
    WriteFile(scratch.Path() + "/many.csv", ManyMembers(24));
    CMailMessage m;
    m.from = "Ann <ann@example.com>";
    m.subject = "Many";
    m.body = "Dear NAME,\r\n";
    ASSERT_EQ(ExpandRecipients(m, scratch.Path() + "/many.csv", 1, rig->ui), 1);
    ASSERT_EQ(rig->Connect(), 1) << rig->session.GetErrorText();
    EXPECT_TRUE(rig->session.First().Pipelining());
    EXPECT_EQ(rig->Send(m, nullptr), 1) << rig->session.GetErrorText();
    EXPECT_EQ(rig->session.Quit(), 1);
    ExpectEveryMemberOnce(received, 24, [this](int n) { return received.Arrived(n); });
    ASSERT_TRUE(Relayed()) << "Postfix still holds mail";
    EXPECT_FALSE(fs::exists(mail + "/0025.json"));
}

// The same server without encryption offers no authentication, so it relays nothing.
TEST_F(RealTls, PostfixSubmissionRefusesPlainText)
{
    Start("submission_server.py", Certificate());
    auto rig = Session("localhost:" + std::to_string(server->Port()));
    CMailMessage m = Personalized(*rig, scratch.Path());
    ASSERT_EQ(rig->Connect(), 1) << rig->session.GetErrorText();   // HELO, unauthenticated
    EXPECT_EQ(rig->Send(m, nullptr), 0);
    EXPECT_EQ(rig->session.GetErrorText().substr(0, 4), "530:") << rig->session.GetErrorText();
    rig->session.Quit();
    ASSERT_TRUE(Relayed()) << "Postfix still holds mail";
    EXPECT_FALSE(fs::exists(mail + "/0001.json"));
}

TEST_F(RealTls, AiosmtpdRequiringStartTlsAndSpeakingTls)
{
    for (const char* mode : {"starttls", "implicit"}) {
        SCOPED_TRACE(mode);
        std::vector<std::string> args = Certificate();
        args.insert(args.end(), {"--tls", mode});
        Start("smtp_server.py", args);
        const std::string scheme = std::string(mode) == "starttls" ? "smtp+starttls" : "smtps";
        auto rig = Session(scheme + "://127.0.0.1:" + std::to_string(server->Port()));
        CMailMessage m = Personalized(*rig, scratch.Path());
        ASSERT_EQ(rig->Connect(), 1) << rig->session.GetErrorText();
        EXPECT_EQ(rig->Send(m, nullptr), 1) << rig->session.GetErrorText();
        EXPECT_EQ(rig->session.Quit(), 1);
        ExpectCopies("CRAM-MD5:ann");
        server.reset();
        fs::remove_all(mail);
    }
}

// An expired certificate on a real server: the run ends before any password is sent.
TEST_F(RealTls, ExpiredCertificateSendsNothing)
{
    std::vector<std::string> args = Certificate("expired");
    args.insert(args.end(), {"--tls", "implicit"});
    Start("smtp_server.py", args);
    auto rig = Session("smtps://127.0.0.1:" + std::to_string(server->Port()));
    EXPECT_EQ(rig->Connect(), 0);
    EXPECT_EQ(rig->session.GetErrorText(), "The certificate of 127.0.0.1 has expired");
}

TEST_F(RealTls, DovecotStlsAndPop3s)
{
    for (bool implicit : {false, true}) {
        SCOPED_TRACE(implicit ? "pop3s" : "pop3+stls");
        std::vector<std::string> args = Certificate();
        if (implicit)
            args.push_back("--implicit");
        Start("pop3_server.py", args);
        const std::string at = "127.0.0.1:" + std::to_string(server->Port());
        const std::string scheme = implicit ? "pop3s://" : "pop3+stls://";
        {
            CPop3Session pop(scheme + at, 0, "ann", "s3cret");
            EXPECT_EQ(pop.Login(), 1) << pop.GetErrorText();
            EXPECT_EQ(pop.Quit(), 1) << pop.GetErrorText();
        }
        {
            CPop3Session pop(scheme + at, 0, "ann", "wrong");
            EXPECT_EQ(pop.Login(), 0);
            EXPECT_EQ(pop.GetErrorText(), "Invalid username/password combination");
        }
        if (!implicit) {
            // The server wants TLS: in plain text it takes no password.
            CPop3Session pop(at, 0, "ann", "s3cret");
            EXPECT_EQ(pop.Login(), 0);
        }
        server.reset();
    }
}

}  // namespace
