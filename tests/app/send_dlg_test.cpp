// The main window and the progress dialog, offscreen: combo filling and selection, validation
// texts, the log file name, and how the progress dialog ends.
#include <QComboBox>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>

#include <cstdio>
#include <fstream>
#include <memory>

#include "platform/text.h"
#include "progress_dlg.h"
#include "qt_ui.h"
#include "register_texts.h"
#include "send_dlg.h"
#include "storage/settings_store.h"
#include "support/accessible_names.h"
#include "support/loopback.h"

namespace {

// Binary mode keeps the "\r\n" line ends byte for byte, and the temporary stream is flushed and
// closed at the end of the statement, before any window reads the file.
void WriteFile(const QString& path, const std::string& bytes)
{
    std::ofstream(path.toStdString(), std::ios::binary) << bytes;
}

// The message has an empty To header, so the recipients can only come from the window's To text or
// from the run.
std::string MessageFile(const std::string& subject)
{
    return "From: a@example.com\r\nTo: \r\nSubject: " + subject + "\r\n\r\nBody\r\n";
}

} // namespace

// One object serves every test function, so the temporary folder, the list path and the settings
// store are shared; init rewrites the files before each function and cleanup unhooks the message
// boxes after it.
class SendDlgTest : public QObject {
    Q_OBJECT

private slots:
    // Runs once, before any test function or its init.
    void initTestCase() { RegisterTexts(); }

    // The main window and the progress dialog: every control has a name, each once.
    void everyControlHasAName()
    {
        // init has already run for this function too, so `list` names a freshly written list file.
        CMemorySettingsStore store;
        CSendDlg window(store);
        window.listName = list;
        window.OnInitDialog();
        CProgress* slot = nullptr;
        int cancel = 0;
        // The dialog disables its parent while it lives, and the cancel flag enables its Cancel
        // button.
        CProgressDlg progress(&slot, 100, &cancel, kTextSendingMessage, &window);
        for (QWidget* shown : std::initializer_list<QWidget*>{&window, &progress}) {
            const QStringList faults = Unnamed(*shown);
            QVERIFY2(faults.isEmpty(), qPrintable(faults.join(QStringLiteral("; "))));
        }
    }
    // Each message box's text is captured in `messages` rather than shown. The list is "0", then
    // the server line, three empty lines, then one message path per line. The server line names a
    // loopback port from ClosedPort, where the tests below expect the connection to be refused.
    void init()
    {
        messages.clear();
        CQtUserInterface::messageHook = [this](const std::string& text) { messages.push_back(text); };
        QVERIFY(folder.isValid());
        list = folder.filePath(QStringLiteral("default.lst"));
        WriteFile(folder.filePath("news.letter.msg"), MessageFile("News"));
        WriteFile(folder.filePath("alpha.msg"), MessageFile("Alpha"));
        WriteFile(folder.filePath("Beta.msg"), MessageFile("Beta"));
        const std::string server = "127.0.0.1:" + std::to_string(ClosedPort());
        WriteFile(list, "0\r\n" + server + "\r\n\r\n\r\n\r\n" + folder.filePath("news.letter.msg").toStdString() +
                            "\r\n" + folder.filePath("alpha.msg").toStdString() + "\r\n" +
                            folder.filePath("Beta.msg").toStdString());
    }

    void cleanup() { CQtUserInterface::messageHook = nullptr; }

    // The combo follows the list's order, not the alphabet. "news.letter.msg" shows as "news", so
    // the shown name stops at the first dot. With no To text, `unattended` stays 0.
    void fillsTheComboInListOrder()
    {
        CSendDlg window(settings);
        window.listName = list;
        window.OnInitDialog();
        QCOMPARE(window.messageCombo->count(), 3);
        QCOMPARE(window.messageCombo->itemText(0), QStringLiteral("news"));
        QCOMPARE(window.messageCombo->itemText(1), QStringLiteral("alpha"));
        QCOMPARE(window.messageCombo->itemText(2), QStringLiteral("Beta"));
        QCOMPARE(window.messageCombo->currentIndex(), 0);
        QCOMPARE(window.unattended, 0);
    }

    // The name is matched as a prefix with case ignored, so "BE" picks "Beta" at index 2. A name
    // that matches nothing leaves the first item selected.
    void selectsByPrefix_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("index");
        QTest::newRow("case ignored") << "BE" << 2;
        QTest::newRow("whole name") << "alpha" << 1;
        QTest::newRow("no match keeps the first") << "zeta" << 0;
    }

    void selectsByPrefix()
    {
        QFETCH(QString, name);
        QFETCH(int, index);
        CSendDlg window(settings);
        window.listName = list;
        window.messageName = name;
        window.OnInitDialog();
        QCOMPARE(window.messageCombo->currentIndex(), index);
        QCOMPARE(window.unattended, 0);    // no recipients: nothing is sent by itself
    }

    // "No message" rewrites the list with no message lines. A To text made only of separators
    // counts as empty.
    void validationTexts_data()
    {
        QTest::addColumn<bool>("emptyList");
        QTest::addColumn<QString>("to");
        QTest::addColumn<QString>("text");
        QTest::newRow("no message") << true << "a@example.com"
                                    << "Select a message or create a new one using the Settings button";
        QTest::newRow("empty To") << false << "" << "Please enter address to send to";
        QTest::newRow("only separators") << false << " ;,; " << "Please enter address to send to";
    }

    void validationTexts()
    {
        QFETCH(bool, emptyList);
        QFETCH(QString, to);
        QFETCH(QString, text);
        if (emptyList)
            WriteFile(list, "0\r\nhost\r\n\r\n\r\n");
        CSendDlg window(settings);
        window.listName = list;
        window.OnInitDialog();
        window.toEdit->setText(to);
        // OnSend is called directly. Each case expects exactly one message box, holding the text
        // given.
        window.OnSend();
        QCOMPARE(messages.size(), std::size_t(1));
        QCOMPARE(QString::fromStdString(messages[0]), text);
    }

    // Names beyond Latin-1 in the To text go to the run (which here finds the server closed).
    void toTextBeyondLatin1IsSent()
    {
        CSendDlg window(settings);
        window.listName = list;
        window.OnInitDialog();
        // The connection failure shows that the To text got past validation and reached the run.
        window.show();
        window.toEdit->setText(QString::fromUtf8("\u0141ukasz <l@x.test>, Jos\u00e9 \u2713 <j@x.test>"));
        QTest::mouseClick(window.sendButton, Qt::LeftButton);
        QCOMPARE(messages.size(), std::size_t(1));
        QCOMPARE(QString::fromStdString(messages[0]), QStringLiteral("Unable to connect to server"));
    }

    // Message files named in UTF-8, and in Latin-1 as older ones may be, show their names.
    void namesShowInEitherEncoding()
    {
        const std::string utf8 = folder.path().toStdString() + "/Gr\xc3\xbc\xc3\x9f" "e.msg";
        const std::string latin1 = folder.path().toStdString() + "/Caf\xe9.msg";
        for (const std::string& path : {utf8, latin1}) {
            std::ofstream(path, std::ios::binary) << MessageFile("Intl");
        }
        // Qt cannot name a file whose name is not UTF-8, so the folder's own clean-up leaves it.
        const std::unique_ptr<const char, int (*)(const char*)> removeLatin1(latin1.c_str(), std::remove);
        std::ofstream(list.toStdString(), std::ios::binary) << "0\r\nhost\r\n\r\n\r\n\r\n" + utf8 + "\r\n" + latin1;
        CSendDlg window(settings);
        window.listName = list;
        window.OnInitDialog();
        QCOMPARE(window.messageCombo->count(), 2);
        QCOMPARE(window.messageCombo->itemText(0), QString::fromUtf8("Grüße"));
        QCOMPARE(window.messageCombo->itemText(1), QString::fromUtf8("Café"));
    }

    // A To text set before OnInitDialog makes the window unattended. The unmatched name falls back
    // to index 0, and exec runs the send at once against the closed port.
    void unattendedRunClosesWithTheFailure()
    {
        CSendDlg window(settings);
        window.listName = list;
        window.toText = QStringLiteral("a@example.com");
        window.messageName = QStringLiteral("nothing matches");
        window.OnInitDialog();
        QCOMPARE(window.unattended, 1);
        QCOMPARE(window.messageCombo->currentIndex(), 0);
        QCOMPARE(window.exec(), kResultFailed);
        QVERIFY(messages.empty());                  // unattended: no message boxes
        QCOMPARE(window.failureText, std::string("Unable to connect to server"));
    }

    // The inner block ends the window's life before the store is read back. The default 7 tells a
    // missing value apart from a written 0.
    void forcePopCheckIsReadAndWrittenBack()
    {
        CMemorySettingsStore store;
        store.WriteInt("Force POP check", 1);
        {
            CSendDlg window(store);
            QCOMPARE(window.context->alwaysCheckPop, 1);
            window.context->alwaysCheckPop = 0;
        }
        QCOMPARE(store.ReadInt("Force POP check", 7), 0);
    }

    // Only an extension of the last path component is replaced; dots in folder names are kept. A
    // name's leading dot is not an extension, so ".quillet" gains ".log".
    void logFileName_data()
    {
        QTest::addColumn<QString>("listPath");
        QTest::addColumn<QString>("logPath");
        QTest::newRow("extension replaced") << "/m/default.lst" << "/m/default.log";
        QTest::newRow("dot in a folder name") << "/srv/v1.2/members" << "/srv/v1.2/members.log";
        QTest::newRow("dots in folder and name") << "/m/mail.box/news.letter.lst" << "/m/mail.box/news.letter.log";
        QTest::newRow("no dot at all") << "/m/list" << "/m/list.log";
        QTest::newRow("hidden file") << "/home/u/.quillet" << "/home/u/.quillet.log";
        QTest::newRow("relative name") << "default.lst" << "default.log";
    }

    void logFileName()
    {
        QFETCH(QString, listPath);
        QFETCH(QString, logPath);
        QCOMPARE(QString::fromStdString(CSendContext::LogFileName(listPath.toStdString())), logPath);
    }

    // The position runs from 0 to 200, as value * 200 / total, truncated. For example, 5120 of
    // 10240 gives 100. For 39·2^34 of 2^40 the ratio is 39/64, which gives 121.875, shown as 121.
    // With 2^62 of 2^62, value * 200 would overflow 64 bits, yet the position must still be 200. A
    // total of 0 gives 0.
    void progressScaling_data()
    {
        QTest::addColumn<quint64>("total");
        QTest::addColumn<quint64>("value");
        QTest::addColumn<int>("position");
        QTest::newRow("no total") << quint64(0) << quint64(5) << 0;
        QTest::newRow("half") << quint64(10240) << quint64(5120) << 100;
        QTest::newRow("full") << quint64(10240) << quint64(10240) << 200;
        QTest::newRow("beyond 4 GB") << (quint64(1) << 40) << (quint64(39) << 34) << 121;
        QTest::newRow("value times 200 overflows 64 bits") << (quint64(1) << 62) << (quint64(1) << 62) << 200;
    }

    void progressScaling()
    {
        QFETCH(quint64, total);
        QFETCH(quint64, value);
        QFETCH(int, position);
        QWidget parent;
        CProgress* slot = nullptr;
        int cancel = 0;
        // Assigning the slot plays the owner's part, so the test can check that the dialog clears
        // it when it ends.
        auto* dialog = new CProgressDlg(&slot, total, &cancel, kTextSendingMessage, &parent);
        slot = dialog;
        dialog->SetProgress(value);
        QCOMPARE(dialog->Position(), position);
        QCOMPARE(dialog->Bar()->value(), position);
        dialog->Close();
    }

    // Cancel re-enables the parent, sets the flag to 1 and clears the owner's slot. Deletion is
    // deferred, so QTRY_VERIFY waits until the QPointer goes null.
    void cancelEnablesTheParentAndSetsTheFlag()
    {
        QWidget parent;
        CProgress* slot = nullptr;
        int cancel = 0;
        auto* dialog = new CProgressDlg(&slot, 100, &cancel, kTextSendingMessage, &parent);
        slot = dialog;
        QVERIFY(!parent.isEnabled());
        QPointer<CProgressDlg> watch(dialog);
        QTest::mouseClick(dialog->CancelButton(), Qt::LeftButton);
        QVERIFY(parent.isEnabled());
        QCOMPARE(cancel, 1);
        QCOMPARE(slot, nullptr);
        QTRY_VERIFY(watch.isNull());    // it disposes of itself
    }

    // Close takes the same path as Cancel but leaves the flag at 0.
    void normalEndLeavesTheFlagAlone()
    {
        QWidget parent;
        CProgress* slot = nullptr;
        int cancel = 0;
        auto* dialog = new CProgressDlg(&slot, 100, &cancel, kTextSendingMessage, &parent);
        slot = dialog;
        QPointer<CProgressDlg> watch(dialog);
        dialog->Close();
        QVERIFY(parent.isEnabled());
        QCOMPARE(cancel, 0);
        QCOMPARE(slot, nullptr);
        QTRY_VERIFY(watch.isNull());
    }

    // Without a flag, the Cancel button stays disabled. Qt's own close() only hides the dialog:
    // the parent stays disabled and the slot still points at it. Only Close ends it.
    void withoutACancelFlagClosingDoesNothing()
    {
        QWidget parent;
        CProgress* slot = nullptr;
        auto* dialog = new CProgressDlg(&slot, 100, nullptr, kTextSendingMessage, &parent);
        slot = dialog;
        QVERIFY(!dialog->CancelButton()->isEnabled());
        dialog->show();
        dialog->close();
        QVERIFY(!parent.isEnabled());
        QCOMPARE(slot, static_cast<CProgress*>(dialog));
        dialog->Close();
        QVERIFY(parent.isEnabled());
    }

private:
    // Shared by every test that builds a CSendDlg on `settings`, so values written back by one
    // test can be read by later ones.
    CMemorySettingsStore settings;
    QTemporaryDir folder;
    QString list;
    std::vector<std::string> messages;
};

// Q_OBJECT in a .cpp file needs the generated moc file included after the class.
QTEST_MAIN(SendDlgTest)
#include "send_dlg_test.moc"
