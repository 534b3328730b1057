// The newer features where a user looks for them, on a real X server with a window manager,
// driven by clicks and keys through the X server: the do-not-send list from its button (an
// address added, Remove asking first, a failed bounce scan naming its server and cause with no
// summary); DKIM as a labelled group whose key is chosen with Browse and checked at OK; OAuth
// refused at OK for a server without TLS; the note beside a server that would get the password
// in clear; and the texts: an unsubscribe value named whole, a negative count refused, Tab from
// the password command to the keyring box, and the main window's height after a cancelled run.
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QGroupBox>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QScopeGuard>
#include <QSpinBox>
#include <QTabBar>
#include <QTabWidget>
#include <QTableWidget>
#include <QtTest>

#include <sys/stat.h>

#include <functional>
#include <memory>

#include "do_not_send_dlg.h"
#include "message_sheet.h"
#include "progress_dlg.h"
#include "register_texts.h"
#include "send_dlg.h"
#include "settings_dlg.h"
#include "storage/settings_store.h"
#include "support/club_list.h"
#include "support/loopback.h"
#include "support/scratch_folder.h"
#include "support/settings_script.h"
#include "support/test_files.h"
#include "support/x11_input.h"
#include "support/child_server.h"

namespace {

// The button of `window` with that object name, as the tests find controls added since.
QPushButton* Named(QWidget* window, const char* name) { return window->findChild<QPushButton*>(QLatin1String(name)); }

constexpr const char* kUser = "mailer";
constexpr const char* kPassword = "s3cret";

QStringList Addresses(QTableWidget* table)
{
    QStringList addresses;
    for (int row = 0; row < table->rowCount(); ++row)
        addresses << table->item(row, 0)->text();
    return addresses;
}

}  // namespace

class FeaturesX11Test : public QObject {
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
        // One recipient a copy: a run to three has a copy on the wire to cancel.
        list = WriteClubList(folder->Path(), smtp.Port(), kUser, kPassword, "1");
        settings = CMemorySettingsStore();
        input.Clear();
        settle.invalidate();
    }

    void cleanup()
    {
        QVERIFY2(input.Empty(), qPrintable(input.Lost()));
        folder.reset();
    }

    // The list's own button in the main window; Add puts an address on it; Enter and Remove's
    // default answer leave it there, Remove confirmed takes it off. A scan of a mailbox nobody
    // answers at shows no summary, only a failure that names the server and the cause.
    void theDoNotSendListHasItsPlace()
    {
        const std::string path = folder->Path() + "/do-not-send.txt";
        CMainWindowScript script(settings, list);
        script.window.context->doNotSendPath = path;
        const int closed = ClosedPort();
        // The scan opens a session of its own, on the list's POP server at this port.
        qputenv("QUILLET_POP3_PORT", QByteArray::number(closed));
        const auto unset = qScopeGuard([] { qunsetenv("QUILLET_POP3_PORT"); });
        enum { kOpen, kAdd, kType, kAdded, kEnter, kRemove, kKeep, kRemoveAgain, kConfirm, kScan, kScanned, kOver };
        QStringList afterAdd, afterEnter, afterKeep, afterRemove, asked;
        QString defaultAnswer, failure, summary;
        bool buttonInSight = false, scanAnswered = false;
        QVERIFY2(script.Run([&](CSendDlg& window, int& state) {
            QWidget* modal = QApplication::activeModalWidget();
            auto* dialog = TopLevel<CDoNotSendDlg>();
            auto* box = qobject_cast<QMessageBox*>(modal);
            switch (state) {
            case kOpen: {
                if (!Showing(&window) || modal != &window)
                    return true;
                QPushButton* button = Named(&window, "doNotSend");
                buttonInSight = button && button->isVisible() && button->visibleRegion().boundingRect() == button->rect();
                input.Sent(Click(button), __LINE__);
                state = kAdd;
                return true;
            }
            case kAdd:
                if (dialog && modal == dialog && Showing(dialog)) {
                    input.Sent(Click(Named(dialog, "add")), __LINE__);
                    state = kType;
                }
                return true;
            case kType:
                if (auto* ask = qobject_cast<QInputDialog*>(modal); ask && Showing(ask)) {
                    input.Sent(Type(ask, QStringLiteral("ann@example.test")) && PressKeys(ask, {"Return"}), __LINE__);
                    state = kAdded;
                }
                return true;
            case kAdded:
                if (modal != dialog || dialog->table->rowCount() == 0)
                    return true;
                afterAdd = Addresses(dialog->table);
                // The row selected, then Enter: no button of the window is the default.
                input.Sent(ClickAt(dialog->table->viewport(), dialog->table->visualItemRect(dialog->table->item(0, 0)).center()) &&
                         PressKeys(dialog, {"Return"}),
                     __LINE__);
                state = kEnter;
                return true;
            case kEnter:
                if (box) {   // a question, or a removal, that should not have come
                    asked << box->text();
                    input.Sent(PressKeys(box, {"Escape"}), __LINE__);
                    return true;
                }
                afterEnter = Addresses(dialog->table);
                input.Sent(Click(Named(dialog, "remove")), __LINE__);
                state = kRemove;
                return true;
            case kRemove:
                if (box && Showing(box)) {
                    asked << box->text();
                    defaultAnswer = box->defaultButton() ? box->defaultButton()->text() : QString();
                    input.Sent(PressKeys(box, {"Return"}), __LINE__);
                    state = kKeep;
                } else if (modal == dialog && dialog->table->rowCount() == 0) {
                    state = kKeep;   // removed without a word
                }
                return true;
            case kKeep:
                if (modal != dialog)
                    return true;
                afterKeep = Addresses(dialog->table);
                if (afterKeep.isEmpty()) {
                    state = kScan;
                    return true;
                }
                input.Sent(Click(Named(dialog, "remove")), __LINE__);
                state = kConfirm;
                return true;
            case kConfirm:
                if (box && Showing(box)) {
                    for (QAbstractButton* button : box->buttons())
                        if (button->text() == QLatin1String("&Remove"))
                            input.Sent(Click(button), __LINE__);
                    state = kScan;
                }
                return true;
            case kScan:
                if (modal != dialog)
                    return true;
                afterRemove = Addresses(dialog->table);
                input.Sent(Click(Named(dialog, "scan")), __LINE__);
                state = kScanned;
                return true;
            case kScanned:
                if (box && Showing(box) && !scanAnswered) {
                    failure = box->text() + QLatin1Char('|') + box->informativeText();
                    scanAnswered = true;
                    input.Sent(PressKeys(box, {"Return"}), __LINE__);
                } else if (scanAnswered && modal == dialog) {
                    summary = dialog->summary->isVisible() ? dialog->summary->text() : QString();
                    input.Sent(PressKeys(dialog, {"Escape"}), __LINE__);
                    state = kOver;
                }
                return true;
            case kOver:
                if (modal == &window) {
                    input.Sent(Click(window.doneButton), __LINE__);
                    return false;
                }
                return true;
            }
            return false;
        }, 60000), qPrintable(script.Stopped()));
        QVERIFY2(buttonInSight, "the do-not-send list has no button in sight in the main window");
        QCOMPARE(afterAdd, QStringList{"ann@example.test"});
        QCOMPARE(afterEnter, QStringList{"ann@example.test"});
        QCOMPARE(afterKeep, QStringList{"ann@example.test"});
        QCOMPARE(asked, QStringList{"Take ann@example.test off the do-not-send list? Runs will send to it again."});
        QCOMPARE(defaultAnswer, QStringLiteral("Cancel"));
        QCOMPARE(afterRemove, QStringList{});
        QCOMPARE(ReadFile(path), std::string());
        const QString server = QStringLiteral("127.0.0.1:%1").arg(closed);
        QVERIFY2(failure.startsWith(QStringLiteral("The mailbox ") + server +
                                    QStringLiteral(" could not be scanned: Unable to connect to server")) &&
                     failure.contains(server + QStringLiteral(": connection refused")),
                 qPrintable(failure));
        QCOMPARE(summary, QString());
    }

    // The Advanced tab's "DKIM signing" group: a key file chosen with Browse that others may read
    // is refused at OK, naming it, the dialog staying on it; once only its owner may, OK takes it.
    void dkimIsAGroupWhoseKeyIsCheckedAtOk()
    {
        const std::string key = folder->Path() + "/dkim.pem";
        QCOMPARE(QProcess::execute(QStringLiteral("openssl"),
                                   {"genpkey", "-algorithm", "ed25519", "-out", QString::fromStdString(key)}),
                 0);
        ::chmod(key.c_str(), 0644);
        CMainWindowScript script(settings, list);
        QString group, refusal;
        bool stayedOnKey = false;
        QVERIFY2(script.Run([&](CSendDlg& window, int& state) {
            QWidget* modal = QApplication::activeModalWidget();
            auto* dialog = TopLevel<CSettingsDlg>();
            auto* tabs = dialog ? dialog->findChild<QTabWidget*>(QStringLiteral("settingsTabs")) : nullptr;
            auto* ok = dialog ? dialog->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok) : nullptr;
            auto* keyFile = dialog ? dialog->findChild<QLineEdit*>(QStringLiteral("dkimKeyFile")) : nullptr;
            if (OpenSettings(window, input, state, CSettingsDlg::Tab::Advanced))
                return true;
            if (state == 2 && keyFile->isVisible()) {
                auto* box = dialog->findChild<QGroupBox*>(QStringLiteral("dkimGroup"));
                group = box && box->isAncestorOf(keyFile) ? box->title() : QString();
                input.Sent(Click(dialog->findChild<QLineEdit*>(QStringLiteral("dkimDomain"))) &&
                         Type(dialog, QStringLiteral("example.test")) && PressKeys(dialog, {"Tab"}) &&
                         Type(dialog, QStringLiteral("s1")),
                     __LINE__);
                input.Sent(Click(dialog->findChild<QPushButton*>(QStringLiteral("dkimBrowse"))), __LINE__);
                state = 3;
            } else if (auto* files = qobject_cast<QFileDialog*>(modal); state == 3 && files && Showing(files)) {
                input.Sent(Type(files, QString::fromStdString(key)) && PressKeys(files, {"Return"}), __LINE__);
                state = 4;
            } else if (state == 4 && modal == dialog && keyFile->text() == QString::fromStdString(key)) {
                input.Sent(Click(ok), __LINE__);
                state = 5;
            } else if (auto* box = qobject_cast<QMessageBox*>(modal); state == 5 && box && Showing(box)) {
                refusal = box->text();
                input.Sent(PressKeys(box, {"Return"}), __LINE__);
                state = 6;
            } else if (state == 6 && modal == dialog) {
                stayedOnKey = dialog->focusWidget() == keyFile && tabs->currentIndex() == int(CSettingsDlg::Tab::Advanced);
                ::chmod(key.c_str(), 0600);   // the user mends it
                input.Sent(Click(ok), __LINE__);
                state = 7;
            } else if (state == 7 && modal == &window) {
                input.Sent(Click(window.doneButton), __LINE__);
                return false;
            }
            return true;
        }, 60000), qPrintable(script.Stopped()));
        QCOMPARE(group, QStringLiteral("DKIM signing"));
        QCOMPARE(refusal, QString::fromStdString("The DKIM key file " + key +
                                                 " may be read or changed by others than its owner: allow its owner "
                                                 "only (chmod 600)."));
        QVERIFY(stayedOnKey);
        QCOMPARE(settings.texts["DKIM domain"], std::string("example.test"));
        QCOMPARE(settings.texts["DKIM selector"], std::string("s1"));
        QCOMPARE(settings.texts["DKIM key file"], key);
    }

    // The list file's server is plain: OAuth chosen is refused at OK, on the server's field, and
    // nothing is written.
    void oauthNeedsASecureServerAtOk()
    {
        CMainWindowScript script(settings, list);
        const std::string listBefore = ReadFile(list.toStdString());
        QString refusal;
        bool onServer = false;
        QVERIFY2(script.Run([&](CSendDlg& window, int& state) {
            QWidget* modal = QApplication::activeModalWidget();
            auto* dialog = TopLevel<CSettingsDlg>();
            auto* tabs = dialog ? dialog->findChild<QTabWidget*>(QStringLiteral("settingsTabs")) : nullptr;
            if (OpenSettings(window, input, state, CSettingsDlg::Tab::SignIn))
                return true;
            if (state == 2 && tabs->currentIndex() == int(CSettingsDlg::Tab::SignIn)) {
                input.Sent(PressKeys(dialog, {"alt+g", "Down"}), __LINE__);
                state = 3;
            } else if (state == 3 && dialog->findChild<QLineEdit*>(QStringLiteral("oauthClient"))->isVisible()) {
                input.Sent(Click(dialog->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok)), __LINE__);
                state = 4;
            } else if (auto* box = qobject_cast<QMessageBox*>(modal); state == 4 && box && Showing(box)) {
                refusal = box->text();
                input.Sent(PressKeys(box, {"Return"}), __LINE__);
                state = 5;
            } else if (state == 4 && modal == &window) {
                state = 6;   // taken without a word
            } else if (state == 5 && modal == dialog) {
                onServer = dialog->focusWidget() == dialog->findChild<QLineEdit*>(QStringLiteral("smtpServer"));
                input.Sent(PressKeys(dialog, {"Escape"}), __LINE__);
                state = 6;
            } else if (state == 6 && modal == &window) {
                input.Sent(Click(window.doneButton), __LINE__);
                return false;
            }
            return true;
        }, 60000), qPrintable(script.Stopped()));
        QCOMPARE(refusal, QStringLiteral("Signing in with OAuth 2.0 needs a secure connection, and the server setting "
                                         "127.0.0.1:%1:1 asks for none: use smtps:// or smtp+starttls://")
                              .arg(smtp.Port()));
        QVERIFY(onServer);
        QCOMPARE(ReadFile(list.toStdString()), listBefore);
        QCOMPARE(settings.values.count("Sign-in"), std::size_t(0));
    }

    // The note beside the SMTP server: none for this machine, one once the server is another
    // machine without TLS, none again once STARTTLS is chosen.
    void aPasswordInClearIsToldBesideTheServer()
    {
        CMainWindowScript script(settings, list);
        QStringList seen;
        QVERIFY2(script.Run([&](CSendDlg& window, int& state) {
            QWidget* modal = QApplication::activeModalWidget();
            auto* dialog = TopLevel<CSettingsDlg>();
            auto* note = dialog ? dialog->findChild<QLabel*>(QStringLiteral("passwordInClear")) : nullptr;
            auto* server = dialog ? dialog->findChild<QLineEdit*>(QStringLiteral("smtpServer")) : nullptr;
            auto shown = [&] { return note && note->isVisible() ? note->text() : QStringLiteral("none"); };
            if (state == 0 && Showing(&window) && modal == &window) {
                input.Sent(Click(window.settingsButton), __LINE__);
                state = 1;
            } else if (state == 1 && dialog && modal == dialog && Showing(dialog)) {
                seen << shown();
                input.Sent(Click(server) && PressKeys(dialog, {"ctrl+a"}) && Type(dialog, QStringLiteral("mail.example.test")),
                     __LINE__);
                state = 2;
            } else if (state == 2 && server->text() == QLatin1String("mail.example.test")) {
                seen << shown();
                // "Security:" by its key, then STARTTLS.
                input.Sent(PressKeys(dialog, {"alt+y", "Down"}), __LINE__);
                state = 3;
            } else if (state == 3 && dialog->findChild<QComboBox*>(QStringLiteral("smtpSecurity"))->currentIndex() == 1) {
                seen << shown();
                input.Sent(PressKeys(dialog, {"Escape"}), __LINE__);
                state = 4;
            } else if (state == 4 && modal == &window) {
                input.Sent(Click(window.doneButton), __LINE__);
                return false;
            }
            return true;
        }, 60000), qPrintable(script.Stopped()));
        QCOMPARE(seen, (QStringList{"none",
                                    "Without encryption the password can be read on its way to this server: choose "
                                    "STARTTLS or TLS if the server offers them.",
                                    "none"}));
    }

    // The editor's unsubscribe link "not a link" is named whole.
    void anUnsubscribeValueIsNamedWhole()
    {
        CMainWindowScript script(settings, list);
        QString refusal;
        QVERIFY2(script.Run([&](CSendDlg& window, int& state) {
            QWidget* modal = QApplication::activeModalWidget();
            auto* dialog = TopLevel<CSettingsDlg>();
            auto* sheet = TopLevel<CMessageSheet>();
            auto* unsubscribe = sheet ? sheet->findChild<QLineEdit*>(QStringLiteral("unsubscribe")) : nullptr;
            if (state == 0 && Showing(&window) && modal == &window) {
                input.Sent(Click(window.settingsButton), __LINE__);
                state = 1;
            } else if (state == 1 && dialog && modal == dialog && Showing(dialog)) {
                // Edit by its key: the dialog may still be growing to its pages, moving the button.
                input.Sent(PressKeys(dialog, {"alt+e"}), __LINE__);
                state = 2;
            } else if (state == 2 && sheet && modal == sheet && Showing(sheet)) {
                input.Sent(PressKeys(sheet, {"ctrl+Tab"}), __LINE__);   // the Body page
                state = 3;
            } else if (state == 3 && unsubscribe->isVisible()) {
                input.Sent(Click(unsubscribe) && Type(sheet, QStringLiteral("not a link")) && PressKeys(sheet, {"Return"}),
                     __LINE__);
                state = 4;
            } else if (auto* box = qobject_cast<QMessageBox*>(modal); state == 4 && box && Showing(box)) {
                refusal = box->text();
                input.Sent(PressKeys(box, {"Return"}), __LINE__);
                state = 5;
            } else if (state == 5 && sheet && modal == sheet) {
                input.Sent(PressKeys(sheet, {"Escape"}), __LINE__);
                state = 6;
            } else if (state == 6 && modal == dialog) {
                input.Sent(PressKeys(dialog, {"Escape"}), __LINE__);
                state = 7;
            } else if (state == 7 && modal == &window) {
                input.Sent(Click(window.doneButton), __LINE__);
                return false;
            }
            return true;
        }, 60000), qPrintable(script.Stopped()));
        QCOMPARE(refusal, QStringLiteral("\"not a link\" is not an https: or mailto: address."));
    }

    // "-5" typed as copies per minute stays as typed and is refused at OK on its field; nothing
    // is written.
    void aNegativeCountIsRefused()
    {
        CMainWindowScript script(settings, list);
        QString refusal, shownAfter;
        bool onField = false;
        QVERIFY2(script.Run([&](CSendDlg& window, int& state) {
            QWidget* modal = QApplication::activeModalWidget();
            auto* dialog = TopLevel<CSettingsDlg>();
            auto* perMinute = dialog ? dialog->findChild<QSpinBox*>(QStringLiteral("copiesPerMinute")) : nullptr;
            if (OpenSettings(window, input, state, CSettingsDlg::Tab::Sending))
                return true;
            if (state == 2 && perMinute->isVisible()) {
                // xdotool would take "-5" typed as text for an option of its own: the keys one by one.
                input.Sent(Click(perMinute->findChild<QLineEdit*>()) && PressKeys(dialog, {"ctrl+a", "minus", "5"}), __LINE__);
                input.Sent(Click(dialog->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok)), __LINE__);
                state = 3;
            } else if (auto* box = qobject_cast<QMessageBox*>(modal); state == 3 && box && Showing(box)) {
                refusal = box->text();
                input.Sent(PressKeys(box, {"Return"}), __LINE__);
                state = 4;
            } else if (state == 3 && modal == &window) {
                state = 5;   // taken without a word
            } else if (state == 4 && modal == dialog) {
                onField = dialog->focusWidget() == perMinute || perMinute->isAncestorOf(dialog->focusWidget());
                shownAfter = perMinute->text();
                input.Sent(PressKeys(dialog, {"Escape"}), __LINE__);
                state = 5;
            } else if (state == 5 && modal == &window) {
                input.Sent(Click(window.doneButton), __LINE__);
                return false;
            }
            return true;
        }, 60000), qPrintable(script.Stopped()));
        QCOMPARE(refusal, QStringLiteral("\"-5\" is not a number from 0 to 9999999."));
        QVERIFY(onField);
        QCOMPARE(shownAfter, QStringLiteral("-5"));
        QCOMPARE(settings.values.count("Copies per minute"), std::size_t(0));
    }

    // Tab from "Password from command" reaches the keyring's check box below it, and Shift+Tab
    // comes back.
    void tabGoesFromTheCommandToTheKeyring()
    {
        CMainWindowScript script(settings, list);
        QStringList focus;
        QVERIFY2(script.Run([&](CSendDlg& window, int& state) {
            QWidget* modal = QApplication::activeModalWidget();
            auto* dialog = TopLevel<CSettingsDlg>();
            auto* command = dialog ? dialog->findChild<QLineEdit*>(QStringLiteral("passwordCommand")) : nullptr;
            if (OpenSettings(window, input, state, CSettingsDlg::Tab::SignIn))
                return true;
            if (state == 2 && command->isVisible()) {
                input.Sent(Click(command), __LINE__);
                state = 3;
            } else if (state == 3 && dialog->focusWidget() == command) {
                input.Sent(PressKeys(dialog, {"Tab"}), __LINE__);
                state = 4;
            } else if (state == 4 && dialog->focusWidget() != command) {
                focus << dialog->focusWidget()->objectName();
                input.Sent(PressKeys(dialog, {"shift+Tab"}), __LINE__);
                state = 5;
            } else if (state == 5 && dialog->focusWidget()->objectName() != focus.last()) {
                focus << dialog->focusWidget()->objectName();
                input.Sent(PressKeys(dialog, {"Escape"}), __LINE__);
                state = 6;
            } else if (state == 6 && modal == &window) {
                input.Sent(Click(window.doneButton), __LINE__);
                return false;
            }
            return true;
        }, 60000), qPrintable(script.Stopped()));
        QCOMPARE(focus, (QStringList{"keyring", "passwordCommand"}));
    }

    // A run cancelled while its copy is on the wire: the line that said it was being finished
    // goes, and the main window is as tall as before, with no empty row.
    void noEmptyRowAfterACancelledRun()
    {
        CMainWindowScript script(settings, list);
        script.window.toEdit->setText(QStringLiteral("ada@example.test, alan@example.test, grace@example.test"));
        int before = 0, after = 0;
        bool statusSeen = false, boxAnswered = false;
        QPointer<QMessageBox> answered;   // identity only: it is gone once answered
        QVERIFY2(script.Run([&](CSendDlg& window, int& state) {
            QWidget* modal = QApplication::activeModalWidget();
            auto* box = qobject_cast<QMessageBox*>(modal);
            auto* status = window.findChild<QLabel*>(QStringLiteral("status"));
            statusSeen |= status->isVisible();
            if (state == 0 && Showing(&window) && modal == &window) {
                before = window.height();
                input.Sent(Click(window.sendButton), __LINE__);
                state = 1;
            } else if (auto* progress = TopLevel<CProgressDlg>(); state == 1 && progress) {
                input.Sent(Click(progress->CancelButton()), __LINE__);
                state = 2;
            } else if (state == 2 && box && box != answered) {
                answered = box;
                boxAnswered = true;
                input.Sent(PressKeys(box, {"Return"}), __LINE__);
            } else if (state == 2 && boxAnswered && modal == &window && !window.Running()) {
                // The manager's answer to the window's new size.
                if (window.height() != before && !settle.hasExpired(5000)) {
                    if (!settle.isValid())
                        settle.start();
                    return true;
                }
                after = window.height();
                input.Sent(Click(window.doneButton), __LINE__);
                return false;
            }
            return true;
        }, 90000), qPrintable(script.Stopped()));
        QVERIFY2(statusSeen, "the cancelled run's line was never shown");
        QCOMPARE(after, before);
    }

private:
    CMemorySettingsStore settings;
    CScratchFolder smtpFolder;
    // Every copy is answered 4 s after its data: time enough to cancel while the first is in flight.
    CChildServer smtp{"smtp_server.py",
                      {"--folder", smtpFolder.Path(), "--user", kUser, "--password", kPassword, "--data-delay", "4"}};
    std::unique_ptr<CScratchFolder> folder;
    QString list;
    CInputLog input;
    QElapsedTimer settle;
};

QTEST_MAIN(FeaturesX11Test)
#include "features_x11_test.moc"
