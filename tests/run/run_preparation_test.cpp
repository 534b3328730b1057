// What a run refuses before any connection, for every mode that prepares one: the selection, the
// recipients, the DKIM settings, the do-not-send list, the limits, the files a later start needs,
// and a journal that no longer matches its run. Nothing is connected or written by a refusal.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>

#include "delivery/journal.h"
#include "platform/text.h"
#include "run/run_preparation.h"
#include "support/scratch_folder.h"
#include "support/test_files.h"

namespace {

// A list file of one definition, "note", sent through a server nobody listens on.
struct CRunFixture {
    CScratchFolder folder;
    std::string dir = folder.Path();
    CMemorySettingsStore settings;
    CSilentUserInterface ui;
    CRunPreparation run{settings, ui, SystemPlatform()};

    explicit CRunFixture(const std::string& message = "From: a@example.com\r\nTo: \r\nSubject: Hi\r\n\r\nHello\r\n",
                         const std::string& server = "127.0.0.1:9")
    {
        WriteFile(dir + "/note.msg", message);
        WriteFile(dir + "/members.txt", "a@x.test\r\nb@x.test\r\nc@x.test\r\n");
        WriteFile(dir + "/note.lst", "0\r\n" + server + "\r\n\r\n\r\n\r\n" + dir + "/note.msg");
        run.journalFolder = dir + "/journals";
        run.doNotSendPath = dir + "/do-not-send.txt";
        run.LoadList(dir + "/note.lst");
    }
};

struct CRefusalCase {
    const char* name;
    std::function<void(CRunFixture&, int& index, std::string& to, CRunOptions& options)> arrange;
    SendOutcome outcome;
    std::string text;   // the refusal's text holds this
};

TEST(RunPreparation, RefusesBeforeAnyConnection)
{
    const std::string kNothingSent = ". Nothing was sent.";
    const CRefusalCase kCases[] = {
        {"nothing selected", [](CRunFixture&, int& index, std::string&, CRunOptions&) { index = -1; },
         SendOutcome::Refused, LoadText(kTextSelectMessage)},
        {"no recipients", [](CRunFixture&, int&, std::string& to, CRunOptions&) { to.clear(); },
         SendOutcome::Refused, LoadText(kTextEnterAddress)},
        {"recipient file missing", [](CRunFixture& f, int&, std::string& to, CRunOptions&) { to = f.dir + "/none.txt"; },
         SendOutcome::Failed, LoadText(kTextEnterAddress)},
        {"DKIM without a selector",
         [](CRunFixture& f, int&, std::string&, CRunOptions&) {
             f.settings.Write(kDkimKeyFile, f.dir + "/dkim.pem");
             f.settings.Write(kDkimDomain, "example.com");
         },
         SendOutcome::Failed, LoadText(kTextDkimIncomplete)},
        {"DKIM key others may read",
         [](CRunFixture& f, int&, std::string&, CRunOptions&) {
             WriteFile(f.dir + "/dkim.pem", "-----BEGIN PRIVATE KEY-----\n");
             ::chmod((f.dir + "/dkim.pem").c_str(), 0644);
             f.settings.Write(kDkimKeyFile, f.dir + "/dkim.pem");
             f.settings.Write(kDkimDomain, "example.com");
             f.settings.Write(kDkimSelector, "s1");
         },
         SendOutcome::Failed, "dkim.pem"},
        {"do-not-send list unreadable",
         [](CRunFixture& f, int&, std::string&, CRunOptions&) { ::mkdir(f.run.doNotSendPath.c_str(), 0700); },
         SendOutcome::Failed, "do-not-send.txt"},
        {"negative retries", [](CRunFixture& f, int&, std::string&, CRunOptions&) { f.settings.Write(kRetries, -1); },
         SendOutcome::Failed, "Retries cannot be negative: -1" + kNothingSent},
        {"sending hours unreadable",
         [](CRunFixture& f, int&, std::string&, CRunOptions&) { f.settings.Write(kSendingHours, "9-5"); },
         SendOutcome::Failed, kNothingSent},
        {"a copy larger than a day's recipients",
         [](CRunFixture& f, int&, std::string&, CRunOptions&) {
             WriteFile(f.dir + "/note.lst", "0\r\n127.0.0.1:9:3\r\n\r\n\r\n\r\n" + f.dir + "/note.msg");
             f.run.LoadList(f.dir + "/note.lst");
             f.settings.Write(kRecipientsPerDay, 2);
         },
         SendOutcome::Failed, kNothingSent},
        {"an HTML image that cannot travel",
         [](CRunFixture& f, int&, std::string&, CRunOptions&) {
             WriteFile(f.dir + "/note.msg", "From: a@example.com\r\nTo: \r\nSubject: Hi\r\nContent-Type: text/html\r\n\r\n"
                                            "<p><img src=\"gone.png\"></p>\r\n");
         },
         SendOutcome::Failed, "gone.png"},
        {"a later start whose attachment is gone",
         [](CRunFixture& f, int&, std::string&, CRunOptions& options) {
             WriteFile(f.dir + "/note.msg", "From: a@example.com\r\nTo: \r\nSubject: Hi\r\n"
                                            "Content-type: Multipart/Mixed; boundary=b\r\n\r\n" +
                                                f.dir + "/gone.pdf\r\n\r\nHello\r\n");
             options.startAt = SystemPlatform().NowMilliseconds() + 60 * 60 * 1000;
         },
         SendOutcome::Failed, "gone.pdf"},
    };
    for (const CRefusalCase& c : kCases) {
        CRunFixture fixture;
        int index = 0;
        std::string to = fixture.dir + "/members.txt";
        CRunOptions options;
        c.arrange(fixture, index, to, options);
        CMailMessage message;
        CSendResult refusal;
        EXPECT_FALSE(fixture.run.PrepareSend(index, to, options, message, refusal)) << c.name;
        EXPECT_EQ(refusal.outcome, c.outcome) << c.name;
        EXPECT_NE(refusal.text.find(c.text), std::string::npos) << c.name << ": " << refusal.text;
        EXPECT_FALSE(std::filesystem::exists(fixture.run.journalFolder)) << c.name << ": a refusal writes no journal";
    }
}

// A resumed run is refused when its journal names another message, or when a file of its run
// changed since: the copies left would not be the ones it began.
TEST(RunPreparation, RefusesAJournalThatNoLongerMatches)
{
    CRunFixture fixture;
    const std::string to = fixture.dir + "/members.txt";
    CMailMessage message;
    CSendResult refusal;
    ASSERT_TRUE(fixture.run.PrepareSend(0, to, {}, message, refusal)) << refusal.text;
    CJournalContent content;
    content.header = fixture.run.NewJournalHeader(message, to);
    CResumePlan plan;

    ASSERT_TRUE(fixture.run.PlanResume("run.journal", content, false, message, plan, refusal)) << refusal.text;
    EXPECT_EQ(plan.left, 1);   // the three recipients in one copy

    WriteFile(to, "a@x.test\r\nb@x.test\r\nd@x.test\r\n");
    EXPECT_FALSE(fixture.run.PlanResume("run.journal", content, false, message, plan, refusal));
    EXPECT_NE(refusal.text.find("run.journal cannot be resumed: " + to + " has changed"), std::string::npos)
        << refusal.text;

    content.header.messageName = "other";
    EXPECT_FALSE(fixture.run.PlanResume("run.journal", content, false, message, plan, refusal));
    EXPECT_EQ(refusal.text, "The journal run.journal is of another list file or message: other.");
}

// Where a run's secret comes from: the list file, the password command, the keyring or a token,
// each as the settings say; a source that fails ends the run with its own words.
TEST(RunPreparation, TakesTheSecretTheSettingsName)
{
    struct CSecretCase {
        const char* name;
        std::function<void(CMemorySettingsStore&)> set;
        bool keyringOpens;
        bool tokenGiven;
        bool taken;
        std::string popPassword;   // when taken; "" for the list file's own
        std::string failure;       // when not
    };
    const CSecretCase kCases[] = {
        {"the list file's", [](CMemorySettingsStore&) {}, true, true, true, "", ""},
        {"the command's first line", [](CMemorySettingsStore& s) { s.Write(kPasswordCommand, "printf 's3cret\\nsecond'"); },
         true, true, true, "s3cret", ""},
        {"a command that fails", [](CMemorySettingsStore& s) { s.Write(kPasswordCommand, "echo why >&2; exit 3"); },
         true, true, false, "", "why"},
        {"the keyring's", [](CMemorySettingsStore& s) { s.Write(kKeyring, 1); }, true, true, true, "kept", ""},
        {"a token is for the SMTP server alone", [](CMemorySettingsStore& s) { s.Write(kSignIn, 1); }, true, true, true,
         "", ""},
        {"a keyring that cannot be had", [](CMemorySettingsStore& s) { s.Write(kKeyring, 1); }, false, true, false, "",
         "no keyring here"},
        {"no token to be had", [](CMemorySettingsStore& s) { s.Write(kSignIn, 1); }, true, false, false, "",
         "sign in first"},
    };
    for (const CSecretCase& c : kCases) {
        CRunFixture fixture;
        c.set(fixture.settings);
        CSecretSources sources;
        sources.open = [&c](std::string& failure) {
            failure = "no keyring here";
            return c.keyringOpens;
        };
        sources.keyringPassword = [](std::string& password, bool& found, std::string&) {
            password = "kept";
            found = true;
            return true;
        };
        sources.tokens = [&c]() -> CTokenSource {
            return [&c](bool, std::string& token, std::string& failure) {
                token = "token";
                failure = "sign in first";
                return c.tokenGiven;
            };
        };
        bool told = false;
        int cancelled = 0;
        CFailure failure;
        EXPECT_EQ(fixture.run.TakeSecret(sources, [&] { told = true; }, &cancelled, failure), c.taken) << c.name;
        EXPECT_EQ(told, !fixture.settings.Read(kPasswordCommand).empty()) << c.name;
        if (c.taken)
            EXPECT_EQ(fixture.run.popSession.GetPassword(), c.popPassword.empty() ? fixture.run.password : c.popPassword)
                << c.name;
        else
            EXPECT_NE(failure.text.find(c.failure), std::string::npos) << c.name << ": " << failure.text;
    }
}

} // namespace
