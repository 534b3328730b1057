// The built program run unattended, without a display, against the real SMTP and POP3 test
// servers: exit status, the text on standard error, the log, the POP3 retry and the pauses.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "support/await.h"
#include "support/loopback.h"
#include "support/scratch_folder.h"
#include "support/received_mail.h"
#include "support/relay_gate.h"
#include "support/test_files.h"
#include "support/child_server.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kUser = "mailer";
constexpr const char* kPassword = "s3cret";

struct CRun {
    int status = -1;
    std::string errorText;
    std::string output;
    std::chrono::milliseconds elapsed{0};
};

class Unattended : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NE(smtp.Port(), 0) << smtp.Failure();
        ASSERT_NE(pop.Port(), 0) << pop.Failure();
        dir = scratch.Path();
        fs::create_directories(dir + "/received");
        WriteFile(dir + "/brochure.pdf", std::string("%PDF-1.4\n\x01\x02\xff binary\n", 20));
        WriteFile(dir + "/welcome.msg",
                  "From: Club <club@example.test>\r\nTo: \r\nSubject: Welcome\r\n"
                  "Content-type: Multipart/Mixed; boundary=\"x\"\r\n\r\n" + dir + "/brochure.pdf\r\n\r\n"
                  "Hello FirstName,\r\nsee you in City.\r\n");
        WriteFile(dir + "/members.csv", "Delimiter=;\r\nFirstName;E-Mail;City\r\n"
                                        "Ada;ada@example.test;London\r\nAlan;alan@example.test;Manchester\r\n"
                                        "Grace;grace@example.test;New York\r\n");
        WriteList(smtp.Port(), kPassword);
    }

    void WriteList(int smtpPort, const std::string& password, bool withMessage = true)
    {
        WriteList("127.0.0.1:" + std::to_string(smtpPort), password, withMessage);
    }
    void WriteList(const std::string& smtpServer, const std::string& password, bool withMessage = true)
    {
        WriteFile(dir + "/club.lst", "0\r\n" + smtpServer + "\r\n127.0.0.1\r\n" + kUser + "\r\n" + password +
                                         (withMessage ? "\r\n" + dir + "/welcome.msg" : ""));
    }

    // The per-user settings, as the program's settings store keeps them.
    void WriteSettings(const std::string& lines)
    {
        fs::create_directories(dir + "/config/Tavrix Software Inc.");
        WriteFile(dir + "/config/Tavrix Software Inc./Quillet.conf", "[Settings]\n" + lines);
    }

    CRun Run(const std::string& recipients, const std::string& message = "welcome", const std::string& options = "")
    {
        // The POP3 server is reached on its test port: the program always uses 110, so tests
        // that need it point the program at the server through the list file's POP host only.
        const std::string command = "cd '" + dir + "' && env -i " + environment + " PATH=/usr/bin:/bin HOME='" + dir +
                                    "' XDG_CONFIG_HOME='" + dir + "/config' QUILLET_POP3_PORT=" +
                                    std::to_string(popPort ? popPort : pop.Port()) + " '" QUILLET_BINARY "' " + options + " club.lst '" + recipients +
                                    "' '" + message + "' 2>'" + dir + "/stderr' >'" + dir + "/stdout'";
        const auto start = std::chrono::steady_clock::now();
        CRun run;
        run.status = RunCommand(command);
        run.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        run.errorText = ReadFile(dir + "/stderr");
        run.output = ReadFile(dir + "/stdout");
        return run;
    }

    CScratchFolder scratch;
    CScratchFolder smtpFolder;
    CScratchFolder popFolder;
    CChildServer smtp{"smtp_server.py", {"--folder", smtpFolder.Path(), "--user", kUser, "--password", kPassword}};
    CChildServer pop{"pop3_server.py", {"--folder", popFolder.Path(), "--user", kUser, "--password", kPassword}};
    std::string dir;
    int popPort = 0;   // where the program is told the POP3 server is, when not the server itself
    std::string environment;   // more variables for the program, "NAME=value ..."
};

TEST_F(Unattended, PersonalizedRunIsSentAndLogged)
{
    WriteFile(dir + "/club.log", "");
    const CRun run = Run("./members.csv");
    EXPECT_EQ(run.status, 0) << run.errorText;
    EXPECT_EQ(run.errorText, "");
    EXPECT_EQ(CountFiles(smtpFolder.Path(), ".eml"), 3);

    const std::string log = ReadFile(dir + "/club.log");
    for (const char* line : {"\r\nBase64(MIME) attachment file added: ", "\r\nMessage started: ",
                             "MAIL From: <club@example.test>\r\n", "RCPT TO: <ada@example.test>\r\n",
                             "RCPT TO: <alan@example.test>\r\n", "RCPT TO: <grace@example.test>\r\n",
                             "Welcome\r\n", "Message successfully sent at ", " total bytes sent.\r\n"})
        EXPECT_NE(log.find(line), std::string::npos) << line << " missing from\n" << log;
    EXPECT_EQ(log.find("QUIT"), std::string::npos);
}

TEST_F(Unattended, WithoutALogFileNoneIsCreated)
{
    EXPECT_EQ(Run("ada@example.test").status, 0);
    EXPECT_FALSE(fs::exists(dir + "/club.log"));
}

TEST_F(Unattended, LogThatCannotBeOpenedIsReportedAndTheRunGoesOn)
{
    fs::create_directory(dir + "/club.log");
    const CRun run = Run("ada@example.test");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.errorText, "quillet: Access to " + dir + "/club.log was denied.\n");
    EXPECT_EQ(CountFiles(smtpFolder.Path(), ".eml"), 1);
}

struct CFailureCase {
    const char* name;
    const char* recipients;
    const char* message;
    const char* expected;
};

TEST_F(Unattended, FailuresExitWithTwoAndTheirText)
{
    const CFailureCase cases[] = {
        {"recipients expand to nothing", " ;,; ", "welcome", "Please enter address to send to"},
        {"empty recipients", "", "welcome", "Please enter address to send to"},
        {"no such recipient file", "./nobody.csv", "welcome", "Please enter address to send to"},
    };
    for (const auto& c : cases) {
        const CRun run = Run(c.recipients, c.message);
        EXPECT_EQ(run.status, 2) << c.name;
        EXPECT_EQ(run.errorText, std::string("quillet: ") + c.expected + "\n") << c.name;
    }
    EXPECT_EQ(CountFiles(smtpFolder.Path(), ".eml"), 0);
}

TEST_F(Unattended, NoMessageSelected)
{
    WriteList(smtp.Port(), kPassword, false);
    const CRun run = Run("ada@example.test");
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.errorText, "quillet: Select a message or create a new one using the Settings button\n");
}

// A server that cannot be reached may be back later: status 75, for a script to try again. The
// program's words come first, what happened on the next line.
TEST_F(Unattended, SmtpServerUnreachableAfterThePopRetry)
{
    const int closed = ClosedPort();
    WriteList(closed, kPassword);
    const CRun run = Run("ada@example.test");
    EXPECT_EQ(run.status, 75);
    EXPECT_EQ(run.errorText, "quillet: Unable to connect to server\nquillet: 127.0.0.1:" + std::to_string(closed) +
                                 ": connection refused\n");
}

// At a terminal too.
TEST_F(Unattended, AtATerminalAConnectionFailureSaysWhy)
{
    const int closed = ClosedPort();
    WriteList(closed, kPassword);
    std::string screen;
    const int status = RunCommand("cd '" + dir + "' && env -i PATH=/usr/bin:/bin HOME='" + dir + "' XDG_CONFIG_HOME='" +
                                      dir + "/config' QUILLET_POP3_PORT=" + std::to_string(pop.Port()) +
                                      " script -qefc \"'" QUILLET_BINARY "' club.lst ada@example.test welcome\" /dev/null",
                                  &screen);
    EXPECT_NE(status, 0);
    EXPECT_NE(screen.find("quillet: Unable to connect to server\r\nquillet: 127.0.0.1:" + std::to_string(closed) +
                          ": connection refused\r\n"),
              std::string::npos)
        << screen;
}

TEST_F(Unattended, RefusedLoginLeavesTheServerRefusingMail)
{
    WriteList(smtp.Port(), "wrong password");
    const CRun run = Run("ada@example.test");
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.errorText, "quillet: 530:SMTP server error\n");
    EXPECT_EQ(CountFiles(smtpFolder.Path(), ".eml"), 0);
}

TEST_F(Unattended, AlwaysCheckingPopWithAWrongPasswordStopsBeforeSmtp)
{
    WriteSettings("Force%20POP%20check=1\n");
    WriteList(smtp.Port(), "wrong password");
    const CRun run = Run("ada@example.test");
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.errorText, "quillet: Invalid username/password combination\n");
}

TEST_F(Unattended, AlwaysCheckingPopThenSending)
{
    WriteSettings("Force%20POP%20check=1\n");
    const CRun run = Run("ada@example.test");
    EXPECT_EQ(run.status, 0) << run.errorText;
    EXPECT_EQ(CountFiles(smtpFolder.Path(), ".eml"), 1);
}

TEST_F(Unattended, RefusedFirstConnectionIsRetriedAfterAPopLogin)
{
    CRelayGate gate(smtp.Port(), true);
    WriteList(gate.port, kPassword);
    const CRun run = Run("ada@example.test");
    EXPECT_EQ(run.status, 0) << run.errorText;
    EXPECT_EQ(run.errorText, "");
    EXPECT_EQ(gate.connections.load(), 2);
    EXPECT_EQ(CountFiles(smtpFolder.Path(), ".eml"), 1);
}

TEST_F(Unattended, PausesBetweenCopies)
{
    // One pause of 400 ms after every copy but the last: at least 800 ms for three copies.
    WriteSettings("Pause%20after%20users=1\nPause%20amount=400\n");
    const CRun run = Run("./members.csv");
    EXPECT_EQ(run.status, 0) << run.errorText;
    EXPECT_GE(run.elapsed.count(), 800);
}

// The envelope the test server recorded beside a message: the sender, then each recipient, one a line.
std::string Envelope(const std::string& jsonPath)
{
    std::string lines;
    RunCommand("/usr/bin/python3 -c 'import json, sys; d = json.load(open(sys.argv[1])); "
               "print(\"\\n\".join([d[\"from\"]] + d[\"to\"]))' '" + jsonPath + "'",
               &lines);
    return lines;
}

// The message's Date line, which moves with the minute between two runs.
std::string WithoutDate(std::string message)
{
    const std::size_t at = message.find("Date: ");
    if (at != std::string::npos)
        message.erase(at, message.find("\r\n", at) + 2 - at);
    return message;
}

// A preview of a personalized run with an attachment holds, copy for copy, what the server
// received from the same run: the same DATA sections and the same envelopes.
TEST_F(Unattended, PreviewHoldsWhatTheServerReceives)
{
    // An attachment named after a column: each copy's parts are encoded for its own row.
    WriteFile(dir + "/voucher-Ada.txt", "A.\r\n.\r\n");
    WriteFile(dir + "/voucher-Alan.txt", ".x");
    WriteFile(dir + "/voucher-Grace.txt", "G");
    WriteFile(dir + "/welcome.msg",
              "From: Club <club@example.test>\r\nTo: \r\nSubject: Welcome\r\nCc: desk@example.test\r\n"
              "Content-type: Multipart/Mixed; boundary=\"x\"\r\n\r\n" + dir + "/brochure.pdf\r\n" + dir +
                  "/voucher-FirstName.txt\r\n\r\n"
                  ".Hello FirstName,\r\nsee you in City.\r\n.\r\n");
    const CRun sent = Run("./members.csv");
    ASSERT_EQ(sent.status, 0) << sent.errorText;
    const CRun preview = Run("./members.csv", "welcome", "--preview ./preview");
    ASSERT_EQ(preview.status, 0) << preview.errorText;
    EXPECT_EQ(preview.output, "Copies written: 3, into ./preview. Nothing was sent.\n");
    EXPECT_EQ(CountFiles(smtpFolder.Path(), ".eml"), 3);   // the preview sent nothing

    CScratchFolder checks;
    for (int n = 1; n <= 3; ++n) {
        char name[8];
        std::snprintf(name, sizeof name, "%04d", n);
        const std::string copy = dir + "/preview/" + name;
        EXPECT_EQ(WithoutDate(ReadFile(copy + ".eml")), WithoutDate(ReadFile(smtpFolder.Path() + "/" + name + ".eml")))
            << name;
        EXPECT_EQ(CheckMessage(copy + ".eml", checks.Path() + "/" + name), "");
        // The envelope: the server's record of MAIL and RCPT against the preview's lines.
        const std::string envelope = Envelope(smtpFolder.Path() + "/" + name + ".json");
        EXPECT_EQ(ReadFile(copy + ".rcpt"), envelope) << name;
    }
    EXPECT_EQ(ReadFile(dir + "/preview/0002.rcpt"), "club@example.test\nalan@example.test\ndesk@example.test\n");
    EXPECT_EQ(ReadFile(checks.Path() + "/0003/attachment-2"), "G");
}

// Nothing reaches the network: neither the SMTP server of the list file nor the POP3 server.
TEST_F(Unattended, PreviewOpensNoConnection)
{
    CRelayGate smtpGate(smtp.Port(), true);
    CRelayGate popGate(pop.Port(), true);
    WriteList(smtpGate.port, kPassword);
    WriteSettings("Force%20POP%20check=1\n");
    popPort = popGate.port;
    const CRun run = Run("ada@example.test", "welcome", "--preview ./preview");
    EXPECT_EQ(run.status, 0) << run.errorText;
    EXPECT_EQ(smtpGate.connections.load(), 0);
    EXPECT_EQ(popGate.connections.load(), 0);
    EXPECT_EQ(CountFiles(dir + "/preview", ".eml"), 1);
}

TEST_F(Unattended, PreviewRefusesAFolderThatIsNotEmpty)
{
    fs::create_directory(dir + "/preview");
    WriteFile(dir + "/preview/keep.txt", "mine");
    const CRun run = Run("ada@example.test", "welcome", "--preview ./preview");
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.errorText, "quillet: The preview folder ./preview is not empty: name a new or empty folder.\n");
    EXPECT_EQ(FileNames(dir + "/preview"), std::vector<std::string>{"keep.txt"});
    EXPECT_EQ(Run("ada@example.test", "welcome", "--preview").status, 2);   // no folder named
}

// Over STARTTLS to a real submission server that authenticates only encrypted clients; the log
// says how the connection was encrypted.
TEST_F(Unattended, PersonalizedRunOverStartTls)
{
    CScratchFolder certificates;
    std::string output;
    ASSERT_EQ(RunCommand("/usr/bin/python3 '" + std::string(QUILLET_TEST_DATA) + "/servers/tls_certs.py' '" +
                             certificates.Path() + "' 2>&1",
                         &output),
              0)
        << output;
    CScratchFolder submissionFolder;
    fs::permissions(submissionFolder.Path(), fs::perms(0755));
    CChildServer submission{"submission_server.py",
                            {"--folder", submissionFolder.Path(), "--user", kUser, "--password", kPassword, "--tls-cert",
                             certificates.Path() + "/server.pem", "--tls-key", certificates.Path() + "/server.key"}};
    ASSERT_NE(submission.Port(), 0) << submission.Failure();
    environment = "SSL_CERT_FILE='" + certificates.Path() + "/ca.pem'";
    WriteList("smtp+starttls://localhost:" + std::to_string(submission.Port()), kPassword);
    WriteFile(dir + "/club.log", "");
    const CRun run = Run("./members.csv");
    EXPECT_EQ(run.status, 0) << run.errorText;
    const std::string mail = submissionFolder.Path() + "/mail";
    // Postfix passes the copies on to its sink a moment after the run.
    EXPECT_TRUE(Await([&] { return CountFiles(mail, ".json") >= 3; })) << "the copies never reached the sink";
    EXPECT_EQ(CountFiles(mail, ".eml"), 3);
    const std::string log = ReadFile(dir + "/club.log");
    EXPECT_EQ(log.find("\r\nEncrypted connection to localhost: TLSv1.3, "), 0u) << log;
}

// STARTTLS asked for and not offered: the run ends with its reason and status 2, and the POP3
// login that follows a failed connection never happens.
TEST_F(Unattended, StartTlsNotOfferedEndsTheRun)
{
    CRelayGate popGate(pop.Port(), true);
    popPort = popGate.port;
    WriteList("smtp+starttls://127.0.0.1:" + std::to_string(smtp.Port()), kPassword);
    const CRun run = Run("ada@example.test");
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.errorText,
              "quillet: The server 127.0.0.1 does not offer STARTTLS: nothing was sent without encryption\n");
    EXPECT_EQ(CountFiles(smtpFolder.Path(), ".eml"), 0);
    EXPECT_EQ(popGate.connections, 0);
}

// The command line as a new user meets it: help and version answer at once, with or without a
// display (here one that does not exist), and wrong options are refused with the usage.
TEST_F(Unattended, CommandLineOptions)
{
    const std::string usage =
        "usage: quillet [--preview FOLDER] [--limit N] [--test-to ADDRESS] [--at TIME] [--] [LISTFILE [RECIPIENTS MESSAGENAME]]\n"
        "       quillet --resume JOURNAL [--resend-unknown] [--at TIME]\n"
        "       quillet --check LISTFILE RECIPIENTS MESSAGENAME\n"
        "       quillet --help | --version\n";
    struct {
        const char* arguments;
        const char* display;
        int status;
        std::string out;   // the start of standard output
        std::string err;
        const char* holds = "";   // somewhere in standard output
    } cases[] = {
        {"--help", "", 0, "Usage: quillet [options] [LISTFILE [RECIPIENTS MESSAGENAME]]\n", "", "--preview <FOLDER>"},
        {"-h", "DISPLAY=:97", 0, "Usage: quillet [options]", ""},
        {"--version", "DISPLAY=:97", 0, "quillet 3.6\n", ""},
        {"-v club.lst", "", 0, "quillet 3.6\n", ""},
        {"--bogus club.lst", "", 2, "", "quillet: Unknown option 'bogus'.\n" + usage},
        {"-x", "DISPLAY=:97", 2, "", "quillet: Unknown option 'x'.\n" + usage},
        {"--preview", "", 2, "", "quillet: Missing value after '--preview'.\n" + usage},
        {"--limit 0 club.lst a@x.test welcome", "", 2, "", "quillet: --limit takes a number of copies above 0.\n" + usage},
        {"--limit x club.lst a@x.test welcome", "", 2, "", "quillet: --limit takes a number of copies above 0.\n" + usage},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments);
        const int status = RunCommand("cd '" + dir + "' && env -i " + c.display + " PATH=/usr/bin:/bin HOME='" + dir +
                                      "' '" QUILLET_BINARY "' " + c.arguments + " 2>stderr >stdout");
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(ReadFile(dir + "/stdout").substr(0, c.out.size()), c.out);
        EXPECT_EQ(ReadFile(dir + "/stderr"), c.err);
        EXPECT_NE(ReadFile(dir + "/stdout").find(c.holds), std::string::npos);
    }
}

// The window's code is a module of its own: a run without a display never loads Qt's widgets
// (they cost every start a few milliseconds), and one with a display finds the module and sends
// from the window.
TEST_F(Unattended, WidgetsLoadOnlyForTheWindow)
{
    environment = "LD_DEBUG=libs";
    CRun run = Run("ada@example.test");
    EXPECT_EQ(run.status, 0) << run.errorText;
    EXPECT_NE(run.errorText.find("libQt6Core"), std::string::npos) << run.errorText.substr(0, 400);
    EXPECT_EQ(run.errorText.find("libQt6Widgets"), std::string::npos);
    EXPECT_EQ(run.errorText.find("quillet-window"), std::string::npos);

    environment = "QT_QPA_PLATFORM=offscreen LD_DEBUG=libs";
    run = Run("alan@example.test");
    EXPECT_EQ(run.status, 0) << run.errorText;
    EXPECT_NE(run.errorText.find("quillet-window.so"), std::string::npos);
    EXPECT_NE(run.errorText.find("libQt6Widgets"), std::string::npos);
    EXPECT_EQ(CountFiles(smtpFolder.Path(), ".eml"), 2);
}

// Every run writes "Force POP check" back when it ends: into a settings file without it, and
// not at all into one that already holds the value (the file is then left as it was).
TEST_F(Unattended, ForcePopCheckIsWrittenBackOnlyWhenItChanges)
{
    const std::string file = dir + "/config/Tavrix Software Inc./Quillet.conf";
    EXPECT_EQ(Run("ada@example.test").status, 0);
    EXPECT_NE(ReadFile(file).find("Force%20POP%20check=0"), std::string::npos) << ReadFile(file);

    WriteSettings("Force%20POP%20check=0\nPause%20amount=0\n");
    struct stat before {};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    EXPECT_EQ(Run("alan@example.test").status, 0);
    struct stat after {};
    ASSERT_EQ(::stat(file.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "the settings file was written again";
    EXPECT_EQ(ReadFile(file), "[Settings]\nForce%20POP%20check=0\nPause%20amount=0\n");
}

// "--" ends the options: a list file whose name begins with "-" is a token like any other.
TEST_F(Unattended, DoubleDashEndsTheOptions)
{
    fs::copy_file(dir + "/club.lst", dir + "/-club.lst");
    const int status = RunCommand("cd '" + dir + "' && env -i PATH=/usr/bin:/bin HOME='" + dir + "' XDG_CONFIG_HOME='" +
                                  dir + "/config' '" QUILLET_BINARY "' -- -club.lst ada@example.test welcome 2>stderr");
    EXPECT_EQ(status, 0) << ReadFile(dir + "/stderr");
    EXPECT_EQ(CountFiles(smtpFolder.Path(), ".eml"), 1);
}

// Qt's own options before the tokens are Qt's, as in any Qt program: without a display they
// change nothing, and -platform opens the window on that platform, which sends by itself.
TEST_F(Unattended, QtOptionsAreLeftToQt)
{
    WriteFile(dir + "/look.qss", "QPushButton { color: navy; }\n");
    struct {
        const char* options;
        bool window;
    } cases[] = {
        {"-style Fusion -stylesheet look.qss", false},
        {"--style=Fusion -reverse --limit 1", false},
        {"-platform offscreen -style Fusion", true},
        {"-stylesheet=look.qss -platform offscreen --", true},
    };
    int sent = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options);
        environment = "LD_DEBUG=libs";
        const CRun run = Run("ada@example.test", "welcome", c.options);
        EXPECT_EQ(run.status, 0) << run.errorText.substr(run.errorText.size() > 400 ? run.errorText.size() - 400 : 0);
        EXPECT_EQ(run.errorText.find("quillet-window.so") != std::string::npos, c.window);
        EXPECT_EQ(CountFiles(smtpFolder.Path(), ".eml"), ++sent);
    }
    // A value that is Qt's still counts as a value of the program's own option before it.
    const CRun run = Run("ada@example.test", "welcome", "--preview out -style Fusion");
    EXPECT_EQ(run.status, 0) << run.errorText;
    EXPECT_EQ(CountFiles(dir + "/out", ".eml"), 1);
}

// The tests SpamAssassin (local rules only) finds in `message`.
std::vector<std::string> SpamTests(const std::string& message, const std::string& home)
{
    std::string report;
    RunCommand("HOME='" + home + "' spamassassin -t -L < '" + message + "' 2>/dev/null", &report);
    const std::size_t at = report.find("tests=");
    std::vector<std::string> tests;
    if (at == std::string::npos)
        return {"no X-Spam-Status in: " + report.substr(0, 400)};
    std::string list = report.substr(at + 6, report.find("autolearn=", at) - at - 6);
    std::stringstream split(list);
    for (std::string test; std::getline(split, test, ',');) {
        test.erase(std::remove_if(test.begin(), test.end(), [](char c) { return std::isspace(static_cast<unsigned char>(c)); }),
                   test.end());
        // A message file that never travelled has no Received line: those two say only that.
        if (!test.empty() && test != "NO_RECEIVED" && test != "NO_RELAYS")
            tests.push_back(test);
    }
    return tests;
}

// The bundled example, previewed with "Modern headers" on and off. On: every copy carries a
// Message-ID of its own and an RFC 5322 Date line, a List-Unsubscribe line names each member's
// own number, and SpamAssassin finds nothing wrong with the headers. Off: the same copies with the
// specified header block (the two-digit Date line, no Message-ID); the List-Unsubscribe line is
// each member's own either way.
TEST(ModernHeaders, BundledExampleTripsNoHeaderRule)
{
    CScratchFolder scratch;
    const std::string dir = scratch.Path();
    for (const char* file : {"quillet.lst", "welcome.msg", "members.csv", "brochure.pdf"})
        fs::copy_file(std::string(QUILLET_TEST_DATA) + "/../examples/" + file, dir + "/" + file);
    std::string message = ReadFile(dir + "/welcome.msg");
    message.insert(message.find("X-dazed"), "List-Unsubscribe: <mailto:leave@quillet.test?subject=leave%20Number>\r\n");
    WriteFile(dir + "/welcome.msg", message);
    fs::create_directories(dir + "/on/Tavrix Software Inc.");
    fs::create_directories(dir + "/off");
    WriteFile(dir + "/on/Tavrix Software Inc./Quillet.conf", "[Settings]\nModern%20headers=1\n");
    for (const char* setting : {"on", "off"}) {
        const std::string command = "cd '" + dir + "' && env -i PATH=/usr/bin:/bin HOME='" + dir + "' XDG_CONFIG_HOME='" +
                                    dir + "/" + setting + "' '" QUILLET_BINARY "' --preview " + setting +
                                    "/copies quillet.lst ./members.csv welcome >/dev/null";
        ASSERT_EQ(RunCommand(command), 0) << setting;
    }

    const char* numbers[] = {"1815", "1912", "1906"};
    std::set<std::string> ids;
    for (int n = 1; n <= 3; ++n) {
        SCOPED_TRACE(n);
        const std::string name = "/000" + std::to_string(n) + ".eml";
        const std::string on = ReadFile(dir + "/on/copies" + name);
        const std::string off = ReadFile(dir + "/off/copies" + name);
        EXPECT_EQ(SpamTests(dir + "/on/copies" + name, dir), std::vector<std::string>{});

        std::smatch date, id;
        ASSERT_TRUE(std::regex_search(on, date, std::regex("^Date: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), \\d\\d "
                                                           "[A-Z][a-z][a-z] \\d{4} \\d\\d:\\d\\d:\\d\\d \\+0000\r\n")));
        ASSERT_TRUE(std::regex_search(on, id, std::regex("\r\nMessage-ID: <[^@<>\\s]+@quillet\\.test>\r\n")));
        ids.insert(id.str());
        EXPECT_NE(on.find(std::string("subject=leave%20") + numbers[n - 1] + ">\r\n"), std::string::npos);
        // Off: the specified block. Taking the two lines away from the copy with it on leaves it.
        std::smatch oldDate;
        ASSERT_TRUE(std::regex_search(off, oldDate, std::regex("^Date: \\d\\d [A-Z][a-z][a-z] \\d\\d \\d\\d:\\d\\d GMT\r\n")));
        std::string expected = on;
        expected.replace(0, static_cast<std::size_t>(date.length()), oldDate.str());
        expected.erase(expected.find(id.str()) + 2, static_cast<std::size_t>(id.length()) - 2);
        EXPECT_EQ(off, expected);
    }
    EXPECT_EQ(ids.size(), 3u);
    // The score without the setting, for contrast: the two faults the setting mends.
    EXPECT_EQ(SpamTests(dir + "/off/copies/0001.eml", dir), (std::vector<std::string>{"INVALID_DATE", "MISSING_MID"}));
}

// The do-not-send list: a personalized run goes to the others, each copy with its own row; a batch
// goes without the listed; the log names each one skipped and standard output counts them; the
// list itself is only read.
TEST_F(Unattended, DoNotSendListIsSkipped)
{
    WriteFile(dir + "/club.log", "");
    fs::create_directories(dir + "/.local/share/quillet");
    const std::string listPath = dir + "/.local/share/quillet/do-not-send.txt";
    const std::string list = "# unsubscribed\nnot an address\nALAN@Example.Test\tunsubscribed\t2026-12-01\n";
    WriteFile(listPath, list);

    CRun run = Run("./members.csv");
    EXPECT_EQ(run.status, 0) << run.errorText;
    EXPECT_EQ(run.output, "1 recipient(s) on the do-not-send list were skipped.\n");
    EXPECT_NE(run.errorText.find(listPath + ", line 2: not an address"), std::string::npos) << run.errorText;
    ASSERT_EQ(CountFiles(smtpFolder.Path(), ".eml"), 2);
    const std::pair<const char*, const char*> copies[] = {{"ada", "Hello Ada,\r\nsee you in London."},
                                                          {"grace", "Hello Grace,\r\nsee you in New York."}};
    for (int n = 1; n <= 2; ++n) {
        const auto& [who, text] = copies[n - 1];
        EXPECT_EQ(Envelope(smtpFolder.Path() + "/000" + std::to_string(n) + ".json"),
                  std::string("club@example.test\n") + who + "@example.test\n");
        EXPECT_NE(ReadFile(smtpFolder.Path() + "/000" + std::to_string(n) + ".eml").find(text), std::string::npos) << who;
    }
    const std::string log = ReadFile(dir + "/club.log");
    EXPECT_NE(log.find("Skipped alan@example.test: on the do-not-send list\r\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("RCPT TO: <alan"), std::string::npos) << log;

    run = Run("ada@example.test, Alan <alan@example.test>; grace@example.test");
    EXPECT_EQ(run.status, 0) << run.errorText;
    ASSERT_EQ(CountFiles(smtpFolder.Path(), ".eml"), 3);
    EXPECT_EQ(Envelope(smtpFolder.Path() + "/0003.json"), "club@example.test\nada@example.test\ngrace@example.test\n");
    EXPECT_EQ(ReadFile(smtpFolder.Path() + "/0003.eml").find("alan"), std::string::npos);
    EXPECT_EQ(ReadFile(listPath), list);
}

// --do-not-send and --allow, repeated, change only their own lines; an address that is not one
// changes nothing and fails.
TEST_F(Unattended, DoNotSendAndAllowOptions)
{
    const std::string listPath = dir + "/data/quillet/do-not-send.txt";
    fs::create_directories(dir + "/data/quillet");
    WriteFile(listPath, "# mine\r\nold@x.test\tr\t2020-01-01\r\nkeep@x.test\tr\t2020-01-02");
    auto quillet = [&](const std::string& options, std::string* output) {
        return RunCommand("env -i HOME='" + dir + "' XDG_DATA_HOME='" + dir + "/data' '" QUILLET_BINARY "' " + options +
                              " 2>&1",
                          output);
    };
    std::string output;
    EXPECT_EQ(quillet("--do-not-send new@x.test --allow OLD@X.TEST --do-not-send KEEP@x.test --allow none@x.test",
                      &output),
              0);
    EXPECT_EQ(output, "new@x.test added to the do-not-send list " + listPath + ".\n"
                      "KEEP@x.test is on the do-not-send list already.\n"
                      "OLD@X.TEST removed from the do-not-send list " + listPath + ".\n"
                      "none@x.test is not on the do-not-send list.\n");
    const std::string after = ReadFile(listPath);
    ASSERT_EQ(after.rfind("# mine\r\nkeep@x.test\tr\t2020-01-02\r\nnew@x.test\tadded by hand\t", 0), 0u) << after;
    EXPECT_EQ(after.size(), std::string("# mine\r\nkeep@x.test\tr\t2020-01-02\r\nnew@x.test\tadded by hand\t2026-12-13\r\n").size());

    EXPECT_EQ(quillet("--do-not-send a@x.test --do-not-send 'not one'", &output), 2);
    EXPECT_EQ(output, "quillet: \"not one\" is not an e-mail address: the do-not-send list is unchanged.\n");
    EXPECT_EQ(ReadFile(listPath), after);
}

// A personalized run through the SMTP server, read back by Python's email package. Whatever
// "Modern headers" says, each copy's List-Unsubscribe links are its recipient's own, the values
// percent-encoded as they stand in a link. With the setting off (the default) the subject and
// every other custom line go as typed; on, they are filled in too, an 8-bit subject encoded.
TEST_F(Unattended, PersonalizedLinksAndSubject)
{
    WriteFile(dir + "/ids.csv", "Delimiter=;\r\nFirstName;E-Mail;City;ID\r\n"
                                "Zo\xc3\xab;zoe@example.test;London;A 1&x\r\nAlan;alan@example.test;Manchester;b2\r\n");
    WriteFile(dir + "/news.msg",
              "From: Club <club@example.test>\r\nTo: \r\nSubject: Welcome FirstName\r\n"
              "List-Unsubscribe: <https://club.test/leave?id=ID&n=FirstName>,\r\n <mailto:leave@club.test?subject=leave%20ID>\r\n"
              "List-Unsubscribe-Post: List-Unsubscribe=One-Click\r\nX-Campaign: City\r\n\r\nHello FirstName\r\n");
    WriteFile(dir + "/club.lst", ReadFile(dir + "/club.lst") + "\r\n" + dir + "/news.msg");
    const std::string links[] = {"<https://club.test/leave?id=A%201%26x&n=Zo%C3%AB>, <mailto:leave@club.test?subject=leave%20A%201%26x>",
                                 "<https://club.test/leave?id=b2&n=Alan>, <mailto:leave@club.test?subject=leave%20b2>"};
    const struct {
        const char* settings;
        const char* subjects[2];
        const char* campaigns[2];
    } cases[] = {
        {"", {"Welcome FirstName", "Welcome FirstName"}, {"City", "City"}},
        {"Modern%20headers=1\n", {"Welcome Zo\xc3\xab", "Welcome Alan"}, {"London", "Manchester"}},
    };
    CReceivedMail received(smtpFolder.Path(), dir);
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.settings);
        WriteSettings(c.settings);
        const CRun run = Run("./ids.csv", "news");
        ASSERT_EQ(run.status, 0) << run.errorText;
        for (int copy = 0; copy < 2; ++copy) {
            ASSERT_EQ(received.Check(++n), "");
            EXPECT_EQ(received.Part("header-defects"), "");
            const std::string fields = received.Part("fields");
            for (const std::string& field : {"Subject: " + std::string(c.subjects[copy]), "List-Unsubscribe: " + links[copy],
                                             std::string("List-Unsubscribe-Post: List-Unsubscribe=One-Click"),
                                             "X-Campaign: " + std::string(c.campaigns[copy])})
                EXPECT_NE(fields.find("\n" + field + "\n"), std::string::npos) << field << " not in\n" << fields;
        }
    }
    // The local mail system gets the same subjects.
    fs::create_directory(dir + "/captured");
    WriteFile(dir + "/club.lst", "1\r\n\r\n\r\n\r\n\r\n" + dir + "/news.msg");
    environment = "QUILLET_SENDMAIL='" QUILLET_TEST_DATA "/mapi/capture_sendmail.sh " + dir + "/captured'";
    const CRun run = Run("./ids.csv", "news");
    ASSERT_EQ(run.status, 0) << run.errorText;
    for (int copy = 0; copy < 2; ++copy) {
        const std::string out = dir + "/mapi-" + std::to_string(copy + 1);
        ASSERT_EQ(CheckMessage(dir + "/captured/" + std::to_string(copy + 1) + ".eml", out), "");
        EXPECT_NE(ReadFile(out + "/headers").find("\nSubject: " + std::string(cases[1].subjects[copy]) + "\n"),
                  std::string::npos)
            << ReadFile(out + "/headers");
    }
}

// VERP: the envelope sender carries the run's journal name after "+q-"; the From line stays.
TEST_F(Unattended, VerpEnvelopeSenderNamesTheRun)
{
    WriteSettings("VERP=1\n");
    const CRun run = Run("ada@example.test");
    EXPECT_EQ(run.status, 0) << run.errorText;
    const std::string journal = fs::directory_iterator(dir + "/.local/state/quillet")->path().stem().string();
    EXPECT_EQ(Envelope(smtpFolder.Path() + "/0001.json"), "club+q-" + journal + "@example.test\nada@example.test\n");
    EXPECT_NE(ReadFile(smtpFolder.Path() + "/0001.eml").find("From: Club <club@example.test>\r\n"), std::string::npos);
}

// This machine's first IPv4 address that is not loopback: a server there is "another host" to
// the program, though it runs here. Empty when the machine has none.
std::string OwnNetworkAddress()
{
    ifaddrs* all = nullptr;
    if (::getifaddrs(&all) != 0)
        return {};
    std::string found;
    for (ifaddrs* at = all; at && found.empty(); at = at->ifa_next) {
        if (!at->ifa_addr || at->ifa_addr->sa_family != AF_INET)
            continue;
        const in_addr address = reinterpret_cast<sockaddr_in*>(at->ifa_addr)->sin_addr;
        char text[INET_ADDRSTRLEN];
        if ((ntohl(address.s_addr) >> 24) != 127 && ::inet_ntop(AF_INET, &address, text, sizeof text))
            found = text;
    }
    ::freeifaddrs(all);
    return found;
}

// A password that goes by AUTH LOGIN over a plain connection to another machine: the log says so
// once; not for this machine (loopback), nor when CRAM-MD5 kept the password itself off the wire.
TEST_F(Unattended, ThePasswordInClearIsLoggedOnce)
{
    const std::string own = OwnNetworkAddress();
    ASSERT_FALSE(own.empty()) << "this machine has no address but loopback";
    const struct {
        const char* name;
        std::string address;
        bool cramMd5;
        int lines;
    } cases[] = {
        {"another host, AUTH LOGIN", own, false, 1},
        {"another host, CRAM-MD5", own, true, 0},
        {"loopback, AUTH LOGIN", "127.0.0.1", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CScratchFolder received;
        std::vector<std::string> arguments{"--folder", received.Path(), "--user", kUser, "--password", kPassword,
                                           "--address", c.address};
        if (!c.cramMd5)
            arguments.insert(arguments.end(), {"--without", "CRAM-MD5"});
        CChildServer server("smtp_server.py", arguments);
        ASSERT_NE(server.Port(), 0) << server.Failure();
        // Three copies over one connection, each one recipient.
        WriteList(c.address + ":" + std::to_string(server.Port()) + ":1", kPassword);
        WriteFile(dir + "/club.log", "");
        const CRun run = Run("ada@example.test, alan@example.test, grace@example.test");
        EXPECT_EQ(run.status, 0) << run.errorText;
        EXPECT_EQ(CountFiles(received.Path(), ".eml"), 3);
        const std::string log = ReadFile(dir + "/club.log");
        const std::string line = "\r\nUnencrypted connection to " + c.address + ": the password went as plain text";
        int lines = 0;
        for (std::size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1))
            ++lines;
        EXPECT_EQ(lines, c.lines) << log;
    }
}

} // namespace
