// The send run without a window, against the scripted server: what the user is told.
#include <gtest/gtest.h>

#include <fstream>

#include "send_run.h"
#include "support/test_files.h"
#include "transport/child_server.h"
#include "transport/scripted_server.h"
#include "transport/transport_test_support.h"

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
    context.smtpSession.copySize = 25;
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
