// The Simple MAPI mailer against a recording provider: what each entry point receives.
#include <gtest/gtest.h>

#include "mapi_recorder_fixture.h"
#include "localmail/mapi_mailer.h"

namespace {

// The class argument 0, 1 or 2 should land the text in to, cc or bcc; the three vectors are the
// lists expected afterwards.
struct SplitCase {
    const char* name;
    const char* text;
    int recipientClass;
    std::vector<std::string> to, cc, bcc;
};

// Text is split on commas and semicolons, and each piece is trimmed of blanks, tabs and line ends.
// Empty pieces are dropped. A class outside 0 to 2 still returns 1 but adds nothing.
TEST(MapiMessage, AddRecipientListSplitsTrimsAndSortsByClass)
{
    const SplitCase cases[] = {
        {"comma, blank, two semicolons, trailing blank", "a@x.test, b@x.test;;c@x.test ", 0,
         {"a@x.test", "b@x.test", "c@x.test"}, {}, {}},
        {"tabs and line ends trimmed", "\tAnn <ann@x.test>\r\n;\n", 1, {}, {"Ann <ann@x.test>"}, {}},
        {"blind copies", "d@x.test", 2, {}, {}, {"d@x.test"}},
        {"only separators", " ,; ,", 0, {}, {}, {}},
        {"unknown class adds nothing", "e@x.test", 3, {}, {}, {}},
        {"negative class adds nothing", "e@x.test", -1, {}, {}, {}},
    };
    for (const SplitCase& c : cases) {
        SCOPED_TRACE(c.name);
        CMapiMessage message;
        EXPECT_EQ(message.AddRecipientList(c.text, c.recipientClass), 1);
        EXPECT_EQ(message.toList, c.to);
        EXPECT_EQ(message.ccList, c.cc);
        EXPECT_EQ(message.bccList, c.bcc);
    }
    // Later calls append after earlier entries and keep duplicates.
    CMapiMessage appended;
    appended.AddRecipientList("a@x.test", 0);
    appended.AddRecipientList("b@x.test;a@x.test", 0);
    EXPECT_EQ(appended.toList, (std::vector<std::string>{"a@x.test", "b@x.test", "a@x.test"}));
}

// Neither a missing folder nor an incomplete provider leaves any entry point set. Every call then
// fails without reaching a provider, and SendMail leaves a non-zero lastError.
TEST(MapiMailerLoad, MissingOrIncompleteProviderStaysUnloadedAndCallsNothing)
{
    for (const char* folder : {"/nonexistent/quillet-mapi", MAPI_INCOMPLETE_DIR}) {
        SCOPED_TRACE(folder);
        CMapiMailer mailer(folder);
        EXPECT_EQ(mailer.IsLoaded(), 0);
        EXPECT_EQ(mailer.library, nullptr);
        EXPECT_EQ(mailer.logonEntry, nullptr);
        EXPECT_EQ(mailer.logoffEntry, nullptr);
        EXPECT_EQ(mailer.sendMailEntry, nullptr);
        EXPECT_EQ(mailer.resolveNameEntry, nullptr);
        EXPECT_EQ(mailer.freeBufferEntry, nullptr);
        EXPECT_EQ(mailer.Logon("", ""), 0);
        EXPECT_EQ(mailer.IsLoggedOn(), 0);
        CMapiMessage message;
        message.toList = {"a@x.test"};
        EXPECT_EQ(mailer.SendMail(message, 1, 0), 0);
        EXPECT_NE(mailer.lastError, 0u);
        MapiRecipDesc* resolved = nullptr;
        // A failed resolve leaves the output pointer at null.
        EXPECT_EQ(mailer.ResolveName("a@x.test", &resolved), 0);
        EXPECT_EQ(resolved, nullptr);
    }
}

// Each test here starts from the recorder fixture's state and inspects recorder->calls directly.
class MapiMailer : public MapiRecorderTest {};

TEST_F(MapiMailer, LoadsTheProviderBesideTheGivenFolder)
{
    CMapiMailer mailer(MAPI_RECORDING_DIR);
    EXPECT_EQ(mailer.IsLoaded(), 1);
    EXPECT_NE(mailer.logonEntry, nullptr);
    EXPECT_NE(mailer.freeBufferEntry, nullptr);
    EXPECT_EQ(mailer.session, 0u);
    EXPECT_EQ(mailer.lastError, 0u);
    // Unload clears the entry points as well as the loaded state.
    mailer.Unload();
    EXPECT_EQ(mailer.IsLoaded(), 0);
    EXPECT_EQ(mailer.sendMailEntry, nullptr);
}

// window, flags and credentialsPassed are what MAPILogon should receive for the given profile,
// parent and main window.
struct LogonCase {
    const char* name;
    std::string profile, password;
    MapiHandle parent, mainWindow;
    MapiHandle window;
    MapiUlong flags;
    bool credentialsPassed;
};

// Without a profile, null credentials are passed. Any window then adds the logon UI flag, and a
// parent window wins over the main window (77 over 55). With a profile, the credentials are passed
// and neither window nor UI flag is used.
TEST_F(MapiMailer, LogonChoosesWindowFlagsAndCredentials)
{
    const LogonCase cases[] = {
        {"no profile, no window", "", "", 0, 0, 0, kMapiNewSession, false},
        {"no profile, parent window", "", "", 77, 55, 77, kMapiNewSession | kMapiLogonUi, false},
        {"no profile, main window", "", "", 0, 55, 55, kMapiNewSession | kMapiLogonUi, false},
        {"a profile never shows the logon dialog", "work", "pw", 77, 55, 0, kMapiNewSession, true},
    };
    for (const LogonCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared per case so calls[0] is this case's own logon.
        recorder->Clear();
        CMapiMailer mailer(MAPI_RECORDING_DIR);
        mailer.mainWindow = c.mainWindow;
        EXPECT_EQ(mailer.Logon(c.profile, c.password, c.parent), 1);
        EXPECT_EQ(mailer.IsLoggedOn(), 1);
        ASSERT_EQ(recorder->calls.size(), 1u);
        const CRecordedCall& call = recorder->calls[0];
        EXPECT_EQ(call.entry, "MAPILogon");
        EXPECT_EQ(call.window, c.window);
        EXPECT_EQ(call.flags, c.flags);
        EXPECT_EQ(call.reserved, 0u);
        EXPECT_EQ(call.profileNull, !c.credentialsPassed);
        EXPECT_EQ(call.passwordNull, !c.credentialsPassed);
        EXPECT_EQ(call.profile, c.profile);
        EXPECT_EQ(call.password, c.password);
    }
}

// A logon refused with a logon failure is tried a second time with null profile and password,
// flags 0 and the same window. The success of that retry leaves lastError at 0.
TEST_F(MapiMailer, RefusedLogonIsRetriedOnceWithoutProfilePasswordOrFlags)
{
    CMapiMailer mailer(MAPI_RECORDING_DIR);
    recorder->logonResults = {kMapiLogonFailure};
    EXPECT_EQ(mailer.Logon("work", "pw", 9), 1);
    EXPECT_EQ(mailer.lastError, 0u);
    ASSERT_EQ(recorder->calls.size(), 2u);
    const CRecordedCall& retry = recorder->calls[1];
    EXPECT_TRUE(retry.profileNull);
    EXPECT_TRUE(retry.passwordNull);
    EXPECT_EQ(retry.flags, 0u);
    EXPECT_EQ(retry.window, recorder->calls[0].window);

    // Clearing around Logoff keeps its record out of the logon count below.
    recorder->Clear();
    mailer.Logoff();
    recorder->Clear();
    // Both tries fail, so the second try's code is what lastError keeps.
    recorder->logonResults = {kMapiLogonFailure, kMapiFailure};
    EXPECT_EQ(mailer.Logon("", ""), 0);
    EXPECT_EQ(mailer.lastError, kMapiFailure);
    EXPECT_EQ(mailer.IsLoggedOn(), 0);
    EXPECT_EQ(recorder->Calls("MAPILogon").size(), 2u);
}

// A logon the user aborts gets no retry and leaves the earlier lastError of 7 as it was.
TEST_F(MapiMailer, CancelledLogonIsNotRetriedAndKeepsLastError)
{
    CMapiMailer mailer(MAPI_RECORDING_DIR);
    mailer.lastError = 7;
    recorder->logonResults = {kMapiUserAbort};
    EXPECT_EQ(mailer.Logon("", "", 5), 0);
    EXPECT_EQ(mailer.lastError, 7u);
    EXPECT_EQ(recorder->calls.size(), 1u);
    EXPECT_EQ(mailer.IsLoggedOn(), 0);
}

// Logging on again first logs off the open session, giving logon, logoff, logon. The recorder's
// rising handles make the new session differ from the first.
TEST_F(MapiMailer, LogonEndsTheOpenSessionAndLogoffForgetsItWhateverTheResult)
{
    {
        CMapiMailer mailer(MAPI_RECORDING_DIR);
        ASSERT_EQ(mailer.Logon("", ""), 1);
        const MapiHandle first = mailer.session;
        ASSERT_EQ(mailer.Logon("", ""), 1);
        ASSERT_EQ(recorder->calls.size(), 3u);
        EXPECT_EQ(recorder->calls[1].entry, "MAPILogoff");
        EXPECT_EQ(recorder->calls[1].session, first);
        EXPECT_NE(mailer.session, first);

        // Logoff still returns 1 and forgets the session when the provider refuses, but keeps the
        // refusal in lastError.
        recorder->logoffResults = {kMapiInvalidSession};
        EXPECT_EQ(mailer.Logoff(), 1);
        EXPECT_EQ(mailer.lastError, kMapiInvalidSession);
        EXPECT_EQ(mailer.session, 0u);
        const std::size_t before = recorder->calls.size();
        EXPECT_EQ(mailer.Logoff(), 0);   // twice: nothing to end, nothing called
        EXPECT_EQ(recorder->calls.size(), before);

        // A session is reopened so the destructor at the end of this scope has one to end.
        ASSERT_EQ(mailer.Logon("", ""), 1);
    }
    // The destructor logs off the open session.
    ASSERT_FALSE(recorder->calls.empty());
    EXPECT_EQ(recorder->calls.back().entry, "MAPILogoff");
}

// Lists are added in Bcc, Cc, To order but the records come out To, Cc, Bcc. Not logged on, the
// call passes session 0 with the logon UI flag.
TEST_F(MapiMailer, SendMailBuildsRecordsInToCcBccOrder)
{
    CMapiMailer mailer(MAPI_RECORDING_DIR);
    CMapiMessage message;
    message.AddRecipientList("b@x.test", 2);
    message.AddRecipientList("Carl <carl@x.test>; dora@x.test", 1);
    message.AddRecipientList("ann@x.test", 0);
    message.subject = "News";
    message.noteText = "Hello\r\n.\r\n";

    EXPECT_EQ(mailer.SendMail(message, 0, 0), 1);
    EXPECT_EQ(mailer.lastError, 0u);
    ASSERT_EQ(recorder->calls.size(), 1u);
    const CRecordedCall& call = recorder->calls[0];
    EXPECT_EQ(call.entry, "MAPISendMail");
    EXPECT_EQ(call.session, 0u);
    EXPECT_EQ(call.flags, kMapiLogonUi);   // not logged on: the mail system logs on itself
    EXPECT_EQ(call.window, 0u);
    EXPECT_TRUE(call.otherFieldsZero);
    EXPECT_EQ(call.subject, "News");
    EXPECT_EQ(call.noteText, "Hello\r\n.\r\n");
    EXPECT_EQ(call.recipientCount, 4u);
    ASSERT_EQ(call.recipients.size(), 4u);
    const std::pair<MapiUlong, const char*> expected[] = {
        {kMapiTo, "ann@x.test"}, {kMapiCc, "Carl <carl@x.test>"}, {kMapiCc, "dora@x.test"}, {kMapiBcc, "b@x.test"}};
    for (std::size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(call.recipients[i].recipientClass, expected[i].first);
        EXPECT_EQ(call.recipients[i].name, expected[i].second);
        EXPECT_TRUE(call.recipients[i].addressNull);
        EXPECT_EQ(call.recipients[i].reserved, 0u);
        EXPECT_EQ(call.recipients[i].entryIdSize, 0u);
        EXPECT_TRUE(call.recipients[i].entryIdNull);
    }
    // No attachments: a count of 0 and no file array.
    EXPECT_EQ(call.fileCount, 0u);
    EXPECT_TRUE(call.filesNull);
}

// The list index 0 for To becomes record class 1, and Cc becomes class 2.
TEST_F(MapiMailer, OneToAndTwoCcGiveThreeRecordsOfClassesOneTwoTwo)
{
    CMapiMailer mailer(MAPI_RECORDING_DIR);
    CMapiMessage message;
    message.toList = {"t@x.test"};
    message.ccList = {"c1@x.test", "c2@x.test"};
    ASSERT_EQ(mailer.SendMail(message, 0, 0), 1);
    const CRecordedCall& call = recorder->calls.at(0);
    ASSERT_EQ(call.recipients.size(), 3u);
    EXPECT_EQ(call.recipients[0].recipientClass, 1u);
    EXPECT_EQ(call.recipients[1].recipientClass, 2u);
    EXPECT_EQ(call.recipients[2].recipientClass, 2u);
    EXPECT_EQ(call.recipients[2].name, "c2@x.test");
}

// Each attachment record carries its path, position 0xFFFFFFFF, no flags and no file type.
TEST_F(MapiMailer, FileRecordsCarryPathsTitlesAndNoPosition)
{
    CMapiMailer mailer(MAPI_RECORDING_DIR);
    CMapiMessage message;
    message.toList = {"t@x.test"};
    message.filePaths = {"/data/report.pdf", "/data/photo.jpg"};

    ASSERT_EQ(mailer.SendMail(message, 0, 0), 1);
    ASSERT_EQ(recorder->calls.at(0).fileCount, 2u);
    ASSERT_EQ(recorder->calls[0].files.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        const CRecordedFile& file = recorder->calls[0].files[i];
        EXPECT_EQ(file.pathName, message.filePaths[i]);
        EXPECT_EQ(file.fileName, message.filePaths[i]);   // no titles: the full path
        EXPECT_EQ(file.position, 0xFFFFFFFFu);
        EXPECT_EQ(file.flags, 0u);
        EXPECT_EQ(file.reserved, 0u);
        EXPECT_TRUE(file.typeNull);
    }

    message.fileTitles = {"Report.pdf"};   // shorter than the paths: the rest keep their paths
    ASSERT_EQ(mailer.SendMail(message, 0, 0), 1);
    ASSERT_EQ(recorder->calls.at(1).files.size(), 2u);
    EXPECT_EQ(recorder->calls[1].files[0].fileName, "Report.pdf");
    EXPECT_EQ(recorder->calls[1].files[0].pathName, "/data/report.pdf");
    EXPECT_EQ(recorder->calls[1].files[1].fileName, "/data/photo.jpg");
}

// Logged on, each send passes the session. Without the dialog flag no window is passed even with
// parent 77. With it, the parent is passed, or the main window 55 when no parent is given.
TEST_F(MapiMailer, SessionDialogAndWindowFlags)
{
    CMapiMailer mailer(MAPI_RECORDING_DIR);
    mailer.mainWindow = 55;
    CMapiMessage message;
    message.toList = {"t@x.test"};
    ASSERT_EQ(mailer.Logon("", ""), 1);
    ASSERT_EQ(mailer.SendMail(message, 0, 0, 77), 1);
    ASSERT_EQ(mailer.SendMail(message, 0, 1, 77), 1);
    ASSERT_EQ(mailer.SendMail(message, 0, 1), 1);
    auto sends = recorder->Calls("MAPISendMail");
    ASSERT_EQ(sends.size(), 3u);
    EXPECT_EQ(sends[0]->session, mailer.session);
    EXPECT_EQ(sends[0]->flags, 0u);
    EXPECT_EQ(sends[0]->window, 0u);   // no dialog: the parent is not passed
    EXPECT_EQ(sends[1]->flags, kMapiDialog);
    EXPECT_EQ(sends[1]->window, 77u);
    EXPECT_EQ(sends[2]->window, 55u);
}

// lastError holds the refusal code only until the next successful send resets it to 0.
TEST_F(MapiMailer, RefusedSubmissionKeepsTheCode)
{
    CMapiMailer mailer(MAPI_RECORDING_DIR);
    CMapiMessage message;
    message.toList = {"t@x.test"};
    recorder->sendResults = {kMapiUnknownRecipient};
    EXPECT_EQ(mailer.SendMail(message, 0, 0), 0);
    EXPECT_EQ(mailer.lastError, kMapiUnknownRecipient);
    EXPECT_EQ(mailer.SendMail(message, 0, 0), 1);
    EXPECT_EQ(mailer.lastError, 0u);
}

// With name resolution on, ann and cy resolve and are replaced in both the message and the
// submission. bob's failed resolve keeps the name as typed. freed counts one buffer for each
// successful resolve.
TEST_F(MapiMailer, ResolvingReplacesEntriesThatResolveAndFreesTheRecords)
{
    CMapiMailer mailer(MAPI_RECORDING_DIR);
    CMapiMessage message;
    message.toList = {"ann"};
    message.bccList = {"bob", "cy"};
    recorder->resolveResults = {kMapiSuccess, MapiUlong{21} /* ambiguous */, kMapiSuccess};
    ASSERT_EQ(mailer.SendMail(message, 1, 0), 1);
    EXPECT_EQ(message.toList, std::vector<std::string>{"Resolved ann"});
    EXPECT_EQ(message.bccList, (std::vector<std::string>{"bob", "Resolved cy"}));
    EXPECT_EQ(recorder->freed, 2);
    const CRecordedCall& send = *recorder->Calls("MAPISendMail").at(0);
    ASSERT_EQ(send.recipients.size(), 3u);
    EXPECT_EQ(send.recipients[0].name, "Resolved ann");
    EXPECT_EQ(send.recipients[1].name, "bob");
    EXPECT_EQ(send.recipients[2].name, "Resolved cy");
    auto resolves = recorder->Calls("MAPIResolveName");
    ASSERT_EQ(resolves.size(), 3u);
    EXPECT_EQ(resolves[1]->name, "bob");
    EXPECT_EQ(resolves[1]->flags, 0u);
}

}  // namespace
