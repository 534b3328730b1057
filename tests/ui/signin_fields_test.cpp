// The settings dialog's sign-in block: presets, what Save stores (and that untouched defaults
// store nothing), the "Sign in…" hook, and the dialog with it: a password command or OAuth
// makes the password optional, and the keyring leaves the list file's password field empty.
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>

#include "platform/text.h"
#include "settings_dlg.h"
#include "signin_fields.h"
#include "storage/list_file.h"
#include "storage/settings_store.h"
#include "ui/dialog_test_support.h"
#include "ui_texts.h"

class SignInFieldsTest : public QObject {
    Q_OBJECT

private slots:
    // Runs once, before the first test slot, so every test below sees the registered texts.
    void initTestCase() { RegisterUiTexts(); }

    // A fresh in-memory store means every field starts at its default, and Save must then write no
    // numeric value and only empty texts.
    void untouchedDefaultsStoreNothing()
    {
        CMemorySettingsStore store;
        CSignInFields fields(store);
        fields.Save(store);
        QVERIFY(store.values.empty());
        for (const auto& [name, text] : store.texts)
            QVERIFY2(text.empty(), name.c_str());
    }

    void presetsFillIssuerAndScope()
    {
        CMemorySettingsStore store;
        CSignInFields fields(store);
        // The method index is stored as it stands, so choosing index 1 makes Save write 1 under
        // kSignIn.
        Child<QComboBox>(fields, "signInMethod")->setCurrentIndex(1);
        auto* provider = Child<QComboBox>(fields, "oauthProvider");
        provider->setCurrentIndex(1);
        // setCurrentIndex does not emit activated, which Qt sends only for user choices, so the
        // test emits it to run the handler that copies preset 1's issuer and scope into their
        // fields.
        emit provider->activated(1);
        Child<QLineEdit>(fields, "oauthClient")->setText("my-client.apps.example");
        fields.Save(store);
        QCOMPARE(store.Read(kSignIn), 1);
        QCOMPARE(store.Read(kOAuthIssuer), std::string("https://accounts.google.com"));
        QCOMPARE(store.Read(kOAuthScope), std::string("https://mail.google.com/"));
        QCOMPARE(store.Read(kOAuthClient), std::string("my-client.apps.example"));
        // Switching to preset 0 rewrites the scope field at once, before any Save.
        provider->setCurrentIndex(0);
        emit provider->activated(0);
        QCOMPARE(Child<QLineEdit>(fields, "oauthScope")->text(), QString("https://outlook.office.com/SMTP.Send offline_access"));
        // Opened again: the stored issuer picks its preset.
        CSignInFields again(store);
        QCOMPARE(Child<QComboBox>(again, "oauthProvider")->currentIndex(), 1);
    }

    void signInButtonShowsWhoOrWhy()
    {
        CMemorySettingsStore store;
        // The issuer is written before the fields are built, so the request handed to the hook
        // carries it.
        store.WriteText(kOAuthIssuer.name, "https://issuer.test");
        CSignInFields fields(store);
        // The button starts hidden while the method is at its default; click() below fires even on
        // a hidden button, so only the hook's effect is checked.
        QVERIFY(Child<QPushButton>(fields, "signInButton")->isHidden());
        CSignInRequest asked;
        bool succeed = true;
        // The hook fills both who and failure on every call, so the status label shows which one
        // the return value selected; the callable argument is not used here.
        fields.SetSignInHook([&](const CSignInRequest& request, const std::function<bool()>&, std::string& who,
                                 std::string& failure) {
            asked = request;
            who = "mailer";
            failure = "The authorization server https://issuer.test refused: access_denied";
            return succeed;
        });
        Child<QComboBox>(fields, "signInMethod")->setCurrentIndex(1);
        Child<QPushButton>(fields, "signInButton")->click();
        QCOMPARE(asked.issuer, std::string("https://issuer.test"));
        QCOMPARE(Child<QLabel>(fields, "signInStatus")->text(), QString("Signed in as mailer"));
        // Only the return value changes, so the second click must show the failure text word for
        // word instead of the name.
        succeed = false;
        Child<QPushButton>(fields, "signInButton")->click();
        QCOMPARE(Child<QLabel>(fields, "signInStatus")->text(),
                 QString("The authorization server https://issuer.test refused: access_denied"));
    }

    // Three rows: keyring on, password command set, or neither; listPassword is what the list file
    // must hold after the dialog saves.
    void dialogWithKeyringOrCommand_data()
    {
        QTest::addColumn<bool>("keyring");
        QTest::addColumn<QString>("command");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("listPassword");
        QTest::newRow("keyring: the list file's field empty") << true << "" << "s3cret" << "";
        QTest::newRow("command: no password needed") << false << "pass show mail" << "" << "";
        QTest::newRow("neither: as always") << false << "" << "s3cret" << "s3cret";
    }
    void dialogWithKeyringOrCommand()
    {
        QFETCH(bool, keyring);
        QFETCH(QString, command);
        QFETCH(QString, password);
        QFETCH(QString, listPassword);
        CDialogHooks hooks;
        QTemporaryDir dir;
        CMessageList list;
        // The list file lives in a temporary folder, so accept() writes a throwaway file that
        // LoadList reads back below.
        list.listPath = PathFromQt(dir.filePath("default.lst"));
        CMemorySettingsStore store;
        CSettingsDlg dlg({"smtps://smtp.example.org", "pop.example.org", "user", "", 0, 0, 1}, list, store, -1);
        Child<QCheckBox>(dlg, "keyring")->setChecked(keyring);
        Child<QLineEdit>(dlg, "passwordCommand")->setText(command);
        Child<QLineEdit>(dlg, "password")->setText(password);
        Child<QLineEdit>(dlg, "passwordAgain")->setText(password);
        // accept() validates and saves; an Accepted result in the command row shows an empty
        // password passes once a command is given.
        dlg.accept();
        QCOMPARE(dlg.result(), int(QDialog::Accepted));
        // The dialog's settings keep the typed password even with the keyring on; only the list
        // file drops it.
        QCOMPARE(QString::fromStdString(dlg.Settings().password), password);
        CMessageList loaded;
        std::string smtp, pop, user, stored;
        int useMapi = 0;
        LoadList(loaded, smtp, pop, user, stored, useMapi, list.listPath);
        QCOMPARE(QString::fromStdString(stored), listPassword);
        // The keyring flag and the command go to the settings store, not to the list file.
        QCOMPARE(store.Read(kKeyring), keyring ? 1 : 0);
        QCOMPARE(QString::fromStdString(store.Read(kPasswordCommand)), command);
    }
};

QTEST_MAIN(SignInFieldsTest)
#include "signin_fields_test.moc"
