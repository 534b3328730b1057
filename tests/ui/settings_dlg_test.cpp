// The settings dialog against a real list file and message files in a scratch folder: the
// order of the field checks, Add, Edit and Delete changing the list at once, OK writing
// everything, Cancel writing nothing, and failures to write being reported.
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QLabel>
#include <QDirIterator>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <map>

#include "message_sheet.h"
#include "platform/text.h"
#include "settings_dlg.h"
#include "storage/list_file.h"
#include "storage/message_file.h"
#include "storage/settings_store.h"
#include "ui/dialog_test_support.h"
#include "ui_texts.h"

namespace {

// The expected warnings come from the same text table the dialog uses, so the validation rows
// follow any change in wording.
const QString kRequired = QString::fromLatin1(LoadText(kTextFieldRequired));
const QString kMustMatch = QString::fromLatin1(LoadText(kTextPasswordsMustMatch));

// A list file with message files named after `names`, saved as the dialog would save them.
class CListFixture {
public:
    // Builds one message per name, each with its file in the scratch folder, then writes the list
    // file and the message files through SaveList. Every test therefore starts from real files on
    // disk.
    explicit CListFixture(const QStringList& names)
    {
        // The SMTP server is in the older "host:port:number" form. The tests read the three
        // numbers as useMapi off, with checkPop and discardDuplicates on.
        settings = {"smtp.example.org:587:10", "pop.example.org", "user", "s3cret", 0, 1, 1};
        list.listPath = Path("default.lst");
        for (const QString& name : names) {
            CMailMessage message;
            message.from = "me@example.org";
            message.subject = "Subject of " + name.toStdString();
            message.body = "Body of " + name.toStdString() + "\r\n";
            message.to = "kept@example.org";
            // Each file is the name plus ".msg". The rows show a shorter name; for example,
            // opensWithValuesAndSelection expects "news.old" to show as "news".
            message.filePath = Path(name + ".msg");
            list.Add(message);
        }
        // The return value is not checked, so a failed save here would only show up in later
        // compares.
        SaveList(list, settings.smtpServer, settings.popServer, settings.userName, settings.password,
                 settings.useMapi);
    }

    std::string Path(const QString& name) const { return PathFromQt(dir.filePath(name)); }

    // Every file in the folder with its bytes.
    std::map<QString, std::string> Snapshot() const
    {
        // Keyed by full path, with hidden files included. Comparing two snapshots with == proves
        // that no file was added, removed or rewritten with other bytes.
        std::map<QString, std::string> files;
        QDirIterator it(dir.path(), QDir::Files | QDir::Hidden);
        while (it.hasNext()) {
            const QString path = it.next();
            files[path] = ReadBytes(path);
        }
        return files;
    }

    // Reads the list box texts top to bottom, so they can be compared with the list's order.
    QStringList Rows(const CSettingsDlg& dlg) const
    {
        QStringList rows;
        auto* box = Child<QListWidget>(dlg, "messageList");
        for (int i = 0; i < box->count(); ++i)
            rows << box->item(i)->text();
        return rows;
    }

    // Removed with the fixture, together with every file the dialog wrote into it.
    QTemporaryDir dir;
    CMessageList list;
    // Keeps numbers in values and strings in texts. The tests check both maps directly for what OK
    // wrote, and check that they stay empty after a refused OK or Cancel.
    CMemorySettingsStore store;
    CConnectionSettings settings;
};

// Answers the message editor like a user filling in a new definition and pressing OK.
int FillNewDefinition(CMessageSheet& sheet, const QString& subject, const QString& fileName)
{
    // The body lives on the body page, so that page is selected before the body is set. The "\n"
    // line end comes back as "\r\n" in the stored message.
    Child<QLineEdit>(sheet, "from")->setText("new@example.org");
    Child<QLineEdit>(sheet, "subject")->setText(subject);
    sheet.SelectPage(CMessageSheet::kBodyPage);
    Child<QPlainTextEdit>(sheet, "body")->setPlainText("New body\n");
    Child<QLineEdit>(sheet, "fileName")->setText(fileName);
    // The sheet's result is returned so that the dialog's Add treats this as an OK.
    sheet.accept();
    return sheet.result();
}

int SelectedRow(const CSettingsDlg& dlg)
{
    auto* box = Child<QListWidget>(dlg, "messageList");
    // currentRow alone can name a row that is not selected, so an empty selection is reported as
    // -1.
    return box->selectedItems().isEmpty() ? -1 : box->currentRow();
}

} // namespace

class SettingsDlgTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { RegisterUiTexts(); }
    void opensWithValuesAndSelection();
    void validation_data();
    void validation();
    void anyCharacterIsSavedAndLoadsBack_data();
    void anyCharacterIsSavedAndLoadsBack();
    void modernHeadersIsStored();
    void messageNamesShowInEitherEncoding();
    void okWritesListMessagesAndDiscardDuplicates();
    void cancelWritesNothingButListKeepsChanges();
    void addAppendsKeepingSelection();
    void editWritesBackOrLeavesAlone();
    void deleteSelectsNeighbour_data();
    void deleteSelectsNeighbour();
    void sameFileTwiceLaterRowWins();
    void writeFailuresAreReported();
    void helpShowsText();
    void securityChoiceIsTheScheme_data();
    void securityChoiceIsTheScheme();
    void connectionsAreKeptInTheStore();
    void dkimSettingsAreKeptInTheStore();
};

void SettingsDlgTest::opensWithValuesAndSelection()
{
    CDialogHooks hooks;
    CListFixture f({"news.old", "offers"});
    f.settings.useMapi = 1;
    f.settings.discardDuplicates = 0;
    // The last argument is the row to select when the dialog opens.
    CSettingsDlg dlg(f.settings, f.list, f.store, 1);

    QCOMPARE(f.Rows(dlg), QStringList({"news", "offers"}));
    QCOMPARE(SelectedRow(dlg), 1);
    QCOMPARE(Child<QLineEdit>(dlg, "smtpServer")->text(), QString("smtp.example.org:587:10"));
    // The re-entry field is filled with the stored password, so OK passes the match check when
    // nothing is changed.
    QCOMPARE(Child<QLineEdit>(dlg, "passwordAgain")->text(), QString("s3cret"));
    QCOMPARE(Child<QLineEdit>(dlg, "password")->echoMode(), QLineEdit::Password);
    QCOMPARE(Child<QLineEdit>(dlg, "passwordAgain")->echoMode(), QLineEdit::Password);
    QVERIFY(Child<QCheckBox>(dlg, "useMapi")->isChecked());
    QVERIFY(Child<QCheckBox>(dlg, "checkPop")->isChecked());
    QVERIFY(!Child<QCheckBox>(dlg, "discardDuplicates")->isChecked());

    CSettingsDlg none(f.settings, f.list, f.store, -1);
    QCOMPARE(SelectedRow(none), -1);

    // Every Alt key reaches one control only.
    QStringList texts;
    for (auto* label : dlg.findChildren<QLabel*>())
        texts << label->text();
    for (auto* button : dlg.findChildren<QAbstractButton*>())
        texts << button->text();
    QMap<QChar, QString> keys;
    for (const QString& text : texts) {
        const qsizetype at = text.indexOf(u'&');
        if (at < 0 || at + 1 >= text.size())
            continue;
        const QChar key = text.at(at + 1).toLower();
        QVERIFY2(!keys.contains(key), qPrintable(text + " and " + keys.value(key)));
        keys.insert(key, text);
    }
}

// Each row fills the five fields and expects exactly one warning and the field that gets focus.
// Together the rows fix the order of the checks: SMTP, POP, password, re-entry, match, and user
// name last. For example, "mismatch before user name" leaves the user name empty but expects the
// mismatch to be reported.
void SettingsDlgTest::validation_data()
{
    QTest::addColumn<QString>("smtp");
    QTest::addColumn<QString>("pop");
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("again");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("focus");

    QTest::newRow("all empty: SMTP first") << "" << "" << "" << "" << "" << kRequired << "smtpServer";
    QTest::newRow("POP empty") << "smtp" << "" << "u" << "p" << "p" << kRequired << "popServer";
    QTest::newRow("password before user name") << "smtp" << "pop" << "" << "" << "" << kRequired << "password";
    QTest::newRow("re-entered empty") << "smtp" << "pop" << "u" << "p" << "" << kRequired << "passwordAgain";
    QTest::newRow("passwords differ in case") << "smtp" << "pop" << "u" << "Secret" << "secret" << kMustMatch
                                              << "passwordAgain";
    QTest::newRow("mismatch before user name") << "smtp" << "pop" << "" << "a" << "b" << kMustMatch
                                               << "passwordAgain";
    QTest::newRow("user name last") << "smtp" << "pop" << "" << "p" << "p" << kRequired << "userName";
}

void SettingsDlgTest::validation()
{
    QFETCH(QString, smtp);
    QFETCH(QString, pop);
    QFETCH(QString, user);
    QFETCH(QString, password);
    QFETCH(QString, again);
    QFETCH(QString, message);
    QFETCH(QString, focus);
    CDialogHooks hooks;
    CListFixture f({"a"});
    f.settings.checkPop = 0;   // POP server required even without the POP check
    const auto before = f.Snapshot();
    CSettingsDlg dlg(f.settings, f.list, f.store, 0);
    Child<QLineEdit>(dlg, "smtpServer")->setText(smtp);
    Child<QLineEdit>(dlg, "popServer")->setText(pop);
    Child<QLineEdit>(dlg, "userName")->setText(user);
    Child<QLineEdit>(dlg, "password")->setText(password);
    Child<QLineEdit>(dlg, "passwordAgain")->setText(again);

    // accept() runs the checks. When one fails, the dialog stays open, so its result keeps the
    // Rejected default.
    dlg.accept();

    QCOMPARE(dlg.result(), int(QDialog::Rejected));
    QCOMPARE(hooks.boxes.size(), 1);
    QCOMPARE(hooks.boxes[0].text, message);
    QCOMPARE(hooks.boxes[0].icon, QMessageBox::Warning);
    QCOMPARE(dlg.focusWidget()->objectName(), focus);
    QCOMPARE(Child<QLineEdit>(dlg, "userName")->text(), user);   // input kept
    // A refused OK writes no file and stores no value, and Settings() still returns the values the
    // dialog opened with.
    QVERIFY(f.Snapshot() == before);
    QVERIFY(f.store.values.empty());
    QCOMPARE(dlg.Settings().smtpServer, f.settings.smtpServer);
}

// Each row holds the control's object name, the text typed into it, and the exact bytes expected
// in the list file for that field.
void SettingsDlgTest::anyCharacterIsSavedAndLoadsBack_data()
{
    QTest::addColumn<QString>("control");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QByteArray>("stored");

    QTest::newRow("SMTP server beyond Latin-1") << "smtpServer" << QString::fromUtf8("mail.例え.jp")
                                                << QByteArray("mail.\xe4\xbe\x8b\xe3\x81\x88.jp");
    QTest::newRow("user name beyond Latin-1") << "userName" << QString::fromUtf8("Łukasz")
                                              << QByteArray("\xc5\x81ukasz");
    QTest::newRow("password beyond Latin-1") << "password" << QString::fromUtf8("pässwörd€")
                                             << QByteArray("p\xc3\xa4ssw\xc3\xb6rd\xe2\x82\xac");
    // Latin-1 text stays Latin-1, unless its bytes would read back as UTF-8.
    QTest::newRow("user name in Latin-1") << "userName" << QString::fromUtf8("Jürgen") << QByteArray("J\xfcrgen");
    // These two characters are stored as four bytes, not two, because their single-byte form would
    // read back as different text.
    QTest::newRow("Latin-1 that looks like UTF-8") << "userName" << QString::fromUtf8("Ã©")
                                                   << QByteArray("\xc3\x83\xc2\xa9");
}

void SettingsDlgTest::anyCharacterIsSavedAndLoadsBack()
{
    QFETCH(QString, control);
    QFETCH(QString, text);
    QFETCH(QByteArray, stored);
    CDialogHooks hooks;
    CListFixture f({"a"});
    CSettingsDlg dlg(f.settings, f.list, f.store, 0);
    Child<QLineEdit>(dlg, control.toLatin1().constData())->setText(text);
    // The password also needs the same re-entry, or OK would stop at the match check.
    if (control == "password")
        Child<QLineEdit>(dlg, "passwordAgain")->setText(text);

    dlg.accept();

    QCOMPARE(dlg.result(), int(QDialog::Accepted));
    QVERIFY(hooks.boxes.isEmpty());
    // Copied from the fixture's settings so that fields LoadList does not set keep sensible values
    // for the second dialog.
    CConnectionSettings loaded = f.settings;
    CMessageList list;
    // LoadList returns the number of messages read; the fixture has one.
    QCOMPARE(LoadList(list, loaded.smtpServer, loaded.popServer, loaded.userName, loaded.password, loaded.useMapi,
                      f.list.listPath),
             1);
    // A pointer to member picks the field to compare. Any control other than smtpServer and
    // userName means password.
    const std::string CConnectionSettings::*field = control == "smtpServer" ? &CConnectionSettings::smtpServer
                                                    : control == "userName" ? &CConnectionSettings::userName
                                                                            : &CConnectionSettings::password;
    QCOMPARE(QByteArray::fromStdString(loaded.*field), stored);
    // A second dialog opened on the reloaded values must show the same text, which proves the
    // stored bytes decode back to what was typed.
    CSettingsDlg again(loaded, list, f.store, 0);
    QCOMPARE(Child<QLineEdit>(again, control.toLatin1().constData())->text(), text);
}

// "Modern headers" is offered, stored on OK, and shown checked the next time.
void SettingsDlgTest::modernHeadersIsStored()
{
    CDialogHooks hooks;
    CListFixture f({"a"});
    CSettingsDlg dlg(f.settings, f.list, f.store, 0);
    auto* box = Child<QCheckBox>(dlg, "modernHeaders");
    QVERIFY(!box->isChecked());
    // The '&' makes Alt+O the key, which the mnemonic scan in opensWithValuesAndSelection keeps
    // unique.
    QCOMPARE(box->text(), QStringLiteral("M&odern headers"));
    box->setChecked(true);
    dlg.accept();
    QCOMPARE(dlg.result(), int(QDialog::Accepted));
    // The flag is written to the store under its own name, and also appears in Settings(), which
    // the next dialog is opened with.
    QCOMPARE(f.store.values.at(kModernHeaders.name), 1);
    QCOMPARE(dlg.Settings().modernHeaders, 1);

    CSettingsDlg again(dlg.Settings(), f.list, f.store, 0);
    QVERIFY(Child<QCheckBox>(again, "modernHeaders")->isChecked());
}

// The DKIM texts are shown as stored, written back trimmed on OK (a key path of any
// characters), and an emptied key file is stored empty: copies go unsigned again.
void SettingsDlgTest::dkimSettingsAreKeptInTheStore()
{
    CDialogHooks hooks;
    CListFixture f({"a"});
    // A key as an administrator makes it, under a name of any characters.
    const QString key = f.dir.filePath(QString::fromUtf8("schl\xc3\xbcssel.pem"));
    // Needs an openssl executable on the path. The key's file name has a non-ASCII character, so
    // the stored path is checked in UTF-8 through toStdString.
    QVERIFY(QProcess::execute(QStringLiteral("openssl"), {"genpkey", "-algorithm", "ed25519", "-out", key}) == 0);
    QVERIFY(QFile::setPermissions(key, QFileDevice::ReadOwner | QFileDevice::WriteOwner));
    // Only the domain is preset, so the dialog must read each DKIM text from the store and show
    // the ones not set as empty.
    f.store.WriteText(kDkimDomain.name, "example.test");
    CSettingsDlg dlg(f.settings, f.list, f.store, 0);
    QCOMPARE(Child<QLineEdit>(dlg, "dkimDomain")->text(), QStringLiteral("example.test"));
    QVERIFY(Child<QLineEdit>(dlg, "dkimKeyFile")->text().isEmpty());
    // The leading and trailing spaces are typed so the check can see that OK trims them.
    Child<QLineEdit>(dlg, "dkimSelector")->setText(QStringLiteral(" q2026 "));
    Child<QLineEdit>(dlg, "dkimKeyFile")->setText(QStringLiteral(" ") + key);
    dlg.accept();
    QCOMPARE(dlg.result(), int(QDialog::Accepted));
    QCOMPARE(f.store.texts.at(kDkimDomain.name), std::string("example.test"));
    QCOMPARE(f.store.texts.at(kDkimSelector.name), std::string("q2026"));
    QCOMPARE(f.store.texts.at(kDkimKeyFile.name), key.toStdString());

    CSettingsDlg again(dlg.Settings(), f.list, f.store, 0);
    QCOMPARE(Child<QLineEdit>(again, "dkimKeyFile")->text(), key);
    Child<QLineEdit>(again, "dkimKeyFile")->clear();
    again.accept();
    // Clearing the field stores an empty text instead of removing the entry; at() would throw if
    // the entry were gone.
    QCOMPARE(f.store.texts.at(kDkimKeyFile.name), std::string());
}

// Message files named in UTF-8 and, as older ones are, in Latin-1 both show their names.
void SettingsDlgTest::messageNamesShowInEitherEncoding()
{
    // Built with no names and not saved, so only the list in memory holds these paths. One path is
    // given as UTF-8 bytes and one as single-byte Latin-1, and the rows show both names without
    // folder or extension.
    CListFixture f({});
    CMailMessage message;
    message.filePath = PathFromQt(f.dir.path()) + "/Gr\xc3\xbc\xc3\x9f" "e.msg";
    f.list.Add(message);
    message.filePath = PathFromQt(f.dir.path()) + "/Caf\xe9.msg";
    f.list.Add(message);
    CSettingsDlg dlg(f.settings, f.list, f.store, -1);
    QCOMPARE(f.Rows(dlg), (QStringList{QString::fromUtf8("Grüße"), QString::fromUtf8("Café")}));
}

void SettingsDlgTest::okWritesListMessagesAndDiscardDuplicates()
{
    CDialogHooks hooks;
    CListFixture f({"first", "second"});
    // Row 1 is selected, so Edit opens the editor on "second". The hook changes only its subject.
    CSettingsDlg dlg(f.settings, f.list, f.store, 1);
    CMessageSheet::SetRunHook([](CMessageSheet& sheet) {
        Child<QLineEdit>(sheet, "subject")->setText(QString::fromLatin1("Edited \xE9"));
        sheet.accept();
        return sheet.result();
    });
    // The click runs the hook before it returns, so the edit is already in the list when the
    // fields below are changed.
    Child<QPushButton>(dlg, "editMessage")->click();
    Child<QLineEdit>(dlg, "smtpServer")->setText("mail.example.net:2525");
    Child<QLineEdit>(dlg, "popServer")->setText("pop.example.net");
    Child<QLineEdit>(dlg, "userName")->setText(QString::fromLatin1("J\xFCrgen"));
    Child<QLineEdit>(dlg, "password")->setText(QString::fromLatin1("n\xE9w pass"));
    Child<QLineEdit>(dlg, "passwordAgain")->setText(QString::fromLatin1("n\xE9w pass"));
    Child<QCheckBox>(dlg, "useMapi")->setChecked(true);
    Child<QCheckBox>(dlg, "checkPop")->setChecked(false);
    Child<QCheckBox>(dlg, "discardDuplicates")->setChecked(false);

    dlg.accept();

    QCOMPARE(dlg.result(), int(QDialog::Accepted));
    QVERIFY(hooks.boxes.isEmpty());
    const CConnectionSettings& s = dlg.Settings();
    QCOMPARE(s.smtpServer, std::string("mail.example.net:2525"));
    QCOMPARE(s.popServer, std::string("pop.example.net"));
    // Text typed in Latin-1 is kept as single bytes in the settings, matching the Latin-1 row of
    // anyCharacterIsSavedAndLoadsBack.
    QCOMPARE(s.userName, std::string("J\xFCrgen"));
    QCOMPARE(s.password, std::string("n\xE9w pass"));
    QCOMPARE(s.useMapi, 1);
    QCOMPARE(s.checkPop, 0);
    QCOMPARE(s.discardDuplicates, 0);
    // discardDuplicates goes to the store, not to the list file that LoadList reads below.
    QCOMPARE(f.store.values.at(kDiscardDuplicates.name), 0);

    CMessageList loaded;
    std::string smtp, pop, user, password;
    int useMapi = -1;
    QCOMPARE(LoadList(loaded, smtp, pop, user, password, useMapi, f.list.listPath), 2);
    QCOMPARE(smtp, s.smtpServer);
    QCOMPARE(pop, s.popServer);
    QCOMPARE(user, s.userName);
    QCOMPARE(password, s.password);
    QCOMPARE(useMapi, 1);
    QCOMPARE(loaded.GetAt(0).subject, std::string("Subject of first"));
    QCOMPARE(loaded.GetAt(1).subject, std::string("Edited \xE9"));
    // Fields the editor does not show, such as the recipient, survive the edit, and the file path
    // is unchanged.
    QCOMPARE(loaded.GetAt(1).to, std::string("kept@example.org"));
    QCOMPARE(loaded.GetAt(1).filePath, f.Path("second.msg"));
}

void SettingsDlgTest::cancelWritesNothingButListKeepsChanges()
{
    CDialogHooks hooks;
    CListFixture f({"first", "second"});
    const auto before = f.Snapshot();
    CSettingsDlg dlg(f.settings, f.list, f.store, 0);
    // The added message names a file that does not exist yet, so the exists check below can show
    // that Cancel never wrote it.
    const std::string added = f.Path("added.msg");
    CMessageSheet::SetRunHook(
        [&](CMessageSheet& sheet) { return FillNewDefinition(sheet, "Added", PathToQt(added)); });
    Child<QPushButton>(dlg, "addMessage")->click();
    // Row 0 is still selected after Add, so Delete removes "first" and leaves "second" and the
    // added one.
    Child<QPushButton>(dlg, "deleteMessage")->click();
    Child<QLineEdit>(dlg, "smtpServer")->setText("changed");
    Child<QCheckBox>(dlg, "discardDuplicates")->setChecked(false);

    dlg.reject();

    QCOMPARE(dlg.result(), int(QDialog::Rejected));
    // Cancel writes no file and no store value, and Settings() keeps the values the dialog opened
    // with, even though the caller's list was already changed.
    QVERIFY(f.Snapshot() == before);
    QVERIFY(!QFile::exists(PathToQt(added)));
    QVERIFY(f.store.values.empty());
    QCOMPARE(dlg.Settings().smtpServer, f.settings.smtpServer);
    // The caller's list has the changes until the next OK.
    QCOMPARE(f.list.GetSize(), 2);
    QCOMPARE(f.list.GetAt(0).filePath, f.Path("second.msg"));
    QCOMPARE(f.list.GetAt(1).filePath, added);
}

void SettingsDlgTest::addAppendsKeepingSelection()
{
    CDialogHooks hooks;
    CListFixture f({"first", "second"});
    CSettingsDlg dlg(f.settings, f.list, f.store, 0);
    const QString previous = QDir::currentPath();
    // The current folder is set to the scratch folder so that "added.msg" resolves there. It is
    // restored right after the click, before any QCOMPARE can return early and leave it changed.
    QDir::setCurrent(f.dir.path());

    // A relative file name is resolved against the current folder.
    CMessageSheet::SetRunHook([](CMessageSheet& sheet) { return FillNewDefinition(sheet, "Added", "added.msg"); });
    Child<QPushButton>(dlg, "addMessage")->click();
    QDir::setCurrent(previous);
    QCOMPARE(f.Rows(dlg), QStringList({"first", "second", "added"}));
    // Add appends at the end and leaves the selection on row 0.
    QCOMPARE(SelectedRow(dlg), 0);
    QCOMPARE(f.list.GetSize(), 3);
    const CMailMessage message = f.list.GetAt(2);
    QCOMPARE(message.filePath, f.Path("added.msg"));
    QCOMPARE(message.from, std::string("new@example.org"));
    QCOMPARE(message.subject, std::string("Added"));
    QCOMPARE(message.body, std::string("New body\r\n"));
    // A new definition has no recipient, because FillNewDefinition never sets one.
    QVERIFY(message.to.empty());

    // The editor starts empty for Add; Cancel there changes nothing.
    int runs = 0;
    CMessageSheet::SetRunHook([&](CMessageSheet& sheet) {
        ++runs;
        const CMessageValues& v = sheet.Values();
        // The hook cannot fail the test itself, so it warns. failOnWarning below turns that
        // warning into a failure.
        if (!v.from.empty() || !v.subject.empty() || !v.body.empty() || !v.fileName.empty() || v.urgent != 0 ||
            !v.attachments.empty() || !v.customHeaders.empty())
            qWarning("the editor did not start empty");
        Child<QLineEdit>(sheet, "from")->setText("discarded@example.org");
        sheet.reject();
        return sheet.result();
    });
    QTest::failOnWarning(QRegularExpression("did not start empty"));
    Child<QPushButton>(dlg, "addMessage")->click();
    // runs proves the editor was opened once; the unchanged counts prove that its Cancel added
    // nothing.
    QCOMPARE(runs, 1);
    QCOMPARE(f.list.GetSize(), 3);
    QCOMPARE(f.Rows(dlg).size(), 3);
}

void SettingsDlgTest::editWritesBackOrLeavesAlone()
{
    CDialogHooks hooks;
    CListFixture f({"first", "second"});
    CMailMessage second = f.list.GetAt(1);
    // An attachment and the urgent flag are set so the later check can see that the editor is
    // filled with more than the plain fields.
    second.attachments = {"/srv/a.pdf"};
    second.urgent = 1;
    f.list.SetAt(1, second);
    CSettingsDlg dlg(f.settings, f.list, f.store, -1);
    auto* edit = Child<QPushButton>(dlg, "editMessage");

    int runs = 0;
    CMessageSheet::SetRunHook([&](CMessageSheet& sheet) {
        ++runs;
        Child<QLineEdit>(sheet, "subject")->setText("Changed");
        sheet.reject();
        return sheet.result();
    });
    // Nothing is selected because the dialog opened with -1, so Edit must not open the editor at
    // all.
    edit->click();   // no row selected
    QCOMPARE(runs, 0);

    Child<QListWidget>(dlg, "messageList")->setCurrentRow(1);
    edit->click();   // cancelled in the editor
    QCOMPARE(runs, 1);
    // Cancel in the editor leaves the definition as it was, even though the hook typed a new
    // subject.
    QCOMPARE(f.list.GetAt(1).subject, second.subject);

    // The editor is filled from the selected definition and writes back into it.
    CMessageSheet::SetRunHook([&](CMessageSheet& sheet) {
        const CMessageValues& v = sheet.Values();
        if (v.subject != second.subject || v.fileName != second.filePath || v.attachments != second.attachments ||
            v.urgent != 1 || v.body != second.body)
            qWarning("the editor was not filled from the definition");
        sheet.SelectPage(CMessageSheet::kBodyPage);
        Child<QLineEdit>(sheet, "fileName")->setText(PathToQt(f.Path("renamed.msg")));
        sheet.accept();
        return sheet.result();
    });
    QTest::failOnWarning(QRegularExpression("not filled"));
    edit->click();
    // The row text follows the new file name, and row 1 stays selected.
    QCOMPARE(f.Rows(dlg), QStringList({"first", "renamed"}));
    QCOMPARE(SelectedRow(dlg), 1);
    const CMailMessage edited = f.list.GetAt(1);
    QCOMPARE(edited.filePath, f.Path("renamed.msg"));
    QCOMPARE(edited.subject, second.subject);
    QCOMPARE(edited.attachments, second.attachments);
    QCOMPARE(edited.to, second.to);
    // Fields the editor was not asked to change, including the boundary it never shows, are
    // written back unchanged.
    QCOMPARE(edited.boundary, second.boundary);
}

void SettingsDlgTest::deleteSelectsNeighbour_data()
{
    QTest::addColumn<int>("count");
    QTest::addColumn<int>("selected");
    QTest::addColumn<QStringList>("rows");
    QTest::addColumn<int>("selectedAfter");

    // For example, deleting the last of three selects the new last row (1), while deleting the
    // middle one selects the row that moves into its place, also 1.
    QTest::newRow("last of three") << 3 << 2 << QStringList({"m0", "m1"}) << 1;
    QTest::newRow("first of three") << 3 << 0 << QStringList({"m1", "m2"}) << 0;
    QTest::newRow("middle of three") << 3 << 1 << QStringList({"m0", "m2"}) << 1;
    QTest::newRow("the only one") << 1 << 0 << QStringList() << -1;
    QTest::newRow("none selected") << 2 << -1 << QStringList({"m0", "m1"}) << -1;
}

void SettingsDlgTest::deleteSelectsNeighbour()
{
    QFETCH(int, count);
    QFETCH(int, selected);
    QFETCH(QStringList, rows);
    QFETCH(int, selectedAfter);
    CDialogHooks hooks;
    QStringList names;
    for (int i = 0; i < count; ++i)
        names << QString("m%1").arg(i);
    CListFixture f(names);
    // selected is passed as the dialog's opening row, so -1 starts with nothing selected and
    // Delete does nothing.
    CSettingsDlg dlg(f.settings, f.list, f.store, selected);

    Child<QPushButton>(dlg, "deleteMessage")->click();

    QCOMPARE(f.Rows(dlg), rows);
    QCOMPARE(SelectedRow(dlg), selectedAfter);
    QCOMPARE(f.list.GetSize(), int(rows.size()));
    for (int i = 0; i < f.list.GetSize(); ++i)
        QCOMPARE(PathToQt(DisplayName(f.list.GetAt(i).filePath)), rows[i]);
    QVERIFY(hooks.boxes.isEmpty());   // no question asked
    for (const QString& name : names)
        QVERIFY(QFile::exists(PathToQt(f.Path(name + ".msg"))));   // files stay on disk
}

void SettingsDlgTest::sameFileTwiceLaterRowWins()
{
    CDialogHooks hooks;
    CListFixture f({"shared"});
    CSettingsDlg dlg(f.settings, f.list, f.store, 0);
    CMessageSheet::SetRunHook(
        [&](CMessageSheet& sheet) { return FillNewDefinition(sheet, "Later row", PathToQt(f.Path("shared.msg"))); });
    Child<QPushButton>(dlg, "addMessage")->click();
    QCOMPARE(f.Rows(dlg), QStringList({"shared", "shared"}));

    dlg.accept();

    QCOMPARE(dlg.result(), int(QDialog::Accepted));
    CMailMessage onDisk;
    // The files are written in list order, so the later row's save overwrites the first one. Load
    // returns 1 when the file was read.
    QCOMPARE(Load(onDisk, f.Path("shared.msg")), 1);
    QCOMPARE(onDisk.subject, std::string("Later row"));
    const std::string listFile = ReadBytes(PathToQt(f.list.listPath));
    const std::string twice = "\r\n" + f.Path("shared.msg") + "\r\n" + f.Path("shared.msg");
    // The list file must end with the shared path twice, on separate CRLF lines: both rows are
    // kept in the list, not merged.
    QVERIFY(listFile.size() >= twice.size() && listFile.compare(listFile.size() - twice.size(), twice.size(), twice) == 0);
}

void SettingsDlgTest::writeFailuresAreReported()
{
    CDialogHooks hooks;
    CListFixture f({"good", "bad"});
    // Both the message file and the list file are placed in folders that do not exist, so their
    // writes fail while the "good" one succeeds.
    const std::string badPath = f.Path("no such folder/bad.msg");
    CMailMessage bad = f.list.GetAt(1);
    bad.filePath = badPath;
    f.list.SetAt(1, bad);
    f.list.listPath = f.Path("also missing/default.lst");
    CSettingsDlg dlg(f.settings, f.list, f.store, 0);

    dlg.accept();

    // The settings still take effect for this session; the user learns what was not saved.
    QCOMPARE(dlg.result(), int(QDialog::Accepted));
    // Every failure goes into a single box. It names each failed path and leaves out the one that
    // was written.
    QCOMPARE(hooks.boxes.size(), 1);
    const QString text = hooks.boxes[0].text;
    QVERIFY2(text.contains(PathToQt(badPath)), qPrintable(text));
    QVERIFY2(text.contains(PathToQt(f.list.listPath)), qPrintable(text));
    QVERIFY2(!text.contains(PathToQt(f.Path("good.msg"))), qPrintable(text));
    // The store is still written when file writes fail.
    QCOMPARE(f.store.values.at(kDiscardDuplicates.name), 1);
}

void SettingsDlgTest::helpShowsText()
{
    CDialogHooks hooks;
    CListFixture f({});
    CSettingsDlg dlg(f.settings, f.list, f.store, -1);
    auto* buttons = dlg.findChild<QDialogButtonBox*>();
    QCOMPARE(buttons->button(QDialogButtonBox::Help)->text(), QString("&Help"));
    // The help is a box of its own, read and closed with its OK.
    QString shown;
    // Clicking Help blocks until the help box closes. This timer fires inside the help box's modal
    // loop, reads its text, and closes it with OK.
    QTimer::singleShot(0, [&] {
        auto* help = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        QVERIFY(help && help->objectName() == QLatin1String("settingsHelp"));
        shown = Child<QPlainTextEdit>(*help, "helpText")->toPlainText();
        help->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok)->click();
    });
    buttons->button(QDialogButtonBox::Help)->click();
    QVERIFY(shown.contains("SMTP Server"));
    // The settings dialog was never shown, so it is not visible, and its result keeps the Rejected
    // default: Help neither accepts nor closes it.
    QVERIFY(dlg.isVisible() == false && dlg.result() == QDialog::Rejected);
}

void SettingsDlgTest::securityChoiceIsTheScheme_data()
{
    QTest::addColumn<QString>("field");      // smtpServer or popServer
    QTest::addColumn<QString>("stored");     // the setting the dialog opens with
    QTest::addColumn<QString>("shown");      // the field's text
    QTest::addColumn<int>("shownChoice");    // 0 None, 1 STARTTLS, 2 TLS
    QTest::addColumn<QString>("typed");      // empty: the field left as shown
    QTest::addColumn<int>("chosen");         // -1: the choice left as shown
    QTest::addColumn<QString>("saved");

    QTest::newRow("older setting stays as it was") << "smtpServer" << "smtp.example.org:587:10"
                                                   << "smtp.example.org:587:10" << 0 << "" << -1
                                                   << "smtp.example.org:587:10";
    QTest::newRow("scheme shown as the choice") << "smtpServer" << "smtps://mail.example.com" << "mail.example.com"
                                                << 2 << "" << -1 << "smtps://mail.example.com";
    QTest::newRow("choice written as the scheme") << "smtpServer" << "mail.example.com" << "mail.example.com" << 0
                                                  << "" << 1 << "smtp+starttls://mail.example.com";
    QTest::newRow("None drops the scheme") << "smtpServer" << "smtp+starttls://[::1]:2525" << "[::1]:2525" << 1
                                           << "" << 0 << "[::1]:2525";
    QTest::newRow("typed scheme wins") << "smtpServer" << "mail.example.com" << "mail.example.com" << 0
                                       << "smtps://mail.example.com:4650" << 1 << "smtps://mail.example.com:4650";
    QTest::newRow("unknown scheme stays text") << "smtpServer" << "smtp+ssl://m" << "smtp+ssl://m" << 0 << "" << -1
                                               << "smtp+ssl://m";
    QTest::newRow("POP over TLS") << "popServer" << "pop3s://pop.example.org" << "pop.example.org" << 2 << "" << -1
                                  << "pop3s://pop.example.org";
    QTest::newRow("POP with STLS") << "popServer" << "pop.example.org" << "pop.example.org" << 0 << "" << 1
                                   << "pop3+stls://pop.example.org";
}

void SettingsDlgTest::securityChoiceIsTheScheme()
{
    QFETCH(QString, field);
    QFETCH(QString, stored);
    QFETCH(QString, shown);
    QFETCH(int, shownChoice);
    QFETCH(QString, typed);
    QFETCH(int, chosen);
    QFETCH(QString, saved);
    CDialogHooks hooks;
    CListFixture f({"first"});
    const bool smtp = field == "smtpServer";
    (smtp ? f.settings.smtpServer : f.settings.popServer) = stored.toStdString();
    CSettingsDlg dlg(f.settings, f.list, f.store, 0);
    auto* edit = Child<QLineEdit>(dlg, field.toLatin1().constData());
    auto* choice = Child<QComboBox>(dlg, smtp ? "smtpSecurity" : "popSecurity");
    QCOMPARE(edit->text(), shown);
    QCOMPARE(choice->currentIndex(), shownChoice);
    QCOMPARE(choice->itemText(1), QString("STARTTLS"));
    if (!typed.isEmpty())
        edit->setText(typed);
    if (chosen >= 0) {
        // Chosen from the keyboard, as a user would: Home, then Down to the entry.
        choice->setFocus();
        // Home moves to the first entry, and each Down moves one further, so `chosen` presses end
        // on that index.
        QTest::keyClick(choice, Qt::Key_Home);
        for (int i = 0; i < chosen; ++i)
            QTest::keyClick(choice, Qt::Key_Down);
    }
    dlg.accept();
    QCOMPARE(dlg.result(), int(QDialog::Accepted));
    const std::string setting = smtp ? dlg.Settings().smtpServer : dlg.Settings().popServer;
    QCOMPARE(QString::fromStdString(setting), saved);
    CMessageList loaded;
    std::string smtpSetting, popSetting, user, password;
    int useMapi = -1;
    // The result is checked both in Settings() and in the list file, read back through LoadList.
    QCOMPARE(LoadList(loaded, smtpSetting, popSetting, user, password, useMapi, f.list.listPath), 1);
    QCOMPARE(QString::fromStdString(smtp ? smtpSetting : popSetting), saved);
}

// "Connections" is read from the store when the dialog opens (a value out of range shows as the
// nearest one allowed) and written back on OK only.
void SettingsDlgTest::connectionsAreKeptInTheStore()
{
    CDialogHooks hooks;
    CListFixture f({"first"});
    // Each pair is a stored value and the value shown: 0 shows as 1 and 99 shows as 8. A value
    // changed before Cancel must leave the store as it was.
    for (auto [stored, shown] : {std::pair{0, 1}, std::pair{3, 3}, std::pair{99, 8}}) {
        f.store.values[kConnections.name] = stored;
        CSettingsDlg dlg(f.settings, f.list, f.store, 0);
        auto* spin = Child<QSpinBox>(dlg, "connections");
        QCOMPARE(spin->value(), shown);
        spin->setValue(6);
        dlg.reject();
        QCOMPARE(f.store.values.at(kConnections.name), stored);
    }
    CSettingsDlg dlg(f.settings, f.list, f.store, 0);
    Child<QSpinBox>(dlg, "connections")->setValue(5);
    dlg.accept();
    QCOMPARE(dlg.result(), int(QDialog::Accepted));
    // Only OK writes the count back to the store.
    QCOMPARE(f.store.values.at(kConnections.name), 5);
}

QTEST_MAIN(SettingsDlgTest)
#include "settings_dlg_test.moc"
