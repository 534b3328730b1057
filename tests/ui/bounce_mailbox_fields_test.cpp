// The settings dialog's bounce mailbox fields: what OK stores (nothing when left empty), a setting
// the scan could not use keeps the dialog open on the field, and the Microsoft 365 preset's scope
// covers the mailbox once there is one.
#include <QComboBox>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QtTest>

#include "settings_dlg.h"
#include "signin_fields.h"
#include "storage/list_file.h"
#include "storage/settings_store.h"
#include "ui/dialog_test_support.h"
#include "ui_texts.h"

namespace {
// The Microsoft preset's scope without a bounce mailbox; with one, the IMAP and POP scopes come in
// before offline_access.
const QString kSmtpOnly = "https://outlook.office.com/SMTP.Send offline_access";
const QString kWithMailbox = "https://outlook.office.com/SMTP.Send https://outlook.office.com/IMAP.AccessAsUser.All "
                             "https://outlook.office.com/POP.AccessAsUser.All offline_access";
}

class BounceMailboxFieldsTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { RegisterUiTexts(); }

    // The first dialog lives in its own block and is gone before the second opens on the same
    // store; left empty, the bounce fields store neither key and raise no box.
    void okStoresTheFieldsOrRefusesThem()
    {
        CDialogHooks hooks;
        CMemorySettingsStore store;
        QTemporaryDir folder;
        CMessageList list;
        list.listPath = (folder.path() + "/club.lst").toStdString();
        {
            CSettingsDlg dlg({"smtp.example.org", "pop.example.org", "user", "pw", 0, 0, 1}, list, store, -1);
            Child<QLineEdit>(dlg, "passwordAgain")->setText("pw");
            dlg.accept();
            QCOMPARE(dlg.result(), int(QDialog::Accepted));
            QVERIFY(store.texts.count("Bounce mailbox") == 0 && store.texts.count("Bounce folder") == 0);
        }
        QCOMPARE(hooks.boxes.size(), 0);
        CSettingsDlg dlg({"smtp.example.org", "pop.example.org", "user", "pw", 0, 0, 1}, list, store, -1);
        Child<QLineEdit>(dlg, "passwordAgain")->setText("pw");
        auto* mailbox = Child<QLineEdit>(dlg, "bounceMailbox");
        QCOMPARE(Child<QLineEdit>(dlg, "bounceFolder")->placeholderText(), QString("Quillet Processed"));
        // A mailbox without a scheme is refused when OK is pressed: the dialog is rejected and one
        // box lists the schemes the scan takes.
        mailbox->setText("mail.example.org");
        dlg.accept();
        QCOMPARE(dlg.result(), int(QDialog::Rejected));
        QCOMPARE(hooks.boxes.size(), 1);
        QCOMPARE(hooks.boxes[0].text, QString("The server setting mail.example.org names an unknown scheme: use imaps, "
                                              "imap+starttls, pop3s, pop3+stls or pop3"));
        // With a scheme the same OK succeeds; the folder is stored one byte per character, 0xFC
        // for ü and 0xE4 for ä, not as UTF-8.
        mailbox->setText("imaps://mail.example.org");
        Child<QLineEdit>(dlg, "bounceMailboxUser")->setText("bounces@example.org");
        Child<QLineEdit>(dlg, "bounceFolder")->setText(QString::fromUtf8("Erledigt/Rückläufer"));
        dlg.accept();
        QCOMPARE(dlg.result(), int(QDialog::Accepted));
        QCOMPARE(store.Read(kBounceMailbox), std::string("imaps://mail.example.org"));
        QCOMPARE(store.Read(kBounceMailboxUser), std::string("bounces@example.org"));
        QCOMPARE(store.Read(kBounceFolder), std::string("Erledigt/R\xFC" "ckl\xE4" "ufer"));
    }

    void microsoftScopeCoversTheMailbox()
    {
        CMemorySettingsStore store;
        CMessageList list;
        CSettingsDlg dlg({"smtps://smtp.office365.com", "pop.example.org", "user", "", 0, 0, 1}, list, store, -1);
        Child<QComboBox>(dlg, "signInMethod")->setCurrentIndex(1);
        auto* provider = Child<QComboBox>(dlg, "oauthProvider");
        auto* scope = Child<QLineEdit>(dlg, "oauthScope");
        provider->setCurrentIndex(0);
        // setCurrentIndex does not emit activated, so the test emits it itself to run the preset
        // as a user's choice would.
        emit provider->activated(0);
        QCOMPARE(scope->text(), kSmtpOnly);
        auto* mailbox = Child<QLineEdit>(dlg, "bounceMailbox");
        // Entering a mailbox widens the preset scope, choosing the provider again keeps it wide,
        // and clearing the mailbox narrows it back.
        mailbox->setText("imaps://outlook.office365.com");
        QCOMPARE(scope->text(), kWithMailbox);
        emit provider->activated(0);
        QCOMPARE(scope->text(), kWithMailbox);
        mailbox->clear();
        QCOMPARE(scope->text(), kSmtpOnly);
        // A scope of the user's own stays as written; Google's covers everything already.
        scope->setText("https://outlook.office.com/SMTP.Send");
        mailbox->setText("imaps://outlook.office365.com");
        QCOMPARE(scope->text(), QString("https://outlook.office.com/SMTP.Send"));
        // Index 1 is Google, whose single scope does not change with the mailbox.
        provider->setCurrentIndex(1);
        emit provider->activated(1);
        QCOMPARE(scope->text(), QString("https://mail.google.com/"));
        // With OAuth, a plain POP3 mailbox is refused: the token would go out in the clear.
        CDialogHooks hooks;
        mailbox->setText("pop3://pop.example.org");
        dlg.accept();
        QCOMPARE(dlg.result(), int(QDialog::Rejected));
        QCOMPARE(hooks.boxes.size(), 1);
        QVERIFY(hooks.boxes[0].text.startsWith("Signing in to the mailbox with OAuth 2.0 needs a secure connection"));
    }
};

QTEST_MAIN(BounceMailboxFieldsTest)
#include "bounce_mailbox_fields_test.moc"
