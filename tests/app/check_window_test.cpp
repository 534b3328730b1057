// The check before sending in the window, on a real X server (Xvfb with openbox) driven through it
// as a user would, against a real DNS server (unbound, tests/check/test_dns.h) and a real SMTP
// server: "Check…" shows the findings and sends nothing; the settings dialog turns "Check before
// sending" on; then Send asks first when something is amiss, Cancel sends nothing, "Send anyway"
// sends, and a clean check sends without asking.
#include <QApplication>
#include <QCheckBox>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QTabBar>
#include <QTabWidget>
#include <QtTest>

#include <memory>

#include "check/test_dns.h"
#include "check_dlg.h"
#include "register_texts.h"
#include "send_dlg.h"
#include "settings_dlg.h"
#include "storage/settings_store.h"
#include "support/accessible_names.h"
#include "support/scratch_folder.h"
#include "support/test_files.h"
#include "support/x11_input.h"
#include "support/child_server.h"

namespace {

// These credentials go both into the list file and to the SMTP server child, so a login succeeds
// only while both use these same constants.
constexpr const char* kUser = "club";
constexpr const char* kPassword = "s3cret";

}  // namespace

// Qt runs the private slots in order: initTestCase sets up the environment and the list file once,
// then each test slot builds its own send window on the shared settings store, DNS server and SMTP
// server.
class CheckWindowTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        RegisterTexts();
        RequireWindowSystem();
        QVERIFY2(smtp.Port() != 0, smtp.Failure().c_str());
        QVERIFY2(dns.Started(), dns.Failure().c_str());
        // Set before any window exists, so every check in this process asks the test's DNS server.
        qputenv("QUILLET_DNS", QByteArray::fromStdString(dns.Server()));
        const std::string dir = folder.Path();
        // The state and data folders sit inside the scratch folder, so files the program writes
        // there go nowhere outside the test.
        qputenv("XDG_STATE_HOME", QByteArray::fromStdString(dir + "/state"));
        qputenv("XDG_DATA_HOME", QByteArray::fromStdString(dir + "/data"));
        WriteFile(dir + "/news.msg", "From: News <news@good.test>\r\nTo: \r\nSubject: News\r\n\r\nHello\r\n");
        // The list names the child SMTP server's port and the same user and password it was
        // started with, and points at news.msg as the message.
        WriteFile(dir + "/club.lst", "0\r\n127.0.0.1:" + std::to_string(smtp.Port()) + "\r\n127.0.0.1\r\n" + kUser +
                                         "\r\n" + kPassword + "\r\n" + dir + "/news.msg");
        list = QString::fromStdString(dir + "/club.lst");
    }

    // Check… shows what the DNS said, in a window of its own, and sends nothing.
    void checkShowsTheFindings()
    {
        CSendDlg window(settings);
        window.listName = list;
        window.OnInitDialog();
        // Two recipients at a domain the DNS server says does not exist and one at a good domain,
        // which gives the "3 recipient(s) at 2 domain(s)" summary expected below.
        window.toEdit->setText(QStringLiteral("ada@good.test, m1@gone.test, m2@gone.test"));
        QCOMPARE(SpokenName(window.checkButton), QStringLiteral("Check\u2026"));
        // Taken first, so the final comparison still holds when earlier slots have already stored
        // copies.
        const int before = Sent();
        int state = 0;
        QString findings, summary;
        bool inputSent = true, offeredToSend = true;
        // Each call looks at what is showing and advances `state` only once the window expected
        // for that step is there, so input is never sent to a window that is still opening.
        QVERIFY(RunScript(window, [&] {
            if (state == 0 && Showing(&window)) {
                inputSent &= Click(window.checkButton);
                state = 1;
            } else if (auto* shown = TopLevel<CCheckDlg>(); state == 1 && shown && shown->isActiveWindow()) {
                findings = shown->Findings()->toPlainText();
                summary = shown->Summary()->text();
                // A check started from Check… shows no "Send anyway" button; a null here is what
                // the later assertion requires.
                offeredToSend = shown->SendAnyway() != nullptr;
                inputSent &= PressKeys(shown, {"Return"});
                state = 2;
            } else if (state == 2 && !TopLevel<CCheckDlg>() && QApplication::activeModalWidget() == &window) {
                inputSent &= Click(window.doneButton);
                return false;
            }
            return true;
        }));
        QVERIFY(inputSent);
        QVERIFY2(!offeredToSend, "a check on its own offers to send nothing");
        QVERIFY2(findings.contains(QStringLiteral(
                     "FAIL domain: gone.test does not exist: the 2 recipient(s) there would bounce.")),
                 qPrintable(findings));
        QVERIFY2(findings.startsWith(QStringLiteral("OK spf: good.test publishes one SPF record")), qPrintable(findings));
        QVERIFY2(summary.startsWith(QStringLiteral("Checked: 2 OK, 0 WARN, 1 FAIL; 3 recipient(s) at 2 domain(s).")),
                 qPrintable(summary));
        QCOMPARE(Sent(), before);
    }

    // The setting, turned on in the settings dialog; then Send asks when something is amiss.
    void sendAsksFirstWhenTheSettingIsOn()
    {
        CSendDlg window(settings);
        window.listName = list;
        window.OnInitDialog();
        window.toEdit->setText(QStringLiteral("ada@good.test, m1@gone.test"));
        const int before = Sent();
        int state = 0;
        // Stays -1 unless the Cancel step is reached, so the later comparison fails when the
        // script never gets that far.
        int sentAtCancel = -1;
        QString asked, outcome, boxName;
        bool inputSent = true;
        // Remembers the outcome box already answered, so a box that is still closing is not taken
        // for the next one; QPointer turns null once that box is deleted.
        QPointer<QMessageBox> answered;
        const bool finished = RunScript(window, [&] {
            QWidget* modal = QApplication::activeModalWidget();
            auto* box = qobject_cast<QMessageBox*>(modal);
            auto* check = TopLevel<CCheckDlg>();
            auto* dialog = qobject_cast<CSettingsDlg*>(modal);
            if (state == 0 && Showing(&window)) {
                inputSent &= Click(window.settingsButton);
                state = 1;
            } else if (state == 1 && dialog && Showing(dialog)) {
                auto* tabs = dialog->findChild<QTabWidget*>(QStringLiteral("settingsTabs"));
                // The check box is on the Sending tab, so state 2 waits until it becomes visible
                // after this click.
                inputSent &= ClickAt(tabs->tabBar(), tabs->tabBar()->tabRect(int(CSettingsDlg::Tab::Sending)).center());
                state = 2;
            } else if (auto* setting = dialog ? dialog->findChild<QCheckBox*>(QStringLiteral("checkBeforeSending")) : nullptr;
                       state == 2 && setting && setting->isVisible()) {
                boxName = SpokenName(setting);
                // On its box: a check box spans the row, and a click right of its text misses it.
                inputSent &= ClickAt(setting, QPoint(8, setting->height() / 2));
                state = 3;
            } else if (state == 3 && dialog && dialog->findChild<QCheckBox*>(QStringLiteral("checkBeforeSending"))->isChecked()) {
                inputSent &= Click(dialog->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok));
                state = 4;
            } else if (state == 4 && modal == &window && settings.values["Check before sending"] == 1) {
                inputSent &= Click(window.sendButton);
                state = 5;
            } else if (state == 5 && check && check->isActiveWindow()) {
                asked = check->Summary()->text();
                // Escape is Cancel: nothing goes.
                inputSent &= PressKeys(check, {"Escape"});
                state = 6;
            } else if (state == 6 && !check && modal == &window && !window.Running()) {
                sentAtCancel = Sent();
                inputSent &= Click(window.sendButton);
                state = 7;
            } else if (state == 7 && check && check->isActiveWindow()) {
                inputSent &= Click(check->SendAnyway());
                state = 8;
            } else if (state == 8 && box && box != answered) {
                outcome = box->text();
                answered = box;
                inputSent &= PressKeys(box, {"Return"});
                state = 9;
            } else if (state == 9 && modal == &window && !window.Running()) {
                // Nothing amiss: no question, the copy goes.
                window.toEdit->setText(QStringLiteral("ada@good.test"));
                inputSent &= Click(window.sendButton);
                state = 10;
            } else if (state == 10 && check) {
                asked = QStringLiteral("asked about a clean check");
                return false;
            } else if (state == 10 && box && box != answered) {
                answered = box;
                inputSent &= PressKeys(box, {"Return"});
                state = 11;
            } else if (state == 11 && modal == &window && !window.Running()) {
                inputSent &= Click(window.doneButton);
                return false;
            }
            return true;
        }, 90000);
        // On a time-out, reports the step the script stopped at, which shows which window never
        // appeared.
        QVERIFY2(finished, qPrintable(QStringLiteral("stopped at step %1").arg(state)));
        QVERIFY(inputSent);
        // Only reached when the clean send went through with no check window.
        QCOMPARE(state, 11);
        QCOMPARE(boxName, QStringLiteral("Check before sending"));
        QVERIFY2(asked.startsWith(QStringLiteral("Checked: ")) &&
                     asked.endsWith(QStringLiteral("The check found something amiss. Send anyway?")),
                 qPrintable(asked));
        QCOMPARE(sentAtCancel, before);
        QCOMPARE(outcome, QStringLiteral("Message Sent Successfully"));
        // Two copies: one from "Send anyway" and one from the clean send; the cancelled Send
        // stored none.
        QCOMPARE(Sent(), before + 2);
    }

private:
    // Counts the .eml files the SMTP server child stored in `received`; each stored copy adds one.
    int Sent() const { return CountFiles(received.Path(), ".eml"); }

    // An in-memory store, so the setting turned on by the settings dialog lasts only for this test
    // process.
    CMemorySettingsStore settings;
    CScratchFolder folder;
    CScratchFolder received;
    CTestDns dns;
    // Members are built in declaration order, so `received` already exists when its path is passed
    // here; moving `received` below this line would hand the server an unset folder.
    CChildServer smtp{"smtp_server.py", {"--folder", received.Path(), "--user", kUser, "--password", kPassword}};
    QString list;
};

QTEST_MAIN(CheckWindowTest)
#include "check_window_test.moc"
