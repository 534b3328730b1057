// The main window in its real modal loop on a real X server (Xvfb) under a window manager, driven
// by input that comes through the X server as a user's would: pointer clicks, key presses, and
// the manager's Alt+F4 for a close box. A run to a slow SMTP server is stopped from the progress
// dialog; the editor and the about box answer the keyboard.
#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QMessageBox>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <QWindow>
#include <QtTest>

#include <filesystem>

#include "hyperlink_ctrl.h"
#include "message_sheet.h"
#include "preview_dlg.h"
#include "progress_dlg.h"
#include "register_texts.h"
#include "send_dlg.h"
#include "settings_dlg.h"
#include "storage/settings_store.h"
#include "support/club_list.h"
#include "support/loopback.h"
#include "support/scratch_folder.h"
#include "support/test_files.h"
#include "support/x11_input.h"
#include "support/child_server.h"

namespace {

// These credentials go both to the child SMTP server on its command line and into every list file
// the tests write, so a run authenticates with exactly what the server was started to accept.
constexpr const char* kUser = "mailer";
constexpr const char* kPassword = "s3cret";

// The progress window once the run's copies are under way: it opens with the connection.
CProgressDlg* CopyProgress()
{
    // Stays null until a progress window exists and its Copy() is above zero. Callers that poll
    // this wait through the connecting phase instead of acting on a window that has no copy yet.
    auto* progress = TopLevel<CProgressDlg>();
    return progress && progress->Copy() > 0 ? progress : nullptr;
}

// Joins every row's text in list order with ", ", so the rows note and news give "note, news". An
// empty list gives an empty string.
QString Items(QListWidget* list)
{
    QStringList texts;
    for (int i = 0; i < list->count(); ++i)
        texts << list->item(i)->text();
    return texts.join(QStringLiteral(", "));
}

}  // namespace

class WindowX11Test : public QObject {
    Q_OBJECT

private slots:
    // Runs once before every other slot. It stops the whole run at once if there is no window
    // system, or if the child server reported no port; in that case the server's own failure text
    // is the message.
    void initTestCase()
    {
        RegisterTexts();
        RequireWindowSystem();
        QVERIFY2(smtp.Port() != 0, smtp.Failure().c_str());
    }

    // Runs before each test function and before each of its data rows. The SMTP folder is a member
    // that outlives the tests and keeps every earlier copy, so each test measures what it sent
    // against sentBefore, not against zero.
    void init()
    {
        folder = std::make_unique<CScratchFolder>();
        // One recipient per copy, so three recipients make three copies.
        list = WriteClubList(folder->Path(), smtp.Port(), kUser, kPassword, "1");
        sentBefore = CountFiles(smtpFolder.Path(), ".eml");
    }

    // The scratch folder goes after each test. The list string still names a path inside it until
    // the next init writes a new list.
    void cleanup() { folder.reset(); }

    // Each row names one way the user dismisses the progress dialog; the script branches on it
    // when the first copy is under way.
    void cancelStopsTheRun_data()
    {
        QTest::addColumn<QString>("how");
        QTest::newRow("Cancel button") << "button";
        QTest::newRow("Escape") << "escape";
        QTest::newRow("close box") << "close box";
    }

    // The user presses Send, then stops the run from the progress dialog while the server is
    // still taking the first copy.
    void cancelStopsTheRun()
    {
        QFETCH(QString, how);
        // Every window-driving test opens the same way: the in-memory settings, this test's list,
        // then OnInitDialog called directly.
        CSendDlg window(settings);
        window.listName = list;
        window.OnInitDialog();
        // Three copies with the server's 4 s delay each keep the run going for at least 12 s,
        // which leaves room for the cancel to land during the first copy.
        window.toEdit->setText(QStringLiteral("ada@example.test, alan@example.test, grace@example.test"));

        // Each call of the lambda looks at the current windows and takes at most one step. It
        // returns true while it waits for the next state, and false only after Done is clicked.
        enum { kSend, kWaitProgress, kWaitCancelled, kWaitBoxes, kOver } state = kSend;
        // QPointer, so a progress dialog or box deleted between calls reads as null instead of
        // dangling.
        QPointer<CProgressDlg> progress;
        QPointer<QMessageBox> answered;
        // inputSent is and-ed with every synthetic input, so one failed send is reported at the
        // end. The other flags snapshot the window at the moment the cancel has taken effect.
        bool transientParent = false, inputSent = true, enabledAtOnce = false, stillRunning = false, laterGreyed = false;
        // -1 means the cancel branch was never reached; the later check that it is at most 1 would
        // still pass on -1, but finished would not.
        int sentAtCancel = -1;
        QStringList boxes;
        QMessageBox::Icon icon = QMessageBox::NoIcon;
        // Counted relative to the baseline, so only copies stored by this run are seen.
        const auto sent = [&] { return CountFiles(smtpFolder.Path(), ".eml") - sentBefore; };

        const bool finished = RunScript(window, [&] {
            switch (state) {
            case kSend:
                // Nothing is clicked until the window is on screen, because the input arrives
                // through the X server at screen positions.
                if (!Showing(&window))
                    return true;
                inputSent &= Click(window.sendButton);
                state = kWaitProgress;
                return true;
            case kWaitProgress:
                // The lookup is repeated on every call until the run has a copy in flight.
                progress = CopyProgress();
                if (!progress)
                    return true;
                // Compares the native window handles. The result is only checked after the loop,
                // so the cancel is not delayed by a failing check.
                transientParent = progress->windowHandle()->transientParent() == window.windowHandle();
                // The close-box row goes through CloseBox, the other two through a click or a key
                // sent to the dialog.
                if (how == "button")
                    inputSent &= Click(progress->CancelButton());
                else if (how == "escape")
                    inputSent &= PressKeys(progress, {"Escape"});
                else
                    inputSent &= CloseBox(progress);
                state = kWaitCancelled;
                return true;
            case kWaitCancelled:
                // Waits while the progress dialog still exists and is visible, unless a message
                // box has already become the active modal widget. Such a box means the cancel has
                // been handled even if the progress window has not gone yet.
                if (progress && progress->isVisible() && !qobject_cast<QMessageBox*>(QApplication::activeModalWidget()))
                    return true;
                // Snapshot taken before the run can finish: the window must already be enabled
                // while it is still Running, with Send later greyed out.
                enabledAtOnce = window.isEnabled();
                stillRunning = window.Running();
                laterGreyed = !window.sendLaterButton->isEnabled();
                sentAtCancel = sent();
                // While the run winds down the window is enabled: Send must not start another.
                inputSent &= Click(window.sendButton);
                state = kWaitBoxes;
                return true;
            case kWaitBoxes:
                // Every box the run shows is read and answered; then the user leaves with Done.
                if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
                    // A box stays the active modal widget for a few calls after its button is
                    // clicked; comparing with answered keeps it from being read and clicked twice.
                    if (box != answered) {
                        boxes << box->text();
                        icon = box->icon();
                        // The first button of the box answers it; for the cancel box that is its
                        // only button.
                        inputSent &= Click(box->buttons().first());
                        answered = box;
                    }
                } else if (QApplication::activeModalWidget() == &window && !window.Running() && !boxes.isEmpty()) {
                    // Done waits for three things: the window being modal again, the run being
                    // over, and at least one box having been read. This stops Done from racing
                    // ahead of the cancel box.
                    inputSent &= Click(window.doneButton);
                    state = kOver;
                    return false;
                }
                return true;
            case kOver:
                break;
            }
            // Only kOver reaches this point, and the script has already ended there.
            return false;
        });

        // False here means the script never reached Done.
        QVERIFY(finished);
        QVERIFY(inputSent);
        QVERIFY(enabledAtOnce);
        QVERIFY(stillRunning);  // enabled before the copy in flight was done, not after the run
        QVERIFY(laterGreyed);   // nor may Send later start one
        // Exactly one box: the extra Send click after the cancel produced neither a second cancel
        // box nor a success box.
        QCOMPARE(boxes, QStringList{QStringLiteral("Message transmission canceled")});
        QCOMPARE(icon, QMessageBox::Warning);
        // The copy on the wire when Cancel came is finished (the server stores a copy before it
        // answers, so it may be counted at the Cancel already); none is started after it.
        QCOMPARE(sent(), 1);
        // At the cancel the server may have stored zero copies or the first one, never more.
        QVERIFY(sentAtCancel <= 1);
        QVERIFY(!window.Running());
        QVERIFY(transientParent);   // so it also stays above the window
    }

    // One recipient, so one copy. Return answers the box with its default button, and the test
    // checks its text and icon.
    void aSentRunSaysSoWithTheInformationIcon()
    {
        CSendDlg window(settings);
        window.listName = list;
        window.OnInitDialog();
        window.toEdit->setText(QStringLiteral("ada@example.test"));
        QString text;
        QMessageBox::Icon icon = QMessageBox::NoIcon;
        int state = 0;
        // The branches are tried in order on every call, and the state keeps a later box from
        // being handled as an earlier step.
        QVERIFY(RunScript(window, [&] {
            if (state == 0 && Showing(&window)) {
                Click(window.sendButton);
                state = 1;
            } else if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget()); box && state == 1) {
                text = box->text();
                icon = box->icon();
                // Return goes through the X server to the box, as a user's key would.
                PressKeys(box, {"Return"});
                state = 2;
            } else if (state == 2 && QApplication::activeModalWidget() == &window) {
                Click(window.doneButton);
                return false;
            }
            return true;
        }));
        QCOMPARE(text, QStringLiteral("Message Sent Successfully"));
        QCOMPARE(icon, QMessageBox::Information);
        // Exactly one new file on the server for one recipient.
        QCOMPARE(CountFiles(smtpFolder.Path(), ".eml") - sentBefore, 1);
    }

    // Settings, then Edit: what the user types at once lands in From.
    void theEditorTakesTypingInFrom()
    {
        CSendDlg window(settings);
        window.listName = list;
        window.OnInitDialog();
        // Cleared before the sheet is opened from the settings dialog.
        CMessageSheet::SetRunHook(nullptr);
        QString typed;
        int state = 0;
        QVERIFY(RunScript(window, [&] {
            if (state == 0 && Showing(&window)) {
                Click(window.settingsButton);
                state = 1;
            } else if (auto* dialog = TopLevel<CSettingsDlg>(); state == 1 && dialog) {
                Click(dialog->findChild<QPushButton*>(QStringLiteral("editMessage")));
                state = 2;
            } else if (auto* sheet = TopLevel<CMessageSheet>(); state == 2 && sheet) {
                // The keys are sent to the sheet, not to a field: they land wherever the sheet put
                // its focus when it opened.
                Type(sheet, QStringLiteral("Zed"));
                state = 3;
            } else if (auto* sheet = TopLevel<CMessageSheet>(); state == 3 && sheet) {
                auto* from = sheet->findChild<QLineEdit*>(QStringLiteral("from"));
                // Typed keys arrive through the X server over several calls, so the script waits
                // until the whole word has landed before reading it.
                if (!from->text().endsWith(QLatin1String("Zed")))
                    return true;
                typed = from->text();
                // Escape closes the sheet. State 4 then waits until the sheet is gone while the
                // settings dialog is still up.
                PressKeys(sheet, {"Escape"});
                state = 4;
            } else if (auto* dialog = TopLevel<CSettingsDlg>(); state == 4 && dialog && !TopLevel<CMessageSheet>()) {
                PressKeys(dialog, {"Escape"});
                state = 5;
            } else if (state == 5 && QApplication::activeModalWidget() == &window) {
                Click(window.doneButton);
                return false;
            }
            return true;
        }, 20000));
        QCOMPARE(typed, QStringLiteral("Zed"));   // the sender shown is selected, so typing replaces it
    }

    // Preview pages through the copies of a personalized run; nothing reaches the server.
    void previewShowsEachCopy()
    {
        // The message body names an attachment path and a greeting, both carrying FirstName. For
        // each row the preview should show the member's value in its place, as in card-Ada.pdf and
        // Hello Ada.
        const std::string dir = folder->Path();
        WriteFile(dir + "/note.msg", "From: Club <club@example.test>\r\nTo: \r\nSubject: Note\r\n"
                                     "Content-type: Multipart/Mixed; boundary=\"x\"\r\n\r\n" + dir +
                                         "/card-FirstName.pdf\r\n\r\nHello FirstName\r\n");
        // A semicolon-delimited member file with a header row and three members, so three copies.
        WriteFile(dir + "/members.csv", "Delimiter=;\r\nFirstName;E-Mail\r\nAda;ada@example.test\r\n"
                                        "Alan;alan@example.test\r\nGrace;grace@example.test\r\n");
        CSendDlg window(settings);
        window.listName = list;
        window.OnInitDialog();
        // The recipient field holds the member file's path instead of addresses.
        window.toEdit->setText(QString::fromStdString(dir + "/members.csv"));
        QStringList seen;
        int state = 0;
        QVERIFY(RunScript(window, [&] {
            // Looked up on every call, since the preview appears only after the click has been
            // handled.
            auto* preview = TopLevel<CPreviewDlg>();
            if (state == 0 && Showing(&window)) {
                Click(window.previewButton);
                state = 1;
            } else if (preview && (state == 1 || state == 2) && preview->Current() == state - 1) {
                // One line per copy: position, To field, body text and attachment names, joined
                // with " | ".
                seen << preview->Position()->text() + " | " +
                            preview->findChild<QLineEdit*>(QStringLiteral("to"))->text() + " | " +
                            preview->TextView()->toPlainText() + " | " +
                            Items(preview->findChild<QListWidget*>(QStringLiteral("attachments")));
                Click(preview->NextButton());
                ++state;
            } else if (preview && state == 3 && preview->Current() == 2) {
                // On the third copy only the position is kept, plus whether Next is still enabled:
                // "last" means it is greyed out.
                seen << preview->Position()->text() + (preview->NextButton()->isEnabled() ? " more" : " last");
                PressKeys(preview, {"Escape"});
                state = 4;
            } else if (state == 4 && QApplication::activeModalWidget() == &window) {
                Click(window.doneButton);
                return false;
            }
            return true;
        }, 20000));
        QCOMPARE(seen, (QStringList{"Copy 1 of 3 | <ada@example.test> | Hello Ada\n | card-Ada.pdf",
                                    "Copy 2 of 3 | <alan@example.test> | Hello Alan\n | card-Alan.pdf",
                                    "Copy 3 of 3 last"}));
        // Previewing sends nothing, so the count is still the baseline.
        QCOMPARE(CountFiles(smtpFolder.Path(), ".eml"), sentBefore);
    }

    // From the preview, a test copy: the first row's text to an address the user types, alone.
    void testCopyFromThePreview()
    {
        const std::string dir = folder->Path();
        // Two members; the test copy should carry the first member's text, Ada's.
        WriteFile(dir + "/note.msg", "From: Club <club@example.test>\r\nTo: \r\nSubject: Note\r\n\r\nHello FirstName\r\n");
        WriteFile(dir + "/members.csv", "Delimiter=;\r\nFirstName;E-Mail\r\nAda;ada@example.test\r\n"
                                        "Alan;alan@example.test\r\n");
        CSendDlg window(settings);
        window.listName = list;
        window.OnInitDialog();
        window.toEdit->setText(QString::fromStdString(dir + "/members.csv"));
        int state = 0;
        QString told;
        QVERIFY(RunScript(window, [&] {
            QWidget* modal = QApplication::activeModalWidget();
            auto* preview = TopLevel<CPreviewDlg>();
            if (state == 0 && Showing(&window)) {
                Click(window.previewButton);
                state = 1;
            } else if (state == 1 && preview && modal == preview && preview->TestCopyButton()) {
                Click(preview->TestCopyButton());
                state = 2;
            } else if (auto* ask = qobject_cast<QInputDialog*>(modal); state == 2 && ask && Showing(ask)) {
                // Typing replaces the dialog's field text, and Return accepts it.
                Type(ask, QStringLiteral("me@example.test"));
                PressKeys(ask, {"Return"});
                state = 3;
            } else if (auto* box = qobject_cast<QMessageBox*>(modal); state == 3 && box) {
                told = box->text();
                PressKeys(box, {"Return"});
                state = 4;
            } else if (state == 4 && preview && modal == preview) {
                PressKeys(preview, {"Escape"});
                state = 5;
            } else if (state == 5 && modal == &window) {
                Click(window.doneButton);
                return false;
            }
            return true;
        }, 30000));
        QCOMPARE(told, QStringLiteral("Message Sent Successfully"));
        QCOMPARE(CountFiles(smtpFolder.Path(), ".eml") - sentBefore, 1);
        // Builds the server's file name for the next copy as a four-digit, zero-padded count: a
        // baseline of 6 gives "/0007".
        const std::string name = "/" + std::string(4 - std::to_string(sentBefore + 1).size(), '0') +
                                  std::to_string(sentBefore + 1);
        // The .json beside the stored copy records the recipient, and the .eml carries Ada's text.
        // The test address got the first row's copy, alone.
        QVERIFY(ReadFile(smtpFolder.Path() + name + ".json").find("\"me@example.test\"") != std::string::npos);
        QVERIFY(ReadFile(smtpFolder.Path() + name + ".eml").find("Hello Ada") != std::string::npos);
    }

    // A run cancelled after its first copy; Send again offers to resume it, and Yes sends the
    // two copies left, so each member has one. OK in the settings meanwhile writes every message
    // file again, with a new Date line: the message is the same, and the offer stands.
    void sendOffersToResumeARunThatEndedEarly_data()
    {
        // The second row adds the detour through Settings and OK between the cancel and the second
        // Send.
        QTest::addColumn<bool>("settingsSaved");
        QTest::newRow("as it was") << false;
        QTest::newRow("settings saved with OK") << true;
    }

    void sendOffersToResumeARunThatEndedEarly()
    {
        QFETCH(bool, settingsSaved);
        // A working copy, cleared after the detour so it happens only once.
        bool toSave = settingsSaved;
        // The message file as init wrote it, compared after the run to see whether OK rewrote it.
        const std::string before = ReadFile(folder->Path() + "/note.msg");
        CSendDlg window(settings);
        window.listName = list;
        window.OnInitDialog();
        window.toEdit->setText(QStringLiteral("ada@example.test, alan@example.test, grace@example.test"));
        int state = 0;
        QStringList boxes;
        QPointer<QMessageBox> answered;
        QVERIFY(RunScript(window, [&] {
            QWidget* modal = QApplication::activeModalWidget();
            auto* box = qobject_cast<QMessageBox*>(modal);
            if (state == 0 && Showing(&window)) {
                Click(window.sendButton);
                state = 1;
            } else if (auto* progress = CopyProgress(); state == 1 && progress) {
                Click(progress->CancelButton());
                state = 2;
            } else if (box && box != answered && (state == 2 || state == 3 || state == 4)) {
                boxes << box->text().section(QLatin1Char('\n'), 0, 0);
                answered = box;
                PressKeys(box, {"Return"});   // OK, and Yes to the offer
                ++state;
            } else if (state == 3 && toSave && modal == &window && !window.Running()) {
                Click(window.settingsButton);
                state = 10;
            } else if (auto* dialog = TopLevel<CSettingsDlg>(); state == 10 && dialog && modal == dialog) {
                Click(dialog->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok));
                state = 11;
            } else if (state == 11 && modal == &window) {
                // Back to state 3 with the detour done, so the next call takes the Send branch
                // below.
                state = 3;
                toSave = false;
            } else if (state == 3 && modal == &window && !window.Running()) {
                // The state is left as it is: it advances only when the offer box appears.
                Click(window.sendButton);
            } else if (state == 5 && modal == &window && !window.Running()) {
                Click(window.doneButton);
                return false;
            }
            return true;
        }, 60000));
        // OK wrote the message file again.
        QCOMPARE(ReadFile(folder->Path() + "/note.msg") != before, settingsSaved);
        // Three boxes: cancel, offer, success. The five copies in all are one before the cancel
        // plus the two resumed, which makes three.
        QCOMPARE(boxes.size(), 3);
        QCOMPARE(boxes[0], QStringLiteral("Message transmission canceled"));
        QVERIFY2(boxes[1].startsWith(QStringLiteral("The last run of note to ada@example.test")), qPrintable(boxes[1]));
        QCOMPARE(boxes[2], QStringLiteral("Message Sent Successfully"));
        QCOMPARE(CountFiles(smtpFolder.Path(), ".eml") - sentBefore, 3);
    }

    // The progress names the copy on the wire; after Cancel the window says that copy is being
    // finished, and the end says what went and what Send can resume.
    void cancelSaysWhatIsFinishedAndWhatIsLeft()
    {
        CSendDlg window(settings);
        window.listName = list;
        window.OnInitDialog();
        window.toEdit->setText(QStringLiteral("ada@example.test, alan@example.test, grace@example.test"));
        int state = 0;
        QString copy, finishing, text, detail;
        QVERIFY(RunScript(window, [&] {
            QWidget* modal = QApplication::activeModalWidget();
            auto* box = qobject_cast<QMessageBox*>(modal);
            // The window's status label is found by object name on every call.
            auto* status = window.findChild<QLabel*>(QStringLiteral("status"));
            if (state == 0 && Showing(&window)) {
                Click(window.sendButton);
                state = 1;
            } else if (auto* progress = CopyProgress(); state == 1 && progress) {
                // Waits until the copy label has text, so it names the first copy before Cancel is
                // clicked.
                copy = progress->findChild<QLabel*>(QStringLiteral("copy"))->text();
                if (copy.isEmpty())
                    return true;
                Click(progress->CancelButton());
                state = 2;
            } else if (state == 2 && status->isVisible()) {
                // The status is kept only if the run is still going; an empty string here makes
                // the comparison below fail.
                finishing = window.Running() ? status->text() : QString();
                state = 3;
            } else if ((state == 2 || state == 3) && box) {
                text = box->text();
                detail = box->informativeText();
                PressKeys(box, {"Return"});
                state = 4;
            } else if (state == 4 && modal == &window && !window.Running()) {
                // If the status is still visible once the run is over, " still shown" is appended,
                // so the comparison also catches a status left behind.
                finishing += status->isVisible() ? " still shown" : "";
                Click(window.doneButton);
                return false;
            }
            return true;
        }, 40000));
        QCOMPARE(copy, QStringLiteral("Copy 1 of 3"));
        QCOMPARE(finishing, QString::fromUtf8("Canceled: finishing copy 1 of 3\u2026"));
        QCOMPARE(text, QStringLiteral("Message transmission canceled"));
        QCOMPARE(detail, QStringLiteral("Copies accepted: 1. Copies left: 2; Send offers to resume them."));
    }

    // A server that cannot be reached, or that does not speak TLS where TLS was asked for: the
    // box keeps the program's words and says beneath them what happened, as the log does.
    void connectionFailuresSayWhatHappened_data()
    {
        QTest::addColumn<QString>("server");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("detail");
        // A port the helper reports as closed, for the refused-connection row.
        const QString closed = QString::number(ClosedPort());
        const QString plain = QString::number(smtp.Port());
        QTest::newRow("refused port") << "127.0.0.1:" + closed << "Unable to connect to server"
                                      << "127.0.0.1:" + closed + ": connection refused";
        // The .invalid top-level name never resolves, so the lookup itself fails.
        QTest::newRow("no such host") << "nosuchhost.invalid:" + closed << "Unable to connect to server"
                                      << "nosuchhost.invalid: no such host";
        // smtps asks for TLS from the first byte, but the child server speaks plain SMTP on its
        // port, so the handshake fails.
        QTest::newRow("TLS to a plain port")
            << "smtps://127.0.0.1:" + plain << "The secure connection to 127.0.0.1 failed: wrong version number"
            << "127.0.0.1 does not speak TLS on port " + plain +
                   ": use STARTTLS (smtp+starttls://) or the server's TLS port";
    }

    void connectionFailuresSayWhatHappened()
    {
        QFETCH(QString, server);
        QFETCH(QString, text);
        QFETCH(QString, detail);
        const std::string dir = folder->Path();
        // Writes club.lst in the scratch folder with this row's server as the second line,
        // followed by a host line, the user, the password and the message path.
        WriteFile(dir + "/club.lst", "0\r\n" + server.toStdString() + "\r\n127.0.0.1\r\n" + kUser + "\r\n" +
                                         kPassword + "\r\n" + dir + "/note.msg");
        // An empty log, so the check at the end sees only this run's line.
        WriteFile(dir + "/club.log", "");
        CSendDlg window(settings);
        window.listName = list;
        window.OnInitDialog();
        window.toEdit->setText(QStringLiteral("ada@example.test"));
        int state = 0;
        QString shown, beneath;
        QVERIFY(RunScript(window, [&] {
            QWidget* modal = QApplication::activeModalWidget();
            if (state == 0 && Showing(&window)) {
                Click(window.sendButton);
                state = 1;
            } else if (auto* box = qobject_cast<QMessageBox*>(modal); state == 1 && box && Showing(box)) {
                shown = box->text();
                beneath = box->informativeText();
                PressKeys(box, {"Return"});
                state = 2;
            } else if (state == 2 && modal == &window && !window.Running()) {
                Click(window.doneButton);
                return false;
            }
            return true;
        }, 30000));
        QCOMPARE(shown, text);
        QCOMPARE(beneath, detail);
        // The log line repeats the box, for example "\r\nUnable to connect to server:
        // nosuchhost.invalid: no such host\r\n".
        QCOMPARE(QString::fromStdString(ReadFile(dir + "/club.log")), "\r\n" + text + ": " + detail + "\r\n");
    }

    // The question after a cancelled run names its three answers; Escape, the close box and its
    // Cancel each leave it without sending anything.
    void dismissingTheResumeQuestionSendsNothing_data()
    {
        QTest::addColumn<QString>("how");
        QTest::addColumn<bool>("changed");   // the message file, after the run: it cannot be resumed
        QTest::newRow("Escape") << "escape" << false;
        QTest::newRow("close box") << "close box" << false;
        QTest::newRow("Cancel button") << "button" << false;
        // The message is rewritten after the cancelled run, so Resume is no longer among the
        // choices.
        QTest::newRow("Escape, message changed") << "escape" << true;
    }

    void dismissingTheResumeQuestionSendsNothing()
    {
        QFETCH(QString, how);
        QFETCH(bool, changed);
        CSendDlg window(settings);
        window.listName = list;
        window.OnInitDialog();
        window.toEdit->setText(QStringLiteral("ada@example.test, alan@example.test, grace@example.test"));
        int state = 0;
        QStringList boxes, choices;
        QPointer<QMessageBox> answered;
        // Becomes false if a progress window is still around at the end.
        bool quietAfter = true;
        QVERIFY(RunScript(window, [&] {
            QWidget* modal = QApplication::activeModalWidget();
            auto* box = qobject_cast<QMessageBox*>(modal);
            if (state == 0 && Showing(&window)) {
                Click(window.sendButton);
                state = 1;
            } else if (auto* progress = CopyProgress(); state == 1 && progress) {
                Click(progress->CancelButton());
                state = 2;
            } else if (state == 2 && box && box != answered) {
                boxes << box->text();
                answered = box;
                PressKeys(box, {"Return"});
                state = 3;
            } else if (state == 3 && modal == &window && !window.Running()) {
                // A different body, written between the two Sends.
                if (changed)
                    WriteFile(folder->Path() + "/note.msg",
                              "From: Club <club@example.test>\r\nTo: \r\nSubject: Note\r\n\r\nHello again\r\n");
                Click(window.sendButton);
                state = 4;
            } else if (state == 4 && box && box != answered && Showing(box)) {
                boxes << box->text().section(QLatin1Char('\n'), 0, 0);
                // Button texts in the box's own order, compared below against the expected
                // choices.
                for (QAbstractButton* button : box->buttons())
                    choices << button->text();
                answered = box;
                if (how == "escape")
                    PressKeys(box, {"Escape"});
                else if (how == "close box")
                    CloseBox(box);
                else
                    for (QAbstractButton* button : box->buttons())
                        if (button->text() == QLatin1String("Cancel"))
                            Click(button);
                // Any box after this is one the dismissal should not have caused.
                state = 5;
            } else if (state == 5 && box && box != answered) {
                boxes << box->text();   // a run that should not have started
                answered = box;
                PressKeys(box, {"Return"});
            } else if (state == 5 && modal == &window && !window.Running()) {
                // Checked just before Done, after any run the dismissal might have started.
                quietAfter = !TopLevel<CProgressDlg>();
                Click(window.doneButton);
                return false;
            }
            return true;
        }, 60000));
        // Two boxes: the cancel and the offer. A third would come from a run started by the
        // dismissal.
        QCOMPARE(boxes.size(), 2);
        QCOMPARE(boxes[0], QStringLiteral("Message transmission canceled"));
        QVERIFY2(boxes[1].startsWith(QStringLiteral("The last run of note to ada@example.test")), qPrintable(boxes[1]));
        if (changed)
            QCOMPARE(choices, (QStringList{"Send to everyone again", "Cancel"}));
        else
            QCOMPARE(choices, (QStringList{"Resume (2 copies left)", "Send to everyone again", "Cancel"}));
        QVERIFY(quietAfter);
        // Only the copy taken before the cancel reached the server.
        QCOMPARE(CountFiles(smtpFolder.Path(), ".eml") - sentBefore, 1);
    }

    // Send, Cancel, Send, Resume: the resumed run reads the list file again, and the settings
    // still show each definition once.
    void resumingKeepsEachDefinitionOnce()
    {
        // The list now defines note and news; resuming must not add either of them a second time.
        WriteTwoDefinitions();
        CSendDlg window(settings);
        window.listName = list;
        window.OnInitDialog();
        window.toEdit->setText(QStringLiteral("ada@example.test, alan@example.test"));
        int state = 0;
        QStringList boxes;
        QString shown;
        QPointer<QMessageBox> answered;
        QVERIFY(RunScript(window, [&] {
            QWidget* modal = QApplication::activeModalWidget();
            auto* box = qobject_cast<QMessageBox*>(modal);
            if (state == 0 && Showing(&window)) {
                Click(window.sendButton);
                state = 1;
            } else if (auto* progress = CopyProgress(); state == 1 && progress) {
                Click(progress->CancelButton());
                state = 2;
            } else if (box && box != answered && state >= 2 && state <= 4) {
                boxes << box->text().section(QLatin1Char('\n'), 0, 0);
                answered = box;
                PressKeys(box, {"Return"});   // OK, Resume, OK
                ++state;
            } else if (state == 3 && modal == &window && !window.Running()) {
                // As in the other resume tests, the state advances only when the offer appears.
                Click(window.sendButton);
            } else if (state == 5 && modal == &window && !window.Running()) {
                Click(window.settingsButton);
                state = 6;
            } else if (auto* dialog = TopLevel<CSettingsDlg>(); state == 6 && dialog && modal == dialog) {
                // The settings dialog's definition list, read just before Escape closes it.
                shown = Items(dialog->findChild<QListWidget*>(QStringLiteral("messageList")));
                PressKeys(dialog, {"Escape"});
                state = 7;
            } else if (state == 7 && modal == &window) {
                Click(window.doneButton);
                return false;
            }
            return true;
        }, 60000));
        QCOMPARE(boxes.size(), 3);
        QCOMPARE(boxes[2], QStringLiteral("Message Sent Successfully"));
        // Both definitions, each once, both in the settings and in the window's combo.
        QCOMPARE(shown, QStringLiteral("note, news"));
        QCOMPARE(window.messageCombo->count(), 2);
        // One copy before the cancel and one resumed.
        QCOMPARE(CountFiles(smtpFolder.Path(), ".eml") - sentBefore, 2);
    }

    // A run cancelled while its only copy was on the wire: the copy was taken, nothing is left,
    // and Send starts a new run without offering to resume one that --resume would find done.
    void aRunWithNothingLeftIsNotOffered()
    {
        CSendDlg window(settings);
        window.listName = list;
        window.OnInitDialog();
        window.toEdit->setText(QStringLiteral("ada@example.test"));
        int state = 0;
        QStringList boxes;
        QPointer<QMessageBox> answered;
        QVERIFY(RunScript(window, [&] {
            QWidget* modal = QApplication::activeModalWidget();
            auto* box = qobject_cast<QMessageBox*>(modal);
            if (state == 0 && Showing(&window)) {
                Click(window.sendButton);
                state = 1;
            } else if (auto* progress = CopyProgress(); state == 1 && progress) {
                Click(progress->CancelButton());
                state = 2;
            } else if (box && box != answered && state >= 2) {
                boxes << box->text().section(QLatin1Char('\n'), 0, 0);
                answered = box;
                // Answers the offer, if one comes, with its default: what the old window did.
                PressKeys(box, {"Return"});
                ++state;
            } else if (state == 3 && modal == &window && !window.Running()) {
                Click(window.sendButton);
                state = 4;
            } else if (state == 5 && modal == &window && !window.Running()) {
                Click(window.doneButton);
                return false;
            } else if (state == 6 && modal == &window && !window.Running()) {
                Click(window.doneButton);
                return false;
            }
            return true;
        }, 40000));
        // No offer: the second Send went straight into a new run.
        QCOMPARE(boxes, (QStringList{"Message transmission canceled", "Message Sent Successfully"}));
        QCOMPARE(CountFiles(smtpFolder.Path(), ".eml") - sentBefore, 2);
    }

    // Settings, Delete, then Cancel: the definition is back the next time, and the next OK
    // writes a list file that still names it.
    void settingsCancelTakesBackAddAndDelete_data()
    {
        QTest::addColumn<QString>("how");
        QTest::newRow("Escape") << "escape";
        QTest::newRow("Cancel button") << "button";
        QTest::newRow("close box") << "close box";
    }

    void settingsCancelTakesBackAddAndDelete()
    {
        QFETCH(QString, how);
        // Two definitions, so that after Delete one row is left to show.
        WriteTwoDefinitions();
        CSendDlg window(settings);
        window.listName = list;
        window.OnInitDialog();
        int state = 0;
        QString afterDelete, reopened;
        QVERIFY(RunScript(window, [&] {
            QWidget* modal = QApplication::activeModalWidget();
            auto* dialog = TopLevel<CSettingsDlg>();
            // Null while no settings dialog is open.
            auto* items = dialog ? dialog->findChild<QListWidget*>(QStringLiteral("messageList")) : nullptr;
            if (state == 0 && Showing(&window)) {
                Click(window.settingsButton);
                state = 1;
            } else if (state == 1 && dialog && modal == dialog) {
                Click(dialog->findChild<QPushButton*>(QStringLiteral("deleteMessage")));
                state = 2;
            } else if (state == 2 && items && items->count() == 1) {
                afterDelete = Items(items);
                if (how == "escape")
                    PressKeys(dialog, {"Escape"});
                else if (how == "close box")
                    CloseBox(dialog);
                else
                    Click(dialog->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Cancel));
                state = 3;
            } else if (state == 3 && modal == &window && !dialog) {
                Click(window.settingsButton);
                state = 4;
            } else if (state == 4 && dialog && modal == dialog) {
                reopened = Items(items);
                // OK writes the list file, which is checked after the loop.
                Click(dialog->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok));
                state = 5;
            } else if (state == 5 && modal == &window && !dialog) {
                Click(window.doneButton);
                return false;
            }
            return true;
        }, 30000));
        QCOMPARE(afterDelete, QStringLiteral("news"));
        QCOMPARE(reopened, QStringLiteral("note, news"));
        QCOMPARE(window.messageCombo->count(), 2);
        // OK wrote the list file again, with both definitions.
        const std::string written = ReadFile(list.toStdString());
        QVERIFY2(written.find("/note.msg") != std::string::npos && written.find("/news.msg") != std::string::npos,
                 written.c_str());
    }

    // The program as a user starts it on this display, with Qt's own options before its tokens:
    // the window sends by itself and closes.
    void qtOptionsAreTakenWithAWindow()
    {
        const std::string dir = folder->Path();
        // A style sheet file, passed below with Qt's -stylesheet option.
        WriteFile(dir + "/look.qss", "QPushButton { color: navy; }\n");
        QProcess program;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // Home, config and state directories inside the scratch folder keep the child process away
        // from the user's own files.
        environment.insert(QStringLiteral("HOME"), QString::fromStdString(dir));
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), QString::fromStdString(dir + "/config"));
        environment.insert(QStringLiteral("XDG_STATE_HOME"), QString::fromStdString(dir + "/state"));
        std::filesystem::create_directory(dir + "/runtime");
        // Owner-only permissions, since Qt expects its runtime directory to be private to its
        // user.
        std::filesystem::permissions(dir + "/runtime", std::filesystem::perms::owner_all);
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), QString::fromStdString(dir + "/runtime"));
        // Removed so the platform comes only from the -platform option on the command line.
        environment.remove(QStringLiteral("QT_QPA_PLATFORM"));
        program.setProcessEnvironment(environment);
        // Qt's options come first, then the program's own arguments: the list path, one address
        // and the message name.
        program.start(QStringLiteral(QUILLET_BINARY),
                      {"-platform", "xcb", "-style", "Fusion", "-stylesheet", QString::fromStdString(dir + "/look.qss"),
                       list, "ada@example.test", "note"});
        // Waits up to 60000 ms for the program to finish; false on a timeout.
        QVERIFY(program.waitForFinished(60000));
        // The program's own texts on standard error all begin so (a sanitizer may add its own).
        const QString errors = QString::fromLocal8Bit(program.readAllStandardError());
        QVERIFY2(!errors.contains(QLatin1String("quillet:")), qPrintable(errors));
        // Exit code 0 and one stored copy: the window sent its copy and closed by itself.
        QCOMPARE(program.exitCode(), 0);
        QCOMPARE(CountFiles(smtpFolder.Path(), ".eml") - sentBefore, 1);
    }

    // The manager moves a shown window (as it places one, or as the user drags its title): a
    // click made at once, before Qt has heard of the move, still lands on the button.
    void aClickFollowsAWindowTheManagerMoved()
    {
        QDialog dialog;
        // A plain dialog with one button, kept apart from the program's windows.
        auto* button = new QPushButton(QStringLiteral("Here"), &dialog);
        (new QVBoxLayout(&dialog))->addWidget(button);
        dialog.resize(240, 120);
        int clicks = 0;
        connect(button, &QPushButton::clicked, [&] { ++clicks; });
        int state = 0;
        bool moved = false;
        QVERIFY(RunScript(dialog, [&] {
            if (state == 0 && Showing(&dialog)) {
                // The target is 400 by 300 pixels from the frame's current top-left corner.
                const QPoint to = dialog.frameGeometry().topLeft() + QPoint(400, 300);
                // --sync makes the move wait until the window has actually moved before the click
                // is sent.
                moved = XdoTool({"windowmove", "--sync", WindowId(&dialog), QString::number(to.x()),
                                 QString::number(to.y())});
                // Clicked at once, before Qt has handled any move event.
                Click(button);
                state = 1;
            } else if (state == 1 && clicks > 0) {
                // accept ends the dialog's modal loop; returning false ends the script.
                dialog.accept();
                return false;
            }
            return true;
        }, 20000));
        QVERIFY(moved);
        QCOMPARE(clicks, 1);
    }

    // Keys typed right after a click on a field land in that field: the manager holds a click
    // until it has focused and raised the window, and the keys must not overtake it.
    void keysAfterAClickGoToTheFieldClicked()
    {
        QDialog dialog;
        auto* layout = new QVBoxLayout(&dialog);
        // The two fields are clicked in turn, and each click gets one digit typed right after it.
        QLineEdit* fields[2] = {new QLineEdit(&dialog), new QLineEdit(&dialog)};
        layout->addWidget(fields[0]);
        layout->addWidget(fields[1]);
        int round = 0;
        bool inputSent = true;
        QVERIFY(RunScript(dialog, [&] {
            // Each round's key reaches the application before the next click, wherever it lands.
            if (!Showing(&dialog) || fields[0]->text().size() + fields[1]->text().size() < round)
                return true;
            // Ten rounds, digits 0 to 9.
            if (round == 10) {
                dialog.accept();
                return false;
            }
            // Even rounds go to the first field and odd rounds to the second.
            QLineEdit* field = fields[round % 2];
            // With &&, the digit is typed only if the click was sent.
            inputSent &= Click(field) && Type(field, QString::number(round));
            ++round;
            return true;
        }, 30000));
        QVERIFY(inputSent);
        // The even digits in the first field and the odd ones in the second, each in order.
        QCOMPARE(fields[0]->text() + " " + fields[1]->text(), QStringLiteral("02468 13579"));
    }

    // F1 opens the about box; Tab reaches a link, and Space and Enter open it without closing
    // the box; Escape closes it.
    void aboutBoxLinksOpenFromTheKeyboard()
    {
        QStringList opened;
        // Links call this opener instead of launching anything; it records the URL and reports
        // success.
        CHyperlinkCtrl::SetOpener([&](const QUrl& url) {
            opened << url.toString();
            return true;
        });
        CSendDlg window(settings);
        window.listName = list;
        window.OnInitDialog();
        int state = 0;
        bool stayedOpen = false;
        QString productText;
        QVERIFY(RunScript(window, [&] {
            QWidget* modal = QApplication::activeModalWidget();
            if (state == 0 && Showing(&window)) {
                PressKeys(&window, {"F1"});
                state = 1;
            } else if (state == 1 && modal && modal != &window && Showing(modal)) {
                // Tab to the first link and Space opens it; Tab to the second and Return opens it.
                PressKeys(modal, {"Tab", "space", "Tab", "Return"});
                state = 2;
            } else if (state == 2 && opened.size() == 2) {
                // Both links opened and the box is still up, so neither key closed it.
                stayedOpen = modal && modal != &window && modal->isVisible();
                if (auto* product = modal ? modal->findChild<QLabel*>(QStringLiteral("productText")) : nullptr)
                    productText = product->text();
                PressKeys(modal, {"Escape"});
                state = 3;
            } else if (state == 3 && modal == &window) {
                Click(window.doneButton);
                return false;
            }
            return true;
        }, 20000));
        // Reset before the comparisons: a failing QCOMPARE returns at once and would otherwise
        // leave the opener holding a reference to this function's list.
        CHyperlinkCtrl::SetOpener({});
        QCOMPARE(opened.size(), 2);
        // The first link is a web address, the second a mail address.
        QVERIFY(opened[0].startsWith(QLatin1String("https://")));
        QVERIFY(opened[1].startsWith(QLatin1String("mailto:")));
        QVERIFY(stayedOpen);
        QCOMPARE(productText, QStringLiteral("Quillet for Linux\nVersion 3.6"));
    }

private:
    // The list file with a second definition after the first.
    void WriteTwoDefinitions()
    {
        // Must follow init, which wrote the list file that this appends to.
        const std::string dir = folder->Path();
        WriteFile(dir + "/news.msg", "From: Club <club@example.test>\r\nTo: \r\nSubject: News\r\n\r\nNews\r\n");
        // Appends the second message path on its own line after the existing contents.
        WriteFile(list.toStdString(), ReadFile(list.toStdString()) + "\r\n" + dir + "/news.msg");
    }

    // In-memory settings shared by every window the tests build.
    CMemorySettingsStore settings;
    // Lives as long as the test object, so copies pile up across tests; hence each test's
    // baseline.
    CScratchFolder smtpFolder;
    // Every copy is answered 4 s after its data: time enough for the input to land while the
    // first is in flight, even on a loaded machine.
    CChildServer smtp{"smtp_server.py",
                      {"--folder", smtpFolder.Path(), "--user", kUser, "--password", kPassword, "--data-delay", "4"}};
    // Recreated in init and dropped in cleanup, so each test gets a fresh folder.
    std::unique_ptr<CScratchFolder> folder;
    QString list;
    // The number of .eml files on the server when the current test began.
    int sentBefore = 0;
};

// QTEST_MAIN creates the QApplication and runs the slots in order. The .moc include is needed
// because the Q_OBJECT class is declared in this .cpp file.
QTEST_MAIN(WindowX11Test)
#include "window_x11_test.moc"
