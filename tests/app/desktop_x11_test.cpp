// The window on today's Linux desktop, on a real X server (Xvfb) with a window manager, driven
// through it as a user would, with a D-Bus session of the test's own:
// - "Send later…": a time that has passed is refused with the reason and the dialog stays; a time
//   tomorrow puts the run off, the progress window counts down, and Cancel ends the wait with
//   nothing connected;
// - a run that lasted over a minute (by the window's clock, which the test moves) and ends while
//   another program's window is active brings a notification from a real daemon (dunst), read
//   back through its history; a shorter run, or one that ends in sight, brings none; with a daemon
//   that never answers the run ends as before;
// - a Wayland display named that no compositor answers leaves the window on X11.
#include <QApplication>
#include <QDateTimeEdit>
#include <QDialogButtonBox>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QTimer>
#include <QtTest>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>

#include "progress_dlg.h"
#include "register_texts.h"
#include "send_dlg.h"
#include "send_later_dlg.h"
#include "storage/settings_store.h"
#include "support/child_process.h"
#include "support/club_list.h"
#include "support/relay_gate.h"
#include "support/sanitizer_env.h"
#include "support/scratch_folder.h"
#include "support/test_files.h"
#include "support/x11_input.h"
#include "support/child_server.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kUser = "mailer";
constexpr const char* kPassword = "s3cret";
constexpr const char* kOtherTitle = "AnotherProgram";

// Everything the desktop keeps lives here; set up in main before Qt reads the environment.
CScratchFolder* home = nullptr;

// `seconds` from now, local, to the minute, as the dialog shows a time.
QString LocalMinute(qint64 seconds)
{
    return QDateTime::currentDateTime().addSecs(seconds).toString(QStringLiteral("yyyy-MM-dd HH:mm"));
}

// A command's standard output; empty when it failed.
QString Output(const QString& program, const QStringList& arguments)
{
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForFinished(10000) || process.exitCode() != 0)
        return {};
    return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
}

// The notifications dunst has shown so far, on the screen or in its history.
int Shown()
{
    return Output("dunstctl", {"count", "displayed"}).toInt() + Output("dunstctl", {"count", "history"}).toInt();
}

// Every notification's summary and body ("summary\nbody"), oldest first, once all are closed.
QStringList History()
{
    Output("dunstctl", {"close-all"});
    const QJsonDocument history = QJsonDocument::fromJson(Output("dunstctl", {"history"}).toUtf8());
    QStringList all;
    for (const QJsonValue& entry : history.object().value("data").toArray().at(0).toArray()) {
        const QJsonObject notice = entry.toObject();
        all.append(notice.value("summary").toObject().value("data").toString() + "\n" +
                    notice.value("body").toObject().value("data").toString());
    }
    return all;
}

}  // namespace

class DesktopX11Test : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        RegisterTexts();
        RequireWindowSystem();
        QVERIFY2(smtp.Port() != 0, smtp.Failure().c_str());
        // Another program's window, to be the active one while a run ends unseen.
        other = std::make_unique<CChildProcess>(
            std::vector<std::string>{"xmessage", "-title", kOtherTitle, "-geometry", "+900+700", "another program"},
            std::vector<std::string>{}, *home / "xmessage.log");
        QTRY_VERIFY_WITH_TIMEOUT(XdoTool({"search", "--name", kOtherTitle}), 30000);
    }

    void init()
    {
        folder = std::make_unique<CScratchFolder>();
        const std::string dir = folder->Path();
        qputenv("XDG_STATE_HOME", QByteArray::fromStdString(dir + "/state"));
        // One recipient a copy, so a run to two has a copy left when cancelled during the first.
        list = WriteClubList(dir, gate.port, kUser, kPassword, "1");
        fs::remove(hold);
    }

    void cleanup()
    {
        fs::remove(hold);
        folder.reset();
    }

    // A time that has passed is refused with the time as typed and the dialog stays open on the
    // field; tomorrow's is taken, the progress window counts down to it, and Cancel ends the wait
    // at once: nothing connected, nothing sent, no journal left.
    void sendLaterCountsDownAndCancelEndsIt()
    {
        CMemorySettingsStore settings;
        CSendDlg window(settings);
        window.listName = list;
        window.OnInitDialog();
        window.toEdit->setText(QStringLiteral("ada@example.test"));
        const int connectionsBefore = gate.connections;
        const QString past = LocalMinute(-60), tomorrow = LocalMinute(86400);
        int state = 0;
        QString refusal, first, later, outcome;
        bool stayedOnField = false, inputSent = true;
        QPointer<QMessageBox> answered;
        QVERIFY(RunScript(window, [&] {
            QWidget* modal = QApplication::activeModalWidget();
            auto* box = qobject_cast<QMessageBox*>(modal);
            auto* ask = TopLevel<CSendLaterDlg>();
            auto* progress = TopLevel<CProgressDlg>();
            if (state == 0 && Showing(&window)) {
                inputSent &= Click(window.sendLaterButton);
                state = 1;
            } else if (state == 1 && ask && modal == ask) {
                inputSent &= Click(ask->When());
                inputSent &= PressKeys(ask, {"ctrl+a"});
                inputSent &= Type(ask, past);
                state = 2;
            } else if (state == 2 && ask && ask->When()->text() == past) {
                inputSent &= Click(ask->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok));
                state = 3;
            } else if (state == 3 && box && Showing(box)) {
                refusal = box->text();
                answered = box;
                inputSent &= Click(box->buttons().value(0));
                state = 4;
            } else if (state == 4 && ask && modal == ask && ask->focusWidget() == ask->When()) {
                stayedOnField = true;
                inputSent &= PressKeys(ask, {"ctrl+a"});
                inputSent &= Type(ask, tomorrow);
                state = 5;
            } else if (state == 5 && ask && ask->When()->text() == tomorrow) {
                inputSent &= Click(ask->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok));
                state = 6;
            } else if (state == 6 && progress) {
                auto* label = progress->findChild<QLabel*>(QStringLiteral("waiting"));
                if (label && label->isVisible() && !label->text().isEmpty()) {
                    first = label->text();
                    state = 7;
                }
            } else if (state == 7 && progress) {
                // A second on, the count is down by one.
                auto* label = progress->findChild<QLabel*>(QStringLiteral("waiting"));
                if (label->text() != first) {
                    later = label->text();
                    inputSent &= Click(progress->CancelButton());
                    state = 8;
                }
            } else if (state == 8 && box && box != answered && Showing(box)) {
                outcome = box->text();
                inputSent &= Click(box->buttons().value(0));
                state = 9;
            } else if (state == 9 && modal == &window && !window.Running()) {
                inputSent &= Click(window.doneButton);
                return false;
            }
            return true;
        }, 90000));
        QVERIFY(inputSent);
        QVERIFY2(refusal.startsWith(QStringLiteral("The start time \"%1\" has passed (it is ").arg(past)),
                 qPrintable(refusal));
        QVERIFY(stayedOnField);
        const QString prefix = QStringLiteral("Sending later: starting at %1, in ").arg(tomorrow);
        QVERIFY2(first.startsWith(prefix) && later.startsWith(prefix), qPrintable(first + " / " + later));
        // "in 23:59:12": hours, minutes and seconds left, fewer the second time.
        const QTime firstLeft = QTime::fromString(first.mid(prefix.size()), QStringLiteral("H:mm:ss"));
        const QTime laterLeft = QTime::fromString(later.mid(prefix.size()), QStringLiteral("H:mm:ss"));
        QVERIFY2(firstLeft.isValid() && laterLeft.isValid() && laterLeft < firstLeft, qPrintable(first + " / " + later));
        QCOMPARE(outcome, QStringLiteral("Send later canceled: nothing was sent."));
        QCOMPARE(gate.connections - connectionsBefore, 0);
        const std::string journals = folder->Path() + "/state/quillet";
        QVERIFY(!fs::exists(journals) || CountFiles(journals, ".journal") == 0);
    }

    // Each run is held at its end of data until the test lets it end, the window's clock moved on
    // by then; only a run over a minute that ends while another program's window is active brings
    // a notification, saying how it ended and where its journal is.
    void aLongRunEndingUnseenIsNotified()
    {
        CChildProcess dunst({"dunst", "-config", *home / "dunstrc"}, {}, *home / "dunst.log");
        QTRY_VERIFY_WITH_TIMEOUT(!Output("dunstctl", {"is-paused"}).isEmpty(), 30000);
        const int shownBefore = Shown();
        struct {
            const char* name;
            qint64 lasted;
            bool unseen;
            bool cancel;   // two recipients, Cancel during the first copy: one left
            int notified;  // notifications so far
        } cases[] = {
            {"over a minute, unseen", 61000, true, false, 1},
            {"under a minute, unseen", 59000, true, false, 1},
            {"over a minute, in sight", 61000, false, false, 1},
            {"cancelled over a minute, unseen", 61000, true, true, 2},
        };
        for (const auto& c : cases) {
            const CHeldRun run = RunHeld(c.cancel ? "ada@example.test, alan@example.test" : "ada@example.test",
                                         c.lasted, c.unseen, c.cancel);
            QVERIFY2(run.finished && run.inputSent, c.name);
            // Notifications travel on their own: a later one never overtakes an earlier one, so a
            // case that brought one it should not have shows at the next case that brings one.
            if (c.notified > 0 && (&c == &cases[0] || c.notified != (&c - 1)->notified))
                QTRY_COMPARE_WITH_TIMEOUT(Shown() - shownBefore, c.notified, 30000);
        }
        const QStringList history = History().mid(shownBefore);
        QCOMPARE(history.size(), 2);
        const QString journals = QString::fromStdString(folder->Path() + "/state/quillet/");
        QVERIFY2(history[0].startsWith(QStringLiteral("Sent: note\nTo: ada@example.test\nJournal: ") + journals),
                 qPrintable(history[0]));
        QVERIFY2(history[1].startsWith(QStringLiteral("note: 1 copy left to resume\nMessage transmission canceled\n"
                                                      "Journal: ") + journals),
                 qPrintable(history[1]));
    }

    // A notification daemon that takes the call and never answers: the run ends and its outcome
    // is shown as always, while the program's question is still unanswered.
    void withoutAnAnswerNothingWaits()
    {
        std::unique_ptr<CChildProcess> silent = std::make_unique<CChildProcess>(
            std::vector<std::string>{"/usr/bin/python3", QUILLET_TEST_DATA "/servers/silent_notifications.py"},
            std::vector<std::string>{}, *home / "silent.log");
        QTRY_VERIFY_WITH_TIMEOUT(ReadFile(*home / "silent.log").find("READY") != std::string::npos, 30000);
        const CHeldRun run = RunHeld("ada@example.test", 61000, true, false);
        QVERIFY(run.finished && run.inputSent);
        QCOMPARE(run.outcome, QStringLiteral("Message Sent Successfully"));
        // A call that waited for the answer would sit out D-Bus's 25 seconds before the outcome.
        QVERIFY2(run.releaseToBox >= 0 && run.releaseToBox < 20000, qPrintable(QString::number(run.releaseToBox)));
        // The question went out and is still unanswered: stopped now, the daemon's words are whole.
        QTRY_VERIFY_WITH_TIMEOUT(ReadFile(*home / "silent.log").find("ASKED GetCapabilities") != std::string::npos,
                                 30000);
        silent.reset();
        QVERIFY(ReadFile(*home / "silent.log").find("ASKED Notify") == std::string::npos);
    }

    // WAYLAND_DISPLAY names a socket no compositor answers (none there, or one left behind): the
    // built program opens its window on the X display as it always did, and sends from it.
    void noCompositorKeepsTheWindowOnX11()
    {
        const std::string dir = folder->Path();
        fs::create_directories(dir + "/runtime");
        fs::permissions(dir + "/runtime", fs::perms::owner_all, fs::perm_options::replace);
        // A socket left behind: bound, then its server gone.
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string stale = dir + "/runtime/wayland-stale";
        std::strncpy(address.sun_path, stale.c_str(), sizeof address.sun_path - 1);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        QVERIFY(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0);
        ::close(fd);
        for (const char* name : {"wayland-none", "wayland-stale"}) {
            const int stored = CountFiles(smtpFolder.Path(), ".eml");
            WriteFile(hold, "");
            std::string output;
            const int status = RunCommand("cd '" + dir + "' && env -i " + SanitizerOptions() +
                                              "PATH=/usr/bin:/bin HOME='" + dir + "' DISPLAY='" +
                                              qgetenv("DISPLAY").toStdString() + "' XDG_RUNTIME_DIR='" + dir +
                                              "/runtime' WAYLAND_DISPLAY=" + name + " XDG_CONFIG_HOME='" + dir +
                                              "/config' '" QUILLET_BINARY "' club.lst ada@example.test note 2>&1",
                                          &output);
            QVERIFY2(status == 0, qPrintable(QString::fromStdString(name + (": " + output))));
            QCOMPARE(CountFiles(smtpFolder.Path(), ".eml"), stored + 1);
            QVERIFY2(output.find("wayland") == std::string::npos, output.c_str());
        }
    }

private:
    struct CHeldRun {
        bool finished = false;   // the script ran to its end within its time
        bool inputSent = true;
        QString outcome;         // the message box at the end of the run
        qint64 releaseToBox = -1;   // milliseconds from letting the copy through to that box
    };

    // Sends to `to` from a new window whose clock the test moves, the server holding the first
    // copy's end of data: Cancel first when `cancel`; another program's window made the active
    // one when `unseen`; then the clock moved on by `lasted` and the copy let through. The message
    // box the run ends with is answered and the window closed.
    CHeldRun RunHeld(const char* to, qint64 lasted, bool unseen, bool cancel)
    {
        CMemorySettingsStore settings;
        CSendDlg window(settings);
        window.listName = list;
        window.OnInitDialog();
        window.toEdit->setText(QString::fromLatin1(to));
        qint64 now = 0;
        window.notice.clock = [&now] { return now; };
        const int storedBefore = CountFiles(smtpFolder.Path(), ".eml");
        CHeldRun run;
        QElapsedTimer released, asked;
        int state = 0;
        // A script that stalls still lets the copy through, so that the run can end and the
        // script's own time limit close the window (it cannot close it under a run).
        QTimer stalled;
        stalled.setSingleShot(true);
        QObject::connect(&stalled, &QTimer::timeout, [&] { WriteFile(hold, ""); });
        stalled.start(50000);
        run.finished = RunScript(window, [&] {
            QWidget* modal = QApplication::activeModalWidget();
            auto* box = qobject_cast<QMessageBox*>(modal);
            auto* progress = TopLevel<CProgressDlg>();
            if (state == 0 && Showing(&window)) {
                run.inputSent &= Click(window.sendButton);
                state = 1;
            } else if (state == 1 && progress && CountFiles(smtpFolder.Path(), ".eml") > storedBefore) {
                // The first copy is stored; its answer waits for the test.
                if (cancel)
                    run.inputSent &= Click(progress->CancelButton());
                state = 2;
            } else if (state == 2 && (!cancel || !TopLevel<CProgressDlg>())) {
                state = 3;
            } else if (state == 3 && unseen && QGuiApplication::applicationState() == Qt::ApplicationActive) {
                // Asked again now and then: a manager busy with other work may not have taken the
                // other program's window yet when first asked.
                if (!asked.isValid() || asked.elapsed() > 2000) {
                    XdoTool({"search", "--onlyvisible", "--name", kOtherTitle, "windowactivate"});
                    asked.start();
                }
            } else if (state == 3) {
                now += lasted;
                WriteFile(hold, "");
                released.start();
                state = 4;
            } else if (state == 4 && box && Showing(box)) {
                run.releaseToBox = released.elapsed();
                run.outcome = box->text();
                run.inputSent &= Click(box->buttons().value(0));
                state = 5;
            } else if (state == 5 && modal == &window && !window.Running()) {
                fs::remove(hold);
                run.inputSent &= Click(window.doneButton);
                return false;
            }
            return true;
        }, 60000);
        return run;
    }

    CScratchFolder smtpFolder;
    const std::string hold = *home / "release";
    CChildServer smtp{"smtp_server.py",
                      {"--folder", smtpFolder.Path(), "--user", kUser, "--password", kPassword, "--hold-data", hold}};
    CRelayGate gate{smtp.Port()};
    std::unique_ptr<CChildProcess> other;
    std::unique_ptr<CScratchFolder> folder;
    QString list;
};

int main(int argc, char** argv)
{
    CScratchFolder scratch;
    home = &scratch;
    const std::string dir = scratch.Path();
    for (const char* name : {"config", "data", "runtime"})
        fs::create_directories(dir + "/" + name);
    fs::permissions(dir + "/runtime", fs::perms::owner_all, fs::perm_options::replace);
    setenv("XDG_CONFIG_HOME", (dir + "/config").c_str(), 1);
    setenv("XDG_DATA_HOME", (dir + "/data").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (dir + "/runtime").c_str(), 1);
    // The test's own session bus: nothing started on demand, so no daemon answers but the one a
    // test starts.
    WriteFile(dir + "/bus.conf",
              "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
              " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
              "<busconfig><type>session</type><listen>unix:path=" + dir + "/bus</listen><auth>EXTERNAL</auth>"
              "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
              "<allow own=\"*\"/></policy></busconfig>\n");
    WriteFile(dir + "/dunstrc", "[global]\n    history_length = 50\n    idle_threshold = 0\n");
    CChildProcess bus({"dbus-daemon", "--nofork", "--config-file=" + dir + "/bus.conf"}, {}, dir + "/bus.log");
    setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + dir + "/bus").c_str(), 1);
    for (int i = 0; i < 3000 && RunCommand("dbus-send --session --dest=org.freedesktop.DBus --print-reply "
                                           "/org/freedesktop/DBus org.freedesktop.DBus.GetId >/dev/null 2>&1") != 0;
         ++i)
        usleep(10000);
    int status = 0;
    {
        QApplication application(argc, argv);
        DesktopX11Test test;
        status = QTest::qExec(&test, argc, argv);
    }
    return status;
}

#include "desktop_x11_test.moc"
