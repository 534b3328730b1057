// A provider's sending limits in the window, on a real X server (Xvfb), driven through it as a
// user would: the settings dialog's Sending tab takes the limits, refuses sending hours it cannot
// read, and writes only on OK; a run held back by a per-minute limit says so in its progress
// dialog, whose Cancel ends the wait at once.
#include <QApplication>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QSpinBox>
#include <QTabBar>
#include <QTabWidget>
#include <QTimer>
#include <QWindow>
#include <QtTest>

#include <chrono>
#include <ctime>
#include <functional>
#include <utility>
#include <memory>

#include "delivery/journal.h"
#include "progress_dlg.h"
#include "register_texts.h"
#include "send_dlg.h"
#include "settings_dlg.h"
#include "storage/settings_store.h"
#include "support/accessible_names.h"
#include "support/club_list.h"
#include "support/loopback.h"
#include "support/scratch_folder.h"
#include "support/test_files.h"
#include "support/x11_input.h"
#include "support/child_server.h"


namespace {

constexpr const char* kUser = "mailer";
constexpr const char* kPassword = "s3cret";

// The settings the Sending tab keeps in the store, by name.
const char* const kLimitNames[] = {"Copies per minute", "Copies per hour", "Copies per day",
                                   "Recipients per day", "Retries"};

}  // namespace

class LimitsWindowTest : public QObject {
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
        // The journals of this test's runs, apart from every other test's.
        qputenv("XDG_STATE_HOME", QByteArray::fromStdString(dir + "/state"));
        // One recipient per copy.
        list = WriteClubList(dir, smtp.Port(), kUser, kPassword, "1");
        messages.RemoveAll();
        messages.listPath = dir + "/club.lst";
        CMailMessage message;
        message.filePath = dir + "/note.msg";
        messages.Add(message);
        settings.values.clear();
        settings.texts.clear();
        sentBefore = CountFiles(smtpFolder.Path(), ".eml");
    }

    void cleanup() { folder.reset(); }

    // The user opens the Sending tab, types every limit with Tab between the fields, and presses
    // OK with sending hours the program cannot read: the reason is shown, nothing is written, and
    // the dialog stays open on that field. Mended, OK writes every value.
    void theSendingTabTakesTheLimits()
    {
        CSettingsDlg dialog(Connection(), messages, settings, 0);
        auto* tabs = dialog.findChild<QTabWidget*>(QStringLiteral("settingsTabs"));
        auto* perMinute = dialog.findChild<QSpinBox*>(QStringLiteral("copiesPerMinute"));
        auto* retries = dialog.findChild<QSpinBox*>(QStringLiteral("retries"));
        auto* hours = dialog.findChild<QLineEdit*>(QStringLiteral("sendingHours"));
        auto* ok = dialog.findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok);
        QVERIFY(tabs && perMinute && retries && hours);
        QWidget* sendingPage = tabs->widget(static_cast<int>(CSettingsDlg::Tab::Sending));
        QStringList fields;
        for (const char* name : {"copiesPerMinute", "copiesPerHour", "copiesPerDay", "recipientsPerDay", "sendingHours",
                                 "retries"}) {
            auto* field = dialog.findChild<QWidget*>(QLatin1String(name));
            QVERIFY2(field && sendingPage->isAncestorOf(field), name);
            fields << SpokenName(field);
        }
        QCOMPARE(fields, (QStringList{"Copies per minute", "Copies per hour", "Copies per day", "Recipients per day",
                                      "Sending hours", "Retries"}));
        QCOMPARE(perMinute->text(), QStringLiteral("No limit"));
        const QSize needed = dialog.minimumSizeHint().expandedTo(dialog.minimumSize());
        QVERIFY2(needed.width() <= 1366 && needed.height() <= 768,
                 qPrintable(QStringLiteral("%1x%2").arg(needed.width()).arg(needed.height())));

        int state = 0;
        QString reason;
        bool writtenAtRefusal = true, stayedOnHours = false;
        bool inputSent = true;
        const bool finished = RunScript(dialog, [&] {
            QWidget* modal = QApplication::activeModalWidget();
            if (state == 0 && Showing(&dialog)) {
                QTabBar* bar = tabs->tabBar();
                inputSent &= ClickAt(bar, bar->tabRect(static_cast<int>(CSettingsDlg::Tab::Sending)).center());
                state = 1;
            } else if (state == 1 && tabs->currentWidget() == sendingPage && perMinute->isVisible()) {
                // Tab selects the next field's text, so typing replaces it.
                inputSent &= Click(perMinute->findChild<QLineEdit*>());
                inputSent &= PressKeys(&dialog, {"ctrl+a"});
                for (const char* typed : {"30", "300", "2000", "10000", "nine to five"}) {
                    inputSent &= Type(&dialog, QString::fromLatin1(typed));
                    inputSent &= PressKeys(&dialog, {"Tab"});
                }
                inputSent &= Type(&dialog, QStringLiteral("3"));
                state = 2;
            } else if (state == 2 && retries->value() == 3) {
                inputSent &= Click(ok);
                state = 3;
            } else if (auto* box = qobject_cast<QMessageBox*>(modal); state == 3 && box && Showing(box)) {
                reason = box->text();
                writtenAtRefusal = !settings.values.empty() || settings.texts.count("Sending hours") != 0;
                inputSent &= PressKeys(box, {"Return"});
                state = 4;
            } else if (state == 4 && modal == &dialog && dialog.focusWidget() == hours) {
                stayedOnHours = dialog.isVisible() && tabs->currentWidget() == sendingPage;
                inputSent &= PressKeys(&dialog, {"ctrl+a"});
                inputSent &= Type(&dialog, QStringLiteral("09:00-17:00"));
                state = 5;
            } else if (state == 5 && hours->text() == QLatin1String("09:00-17:00")) {
                inputSent &= Click(ok);
                state = 6;
                return false;
            }
            return true;
        });
        QVERIFY2(finished, qPrintable(QStringLiteral("stopped at step %1: retries %2, hours \"%3\"")
                                          .arg(state)
                                          .arg(retries->text(), hours->text())));
        QVERIFY(inputSent);
        QCOMPARE(reason, QStringLiteral("Sending hours \"nine to five\" cannot be read: write them as HH:MM-HH:MM, "
                                        "for example 09:00-17:00"));
        QVERIFY(!writtenAtRefusal);
        QVERIFY(stayedOnHours);
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        const std::map<std::string, int> limits{{"Copies per minute", 30},   {"Copies per hour", 300},
                                                {"Copies per day", 2000},    {"Recipients per day", 10000},
                                                {"Retries", 3}};
        for (const auto& [name, value] : limits)
            QCOMPARE(settings.values.count(name) ? settings.values.at(name) : -1, value);
        QCOMPARE(QString::fromStdString(settings.texts["Sending hours"]), QStringLiteral("09:00-17:00"));
    }

    // Escape after a change writes nothing; OK without one writes none of the limits, so a
    // settings file without them stays so.
    void onlyAChangeConfirmedByOkIsWritten()
    {
        for (const bool confirm : {false, true}) {
            CSettingsDlg dialog(Connection(), messages, settings, 0);
            auto* perDay = dialog.findChild<QSpinBox*>(QStringLiteral("copiesPerDay"));
            QVERIFY(perDay);
            auto* ok = dialog.findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok);
            if (!confirm)
                perDay->setValue(500);
            bool inputSent = true;
            QVERIFY(RunScript(dialog, [&] {
                if (!Showing(&dialog))
                    return true;
                inputSent &= confirm ? Click(ok) : PressKeys(&dialog, {"Escape"});
                return false;
            }, 20000));
            QVERIFY(inputSent);
            QCOMPARE(dialog.result(), int(confirm ? QDialog::Accepted : QDialog::Rejected));
            for (const char* name : kLimitNames)
                QVERIFY2(settings.values.count(name) == 0, name);
            QCOMPARE(settings.texts.count("Sending hours"), std::size_t(0));
        }
    }

    // One copy a minute, two recipients: the second copy waits, the progress dialog says why
    // and until when, and Cancel ends the wait at once, leaving the journal to resume with
    // the one copy left. Started outside the sending hours, the run waits before it connects:
    // the server (one that records connections) has seen nothing while it waits, nor after.
    void cancelEndsTheWaitForALimit_data()
    {
        QTest::addColumn<bool>("outsideHours");
        QTest::addColumn<QString>("recipients");
        QTest::addColumn<int>("sent");
        QTest::newRow("copies per minute") << false << "ada@example.test, alan@example.test" << 1;
        QTest::newRow("outside the sending hours") << true << "ada@example.test" << 0;
    }

    void cancelEndsTheWaitForALimit()
    {
        QFETCH(bool, outsideHours);
        QFETCH(QString, recipients);
        QFETCH(int, sent);
        CConnectionCounter unanswered;
        QString expected = QStringLiteral("Limit of 1 copies a minute reached: going on at ");
        if (outsideHours) {
            WriteFile(list.toStdString(), "0\r\n127.0.0.1:" + std::to_string(unanswered.Port()) + "\r\n127.0.0.1\r\n" +
                                              kUser + "\r\n" + kPassword + "\r\n" + folder->Path() + "/note.msg");
            // Opening in two hours, local time.
            const std::time_t now = std::time(nullptr);
            std::tm local{};
            localtime_r(&now, &local);
            char hours[16];
            std::snprintf(hours, sizeof hours, "%02d:%02d-%02d:%02d", (local.tm_hour + 2) % 24, local.tm_min,
                          (local.tm_hour + 3) % 24, local.tm_min);
            settings.texts["Sending hours"] = hours;
            expected = QStringLiteral("Outside the sending hours %1: going on at ").arg(QLatin1String(hours));
        } else {
            settings.values["Copies per minute"] = 1;
        }
        CSendDlg window(settings);
        window.listName = list;
        window.OnInitDialog();
        window.toEdit->setText(recipients);
        int state = 0;
        QString waiting, boxText;
        int connectedWhileWaiting = -1;
        bool inputSent = true;
        std::chrono::steady_clock::time_point cancelledAt;
        std::chrono::milliseconds cancelToBox{-1};
        QRect cancelAt;
        QPointer<QMessageBox> answered;
        QVERIFY(RunScript(window, [&] {
            QWidget* modal = QApplication::activeModalWidget();
            auto* box = qobject_cast<QMessageBox*>(modal);
            if (state == 0 && Showing(&window)) {
                inputSent &= Click(window.sendButton);
                state = 1;
            } else if (auto* progress = TopLevel<CProgressDlg>(); state == 1 && progress) {
                auto* label = progress->findChild<QLabel*>(QStringLiteral("waiting"));
                if (!label || !label->isVisible() || label->text().isEmpty())
                    return true;
                // The line makes the dialog grow: Cancel is clicked where the user sees it, once
                // it has stopped moving (a dialog shown just now is still being laid out).
                QPushButton* cancel = progress->CancelButton();
                const QRect at(cancel->mapToGlobal(QPoint()), cancel->size());
                if (at != std::exchange(cancelAt, at))
                    return true;
                waiting = label->text();
                connectedWhileWaiting = unanswered.Connections();
                cancelledAt = std::chrono::steady_clock::now();
                inputSent &= Click(progress->CancelButton());
                state = 2;
            } else if ((state == 1 || state == 2) && box && box != answered) {
                cancelToBox = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                                     cancelledAt);
                boxText = box->text();
                answered = box;
                inputSent &= PressKeys(box, {"Return"});
                state = 3;
            } else if (state == 3 && modal == &window && !window.Running()) {
                inputSent &= Click(window.doneButton);
                return false;
            }
            return true;
        }, 90000));
        QVERIFY(inputSent);
        QVERIFY2(waiting.startsWith(expected), qPrintable(waiting));
        QCOMPARE(boxText, QStringLiteral("Message transmission canceled"));
        // The wait had most of a minute (or two hours) to go: Cancel did not sit it out.
        QVERIFY2(cancelToBox.count() >= 0 && cancelToBox < std::chrono::seconds(30),
                 qPrintable(QString::number(cancelToBox.count())));
        QCOMPARE(CountFiles(smtpFolder.Path(), ".eml") - sentBefore, sent);
        QCOMPARE(connectedWhileWaiting, 0);
        QCOMPARE(unanswered.Connections(), 0);

        const std::string journal =
            LatestJournal(folder->Path() + "/state/quillet", messages.listPath, "note");
        QVERIFY(!journal.empty());
        CJournalContent content;
        std::string failure;
        QVERIFY2(ReadJournal(journal, content, failure), failure.c_str());
        QCOMPARE(PlanResume(content, sent + 1, false).left, 1);
    }

private:
    static CConnectionSettings Connection()
    {
        return {"127.0.0.1", "127.0.0.1", kUser, kPassword, 0, 0, 1, 0};
    }

    CMemorySettingsStore settings;
    CMessageList messages;
    CScratchFolder smtpFolder;
    std::unique_ptr<CScratchFolder> folder;
    QString list;
    int sentBefore = 0;
    CChildServer smtp{"smtp_server.py", {"--folder", smtpFolder.Path(), "--user", kUser, "--password", kPassword}};
};

QTEST_MAIN(LimitsWindowTest)
#include "limits_window_test.moc"
