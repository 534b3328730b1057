// "Keep the password in the desktop keyring", ticked in the settings on a real X server with a
// window manager, against a real keyring: gnome-keyring in a D-Bus session of the test's own. The
// session is what QUILLET_TEST_KEYRING says, one per run of this program (the keyring's library
// keeps its bus for the life of the process): "unlocked", gnome-keyring with its secrets open;
// "absent", a bus with no Secret Service; "prompt", gnome-keyring with no keyring yet, which asks
// on the display for a new one, and the user dismisses that prompt.
//
// Unlocked, OK puts the password into the keyring and only then writes the list file without it;
// the settings opened again say that one is kept, OK does not ask for it, and Send signs in with
// it. Otherwise OK says why the keyring did not take it, and the list file keeps the password
// with the setting off: the password is never stored nowhere.
#include <QApplication>
#include <QCheckBox>
#include <QDialogButtonBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTabBar>
#include <QTabWidget>
#include <QtTest>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "register_texts.h"
#include "send_dlg.h"
#include "settings_dlg.h"
#include "storage/list_file.h"
#include "storage/settings_store.h"
#include "support/club_list.h"
#include "support/keyring_session.h"
#include "support/scratch_folder.h"
#include "support/settings_script.h"
#include "support/test_files.h"
#include "support/x11_input.h"
#include "support/child_server.h"

namespace {

constexpr const char* kUser = "mailer";
constexpr const char* kPassword = "s3cret";

// The desktop's folders, set up in main before Qt or the keyring read the environment.
CScratchFolder* home = nullptr;

QString Keyring() { return qEnvironmentVariable("QUILLET_TEST_KEYRING"); }

// The list file's password as the program reads it.
std::string ListPassword(const QString& list)
{
    CMessageList messages;
    std::string smtp, pop, user, password;
    int useMapi = 0;
    LoadList(messages, smtp, pop, user, password, useMapi, list.toStdString());
    return password;
}

}  // namespace

class KeyringX11Test : public QObject {
    Q_OBJECT

private slots:
    void cleanup() { QVERIFY2(input.Empty(), qPrintable(input.Lost())); }

    void initTestCase()
    {
        RegisterTexts();
        QCOMPARE(QGuiApplication::platformName(), QStringLiteral("xcb"));
        QVERIFY2(WindowManagerRuns(), "no window manager on this display (tests/support/with-xvfb starts one)");
        QVERIFY2(smtp.Port() != 0, smtp.Failure().c_str());
        list = WriteClubList(home->Path(), smtp.Port(), kUser, kPassword);
        key = "password 127.0.0.1:" + std::to_string(smtp.Port()) + " " + kUser;
    }

    // The user ticks the keyring's box and presses OK.
    void okWithTheKeyringTicked()
    {
        const QString keyring = Keyring();
        CSendDlg window(settings);
        window.listName = list;
        window.OnInitDialog();
        QStringList boxes;
        bool prompted = false;
        std::string listAtPrompt;
        QElapsedTimer escaped;
        QPointer<QMessageBox> answered;
        enum { kOpen, kTab, kTick, kOk, kAfter, kOver };
        int state = kOpen;
        const bool finished = RunScript(window, [&] {
            QWidget* modal = QApplication::activeModalWidget();
            auto* dialog = TopLevel<CSettingsDlg>();
            auto* box = qobject_cast<QMessageBox*>(modal);
            if (OpenSettings(window, input, state, CSettingsDlg::Tab::SignIn))
                return true;
            switch (state) {
            case kTick:
                if (auto* tick = dialog->findChild<QCheckBox*>(QStringLiteral("keyring")); tick->isVisible()) {
                    input.Sent(Click(tick), __LINE__);
                    state = kOk;
                }
                return true;
            case kOk:
                if (dialog->findChild<QCheckBox*>(QStringLiteral("keyring"))->isChecked()) {
                    input.Sent(Click(dialog->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok)), __LINE__);
                    state = kAfter;
                }
                return true;
            case kAfter:
                // The keyring's own prompt on the display, dismissed with Escape as a user may; it
                // may take a moment to listen to the keyboard once shown, so Escape comes again
                // while it stays.
                if (keyring == QLatin1String("prompt") && (!escaped.isValid() || escaped.hasExpired(1000)) &&
                    XdoTool({"search", "--onlyvisible", "--class", "gcr-prompter"})) {
                    if (!prompted)
                        listAtPrompt = ListPassword(list);
                    prompted = true;
                    // Activated first; a key given in the same chain would go to the window as a
                    // synthetic event, which the prompt ignores.
                    XdoTool({"search", "--onlyvisible", "--class", "gcr-prompter", "windowactivate", "--sync"});
                    XdoTool({"key", "--clearmodifiers", "Escape"});
                    escaped.start();
                } else if (box && box != answered) {
                    boxes << box->text();
                    answered = box;
                    input.Sent(PressKeys(box, {"Return"}), __LINE__);
                } else if (modal == &window && !dialog) {
                    state = kOver;
                }
                return true;
            case kOver:
                input.Sent(Click(window.doneButton), __LINE__);
                return false;
            }
            return false;
        }, 120000);
        QVERIFY2(finished, qPrintable(QStringLiteral("stopped at step %1").arg(state)));
        if (keyring == QLatin1String("unlocked")) {
            QCOMPARE(boxes, QStringList{});
            QCOMPARE(KeyringItem(key), std::string(kPassword));
            QCOMPARE(ListPassword(list), std::string());
            QCOMPARE(settings.values["Keyring"], 1);
            return;
        }
        if (keyring == QLatin1String("prompt")) {
            QVERIFY2(prompted, "the keyring never prompted");
            // While the keyring asked, the list file still held the password.
            QCOMPARE(listAtPrompt, std::string(kPassword));
        }
        QCOMPARE(boxes.size(), 1);
        QVERIFY2(boxes[0].startsWith(QStringLiteral(
                     "The password could not be put into the desktop keyring, so the list file keeps it and "
                     "\"Keep the password in the desktop keyring\" stays off.\n\nThe desktop keyring could not be used: ")),
                 qPrintable(boxes[0]));
        QCOMPARE(ListPassword(list), std::string(kPassword));
        QCOMPARE(settings.values.count("Keyring") ? settings.values["Keyring"] : 0, 0);
        QCOMPARE(KeyringItem(key), std::string());
    }

    // Opened again: unlocked, the dialog says a password is kept there, OK takes the empty
    // fields, and Send signs in with the kept password; otherwise the box stays unticked.
    void openedAgain()
    {
        const QString keyring = Keyring();
        const int receivedBefore = CountFiles(smtpFolder.Path(), ".eml");
        CSendDlg window(settings);
        window.listName = list;
        window.OnInitDialog();
        window.toEdit->setText(QStringLiteral("ada@example.test"));
        QStringList boxes;
        QString note, placeholder;
        bool ticked = false, emptyFields = false;
        QPointer<QMessageBox> answered;
        enum { kOpen, kTab, kLook, kClosed, kSend, kOver };
        int state = kOpen;
        const bool finished = RunScript(window, [&] {
            QWidget* modal = QApplication::activeModalWidget();
            auto* dialog = TopLevel<CSettingsDlg>();
            auto* box = qobject_cast<QMessageBox*>(modal);
            if (box && box != answered) {
                boxes << box->text();
                answered = box;
                input.Sent(PressKeys(box, {"Return"}), __LINE__);
                return true;
            }
            if (OpenSettings(window, input, state, CSettingsDlg::Tab::SignIn))
                return true;
            switch (state) {
            case kLook: {
                auto* tick = dialog->findChild<QCheckBox*>(QStringLiteral("keyring"));
                if (!tick->isVisible())
                    return true;
                ticked = tick->isChecked();
                auto* kept = dialog->findChild<QLabel*>(QStringLiteral("keyringNote"));
                note = kept && kept->isVisible() ? kept->text() : QString();
                auto* password = dialog->findChild<QLineEdit*>(QStringLiteral("password"));
                placeholder = password->placeholderText();
                emptyFields = password->text().isEmpty() &&
                              dialog->findChild<QLineEdit*>(QStringLiteral("passwordAgain"))->text().isEmpty();
                input.Sent(Click(dialog->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok)), __LINE__);
                state = kClosed;
                return true;
            }
            case kClosed:
                if (modal == &window && !dialog) {
                    input.Sent(Click(window.sendButton), __LINE__);
                    state = kSend;
                }
                return true;
            case kSend:
                if (modal == &window && !window.Running() && !boxes.isEmpty()) {
                    input.Sent(Click(window.doneButton), __LINE__);
                    return false;
                }
                return true;
            default:
                return false;
            }
        }, 120000);
        QVERIFY2(finished, qPrintable(QStringLiteral("stopped at step %1: %2").arg(state).arg(boxes.join(u'|'))));
        if (keyring == QLatin1String("unlocked")) {
            QVERIFY(ticked);
            QCOMPARE(note, QStringLiteral("A password is kept in the desktop keyring: leave the password fields empty to keep it."));
            QCOMPARE(placeholder, QStringLiteral("Kept in the desktop keyring"));
            QVERIFY(emptyFields);
            QCOMPARE(ListPassword(list), std::string());
        } else {
            QVERIFY(!ticked);
            QCOMPARE(note, QString());
            QCOMPARE(ListPassword(list), std::string(kPassword));
        }
        // No question about the password, and the run signed in with it from wherever it is.
        QCOMPARE(boxes, QStringList{QStringLiteral("Message Sent Successfully")});
        QCOMPARE(CountFiles(smtpFolder.Path(), ".eml") - receivedBefore, 1);
    }

private:
    CMemorySettingsStore settings;
    CScratchFolder smtpFolder;
    CChildServer smtp{"smtp_server.py", {"--folder", smtpFolder.Path(), "--user", kUser, "--password", kPassword}};
    QString list;
    std::string key;
    CInputLog input;
};

int main(int argc, char** argv)
{
    CScratchFolder folder;
    home = &folder;
    const std::string dir = folder.Path();
    UsePrivateDesktop(dir);
    const QString keyring = Keyring();
    const auto kind = keyring == QLatin1String("unlocked") ? CKeyringSession::Keyring::Unlocked
                      : keyring == QLatin1String("prompt") ? CKeyringSession::Keyring::NoneYet
                      : keyring == QLatin1String("absent") ? CKeyringSession::Keyring::Absent
                                                           : CKeyringSession::Keyring::Unlocked;
    if (keyring != QLatin1String("unlocked") && keyring != QLatin1String("prompt") && keyring != QLatin1String("absent")) {
        std::fprintf(stderr, "QUILLET_TEST_KEYRING must be unlocked, prompt or absent\n");
        return 1;
    }
    CKeyringSession session(kind, dir);
    return RunOnSessionBus<KeyringX11Test>(session, argc, argv);
}

#include "keyring_x11_test.moc"
