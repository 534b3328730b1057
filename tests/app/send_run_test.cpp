// The send run without a window, against the scripted server: what the user is told.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <memory>

#include "app_texts.h"
#include "send_run.h"
#include "support/test_files.h"
#include "support/child_server.h"
#include "support/scripted_server.h"
#include "support/transport_test_support.h"

namespace {

TEST(SendRun, AFailedQuitDoesNotHideTheDeliveryFailure)
{
    CScratchFolder folder;
    const std::string dir = folder.Path();
    std::ofstream(dir + "/note.msg", std::ios::binary) << "From: a@example.com\r\nTo: \r\nSubject: Hi\r\n\r\nHello\r\n";

    CScript script;
    script.Send("220 test\r\n").Reply("500 no EHLO").Reply("250 hello");
    script.Line().Close();    // gone after MAIL, so QUIT fails as well
    CScriptedServer server(script);
    std::ofstream(dir + "/note.lst", std::ios::binary)
        << "0\r\n127.0.0.1:" << server.Port() << "\r\n\r\n\r\n\r\n" << dir << "/note.msg";

    CMemorySettingsStore settings;
    CSilentUserInterface ui;
    CSendContext context(settings, ui);
    context.LoadList(dir + "/note.lst");
    const CSendResult result = context.Send(0, "b@example.com");
    EXPECT_EQ(result.outcome, SendOutcome::Failed);
    EXPECT_EQ(result.text, "0:SMTP server error");
    EXPECT_EQ(context.smtpSession.GetErrorText(), "0:SMTP server didn't terminate session");
}

TEST(SendRun, DiscardDuplicatesComesFromTheSettings)
{
    CMemorySettingsStore settings;
    settings.values["Discard duplicates"] = 0;
    CSilentUserInterface ui;
    EXPECT_EQ(CSendContext(settings, ui).discardDuplicates, 0);
}

// Cancel in the middle of a run, then the run resumed from its journal: the copy under way at
// Cancel is finished and recorded, and every member ends up with one copy.
TEST(SendRun, CancelledRunIsResumed)
{
    CScratchFolder folder;
    CScratchFolder mail;
    const std::string dir = folder.Path();
    CChildServer server("smtp_server.py", {"--folder", mail.Path(), "--user", "u", "--password", "p"});
    ASSERT_NE(server.Port(), 0) << server.Failure();
    WriteFile(dir + "/note.msg", "From: a@example.com\r\nTo: \r\nSubject: Hi\r\n\r\n\r\n\r\nHello Name\r\n");
    WriteFile(dir + "/members.csv", "Delimiter=;\r\nName;Email\r\nA;a@x.test\r\nB;b@x.test\r\nC;c@x.test\r\n"
                                    "D;d@x.test\r\nE;e@x.test\r\n");
    WriteFile(dir + "/note.lst", "0\r\n127.0.0.1:" + std::to_string(server.Port()) + "\r\n\r\nu\r\np\r\n" + dir + "/note.msg");

    CMemorySettingsStore settings;
    CSilentUserInterface ui;
    CRecordingProgress progress;
    progress.cancelAfter = 3;   // during the third copy
    std::string journal;
    {
        CSendContext context(settings, ui, progress.Factory());
        context.journalFolder = dir + "/journals";
        context.LoadList(dir + "/note.lst");
        const CSendResult result = context.Send(0, dir + "/members.csv");
        EXPECT_EQ(result.outcome, SendOutcome::Failed);
        EXPECT_EQ(result.text, "Message transmission canceled");
        EXPECT_FALSE(result.temporary);
        journal = result.journal;
    }
    ASSERT_FALSE(journal.empty());
    EXPECT_EQ(CountFiles(mail.Path(), ".json"), 3);
    EXPECT_NE(ReadFile(journal).find("{\"end\":\"canceled\""), std::string::npos) << ReadFile(journal);

    CSendContext context(settings, ui);
    CRunOptions options;
    options.resume = journal;
    const CSendResult resumed = context.Resume(options);
    EXPECT_EQ(resumed.outcome, SendOutcome::Sent) << resumed.text;
    EXPECT_EQ(CountFiles(mail.Path(), ".json"), 5);
    std::string all;
    for (int n = 1; n <= 5; ++n)
        all += ReadFile(mail.Path() + "/000" + std::to_string(n) + ".json");
    for (const char* address : {"a@x.test", "b@x.test", "c@x.test", "d@x.test", "e@x.test"})
        EXPECT_EQ(all.find(address), all.rfind(address)) << address;
}

// Cancel while the server has not greeted yet: the run ends as canceled, in its result and in its
// journal, as a Cancel during the copies does.
TEST(SendRun, CancelWhileConnectingEndsTheRunAsCanceled)
{
    // Cancels as the opening's display says the greeting is awaited.
    class CCancelAtGreeting : public CProgress {
    public:
        void SetProgress(std::uint64_t) override {}
        void Close() override {}
        void SetText(const std::string& text) override
        {
            if (text.find("greeting") != std::string::npos)
                *cancelFlag = 1;
        }
        int* cancelFlag = nullptr;
    } progress;
    RegisterAppTexts();   // the opening's texts
    CScratchFolder folder;
    const std::string dir = folder.Path();
    WriteFile(dir + "/note.msg", "From: a@example.com\r\nTo: \r\nSubject: Hi\r\n\r\nHello\r\n");
    CScriptedServer server(CScript().Hang());
    WriteFile(dir + "/note.lst", "0\r\n127.0.0.1:" + std::to_string(server.Port()) + "\r\n\r\n\r\n\r\n" + dir + "/note.msg");
    CMemorySettingsStore settings;
    CSilentUserInterface ui;
    CSendContext context(settings, ui, [&](CProgress**, std::uint64_t, int* cancelFlag, int) -> CProgress* {
        progress.cancelFlag = cancelFlag;
        return &progress;
    });
    context.showOpening = true;
    context.journalFolder = dir + "/journals";
    context.LoadList(dir + "/note.lst");
    const CSendResult result = context.Send(0, "b@example.com");
    EXPECT_EQ(result.text, "Message transmission canceled");
    EXPECT_TRUE(result.failure.canceled);
    const std::vector<std::string> journals = FileNames(dir + "/journals");
    ASSERT_EQ(journals.size(), 1u);
    EXPECT_NE(ReadFile(dir + "/journals/" + journals[0]).find("{\"end\":\"canceled\""), std::string::npos);
}

// Cancel between the recipients of a copy: the copy goes to those taken so far, and a resume
// sends it to the others alone.
TEST(SendRun, ACopyCutByCancelIsResumedForTheRest)
{
    CScratchFolder folder;
    const std::string dir = folder.Path();
    WriteFile(dir + "/note.msg", "From: a@example.com\r\nTo: \r\nSubject: Hi\r\n\r\nHello\r\n");
    WriteFile(dir + "/members.txt", "a@x.test\r\nb@x.test\r\nc@x.test\r\n");
    // Every RCPT is accepted and every copy stored: the RCPTs it saw are the ones that got it.
    auto serve = [](std::vector<std::string>& got) {
        return CScript().Send("220 test\r\n").Serve([&got](const std::string& line) -> std::string {
            if (line.rfind("EHLO", 0) == 0)
                return "500 no\r\n";
            if (line.rfind("RCPT", 0) == 0)
                got.push_back(line.substr(10, line.size() - 11));
            return line == "DATA" ? "354 go\r\n" : "250 ok\r\n";
        });
    };
    auto writeList = [&](int port) {
        WriteFile(dir + "/note.lst", "0\r\n127.0.0.1:" + std::to_string(port) + ":3\r\n\r\n\r\n\r\n" + dir + "/note.msg");
    };
    CMemorySettingsStore settings;
    CSilentUserInterface ui;
    std::vector<std::string> first, resumed;
    std::string journal;
    {
        CScriptedServer server(serve(first));
        writeList(server.Port());
        CRecordingProgress progress;
        progress.cancelAfter = 1;   // once the first recipient is taken
        CSendContext context(settings, ui, progress.Factory());
        context.journalFolder = dir + "/journals";
        context.LoadList(dir + "/note.lst");
        const CSendResult result = context.Send(0, dir + "/members.txt");
        EXPECT_EQ(result.text, "Message transmission canceled");
        journal = result.journal;
    }
    EXPECT_EQ(first, std::vector<std::string>{"a@x.test"});
    ASSERT_FALSE(journal.empty());
    {
        CScriptedServer server(serve(resumed));
        writeList(server.Port());
        CSendContext context(settings, ui);
        CRunOptions options;
        options.resume = journal;
        EXPECT_EQ(context.Resume(options).outcome, SendOutcome::Sent);
    }
    EXPECT_EQ(resumed, (std::vector<std::string>{"b@x.test", "c@x.test"}));
}

// The window's preview of a long table: the copies are counted, not collected, and any copy is
// read from the file when it is shown, with its row; a list in batches pages the same way.
TEST(SendRun, PreviewPagesThroughALongTable)
{
    CScratchFolder folder;
    const std::string dir = folder.Path();
    WriteFile(dir + "/note.msg", "From: a@example.com\r\nTo: \r\nSubject: Hi\r\nMIME-Version: 1.0\r\n"
                                "Content-type: Multipart/Mixed; boundary=\"x\"\r\n\r\n/att/Name.pdf\r\n\r\nHello Name\r\n");
    std::string table = "Delimiter=;\r\nName;Email\r\n";
    std::string list;
    for (int i = 0; i < 3000; ++i) {
        // Every tenth row repeats the row before it in capitals: the repeat is not a copy.
        const std::string address = i % 10 == 9 ? "R" + std::to_string(i - 1) + "@X.TEST" : "r" + std::to_string(i) + "@x.test";
        table += "N" + std::to_string(i) + ";" + address + "\r\n";
        list += address + "\n";
    }
    WriteFile(dir + "/members.csv", table);
    WriteFile(dir + "/members.txt", list);
    WriteFile(dir + "/note.lst", "0\r\n127.0.0.1:1\r\n\r\n\r\n\r\n" + dir + "/note.msg");

    CMemorySettingsStore settings;
    CSilentUserInterface ui;
    CSendContext context(settings, ui);
    context.LoadList(dir + "/note.lst");
    CPreviewRun run;
    ASSERT_EQ(context.CollectPreview(0, dir + "/members.csv", run).outcome, SendOutcome::Sent);
    EXPECT_NE(run.message.recipientStream, nullptr);
    EXPECT_EQ(run.copies, 2700);
    struct Page {
        int index;
        std::string row;   // the table row the copy is filled from
    } pages[] = {{2699, "2998"}, {0, "0"}, {1234, "1371"}, {9, "10"}};
    for (const Page& page : pages) {
        const CPreviewedText shown = CSendContext::DescribeCopy(run, page.index);
        EXPECT_EQ(shown.recipients, std::vector<std::string>{"r" + page.row + "@x.test"}) << page.index;
        EXPECT_EQ(shown.to, "<r" + page.row + "@x.test>");
        EXPECT_EQ(shown.text, "Hello N" + page.row + "\r\n");
        EXPECT_EQ(shown.attachments, std::vector<std::string>{"/att/N" + page.row + ".pdf"});
    }

    CPreviewRun batches;
    context.smtpSession.ParseServerSpec("127.0.0.1:1:25", 25);
    ASSERT_EQ(context.CollectPreview(0, dir + "/members.txt", batches).outcome, SendOutcome::Sent);
    EXPECT_EQ(batches.copies, 108);   // 2,700 recipients
    const CPreviewedText last = CSendContext::DescribeCopy(batches, 107);
    ASSERT_EQ(last.recipients.size(), 25u);
    EXPECT_EQ(last.recipients.front(), "r2972@x.test");
    EXPECT_EQ(last.recipients.back(), "r2998@x.test");
    EXPECT_EQ(last.text, "Hello Name\r\n");
    EXPECT_EQ(last.attachments, std::vector<std::string>{"/att/Name.pdf"});
}

} // namespace

// What every failure of the server or the connection leaves behind, on the lock-step path and
// the pipelined one: whether the run may pass later (status 75 rather than 2), the first copy's
// state in the journal, and what a resume of that journal then sends. The run has four recipients
// in copies of two, a and b, then c and d; every fault but the greeting's strikes the second copy.
TEST(SendRun, EachFailureIsJudgedByItsReply)
{
    struct Case {
        const char* name;
        const char* step;        // "220" (greeting), "MAIL", "RCPT d", "DATA" or "." (end of data)
        std::string reply;       // kHangUp: the connection is lost there
        bool temporary;
        const char* journaled;   // the second copy's state ("" for no journal: nothing was handed)
        std::vector<std::string> resumed;   // the RCPTs a resume sends
    };
    const std::string lost = CScript::kHangUp;
    const std::vector<std::string> both{"c@x.test", "d@x.test"};
    const Case cases[] = {
        {"greeting 421", "220", "421 4.3.2 Too busy", true, "", {}},
        {"greeting lost", "220", lost, true, "", {}},
        {"MAIL 451", "MAIL", "451 4.3.0 Try later", true, "failed", both},
        {"MAIL lost", "MAIL", lost, true, "failed", both},
        {"RCPT 450", "RCPT d", "450 4.2.1 Mailbox busy", true, "delivered", {"d@x.test"}},
        {"RCPT 550", "RCPT d", "550 5.1.1 No such user", false, "delivered", {}},
        {"RCPT lost", "RCPT d", lost, true, "failed", both},
        {"DATA 452", "DATA", "452 4.3.1 Out of storage", true, "failed", both},
        {"DATA lost", "DATA", lost, true, "failed", both},
        {"end of data 554", ".", "554 5.6.0 Rejected", false, "failed", both},
        {"end of data lost", ".", lost, true, "failed", {}},   // its fate unknown: not sent again
    };
    // A server answering everything but `step` of the second copy, which gets `reply`; the RCPTs
    // of the copies it took are collected into `taken`.
    auto serve = [](bool pipelining, const std::string& step, const std::string& reply,
                    std::vector<std::string>& taken) {
        CScript script;
        if (step == "220") {
            if (reply == CScript::kHangUp)
                return script.Close();
            return script.Send(reply + "\r\n");
        }
        script.Send("220 test\r\n");
        auto pending = std::make_shared<std::vector<std::string>>();
        auto inMail = std::make_shared<bool>(false);
        auto faulted = std::make_shared<bool>(false);
        auto seen = std::make_shared<std::map<std::string, int>>();
        return script.Serve([=, &taken](const std::string& line) -> std::string {
            auto second = [&](const char* kind) { return step == kind && ++(*seen)[kind] == 2; };
            auto fault = [&](bool here, const std::string& otherwise) {
                if (!here || *faulted)
                    return otherwise;
                *faulted = true;
                return reply;
            };
            if (line.rfind("EHLO", 0) == 0)
                return pipelining ? "250-test\r\n250 PIPELINING\r\n" : "500 no\r\n";
            if (line.find('\n') != std::string::npos) {   // a DATA section
                const std::string answer = fault(second("."), "250 stored");
                if (answer == "250 stored")
                    taken.insert(taken.end(), pending->begin(), pending->end());
                *inMail = false;
                return answer == CScript::kHangUp ? answer : answer + "\r\n";
            }
            if (line.rfind("MAIL", 0) == 0) {
                pending->clear();
                const std::string answer = fault(second("MAIL"), "250 ok");
                *inMail = answer[0] == '2';
                return answer == CScript::kHangUp ? answer : answer + "\r\n";
            }
            if (line.rfind("RCPT", 0) == 0 && !*inMail)
                return "503 5.5.1 MAIL first\r\n";
            if (line.rfind("RCPT", 0) == 0) {
                const std::string address = line.substr(line.find('<') + 1, line.find('>') - line.find('<') - 1);
                const std::string answer = fault(step == "RCPT d" && address == "d@x.test", "250 ok");
                if (answer == CScript::kHangUp)
                    return answer;
                if (answer[0] == '2')
                    pending->push_back(address);
                return answer + "\r\n";
            }
            if (line == "DATA") {
                if (!*inMail || pending->empty())
                    return "554 5.5.1 No valid recipients\r\n";
                const std::string answer = fault(second("DATA"), "354 go");
                return answer == CScript::kHangUp ? answer : answer + "\r\n";
            }
            if (line == "RSET")
                *inMail = false;
            return (line.rfind("HELO", 0) == 0 || line == "RSET" ? "250 ok" : "500 what") + std::string("\r\n");
        });
    };

    for (const bool pipelining : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (pipelining ? ", pipelined" : ", lock-step"));
            CScratchFolder folder;
            const std::string dir = folder.Path();
            WriteFile(dir + "/note.msg", "From: a@example.com\r\nTo: \r\nSubject: Hi\r\n\r\nHello\r\n");
            WriteFile(dir + "/members.txt", "a@x.test\r\nb@x.test\r\nc@x.test\r\nd@x.test\r\n");
            auto writeList = [&](int port) {
                WriteFile(dir + "/note.lst", "0\r\n127.0.0.1:" + std::to_string(port) + ":2\r\n\r\n\r\n\r\n" + dir + "/note.msg");
            };
            CMemorySettingsStore settings;
            CSilentUserInterface ui;

            std::vector<std::string> first;
            std::string journal;
            {
                CScriptedServer server(serve(pipelining, c.step, c.reply, first));
                writeList(server.Port());
                CSendContext context(settings, ui);
                context.journalFolder = dir + "/journals";
                context.LoadList(dir + "/note.lst");
                const CSendResult result = context.Send(0, dir + "/members.txt");
                EXPECT_EQ(result.outcome, SendOutcome::Failed);
                EXPECT_EQ(result.temporary, c.temporary) << result.text;
                EXPECT_EQ(result.failure.temporary, c.temporary);
                if (c.reply != CScript::kHangUp) {
                    EXPECT_EQ(result.failure.code, std::stoi(c.reply.substr(0, 3)));
                    EXPECT_EQ(result.failure.enhanced, c.reply.substr(4, 5));
                }
                journal = result.journal;
            }
            if (!*c.journaled) {
                EXPECT_EQ(journal, "");
                continue;
            }
            ASSERT_FALSE(journal.empty());
            const std::string lines = ReadFile(journal);
            EXPECT_NE(lines.find("{\"copy\":2,\"state\":\"" + std::string(c.journaled) + "\""), std::string::npos) << lines;
            EXPECT_NE(lines.find(c.temporary ? "{\"end\":\"temporary\"" : "{\"end\":\"failed\""), std::string::npos)
                << lines;

            std::vector<std::string> resumed;
            {
                // Nothing left to send makes no connection: the server is stopped, not waited for.
                CScriptedServer again(serve(pipelining, "", "", resumed));
                writeList(again.Port());
                CSendContext context(settings, ui);
                CRunOptions options;
                options.resume = journal;
                const CSendResult result = context.Resume(options);
                EXPECT_EQ(result.outcome, SendOutcome::Sent) << result.text;
            }
            EXPECT_EQ(resumed, c.resumed);
        }
    }
}
