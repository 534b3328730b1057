// The send run without a window, against the scripted server: what the user is told.
#include <gtest/gtest.h>

#include <fstream>

#include "send_run.h"
#include "transport/child_server.h"
#include "transport/scripted_server.h"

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

} // namespace
