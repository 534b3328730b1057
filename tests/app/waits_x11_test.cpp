// The main window while a run waits before its first copy, on a real X server (Xvfb) under a
// window manager, driven through it: a password command that hangs and an SMTP server that takes
// the connection but never greets. The progress window is up with what the run waits for, the
// main window repaints when the manager resizes it, and Cancel (clicked through the X server)
// ends the wait; afterwards the window takes clicks again. Also what a run's outcome says about
// the do-not-send list and about the copies left after Cancel.
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QtTest>

#include <chrono>
#include <filesystem>
#include <memory>

#include "progress_dlg.h"
#include "register_texts.h"
#include "send_dlg.h"
#include "settings_dlg.h"
#include "storage/settings_store.h"
#include "support/club_list.h"
#include "support/process_ended.h"
#include "support/scratch_folder.h"
#include "support/loopback.h"
#include "support/test_files.h"
#include "support/x11_input.h"
#include "support/child_server.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kUser = "mailer";
constexpr const char* kPassword = "s3cret";
// How long a wait may take to show before the test gives up on it (a loaded machine is slow).
constexpr auto kShowLimit = std::chrono::seconds(20);

// Whether `window` shows a label saying `text`.
bool Says(QWidget* window, const QString& text)
{
    for (QLabel* label : window->findChildren<QLabel*>())
        if (label->isVisible() && label->text() == text)
            return true;
    return false;
}

}  // namespace

class WaitsX11Test : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        RegisterTexts();
        RequireWindowSystem();
        QVERIFY2(smtp.Port() != 0, smtp.Failure().c_str());
    }

    void init()
    {
        folder = std::make_unique<CScratchFolder>();
        const std::string dir = folder->Path();
        // This test's journals and do-not-send list, apart from every other test's and the user's.
        qputenv("XDG_STATE_HOME", QByteArray::fromStdString(dir + "/state"));
        qputenv("XDG_DATA_HOME", QByteArray::fromStdString(dir + "/data"));
        WriteNote(dir);
        settings.values.clear();
        settings.texts.clear();
        sentBefore = CountFiles(smtpFolder.Path(), ".eml");
    }

    void cleanup() { folder.reset(); }

    // Send with a password command that never ends: "Getting the password…" with Cancel at
    // once, the window answers meanwhile, and Cancel stops the command with what it started.
    void aHangingPasswordCommandIsShownAndCancelled()
    {
        const std::string pidFile = *folder / "pid";
        settings.Write(kPasswordCommand, "sleep 100 & echo $! >'" + pidFile + ".part' && mv '" + pidFile + ".part' '" +
                                             pidFile + "'; wait");
        CSendDlg window(settings);
        window.listName = WriteList("127.0.0.1:" + std::to_string(smtp.Port()));
        window.OnInitDialog();
        window.toEdit->setText(QStringLiteral("ada@example.test"));
        CWaitScript script(window);
        script.shown = [&](CProgressDlg* progress) {
            return Says(progress, QStringLiteral("Getting the password\u2026")) && !ReadFile(pidFile).empty();
        };
        script.cancel = true;
        script.over = [&] { return ProcessEnded(pidFile); };
        QVERIFY2(RunScript(window, [&] { return script.Step(); }, 90000), qPrintable(script.Stuck()));
        script.Verify();
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(script.boxText, QStringLiteral("Message transmission canceled"));
        QVERIFY2(ProcessEnded(pidFile), "the command's sleep still runs");
        QCOMPARE(CountFiles(smtpFolder.Path(), ".eml"), sentBefore);
    }

    // A server that takes the connection and never greets: the wait is shown from the start,
    // naming the server, and ends by Cancel at once, or at the time limit with a text that says
    // which server did not greet for how long.
    void aServerThatNeverGreets_data()
    {
        QTest::addColumn<bool>("cancel");
        QTest::newRow("Cancel") << true;
        QTest::newRow("time limit") << false;
    }

    void aServerThatNeverGreets()
    {
        QFETCH(bool, cancel);
        CSilentListener silent;
        QVERIFY(silent.port != 0);
        const QString server = QStringLiteral("127.0.0.1:%1").arg(silent.port);
        CSendDlg window(settings);
        window.listName = WriteList(server.toStdString());
        window.OnInitDialog();
        window.toEdit->setText(QStringLiteral("ada@example.test"));
        CTransportLimits limits;
        limits.replyWait = std::chrono::seconds(8);
        if (!cancel)
            window.context->smtpSession.SetLimits(limits);
        CWaitScript script(window);
        script.shown = [&](CProgressDlg* progress) {
            return Says(progress, QStringLiteral("Connected to %1: waiting for its greeting\u2026").arg(server));
        };
        script.cancel = cancel;
        // A window that never shows the wait would wait out the greeting: the connection is reset.
        script.giveUp = [&] { silent.Close(); };
        QVERIFY2(RunScript(window, [&] { return script.Step(); }, 90000), qPrintable(script.Stuck()));
        script.Verify();
        if (QTest::currentTestFailed())
            return;
        if (cancel) {
            QCOMPARE(script.boxText, QStringLiteral("Message transmission canceled"));
        } else {
            QCOMPARE(script.boxText, QStringLiteral("Server didn't respond"));
            QCOMPARE(script.boxDetail, QStringLiteral("%1: no greeting within 8 seconds").arg(server));
        }
    }

    // The do-not-send list's count goes with what a run did, never beneath why it failed.
    void theSkippedCountGoesWithTheOutcomeOnly_data()
    {
        QTest::addColumn<bool>("reachable");
        QTest::addColumn<QString>("text");
        QTest::newRow("sent") << true
                              << "Message Sent Successfully\n1 recipient(s) on the do-not-send list were skipped.";
        QTest::newRow("failed") << false << "Unable to connect to server";
    }

    void theSkippedCountGoesWithTheOutcomeOnly()
    {
        QFETCH(bool, reachable);
        QFETCH(QString, text);
        std::filesystem::create_directories(*folder / "data/quillet");
        WriteFile(*folder / "data/quillet/do-not-send.txt", "bob@example.test\tunsubscribed\t2026-01-05\n");
        const int port = reachable ? smtp.Port() : ClosedPort();
        CSendDlg window(settings);
        window.listName = WriteList("127.0.0.1:" + std::to_string(port));
        window.OnInitDialog();
        window.toEdit->setText(QStringLiteral("ada@example.test, bob@example.test"));
        QString shown;
        int state = 0;
        QVERIFY(RunScript(window, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (state == 0 && Showing(&window)) {
                Click(window.sendButton);
                state = 1;
            } else if (state == 1 && box && Showing(box)) {
                shown = box->text();
                PressKeys(box, {"Return"});
                state = 2;
            } else if (state == 2 && QApplication::activeModalWidget() == &window && !window.Running()) {
                Click(window.doneButton);
                return false;
            }
            return true;
        }, 60000));
        QCOMPARE(shown, text);
        QCOMPARE(CountFiles(smtpFolder.Path(), ".eml") - sentBefore, reachable ? 1 : 0);
    }

    // Cancel while the only copy is on the wire: it is finished and taken, so the window says how
    // many were accepted and offers no resuming of the none left.
    void aCancelledRunWithNothingLeftOffersNoResuming()
    {
        CSendDlg window(settings);
        window.listName = WriteList("127.0.0.1:" + std::to_string(smtp.Port()));
        window.OnInitDialog();
        window.toEdit->setText(QStringLiteral("ada@example.test"));
        QString text, detail;
        int state = 0;
        QVERIFY(RunScript(window, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            auto* progress = TopLevel<CProgressDlg>();
            auto* copy = progress ? progress->findChild<QLabel*>(QStringLiteral("copy")) : nullptr;
            if (state == 0 && Showing(&window)) {
                Click(window.sendButton);
                state = 1;
            } else if (state == 1 && copy && !copy->text().isEmpty()) {
                Click(progress->CancelButton());
                state = 2;
            } else if (state == 2 && box && Showing(box)) {
                text = box->text();
                detail = box->informativeText();
                PressKeys(box, {"Return"});
                state = 3;
            } else if (state == 3 && QApplication::activeModalWidget() == &window && !window.Running()) {
                Click(window.doneButton);
                return false;
            }
            return true;
        }, 60000));
        QCOMPARE(text, QStringLiteral("Message transmission canceled"));
        QCOMPARE(detail, QStringLiteral("Copies accepted: 1."));
        QCOMPARE(CountFiles(smtpFolder.Path(), ".eml") - sentBefore, 1);
    }

private:
    // Send, then the wait as the user meets it: the progress window up saying what it waits for
    // (`shown`), the main window greyed out and repainting, Cancel clicked (`cancel`) or the wait
    // left to end by itself; the box that ends the run read and answered; `over` awaited; and
    // Settings then opens as ever. A wait not shown within kShowLimit is given up on (`giveUp`
    // ends it), which fails the test rather than hanging it.
    struct CWaitScript {
        explicit CWaitScript(CSendDlg& window) : window(window) {}

        bool Step()
        {
            QWidget* modal = QApplication::activeModalWidget();
            auto* box = qobject_cast<QMessageBox*>(modal);
            switch (state) {
            case kSend:
                if (!Showing(&window))
                    return true;
                inputSent &= Click(window.sendButton);
                sentAt = Clock::now();
                state = kShown;
                return true;
            case kShown:
                if (box) {   // the run ended before its wait was shown
                    state = kBox;
                    return Step();
                }
                if (auto* progress = TopLevel<CProgressDlg>(); progress && Showing(progress) && shown(progress)) {
                    waitShown = true;
                    greyedOut = !window.settingsButton->isEnabled();
                    windowAnswers = RepaintsWhenResized(&window);
                    progressAnswers = RepaintsWhenResized(progress);
                    if (cancel)
                        inputSent &= Click(progress->CancelButton());
                    state = kBox;
                } else if (Clock::now() - sentAt > kShowLimit) {
                    if (giveUp)
                        giveUp();
                    state = kBox;
                }
                return true;
            case kBox:
                if (!box || !Showing(box))
                    return true;
                boxText = box->text();
                boxDetail = box->informativeText();
                inputSent &= PressKeys(box, {"Return"});
                boxAt = Clock::now();
                state = kOver;
                return true;
            case kOver:
                if (modal != &window || window.Running() || (over && !over() && Clock::now() - boxAt < kShowLimit))
                    return true;
                inputSent &= Click(window.settingsButton);
                state = kSettings;
                return true;
            case kSettings:
                if (auto* dialog = TopLevel<CSettingsDlg>(); dialog && modal == dialog) {
                    settingsOpened = true;
                    inputSent &= PressKeys(dialog, {"Escape"});
                    state = kDone;
                }
                return true;
            case kDone:
                if (modal != &window)
                    return true;
                inputSent &= Click(window.doneButton);
                return false;
            }
            return false;
        }

        void Verify() const
        {
            QVERIFY(inputSent);
            QVERIFY2(waitShown, qPrintable(QStringLiteral("the wait was not shown; the run ended with \"%1\"").arg(boxText)));
            QVERIFY(greyedOut);
            QVERIFY2(windowAnswers, "the main window did not repaint while the run waited");
            QVERIFY2(progressAnswers, "the progress window did not repaint while the run waited");
            QVERIFY(settingsOpened);
        }

        QString Stuck() const { return QStringLiteral("stopped at step %1, box \"%2\"").arg(state).arg(boxText); }

        CSendDlg& window;
        std::function<bool(CProgressDlg*)> shown;
        std::function<bool()> over;
        std::function<void()> giveUp;
        bool cancel = false;
        enum { kSend, kShown, kBox, kOver, kSettings, kDone } state = kSend;
        Clock::time_point sentAt, boxAt;
        bool inputSent = true, waitShown = false, greyedOut = false, windowAnswers = false, progressAnswers = false,
             settingsOpened = false;
        QString boxText, boxDetail;
    };

    // The list file for `server`, with the login and the note.
    QString WriteList(const std::string& server)
    {
        const std::string list = *folder / "club.lst";
        WriteFile(list, "0\r\n" + server + "\r\n127.0.0.1\r\n" + kUser + "\r\n" + kPassword + "\r\n" + (*folder / "note.msg"));
        return QString::fromStdString(list);
    }

    CMemorySettingsStore settings;
    CScratchFolder smtpFolder;
    // Every copy is answered 4 s after its data: time enough to press Cancel while it is on the wire.
    CChildServer smtp{"smtp_server.py",
                      {"--folder", smtpFolder.Path(), "--user", kUser, "--password", kPassword, "--data-delay", "4"}};
    std::unique_ptr<CScratchFolder> folder;
    int sentBefore = 0;
};

QTEST_MAIN(WaitsX11Test)
#include "waits_x11_test.moc"
