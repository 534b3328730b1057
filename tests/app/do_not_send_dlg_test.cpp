// The do-not-send window, offscreen: the list as the file holds it (another charset than UTF-8
// included), removal of the selected entry with every other byte kept, and the scan button
// against a scripted mailbox, its summary shown and the address of the run's bounce listed.
#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <chrono>

#include "bounces/sent_journal.h"
#include "do_not_send_dlg.h"
#include "qt_ui.h"
#include "register_texts.h"
#include "send_run.h"
#include "storage/settings_store.h"
#include "support/scripted_server.h"

namespace {

class CRecordingUi : public CUserInterface {
public:
    void ShowMessage(const std::string& text) override { messages.push_back(text); }
    bool ChooseExistingFile(std::string&, const std::string&) override { return false; }
    std::vector<std::string> messages;
};

} // namespace

class DoNotSendDlgTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { RegisterTexts(); }

    void ShowsAndRemoves()
    {
        QTemporaryDir folder;
        const std::string path = folder.path().toStdString() + "/do-not-send.txt";
        WriteFile(path, "# mine\r\nann@x.test\tasked\t2026-01-01\r\nren\xE9@x.test\tbounce 5.1.1\t2026-01-02\r\n"
                        "junk\r\nbob@x.test\tasked\t2026-01-03");
        CMemorySettingsStore settings;
        CRecordingUi ui;
        CSendContext context(settings, ui);
        context.doNotSendPath = path;
        CDoNotSendDlg dialog(context, ui);
        QCOMPARE(dialog.table->rowCount(), 3);
        QCOMPARE(dialog.table->item(1, 0)->text(), QString::fromUtf8("ren\xC3\xA9@x.test"));
        QCOMPARE(dialog.table->item(1, 1)->text(), QStringLiteral("bounce 5.1.1"));
        QCOMPARE(dialog.table->item(2, 2)->text(), QStringLiteral("2026-01-03"));

        dialog.table->selectRow(1);
        // Remove asks first; its own button in the question takes the address off.
        QString asked;
        QTimer::singleShot(0, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            QVERIFY(box);
            asked = box->text();
            for (QAbstractButton* button : box->buttons())
                if (button->text() == QLatin1String("&Remove"))
                    button->click();
        });
        QTest::mouseClick(dialog.removeButton, Qt::LeftButton);
        QCOMPARE(asked, QString::fromUtf8("Take ren\xC3\xA9@x.test off the do-not-send list? Runs will send to it again."));
        QCOMPARE(ReadFile(path), std::string("# mine\r\nann@x.test\tasked\t2026-01-01\r\njunk\r\nbob@x.test\tasked\t2026-01-03"));
        QCOMPARE(dialog.table->rowCount(), 2);
        QCOMPARE(dialog.table->item(1, 0)->text(), QStringLiteral("bob@x.test"));
    }

    void ScanButtonShowsTheSummary()
    {
        QTemporaryDir folder;
        const std::string path = folder.path().toStdString() + "/do-not-send.txt";
        std::string report = ReadFile(std::string(QUILLET_TEST_DATA) + "/bounces/data/hard.eml");
        std::string crlf;
        for (char c : report)
            crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
        CScriptedServer server(CScript().Send("+OK ready\r\n").Reply("+OK").Reply("+OK in").Reply("+OK 1 4000")
                                   .Reply("+OK\r\n" + crlf + ".").Reply("+OK").Reply("+OK bye"));
        CMemorySettingsStore settings;
        CRecordingUi ui;
        CSendContext context(settings, ui);
        context.doNotSendPath = path;
        // The run the report answers, a day ago.
        context.journalFolder = folder.path().toStdString();
        const std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::system_clock::now().time_since_epoch()).count();
        WriteSentJournal(context.journalFolder + "/20261201T090000Z-11.journal", "sender@quillet.test",
                         {{"Nobody1@quillet.test", now - 24 * 3600 * 1000}, {"slow@quillet.test", now - 24 * 3600 * 1000}});
        context.popServer = "pop3://127.0.0.1:" + std::to_string(server.Port());
        context.userName = "ann";
        context.password = "pw";
        CDoNotSendDlg dialog(context, ui);
        QCOMPARE(dialog.table->rowCount(), 0);
        QTest::mouseClick(dialog.scanButton, Qt::LeftButton);
        QVERIFY2(ui.messages.empty(), ui.messages.empty() ? "" : ui.messages.front().c_str());
        QVERIFY(dialog.summary->text().startsWith(
            QStringLiteral("Messages read: 1. Bounces recognised: 1 hard, 1 soft. Unsubscribes: 0.\n"
                           "Addresses added to the do-not-send list: 1. Not ours, left as they were: 0. Other messages left alone: 0.\n"
                           "Messages deleted: 1.")));
        QCOMPARE(dialog.table->rowCount(), 1);
        QCOMPARE(dialog.table->item(0, 0)->text(), QStringLiteral("Nobody1@quillet.test"));
        QCOMPARE(server.Received(), std::string("USER ann\r\nPASS pw\r\nSTAT\r\nRETR 1\r\nDELE 1\r\nQUIT\r\n"));
    }
};

QTEST_MAIN(DoNotSendDlgTest)
#include "do_not_send_dlg_test.moc"
