// The do-not-send window's scan on a real X server (Xvfb) under a window manager, driven through
// it, its bounce mailbox a real Dovecot over IMAP (tests/servers/imap_server.py) reached through a
// relay that holds the scan's first FETCH until the test lets it go. While it is held the window
// answers (it repaints when the manager resizes it), says it is scanning and offers Stop; let go,
// the summary shows what was read, moved, left alone, not ours and unsubscribed. Stop, or the
// close box, ends a held scan with nothing listed or moved, and the window is never closed under
// the scan.
#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTableWidget>
#include <QtTest>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>

#include "bounces/sent_journal.h"
#include "do_not_send_dlg.h"
#include "qt_ui.h"
#include "register_texts.h"
#include "send_run.h"
#include "storage/settings_store.h"
#include "support/scratch_folder.h"
#include "support/test_files.h"
#include "support/x11_input.h"
#include "support/child_server.h"

namespace {

namespace fs = std::filesystem;

// The IMAP user the server is started with and the user name the scan signs in as; the maildir
// path below is built from it too.
constexpr const char* kUser = "ann";
constexpr const char* kPassword = "s3cret";
// The sent journal's file name, which the expected summary repeats in its closing "Run …" line.
constexpr const char* kJournal = "20261201T090000Z-11.journal";

std::string Fixture(const std::string& name) { return ReadFile(std::string(QUILLET_TEST_DATA) + "/bounces/data/" + name); }

// Replaces every occurrence, resuming the search after the inserted text so a `to` that contains
// `from` is not replaced again: Replaced("aXa", "a", "ab") replaces at 0 to give "abXa", searches
// from 2, replaces at 3 and gives "abXab".
std::string Replaced(std::string text, const std::string& from, const std::string& to)
{
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

} // namespace

// Each test gets a fresh maildir, sent journal and held IMAP server from init, then drives the
// do-not-send window through the X server with RunScript, moving a small state machine forward as
// the window changes.
class BounceScanX11Test : public QObject {
    Q_OBJECT

private slots:
    // Runs once: the certificates are shared by every test, and every message the interface would
    // show is collected so that each test can require there were none.
    void initTestCase()
    {
        RegisterTexts();
        RequireWindowSystem();
        std::string output;
        QVERIFY2(RunCommand("/usr/bin/python3 '" + std::string(QUILLET_TEST_DATA) + "/servers/tls_certs.py' '" +
                                certificates.Path() + "' 2>&1", &output) == 0, output.c_str());
        qputenv("SSL_CERT_FILE", QByteArray::fromStdString(certificates.Path() + "/ca.pem"));
        CQtUserInterface::messageHook = [this](const std::string& text) { messages.push_back(text); };
    }

    // The mailbox: the run's bounce (one hard, one delayed), a complaint about one of its copies,
    // a person's message, and a bounce for an address no run sent to.
    void init()
    {
        folder = std::make_unique<CScratchFolder>();
        const std::string dir = folder->Path();
        // Points the program's state and data at the scratch folder, so nothing one test writes is
        // seen by the next.
        qputenv("XDG_STATE_HOME", QByteArray::fromStdString(dir + "/state"));
        qputenv("XDG_DATA_HOME", QByteArray::fromStdString(dir + "/data"));
        fs::permissions(dir, fs::perms(0755));
        maildir = dir + "/imap/mail/" + kUser;
        for (const char* sub : {"/new", "/cur", "/tmp"})
            fs::create_directories(maildir + sub);
        // The fourth message is the hard bounce again, but naming an address no journal lists; it
        // is the one the summary counts as not ours.
        const std::string mail[] = {Fixture("hard.eml"), Fixture("feedback.eml"), Fixture("ordinary.eml"),
                                        Replaced(Fixture("hard.eml"), "Nobody1@quillet.test", "victim@quillet.test")};
        // Pre-incremented, so the files are named 1001 to 1004.
        int n = 0;
        for (const std::string& message : mail)
            WriteFile(maildir + "/new/" + std::to_string(1000 + ++n) + ".M1P1.host", message);
        // Run as root, the mail is handed to nobody, which is why the folders are opened to other
        // users with 0755.
        if (::getuid() == 0)
            RunCommand("chown -R nobody '" + dir + "/imap/mail'");
        fs::permissions(dir + "/imap", fs::perms(0755));
        // Milliseconds since the epoch; each journal entry is stamped a day earlier.
        const std::int64_t now =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
        const std::int64_t dayAgo = now - 24 * 3600 * 1000;
        fs::create_directories(dir + "/journals");
        // The three addresses the mailbox's reports name, so each report answers this run. The
        // victim copy is the only one no entry matches.
        WriteSentJournal(dir + "/journals/" + kJournal, "sender@quillet.test",
                         {{"Nobody1@quillet.test", dayAgo}, {"slow@quillet.test", dayAgo}, {"Complainer@isp.example", dayAgo}});
        // The relay port holds the first UID FETCH until a file named release appears in the
        // server's folder; the ports file names that port "hold".
        server = std::make_unique<CChildServer>(
            "imap_server.py", std::vector<std::string>{"--folder", dir + "/imap", "--user", kUser, "--password", kPassword,
                                                       "--tls-cert", certificates.Path() + "/server.pem", "--tls-key",
                                                       certificates.Path() + "/server.key", "--hold", "UID FETCH"});
        QVERIFY2(server->Port() != 0, server->Failure().c_str());
        std::ifstream ports(dir + "/imap/ports");
        for (std::string name, value; ports >> name >> value;)
            if (name == "hold")
                holdPort = value;
        QVERIFY(!holdPort.empty());
        // Only the bounce mailbox setting is left, aimed at the holding relay rather than at the
        // server's own port.
        settings.texts.clear();
        settings.Write(kBounceMailbox, "imaps://127.0.0.1:" + holdPort);
        messages.clear();
        // Taken before the window is opened; a stopped scan must leave exactly this.
        inbox = MaildirMessages(maildir);
    }

    void cleanup()
    {
        // The server stops before the folder it serves from is removed.
        server.reset();
        folder.reset();
    }

    void theSummaryComesWhileTheWindowAnswers()
    {
        CQtUserInterface ui;
        CSendContext context(settings, ui);
        Prepare(context);
        CDoNotSendDlg dialog(context, ui);
        ui.owner = &dialog;
        // 0 waits for the window, 1 waits for the scan to start, 2 waits for it to end, and 3
        // waits for the window to close.
        int state = 0;
        bool inputSent = true, scanning = false, answers = false, stop = false;
        QString summary;
        QVERIFY(RunScript(dialog, [&] {
            if (state == 0 && Showing(&dialog)) {
                inputSent &= Click(dialog.scanButton);
                state = 1;
            } else if (state == 1 && dialog.Scanning()) {
                // Read while the relay still holds the FETCH, so the scan is certainly under way.
                scanning = dialog.summary->isVisible() && dialog.summary->text() == QStringLiteral("Scanning the bounce mailbox\u2026");
                stop = dialog.scanButton->isEnabled() && dialog.scanButton->text() == QStringLiteral("&Stop the scan");
                answers = RepaintsWhenResized(&dialog);
                // Releases the held FETCH so the scan can finish.
                WriteFile(folder->Path() + "/imap/release", "");
                state = 2;
            } else if (state == 2 && !dialog.Scanning()) {
                summary = dialog.summary->text();
                inputSent &= Click(dialog.closeButton);
                state = 3;
            }
            // The step returns whether to keep going; it stops only once the close click has
            // hidden the window.
            return state < 3 || dialog.isVisible();
        }, 90000));
        QVERIFY(inputSent);
        QVERIFY2(messages.empty(), messages.empty() ? "" : messages.front().c_str());
        QVERIFY2(state == 3, "the scan was never seen under way");
        QVERIFY2(scanning, "the window did not say it was scanning");
        QVERIFY2(stop, "the scan button did not offer Stop");
        QVERIFY2(answers, "the window did not repaint while the scan waited");
        // Four messages are read. The victim copy is not ours, the person's message is left alone,
        // and the hard bounce and the complaint are moved.
        QCOMPARE(summary, QStringLiteral("Messages read: 4. Bounces recognised: 1 hard, 1 soft. Unsubscribes: 1.\n"
                                         "Addresses added to the do-not-send list: 2. Not ours, left as they were: 1. "
                                         "Other messages left alone: 1.\n"
                                         "Messages moved to \"Quillet Processed\": 2.\n"
                                         "Run 20261201T090000Z-11.journal: 1 hard, 1 soft."));
        QCOMPARE(dialog.table->rowCount(), 2);
        QCOMPARE(MaildirMessages(maildir + "/.Quillet Processed").size(), std::size_t(2));
        // The two that were not processed stay in the inbox.
        QCOMPARE(MaildirMessages(maildir).size(), std::size_t(2));
    }

    // Stop, or the close box, while the scan waits: it ends at once, nothing listed or moved; the
    // window stays (Stop, saying so) or closes once the scan has ended (the close box).
    void stopOrTheCloseBoxEndsAHeldScan_data()
    {
        QTest::addColumn<bool>("closeBox");
        QTest::newRow("Stop") << false;
        QTest::newRow("close box") << true;
    }

    void stopOrTheCloseBoxEndsAHeldScan()
    {
        QFETCH(bool, closeBox);
        CQtUserInterface ui;
        CSendContext context(settings, ui);
        Prepare(context);
        auto dialog = std::make_unique<CDoNotSendDlg>(context, ui);
        ui.owner = dialog.get();
        int state = 0;
        bool inputSent = true, closedUnderScan = false;
        QString said;
        QVERIFY(RunScript(*dialog, [&] {
            if (state == 0 && Showing(dialog.get())) {
                inputSent &= Click(dialog->scanButton);
                state = 1;
            } else if (state == 1 && dialog->Scanning()) {
                // Either the window manager's close box or the scan button, which now reads Stop.
                inputSent &= closeBox ? CloseBox(dialog.get()) : Click(dialog->scanButton);
                state = 2;
            } else if (state == 2) {
                // Records any moment the window was hidden while the scan was still running.
                closedUnderScan = closedUnderScan || (dialog->Scanning() && !dialog->isVisible());
                if (dialog->Scanning())
                    return true;
                // With the close box there is no summary to read; the step goes on until the
                // window hides.
                if (closeBox)
                    return dialog->isVisible();
                said = dialog->summary->text();
                inputSent &= Click(dialog->closeButton);
                state = 3;
            }
            return dialog->isVisible();
        }, 90000));
        QVERIFY(inputSent);
        QVERIFY2(messages.empty(), messages.empty() ? "" : messages.front().c_str());
        QVERIFY(state >= 2);
        QVERIFY(!closedUnderScan);
        QVERIFY(!dialog->Scanning());
        if (!closeBox)
            QCOMPARE(said, QStringLiteral("The mailbox scan was cancelled"));
        // A cancelled scan lists nothing and moves nothing, and it never creates the processed
        // folder.
        QVERIFY(MaildirMessages(maildir) == inbox);
        QVERIFY(!fs::exists(folder->Path() + "/data/quillet/do-not-send.txt"));
        QVERIFY(!fs::exists(maildir + "/.Quillet Processed"));
    }

private:
    // The list and journal paths are placed in the scratch folder, together with the credentials
    // the server was started with.
    void Prepare(CSendContext& context)
    {
        context.doNotSendPath = folder->Path() + "/data/quillet/do-not-send.txt";
        context.journalFolder = folder->Path() + "/journals";
        context.userName = kUser;
        context.password = kPassword;
    }

    CScratchFolder certificates;
    CMemorySettingsStore settings;
    std::unique_ptr<CScratchFolder> folder;
    std::unique_ptr<CChildServer> server;
    std::string maildir;
    std::string holdPort;
    std::multimap<std::string, std::string> inbox;
    std::vector<std::string> messages;
};

QTEST_MAIN(BounceScanX11Test)
#include "bounce_scan_x11_test.moc"
