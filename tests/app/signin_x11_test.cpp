// The settings dialog's "Sign in…" on a real X server (Xvfb, with a window manager), clicked with
// the pointer through the X server. The system browser is a script of the test ($BROWSER) that
// fetches the authorization URL from the real authorization server (tests/servers/oauth_chain.py)
// and follows its redirect to the loopback listener; the tokens go to gnome-keyring in a D-Bus session of the test's own,
// and a run from the same window then sends with them. A forged `state` is refused and stores
// nothing. The sign-in module is found beside the test executable, as the program finds it.
#include <QApplication>
#include <QDialogButtonBox>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QTabBar>
#include <QTabWidget>
#include <QTimer>
#include <QUrl>
#include <QUrlQuery>
#include <QWindow>
#include <QtTest>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>

#include "qt_settings_store.h"
#include "send_dlg.h"
#include "settings_dlg.h"
#include "signin_fields.h"
#include "register_texts.h"
#include "support/keyring_session.h"
#include "support/scratch_folder.h"
#include "support/settings_script.h"
#include "support/loopback.h"
#include "support/x11_input.h"
#include "support/test_files.h"
#include "support/child_server.h"

namespace {

// ---- The desktop of this test ----

constexpr const char* kUser = "mailer";   // the subject of the issuer's tokens, the one Dovecot lets in

// Everything the desktop keeps (settings, journals, the keyring's files) lives here; set up in
// main before Qt or the keyring read the environment.
CScratchFolder* home = nullptr;

std::string Certificates() { return *home / "certs"; }

// The port of the loopback listener an authorization address sends the browser back to; 0 when
// there is none.
int RedirectPort(const std::string& address)
{
    const QUrlQuery query{QUrl(QString::fromStdString(address))};
    const int port = QUrl(query.queryItemValue(QStringLiteral("redirect_uri"), QUrl::FullyDecoded)).port();
    return port > 0 ? port : 0;
}

}  // namespace

class SignInX11Test : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        RegisterTexts();
        QCOMPARE(QGuiApplication::platformName(), QStringLiteral("xcb"));
        QVERIFY2(qEnvironmentVariableIsSet("DBUS_SESSION_BUS_ADDRESS"), "no D-Bus session with a keyring");
        chain = std::make_unique<CChildServer>(
            "oauth_chain.py", std::vector<std::string>{"--folder", chainFolder.Path(), "--user", kUser, "--tls-cert",
                                                       Certificates() + "/server.pem", "--tls-key",
                                                       Certificates() + "/server.key"});
        QVERIFY2(chain->Port() != 0, chain->Failure().c_str());
        issuer = ReadFile(chainFolder.Path() + "/issuer");
        issuer = issuer.substr(0, issuer.find('\n'));
        // The provider's fields as a user filled them in before: the settings file of this desktop.
        const std::string config = *home / "config/Tavrix Software Inc.";
        std::filesystem::create_directories(config);
        WriteFile(config + "/Quillet.conf", "[Settings]\nSign-in=1\nOAuth%20issuer=" + issuer +
                                                "\nOAuth%20client=quillet-test\nOAuth%20scope=smtp\n");
        // The handler xdg-open finds for https when $BROWSER is not set: the same script, told so.
        std::filesystem::create_directories(*home / "data/applications");
        WriteFile(*home / "data/applications/test-browser.desktop",
                  "[Desktop Entry]\nType=Application\nName=Test browser\nExec=env OPENED_BY=handler " + (*home / "browser.sh") +
                      " %u\nMimeType=x-scheme-handler/https;x-scheme-handler/http;\n");
        WriteFile(*home / "config/mimeapps.list", "[Default Applications]\nx-scheme-handler/https=test-browser.desktop\n"
                                                  "x-scheme-handler/http=test-browser.desktop\n");
        WriteFile(*home / "note.msg", "From: Club <club@example.test>\r\nTo: \r\nSubject: Note\r\n\r\nHello\r\n");
    }

    void cleanup() { qputenv("BROWSER", QByteArray::fromStdString(*home / "browser.sh")); }
    void cleanupTestCase() { chain.reset(); }

    // The program opens the browser named by $BROWSER, else through xdg-open: on a desktop
    // without a session, the handler of https URLs in the user's own mimeapps.list.
    void signInFromTheSettingsDialogThenSend_data()
    {
        QTest::addColumn<bool>("browserVariable");
        QTest::addColumn<QString>("listUser");   // typed over with the one signing in when it differs
        QTest::newRow("BROWSER") << true << QString::fromLatin1(kUser);
        QTest::newRow("xdg-open and a desktop handler") << false << QString::fromLatin1(kUser);
        QTest::newRow("user name typed in the dialog") << true << QStringLiteral("ann");
    }

    // Sign in… in the browser, then OK and Send: the dialog names the user, the keyring holds
    // the issuer's refresh token, no file does, and the run signs in with the kept token.
    void signInFromTheSettingsDialogThenSend()
    {
        QFETCH(bool, browserVariable);
        QFETCH(QString, listUser);
        if (!browserVariable)
            qunsetenv("BROWSER");
        Browser("curl -sSL --cacert '" + Certificates() + "/ca.pem' \"$1\" >/dev/null\n");
        const int receivedBefore = Received();
        const std::string keptBefore = KeyringItem("oauth " + issuer + " " + kUser);
        COpenedWindow opened(WriteList(listUser.toStdString()));
        CSendDlg& window = opened.window;
        window.toEdit->setText(QStringLiteral("ada@example.test"));
        CSignInScript signIn;
        signIn.typedUser = QString::fromLatin1(kUser);
        QStringList boxes;
        QPointer<QMessageBox> answered;
        bool sendClicked = false;
        const bool finished = RunScript(window, [&] {
            QWidget* modal = QApplication::activeModalWidget();
            auto* box = qobject_cast<QMessageBox*>(modal);
            if (signIn.state != CSignInScript::kOver) {
                if (signIn.Step(window) && signIn.state == CSignInScript::kOver)
                    signIn.inputSent &= Click(signIn.dialog->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok));
            } else if (!sendClicked && modal == &window) {
                signIn.inputSent &= Click(window.sendButton);
                sendClicked = true;
            } else if (box && box != answered) {
                boxes << box->text();
                answered = box;
                PressKeys(box, {"Return"});
            } else if (!boxes.isEmpty() && modal == &window && !window.Running()) {
                Click(window.doneButton);
                return false;
            }
            return true;
        }, 90000);
        QVERIFY2(finished, qPrintable(signIn.Stuck() + QStringLiteral(", boxes: ") + boxes.join(QStringLiteral(" | "))));
        QVERIFY(signIn.inputSent);
        QCOMPARE(signIn.shown, QStringLiteral("Signed in as mailer"));
        QVERIFY(signIn.enabledAfter);
        QCOMPARE(QString::fromStdString(ReadFile(*home / "opened")),
                 QLatin1String(browserVariable ? "BROWSER\n" : "handler\n"));

        const std::string item = KeyringItem("oauth " + issuer + " " + kUser);
        QVERIFY(item != keptBefore);   // this sign-in's, not an earlier one's
        const QJsonObject kept = QJsonDocument::fromJson(QByteArray::fromStdString(item)).object();
        const QString refreshToken = kept.value(QLatin1String("refresh_token")).toString();
        QVERIFY2(!refreshToken.isEmpty(), "no refresh token in the keyring");
        const QJsonObject issued = Issued();
        QVERIFY(issued.value(QLatin1String("tokens")).toArray().contains(refreshToken));
        QCOMPARE(issued.value(QLatin1String("refreshes")).toInt(), 0);   // the kept access token was fresh

        QCOMPARE(boxes, QStringList{QStringLiteral("Message Sent Successfully")});
        QCOMPARE(Received() - receivedBefore, 1);
        // The keyring's own files hold the tokens encrypted; every other file of the desktop,
        // the settings and list file among them, holds none.
        const std::string keyrings = *home / "data/keyrings";
        for (const QJsonValue& token : issued.value(QLatin1String("tokens")).toArray())
            for (const auto& entry : std::filesystem::recursive_directory_iterator(home->Path()))
                if (entry.is_regular_file() && entry.path().string().rfind(keyrings, 0) != 0)
                    QVERIFY2(ReadFile(entry.path().string()).find(token.toString().toStdString()) == std::string::npos,
                             entry.path().c_str());
    }

    // The answer at the loopback listener carries another `state`: the dialog says so, and
    // nothing is exchanged or kept.
    void aForgedStateIsRefusedInTheDialog()
    {
        Browser("url=$(curl -s -o /dev/null -w '%{redirect_url}' --cacert '" + Certificates() +
                "/ca.pem' \"$1\"); curl -s \"$(echo \"$url\" | sed 's/state=[^&]*/state=forged/')\" >/dev/null\n");
        const int issuedBefore = Issued().value(QLatin1String("tokens")).toArray().size();
        COpenedWindow opened(WriteList("grace"));
        CSendDlg& window = opened.window;
        CSignInScript signIn;
        const bool finished = SignInAndLeave(window, signIn);
        QVERIFY2(finished, qPrintable(signIn.Stuck()));
        QVERIFY(signIn.inputSent);
        QCOMPARE(signIn.shown,
                 QStringLiteral("The sign-in answer did not carry the state it was sent with, and was not accepted"));
        QVERIFY(signIn.enabledAfter);   // the user may try again
        QCOMPARE(QString::fromStdString(KeyringItem("oauth " + issuer + " grace")), QString());
        QCOMPARE(Issued().value(QLatin1String("tokens")).toArray().size(), issuedBefore);
    }

    // While a sign-in waits for the browser it says so and the window answers; its own "Cancel
    // sign-in", Escape in the settings or their close box each end it at once: the loopback
    // listener is closed before anything else can be done, nothing is kept, and one settings
    // dialog at a time opens afterwards.
    void aSignInUnderWayEnds_data()
    {
        QTest::addColumn<QString>("how");
        QTest::newRow("Cancel sign-in") << "cancel";
        QTest::newRow("Escape in the settings") << "escape";
        QTest::newRow("close box of the settings") << "close box";
    }

    void aSignInUnderWayEnds()
    {
        QFETCH(QString, how);
        // The browser opens on the address, and the user never finishes there.
        const std::string url = *home / "url";
        std::filesystem::remove(url);
        Browser("printf '%s' \"$1\" >'" + url + ".part' && mv '" + url + ".part' '" + url + "'\n");
        COpenedWindow opened(WriteList("hopper"));
        CSendDlg& window = opened.window;
        CSignInScript signIn;
        enum { kSigningIn, kEnding, kReopen, kReopened, kOver } state = kSigningIn;
        int port = 0, dialogs = 0;
        QString waiting, ended;
        bool cancelShown = false, answers = false, listenerClosed = false, rescued = false;
        std::chrono::steady_clock::time_point actedAt;
        // A sign-in that Cancel did not end would wait minutes for the browser: the test answers
        // the listener itself (with a state it was not sent), which ends it, and fails.
        auto rescue = [&] {
            if (port && ConnectTo(port, "GET /?state=rescue HTTP/1.0\r\n\r\n"))
                rescued = true;
        };
        const bool finished = RunScript(window, [&] {
            QWidget* modal = QApplication::activeModalWidget();
            auto* fields = signIn.dialog ? signIn.dialog->findChild<CSignInFields*>() : nullptr;
            auto* status = fields ? fields->findChild<QLabel*>(QStringLiteral("signInStatus")) : nullptr;
            switch (state) {
            case kSigningIn: {
                if (signIn.state != CSignInScript::kWait) {
                    signIn.Step(window);
                    return true;
                }
                port = RedirectPort(ReadFile(url));
                if (port == 0)
                    return true;   // the browser is not open yet
                waiting = status->text();
                auto* cancel = fields->findChild<QPushButton*>(QStringLiteral("signInCancel"));
                cancelShown = cancel && cancel->isVisible();
                answers = RepaintsWhenResized(signIn.dialog);
                if (how == "cancel")
                    signIn.inputSent &= cancel && Click(cancel);
                else if (how == "escape")
                    signIn.inputSent &= PressKeys(signIn.dialog, {"Escape"});
                else
                    signIn.inputSent &= CloseBox(signIn.dialog);
                actedAt = std::chrono::steady_clock::now();
                state = kEnding;
                return true;
            }
            case kEnding: {
                const bool over = how == "cancel" ? status && status->text() != waiting
                                                  : !signIn.dialog || !signIn.dialog->isVisible();
                if (!over) {
                    if (std::chrono::steady_clock::now() - actedAt > std::chrono::seconds(20) && !rescued)
                        rescue();
                    return true;
                }
                listenerClosed = !ConnectTo(port);
                if (how == "cancel") {
                    ended = status->text();
                    signIn.inputSent &= PressKeys(signIn.dialog, {"Escape"});
                }
                state = kReopen;
                return true;
            }
            case kReopen:
                if (modal != &window)
                    return true;
                signIn.inputSent &= Click(window.settingsButton);
                state = kReopened;
                return true;
            case kReopened:
                if (auto* dialog = TopLevel<CSettingsDlg>(); dialog && modal == dialog) {
                    for (QWidget* widget : QApplication::topLevelWidgets())
                        dialogs += qobject_cast<CSettingsDlg*>(widget) ? 1 : 0;
                    signIn.inputSent &= PressKeys(dialog, {"Escape"});
                    state = kOver;
                }
                return true;
            case kOver:
                if (modal != &window)
                    return true;
                if (!rescued && ConnectTo(port))
                    rescue();   // a sign-in still under way would hold the window open
                Click(window.doneButton);
                return false;
            }
            return false;
        }, 120000);
        QVERIFY2(finished, qPrintable(signIn.Stuck() + QStringLiteral(", at step %1").arg(state)));
        QVERIFY2(listenerClosed, "the loopback listener still took connections");
        QCOMPARE(dialogs, 1);
        QVERIFY(!rescued);
        QVERIFY(signIn.inputSent);
        QVERIFY(cancelShown);
        QCOMPARE(waiting, QStringLiteral("Signing in at %1: finish in the browser that opened\u2026")
                              .arg(QString::fromStdString(issuer)));
        QVERIFY2(answers, "the settings dialog did not repaint while the sign-in waited");
        if (how == "cancel")
            QCOMPARE(ended, QStringLiteral("The sign-in was canceled"));
        QCOMPARE(QString::fromStdString(KeyringItem("oauth " + issuer + " hopper")), QString());
    }

    // "Sign in…" with the client ID emptied: refused at once, before the issuer is asked or the
    // browser opened.
    void anEmptyClientIdIsRefusedBeforeAnyRequest()
    {
        std::filesystem::remove(*home / "opened");
        Browser("curl -sSL --cacert '" + Certificates() + "/ca.pem' \"$1\" >/dev/null\n");
        CSilentListener issuerHost;
        QVERIFY(issuerHost.port != 0);
        const QString silentIssuer = QStringLiteral("https://127.0.0.1:%1").arg(issuerHost.port);
        COpenedWindow opened(WriteList("hopper"));
        CSendDlg& window = opened.window;
        CSignInScript signIn;
        bool edited = false;
        signIn.beforeSignIn = [&](CSettingsDlg* dialog) {
            auto* client = dialog->findChild<QLineEdit*>(QStringLiteral("oauthClient"));
            auto* issuerField = dialog->findChild<QLineEdit*>(QStringLiteral("oauthIssuer"));
            if (!edited) {
                signIn.inputSent &= Click(client) && PressKeys(client, {"ctrl+a", "BackSpace"});
                signIn.inputSent &= Click(issuerField) && PressKeys(issuerField, {"ctrl+a"}) && Type(issuerField, silentIssuer);
                edited = true;
            }
            return client->text().isEmpty() && issuerField->text() == silentIssuer;
        };
        const bool finished = SignInAndLeave(window, signIn);
        QVERIFY2(finished, qPrintable(signIn.Stuck()));
        QVERIFY(signIn.inputSent);
        QCOMPARE(signIn.shown, QStringLiteral("Enter the client ID your provider gave this program before signing in"));
        QVERIFY2(!issuerHost.Called(), "the issuer was asked");
        QVERIFY2(!std::filesystem::exists(*home / "opened"), "the browser was opened");
    }

private:
    // Settings, the Sign-in tab, "Sign in…", each clicked with the pointer; then the status the
    // dialog shows once the browser's part is done. Step is called from RunScript's step and
    // says whether it acted.
    struct CSignInScript {
        enum { kOpen, kTab, kSignIn, kWait, kOver } state = kOpen;
        QPointer<CSettingsDlg> dialog;
        QString typedUser;   // set: typed into the user name field first, unless it holds it already
        // Set: what the user does on the page before "Sign in…", asked until it says it is done.
        std::function<bool(CSettingsDlg* dialog)> beforeSignIn;
        QString before, shown;
        bool inputSent = true, enabledAfter = false, typed = false;

        // Where the script was when its time ran out.
        QString Stuck() const
        {
            static const char* const names[] = {"opening Settings", "choosing the Sign-in tab", "clicking Sign in",
                                                "waiting for the sign-in's outcome", "after the sign-in"};
            return QStringLiteral("stopped %1 (status \"%2\"; the browser said \"%3\")")
                .arg(QLatin1String(names[state]), shown.isEmpty() ? before : shown,
                     QString::fromStdString(ReadFile(*home / "browser.log")));
        }

        bool Step(CSendDlg& window)
        {
            QWidget* modal = QApplication::activeModalWidget();
            if (state == kOpen && Showing(&window) && modal == &window) {
                inputSent &= Click(window.settingsButton);
                state = kTab;
                return true;
            }
            if (state == kOpen)
                return false;
            if (!dialog)
                dialog = TopLevel<CSettingsDlg>();
            if (!dialog || (state == kTab && modal != dialog))
                return false;
            auto* tabs = dialog->findChild<QTabWidget*>(QStringLiteral("settingsTabs"));
            auto* fields = dialog->findChild<CSignInFields*>();
            auto* button = fields->findChild<QPushButton*>(QStringLiteral("signInButton"));
            auto* status = fields->findChild<QLabel*>(QStringLiteral("signInStatus"));
            int tab = 0;
            while (tab < tabs->count() && !tabs->widget(tab)->isAncestorOf(fields))
                ++tab;
            switch (state) {
            case kTab:
                if (!KeptItsSize(dialog))
                    return false;
                inputSent &= ClickAt(tabs->tabBar(), tabs->tabBar()->tabRect(tab).center());
                state = kSignIn;
                return true;
            case kSignIn:
                // Clicked once the page is up and the button in sight on it.
                if (tabs->currentIndex() != tab || !button->isVisible() ||
                    !button->visibleRegion().contains(button->rect().center()))
                    return false;
                if (auto* user = dialog->findChild<QLineEdit*>(QStringLiteral("userName"));
                    !typedUser.isEmpty() && user->text() != typedUser) {
                    if (!typed)
                        inputSent &= Click(user) && PressKeys(user, {"ctrl+a"}) && Type(user, typedUser);
                    typed = true;
                    return false;
                }
                if (beforeSignIn && !beforeSignIn(dialog))
                    return false;
                before = status->text();
                inputSent &= Click(button);
                state = kWait;
                return true;
            case kWait:
                // The outcome, once the sign-in is over (while it lasts it says so, with its Cancel).
                if (auto* cancel = fields->findChild<QPushButton*>(QStringLiteral("signInCancel"));
                    status->text() == before || (cancel && cancel->isVisible()))
                    return false;
                shown = status->text();
                enabledAfter = button->isEnabled();
                state = kOver;
                return true;
            default:
                return false;
            }
        }
    };

    // The main window on a list file, as the program opens it, with the desktop's settings.
    struct COpenedWindow {
        explicit COpenedWindow(const QString& list) : window(settings)
        {
            window.listName = list;
            window.OnInitDialog();
        }
        CQtSettingsStore settings;
        CSendDlg window;
    };

    // The sign-in script, then Escape on the settings and Done on the window; whether it ran to
    // its end.
    static bool SignInAndLeave(CSendDlg& window, CSignInScript& signIn)
    {
        return RunScript(window, [&] {
            if (signIn.state != CSignInScript::kOver) {
                if (signIn.Step(window) && signIn.state == CSignInScript::kOver)
                    PressKeys(signIn.dialog, {"Escape"});
            } else if (QApplication::activeModalWidget() == &window) {
                Click(window.doneButton);
                return false;
            }
            return true;
        }, 90000);
    }

    // The browser's script: it first says who started it (in "opened", whole once it is there),
    // then does `body` with the URL in $1, its errors in "browser.log".
    void Browser(const std::string& body)
    {
        const std::string script = *home / "browser.sh";
        std::filesystem::remove(*home / "opened");
        WriteFile(script, "#!/bin/sh\necho \"${OPENED_BY:-BROWSER}\" >'" + (*home / "opened.part") + "' && mv '" +
                              (*home / "opened.part") + "' '" + (*home / "opened") + "'\n{\n" + body + "} 2>'" +
                              (*home / "browser.log") + "'\n");
        std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    }

    // The list file of `user` at the chain's submission server (STARTTLS), no password.
    QString WriteList(const std::string& user)
    {
        const std::string list = *home / "club.lst";
        WriteFile(list, "0\r\nsmtp+starttls://127.0.0.1:" + std::to_string(chain->Port()) + "\r\n127.0.0.1\r\n" + user +
                            "\r\n\r\n" + (*home / "note.msg"));
        return QString::fromStdString(list);
    }

    int Received() { return CountFiles(chainFolder.Path() + "/received", ".eml"); }

    // Every token the authorization server issued, and how many refresh grants it served.
    QJsonObject Issued()
    {
        std::string output;
        RunCommand("curl -sf --cacert '" + Certificates() + "/ca.pem' '" + issuer + "/test/issued'", &output);
        return QJsonDocument::fromJson(QByteArray::fromStdString(output)).object();
    }

    CScratchFolder chainFolder;
    std::unique_ptr<CChildServer> chain;
    std::string issuer;
};

int main(int argc, char** argv)
{
    CScratchFolder folder;
    home = &folder;
    const std::string dir = folder.Path();
    UsePrivateDesktop(dir);
    setenv("BROWSER", (dir + "/browser.sh").c_str(), 1);
    std::filesystem::create_directories(Certificates());
    std::string output;
    if (RunCommand("/usr/bin/python3 '" QUILLET_TEST_DATA "/servers/tls_certs.py' '" + Certificates() + "' 2>&1",
                   &output) != 0) {
        std::fprintf(stderr, "the test certificates could not be made: %s\n", output.c_str());
        return 1;
    }
    // The issuer's HTTPS and the submission server's STARTTLS are trusted through this file.
    setenv("SSL_CERT_FILE", (Certificates() + "/ca.pem").c_str(), 1);
    CKeyringSession keyring;
    return RunOnSessionBus<SignInX11Test>(keyring, argc, argv);
}

#include "signin_x11_test.moc"
