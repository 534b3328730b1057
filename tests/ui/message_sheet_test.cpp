// The message editor: validation order and the switch to the Body page, values handed back
// unchanged or in stored form, the file dialogs, attachments added, deleted and dropped, and
// text that ISO-8859-1 cannot store.
#include <QCheckBox>
#include <QFileDialog>
#include <QFocusEvent>
#include <QLineEdit>
#include <QListWidget>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTextCursor>
#include <QTimer>
#include <QtTest>

#include "attachment_page.h"
#include "body_page.h"
#include "message_sheet.h"
#include "platform/text.h"
#include "storage/message_file.h"
#include "ui/dialog_test_support.h"
#include "ui_texts.h"

namespace {

// The warning text every failed required-field check is expected to show. It is read through
// LoadText and converted with fromLatin1.
const QString kRequired = QString::fromLatin1(LoadText(kTextFieldRequired));

// Every field the sheet edits is given a non-empty value with Latin-1 bytes, CR LF line ends, tabs
// and non-breaking spaces. A duplicated attachment and a path with a space check that order and
// repeats survive.
CMailMessage FullMessage()
{
    CMailMessage m;
    m.from = "Ren\xE9 <rene@example.org>";
    m.organization = "Caf\xE9 & Co";
    m.subject = "Men\xFC of the week";
    m.cc = "a@example.org, b@example.org";
    m.bcc = "c@example.org";
    m.replyTo = "reply@example.org";
    m.returnReceiptTo = "receipt@example.org";
    m.readReceiptTo = "read@example.org";
    m.urgent = 1;
    m.body = "Dear %Name%,\r\n\r\n\xA0price:\t10\xA0\xA3\r\n";
    m.customHeaders = "X-Campaign: 7\r\nX-Other: \xE9t\xE9\r\n";
    // The same path appears twice on purpose. The attachment list must keep duplicates and their
    // order.
    m.attachments = {"/srv/files/a.pdf", "/srv/files/a.pdf", "/srv/files/b c.txt"};
    m.filePath = "/srv/msgs/news.msg";
    m.to = "list@example.org";
    return m;
}

// Compares each field separately, so a failure names the field that differs. A failing QCOMPARE
// returns only from this helper: the test is marked failed, but the caller goes on.
void ExpectSameDefinition(const CMailMessage& got, const CMailMessage& want)
{
    QCOMPARE(got.from, want.from);
    QCOMPARE(got.organization, want.organization);
    QCOMPARE(got.subject, want.subject);
    QCOMPARE(got.cc, want.cc);
    QCOMPARE(got.bcc, want.bcc);
    QCOMPARE(got.replyTo, want.replyTo);
    QCOMPARE(got.returnReceiptTo, want.returnReceiptTo);
    QCOMPARE(got.readReceiptTo, want.readReceiptTo);
    QCOMPARE(got.urgent, want.urgent);
    QCOMPARE(got.body, want.body);
    QCOMPARE(got.customHeaders, want.customHeaders);
    QCOMPARE(got.attachments, want.attachments);
    QCOMPARE(got.filePath, want.filePath);
    QCOMPARE(got.to, want.to);
}

// Returns the attachment list's row texts in row order. Child stops the whole run with qFatal if
// the list is missing.
QStringList ListRows(const CMessageSheet& sheet)
{
    QStringList rows;
    auto* list = Child<QListWidget>(sheet, "attachments");
    for (int i = 0; i < list->count(); ++i)
        rows << list->item(i)->text();
    return rows;
}

// Builds the file URLs a file manager puts into a drag, one for each path.
QList<QUrl> FileUrls(const QStringList& paths)
{
    QList<QUrl> urls;
    for (const QString& path : paths)
        urls << QUrl::fromLocalFile(path);
    return urls;
}

} // namespace

// Registers Page as a metatype so it can be used as a QTest data column and fetched with QFETCH.
Q_DECLARE_METATYPE(CMessageSheet::Page)

class MessageSheetTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { RegisterUiTexts(); }
    void validationOrder_data();
    void validationOrder();
    void newDefinitionIsFinishedOnTheBodyPage();
    void leavingAPageChecksItFirst();
    void unchangedWhenNoPageVisited();
    void unchangedAfterVisitingEveryPage();
    void storedForms();
    void anyCharacterIsSavedAndLoadsBack_data();
    void anyCharacterIsSavedAndLoadsBack();
    void attachmentsAddedTwiceAndDeleted();
    void droppedFilesAreAttached_data();
    void droppedFilesAreAttached();
    void loadBodyFromFile_data();
    void loadBodyFromFile();
    void browseProposesCurrentFileName_data();
    void browseProposesCurrentFileName();
    void caretAtStartOfBody();
    void realFileDialogGetsTheSettings_data();
    void realFileDialogGetsTheSettings();

private:
    // One folder shared by all rows and slots, so files written by earlier rows can still be
    // there. loadBodyFromFile rewrites letter.txt on every row for that reason.
    QTemporaryDir scratch;
};

void MessageSheetTest::validationOrder_data()
{
    QTest::addColumn<QString>("from");
    QTest::addColumn<QString>("subject");
    QTest::addColumn<QString>("focus");

    // From is checked before Subject, so with both empty the focus goes to From.
    QTest::newRow("both empty: From first") << "" << "" << "from";
    QTest::newRow("From empty") << "" << "Hello" << "from";
    QTest::newRow("Subject empty") << "me@example.org" << "" << "subject";
}

void MessageSheetTest::validationOrder()
{
    QFETCH(QString, from);
    QFETCH(QString, subject);
    QFETCH(QString, focus);
    CDialogHooks hooks;
    CMessageSheet sheet(FullMessage());
    Child<QLineEdit>(sheet, "from")->setText(from);
    Child<QLineEdit>(sheet, "subject")->setText(subject);

    // A failed check shows exactly one warning through the hook, leaves the dialog open with
    // result Rejected, focuses the empty field and stays on the first page.
    sheet.accept();

    QCOMPARE(sheet.result(), int(QDialog::Rejected));
    QCOMPARE(hooks.boxes.size(), 1);
    QCOMPARE(hooks.boxes[0].text, kRequired);
    QCOMPARE(hooks.boxes[0].icon, QMessageBox::Warning);
    QCOMPARE(sheet.focusWidget()->objectName(), focus);
    QCOMPARE(sheet.CurrentPage(), CMessageSheet::kMessagePage);
}

void MessageSheetTest::newDefinitionIsFinishedOnTheBodyPage()
{
    CDialogHooks hooks;
    // An empty message counts as a new definition. OK first moves it to the Body page instead of
    // closing it.
    CMessageSheet sheet{CMailMessage()};
    QCOMPARE(sheet.CurrentPage(), CMessageSheet::kMessagePage);
    Child<QLineEdit>(sheet, "from")->setText("me@example.org");
    Child<QLineEdit>(sheet, "subject")->setText("Hello");

    // From the first page OK moves on to the Body page, silently.
    sheet.accept();
    // The first OK neither closes the dialog nor shows a box. It only selects the Body page, which
    // the tab widget shows too.
    QCOMPARE(sheet.result(), int(QDialog::Rejected));
    QVERIFY(hooks.boxes.isEmpty());
    QCOMPARE(sheet.CurrentPage(), CMessageSheet::kBodyPage);
    QCOMPARE(Child<QTabWidget>(sheet, "")->currentIndex(), int(CMessageSheet::kBodyPage));

    // There the Body page's own checks apply: the body, then the file name.
    sheet.accept();
    QCOMPARE(hooks.boxes.size(), 1);
    QCOMPARE(hooks.boxes[0].text, kRequired);
    QCOMPARE(sheet.focusWidget()->objectName(), QString("body"));
    Child<QPlainTextEdit>(sheet, "body")->setPlainText("line 1\nline 2");
    sheet.accept();
    QCOMPARE(hooks.boxes.size(), 2);
    QCOMPARE(sheet.focusWidget()->objectName(), QString("fileName"));
    QCOMPARE(sheet.result(), int(QDialog::Rejected));

    const QString path = scratch.filePath("new.msg");
    Child<QLineEdit>(sheet, "fileName")->setText(path);
    // With every required field set, OK closes the dialog as Accepted without another box.
    sheet.accept();
    QCOMPARE(hooks.boxes.size(), 2);
    QCOMPARE(sheet.result(), int(QDialog::Accepted));

    CMailMessage got;
    sheet.ApplyTo(got);
    QCOMPARE(got.from, std::string("me@example.org"));
    QCOMPARE(got.subject, std::string("Hello"));
    // Line breaks typed into the body come back as CR LF.
    QCOMPARE(got.body, std::string("line 1\r\nline 2"));
    // The path is stored in the form PathFromQt gives, not as the QString typed.
    QCOMPARE(got.filePath, PathFromQt(path));
    QVERIFY(got.attachments.empty());
    QCOMPARE(got.urgent, 0);
}

void MessageSheetTest::leavingAPageChecksItFirst()
{
    CDialogHooks hooks;
    CMessageSheet sheet{CMailMessage()};
    auto* tabs = sheet.findChild<QTabWidget*>();

    // A tab click away from a page with an empty required field is refused on that page.
    tabs->setCurrentIndex(CMessageSheet::kAttachmentPage);
    QCOMPARE(hooks.boxes.size(), 1);
    QCOMPARE(tabs->currentIndex(), int(CMessageSheet::kMessagePage));
    QCOMPARE(sheet.focusWidget()->objectName(), QString("from"));

    // With From and Subject given, a new definition is sent to the Body page, not past it.
    Child<QLineEdit>(sheet, "from")->setText("me@example.org");
    Child<QLineEdit>(sheet, "subject")->setText("Hi");
    // A new definition cannot skip its Body page: a jump to the attachment page lands on the Body
    // page instead.
    tabs->setCurrentIndex(CMessageSheet::kAttachmentPage);
    QCOMPARE(tabs->currentIndex(), int(CMessageSheet::kBodyPage));
    QCOMPARE(sheet.CurrentPage(), CMessageSheet::kBodyPage);

    // The Body page cannot be left empty either.
    tabs->setCurrentIndex(CMessageSheet::kMessagePage);
    QCOMPARE(hooks.boxes.size(), 2);
    QCOMPARE(tabs->currentIndex(), int(CMessageSheet::kBodyPage));

    Child<QPlainTextEdit>(sheet, "body")->setPlainText("text");
    Child<QLineEdit>(sheet, "fileName")->setText(scratch.filePath("x.msg"));
    // With body and file name filled in, the move to the attachment page goes through without
    // another box.
    tabs->setCurrentIndex(CMessageSheet::kAttachmentPage);
    QCOMPARE(tabs->currentIndex(), int(CMessageSheet::kAttachmentPage));
    QCOMPARE(hooks.boxes.size(), 2);
}

void MessageSheetTest::unchangedWhenNoPageVisited()
{
    // Values the editors could not show exactly (lone CR and LF line ends, an empty line in the
    // custom headers, a file name that is no UTF-8) come back as given from pages never shown.
    CDialogHooks hooks;
    CMailMessage original = FullMessage();
    // Lone LF and lone CR line ends and a control character, which a text editor would change on
    // display.
    original.body = "a\nb\rc\r\n\r\n\x01";
    original.customHeaders = "X-A: 1\r\n\r\nX-B: 2";
    // A Latin-1 byte in the path, which is not valid UTF-8 and so could not pass through a QString
    // unchanged.
    original.filePath = "/srv/msgs/caf\xE9.msg";
    CMessageSheet sheet(original);

    // Unlike a new definition, a message that already has a file path is accepted on the first OK,
    // straight from the first page.
    sheet.accept();

    QCOMPARE(sheet.result(), int(QDialog::Accepted));
    QVERIFY(hooks.boxes.isEmpty());
    // `got` starts cleared, with only `to` copied back. Every other field that matches must
    // therefore have been written by ApplyTo.
    CMailMessage got = original;
    got.Clear();
    got.to = original.to;
    sheet.ApplyTo(got);
    ExpectSameDefinition(got, original);
}

void MessageSheetTest::unchangedAfterVisitingEveryPage()
{
    // Latin-1 text, non-breaking spaces, tabs, CR LF line ends and a file name in UTF-8 survive
    // a trip through every editor.
    CDialogHooks hooks;
    CMailMessage original = FullMessage();
    // UTF-8 bytes in the file path. Once the Body page has shown it, the fileName field is
    // expected to display them decoded.
    original.filePath = "/srv/msgs/Gr\xC3\xBC\xC3\x9F" "e.msg";
    CMessageSheet sheet(original);

    // Showing each page fills its editors. Accepting then takes the values back from the editors,
    // not from the original message.
    sheet.SelectPage(CMessageSheet::kBodyPage);
    sheet.SelectPage(CMessageSheet::kAttachmentPage);
    QCOMPARE(sheet.CurrentPage(), CMessageSheet::kAttachmentPage);
    QCOMPARE(ListRows(sheet), QStringList({"/srv/files/a.pdf", "/srv/files/a.pdf", "/srv/files/b c.txt"}));
    // When the attachment page is shown, the first row is selected.
    QCOMPARE(Child<QListWidget>(sheet, "attachments")->currentRow(), 0);
    QCOMPARE(Child<QLineEdit>(sheet, "fileName")->text(), QString::fromUtf8("/srv/msgs/Grüße.msg"));
    sheet.accept();

    QCOMPARE(sheet.result(), int(QDialog::Accepted));
    QVERIFY(hooks.boxes.isEmpty());
    CMailMessage got;
    got.to = original.to;
    sheet.ApplyTo(got);
    ExpectSameDefinition(got, original);
}

void MessageSheetTest::storedForms()
{
    // What the editors hold goes back in the forms the message file can carry.
    CDialogHooks hooks;
    CMessageSheet sheet(FullMessage());
    // The line break in From becomes a single space, so the value cannot start a header line of
    // its own.
    Child<QLineEdit>(sheet, "from")->setText("me@example.org\r\nBcc: everyone@example.org");
    // Several line breaks in a row also collapse into one space.
    Child<QLineEdit>(sheet, "cc")->setText("x@example.org\n\ny@example.org");
    Child<QCheckBox>(sheet, "urgent")->setChecked(false);
    sheet.SelectPage(CMessageSheet::kBodyPage);
    // Body line ends become CR LF, and the empty lines in the body are kept.
    Child<QPlainTextEdit>(sheet, "body")->setPlainText("one\ntwo\n\nthree\n");
    sheet.SelectPage(CMessageSheet::kAttachmentPage);
    // Empty and whitespace-only lines are dropped from the custom headers. The folded line with
    // its leading tab is kept.
    Child<QPlainTextEdit>(sheet, "customHeaders")->setPlainText("X-A: 1\n\n   \nX-B: 2\n\tfolded\n");
    sheet.accept();
    QCOMPARE(sheet.result(), int(QDialog::Accepted));

    // Values holds the stored forms taken on OK. ApplyTo is not needed to read them.
    const CMessageValues& v = sheet.Values();
    QCOMPARE(v.from, std::string("me@example.org Bcc: everyone@example.org"));
    QCOMPARE(v.cc, std::string("x@example.org y@example.org"));
    QCOMPARE(v.urgent, 0);
    QCOMPARE(v.body, std::string("one\r\ntwo\r\n\r\nthree\r\n"));
    // An empty line would end the message file's header block.
    QCOMPARE(v.customHeaders, std::string("X-A: 1\r\nX-B: 2\r\n\tfolded\r\n"));
}

void MessageSheetTest::anyCharacterIsSavedAndLoadsBack_data()
{
    QTest::addColumn<CMessageSheet::Page>("page");
    QTest::addColumn<QString>("control");
    QTest::addColumn<QString>("text");

    QTest::newRow("subject") << CMessageSheet::kMessagePage << "subject" << QString::fromUtf8("Price 10 € 😀");
    QTest::newRow("from") << CMessageSheet::kMessagePage << "from" << QString::fromUtf8("Łukasz <l@example.org>");
    QTest::newRow("read receipt") << CMessageSheet::kMessagePage << "readReceiptTo"
                                  << QString::fromUtf8("Ж <z@example.org>");
    QTest::newRow("body") << CMessageSheet::kBodyPage << "body" << QString::fromUtf8("Καλημέρα\nДарья");
    QTest::newRow("custom headers") << CMessageSheet::kAttachmentPage << "customHeaders"
                                    << QString::fromUtf8("X-Mood: ☺");
    // These Latin-1 characters have byte values that also form valid UTF-8 sequences. A loader
    // that guessed the encoding from the bytes would show different text.
    QTest::newRow("Latin-1 that looks like UTF-8") << CMessageSheet::kMessagePage << "subject"
                                                   << QString::fromUtf8("Ã©tÃ©");
}

// Typed, taken on OK, saved to the message file, loaded again and shown: the same characters.
void MessageSheetTest::anyCharacterIsSavedAndLoadsBack()
{
    QFETCH(CMessageSheet::Page, page);
    QFETCH(QString, control);
    QFETCH(QString, text);
    CDialogHooks hooks;
    // A separate folder for each row, apart from the shared member, so no row sees another row's
    // m.msg.
    QTemporaryDir scratch;
    CMailMessage message = FullMessage();
    {
        CMessageSheet sheet(message);
        sheet.SelectPage(page);
        QWidget* edit = Child<QWidget>(sheet, control.toLatin1().constData());
        if (auto* line = qobject_cast<QLineEdit*>(edit))
            line->setText(text);
        else
            static_cast<QPlainTextEdit*>(edit)->setPlainText(text);
        sheet.accept();
        QCOMPARE(sheet.result(), int(QDialog::Accepted));
        QVERIFY(hooks.boxes.isEmpty());
        sheet.ApplyTo(message);
    }
    // The path is set after ApplyTo, which would otherwise put back the sheet's file name, so the
    // save goes to the scratch folder.
    message.filePath = PathFromQt(scratch.filePath("m.msg"));
    QVERIFY(Save(message));
    CMailMessage loaded;
    QVERIFY(Load(loaded, message.filePath));

    CMessageSheet sheet(loaded);
    sheet.SelectPage(page);
    QWidget* edit = Child<QWidget>(sheet, control.toLatin1().constData());
    // A QLineEdit must give the text back exactly. A plain-text edit is compared after trimming,
    // so whitespace at either end does not count.
    if (auto* line = qobject_cast<QLineEdit*>(edit))
        QCOMPARE(line->text(), text);
    else
        QCOMPARE(EditorText(static_cast<QPlainTextEdit*>(edit)).trimmed(), text);
}

void MessageSheetTest::attachmentsAddedTwiceAndDeleted()
{
    CDialogHooks hooks;
    CMailMessage original = FullMessage();
    original.attachments = {"/srv/first.txt"};
    CMessageSheet sheet(original);
    sheet.SelectPage(CMessageSheet::kAttachmentPage);
    auto* list = Child<QListWidget>(sheet, "attachments");
    auto* add = Child<QPushButton>(sheet, "addAttachment");
    auto* remove = Child<QPushButton>(sheet, "deleteAttachment");

    // Three answers in order: the same path twice, then an empty answer, which the hook treats as
    // Cancel.
    hooks.answers << "/tmp/same file.txt" << "/tmp/same file.txt" << "";
    add->click();
    add->click();
    add->click();   // cancelled
    QCOMPARE(hooks.fileDialogs.size(), std::size_t(3));
    const CTSFileDialog& dialog = hooks.fileDialogs[0];
    QVERIFY(dialog.IsOpenMode());
    // The attachment dialog is an open dialog with no proposed name and no filters. Its option
    // flags still include OverwritePrompt.
    QCOMPARE(dialog.Options(), unsigned(CTSFileDialog::HideReadOnly | CTSFileDialog::OverwritePrompt));
    QVERIFY(dialog.ProposedName().isEmpty());
    QVERIFY(dialog.NameFilters().isEmpty());
    // Both copies of the same path are appended after the existing row, and the cancelled dialog
    // adds nothing.
    QCOMPARE(ListRows(sheet), QStringList({"/srv/first.txt", "/tmp/same file.txt", "/tmp/same file.txt"}));
    QCOMPARE(list->currentRow(), 0);

    // Deleting row 2 leaves nothing selected. The second click on Delete therefore removes
    // nothing.
    list->setCurrentRow(2);
    remove->click();
    QCOMPARE(ListRows(sheet), QStringList({"/srv/first.txt", "/tmp/same file.txt"}));
    QVERIFY(list->selectedItems().isEmpty());
    remove->click();   // nothing selected: nothing removed
    QCOMPARE(list->count(), 2);

    sheet.accept();
    QCOMPARE(sheet.Values().attachments, std::vector<std::string>({"/srv/first.txt", "/tmp/same file.txt"}));
}

void MessageSheetTest::droppedFilesAreAttached_data()
{
    QTest::addColumn<CMessageSheet::Page>("page");
    QTest::addColumn<QString>("target");

    QTest::newRow("on a field of the first page") << CMessageSheet::kMessagePage << "from";
    // An empty target means the event is sent to the sheet itself.
    QTest::newRow("on the sheet itself") << CMessageSheet::kMessagePage << "";
    QTest::newRow("on the body") << CMessageSheet::kBodyPage << "body";
    QTest::newRow("on the attachment list") << CMessageSheet::kAttachmentPage << "attachments";
}

void MessageSheetTest::droppedFilesAreAttached()
{
    QFETCH(CMessageSheet::Page, page);
    QFETCH(QString, target);
    CDialogHooks hooks;
    CMailMessage original = FullMessage();
    original.attachments = {"/srv/earlier.txt"};
    CMessageSheet sheet(original);
    sheet.SelectPage(page);
    QWidget* widget = &sheet;
    if (!target.isEmpty()) {
        widget = Child<QWidget>(sheet, target.toLatin1().constData());
        // For a scroll area such as the body or the list, the events are sent to the viewport.
        if (auto* area = qobject_cast<QAbstractScrollArea*>(widget))
            widget = area->viewport();   // where a drag over a scrolling view arrives
    }
    const QString accented = QString::fromUtf8("/tmp/Übersicht 2.pdf");
    const QString bodyText = Child<QPlainTextEdit>(sheet, "body")->toPlainText();

    QMimeData data;
    // The https URL is not a local file and is expected to be skipped. Only the three file paths
    // are added.
    data.setUrls(FileUrls({"/tmp/one.txt", accented, "/tmp/three"}) << QUrl("https://example.org/x"));
    data.setText("/tmp/one.txt\n" + accented + "\n/tmp/three");   // file managers offer both
    const QPoint at(5, 5);
    QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(widget, &enter);
    // The drag has to be accepted on entry, or the drop would not apply.
    QVERIFY(enter.isAccepted());
    QDropEvent drop(QPointF(at), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(widget, &drop);
    QVERIFY(drop.isAccepted());

    const QStringList expected = {"/srv/earlier.txt", "/tmp/one.txt", accented, "/tmp/three"};
    // The path went to the attachments, not as text into an edit.
    QCOMPARE(Child<QPlainTextEdit>(sheet, "body")->toPlainText(), bodyText);
    QCOMPARE(Child<QLineEdit>(sheet, "from")->text(), FromStored(original.from));
    // On the attachment page the list shows the new rows at once. On other pages they appear once
    // that page is selected.
    if (page == CMessageSheet::kAttachmentPage)
        QCOMPARE(ListRows(sheet), expected);
    sheet.SelectPage(CMessageSheet::kAttachmentPage);
    QCOMPARE(ListRows(sheet), expected);
    sheet.accept();
    // Four attachments: the earlier one and the three files, in drop order.
    QCOMPARE(sheet.Values().attachments.size(), std::size_t(4));
    QCOMPARE(sheet.Values().attachments[2], PathFromQt(accented));
}

void MessageSheetTest::loadBodyFromFile_data()
{
    QTest::addColumn<QString>("path");        // relative to the scratch folder, or an answer
    QTest::addColumn<QByteArray>("content");  // written to `path` first unless null
    QTest::addColumn<QString>("shown");       // the body afterwards
    QTest::addColumn<QString>("error");       // the message box, "%1" for the full path

    const QString before = "before";
    // CR LF and lone LF both show as a single line break. The Latin-1 bytes are shown as their
    // characters.
    QTest::newRow("text file") << "letter.txt" << QByteArray("Dear \xE9t\xE9,\r\nline\n\xA0") << "Dear été,\nline\n\u00A0"
                               << "";
    QTest::newRow("empty file") << "empty.txt" << QByteArray("") << "" << "";
    QTest::newRow("large file") << "large.txt" << QByteArray(200000, 'x') << QString(200000, u'x') << "";
    QTest::newRow("cancelled") << "" << QByteArray() << before << "";
    QTest::newRow("missing file") << "missing.txt" << QByteArray() << before << "%1 was not found.";
    // "." names the scratch folder itself, which cannot be read as a file.
    QTest::newRow("folder") << "." << QByteArray() << before << "Access to %1 was denied.";
    // "letter.txt/inner" goes through a regular file, so the path itself is wrong.
    QTest::newRow("path through a file") << "letter.txt/inner" << QByteArray() << before
                                         << "%1 contains an incorrect path.";
}

void MessageSheetTest::loadBodyFromFile()
{
    QFETCH(QString, path);
    QFETCH(QByteArray, content);
    QFETCH(QString, shown);
    QFETCH(QString, error);
    CDialogHooks hooks;
    // letter.txt is rewritten on every row so that the path-through-a-file row finds a regular
    // file there. The text-file row then overwrites it with its own content.
    WriteBytes(scratch.filePath("letter.txt"), "a file");
    // An empty path becomes a null answer, which the hook treats as Cancel.
    const QString full = path.isEmpty() ? QString() : scratch.filePath(path);
    // Null content means no file is written: the file is missing, or the path is a folder, or the
    // row is cancelled.
    if (!content.isNull())
        WriteBytes(full, content.toStdString());
    CMailMessage original = FullMessage();
    original.body = "before";
    CMessageSheet sheet(original);
    sheet.SelectPage(CMessageSheet::kBodyPage);

    hooks.answers << full;
    Child<QPushButton>(sheet, "loadFromFile")->click();

    QCOMPARE(hooks.fileDialogs.size(), std::size_t(1));
    const CTSFileDialog& dialog = hooks.fileDialogs[0];
    QVERIFY(dialog.IsOpenMode());
    QCOMPARE(dialog.Options(), unsigned(CTSFileDialog::FileMustExist | CTSFileDialog::PathMustExist |
                                        CTSFileDialog::HideReadOnly));
    QCOMPARE(dialog.NameFilters(), QStringList("All Files (*)"));
    QVERIFY(dialog.ProposedName().isEmpty());
    auto* body = Child<QPlainTextEdit>(sheet, "body");
    QCOMPARE(EditorText(body), shown);
    // After a load, and also after a failed or cancelled one, the caret is at the start of the
    // body.
    QCOMPARE(body->textCursor().position(), 0);
    if (error.isEmpty()) {
        QVERIFY(hooks.boxes.isEmpty());
    } else {
        QCOMPARE(hooks.boxes.size(), 1);
        // The error text names the full path the dialog returned.
        QCOMPARE(hooks.boxes[0].text, QString(error).replace("%1", full));
    }

    sheet.accept();
    // An empty body, whether loaded from an empty file or not, fails the required check on OK. Any
    // other text is accepted and stored as LinesToStored gives it.
    if (shown.isEmpty()) {
        QCOMPARE(sheet.result(), int(QDialog::Rejected));
        QCOMPARE(hooks.boxes.last().text, kRequired);
        QCOMPARE(sheet.focusWidget(), body);
    } else {
        QCOMPARE(sheet.result(), int(QDialog::Accepted));
        QCOMPARE(sheet.Values().body, LinesToStored(shown));
    }
}

void MessageSheetTest::browseProposesCurrentFileName_data()
{
    QTest::addColumn<QString>("current");
    QTest::addColumn<QString>("answer");
    QTest::addColumn<QString>("folder");
    QTest::addColumn<QString>("proposed");
    QTest::addColumn<QString>("after");

    // A full path is split into the folder the dialog opens in and the name it proposes.
    QTest::newRow("full path") << "/srv/msgs/news.msg" << "/home/u/other.msg" << "/srv/msgs/" << "news.msg"
                               << "/home/u/other.msg";
    // A bare name gives no folder, only a proposed name.
    QTest::newRow("bare name") << "news.msg" << "/home/u/news.msg" << "" << "news.msg" << "/home/u/news.msg";
    // A path ending in a slash gives a folder and no name.
    QTest::newRow("folder only") << "/srv/msgs/" << "/srv/msgs/a.msg" << "/srv/msgs/" << "" << "/srv/msgs/a.msg";
    // Cancel keeps the field's text unchanged.
    QTest::newRow("cancelled") << "/srv/msgs/news.msg" << "" << "/srv/msgs/" << "news.msg" << "/srv/msgs/news.msg";
}

void MessageSheetTest::browseProposesCurrentFileName()
{
    QFETCH(QString, current);
    QFETCH(QString, answer);
    QFETCH(QString, folder);
    QFETCH(QString, proposed);
    QFETCH(QString, after);
    CDialogHooks hooks;
    CMessageSheet sheet(FullMessage());
    sheet.SelectPage(CMessageSheet::kBodyPage);
    auto* fileName = Child<QLineEdit>(sheet, "fileName");
    fileName->setText(current);

    hooks.answers << answer;
    Child<QPushButton>(sheet, "browse")->click();

    QCOMPARE(hooks.fileDialogs.size(), std::size_t(1));
    const CTSFileDialog& dialog = hooks.fileDialogs[0];
    // Choosing the message file name uses a save dialog, unlike loading a body.
    QVERIFY(!dialog.IsOpenMode());
    QCOMPARE(dialog.Options(), unsigned(CTSFileDialog::HideReadOnly | CTSFileDialog::OverwritePrompt));
    QVERIFY(dialog.NameFilters().isEmpty());
    QCOMPARE(dialog.Folder(), folder);
    QCOMPARE(dialog.ProposedName(), proposed);
    QCOMPARE(fileName->text(), after);
    // Choosing a name only changes the field: no file appears at the new path.
    QVERIFY(!QFile::exists(after) || after == current);   // choosing a name writes nothing
}

void MessageSheetTest::caretAtStartOfBody()
{
    CDialogHooks hooks;
    CMessageSheet sheet(FullMessage());
    sheet.SelectPage(CMessageSheet::kBodyPage);
    auto* body = Child<QPlainTextEdit>(sheet, "body");
    // Showing the page puts the caret at 0.
    QCOMPARE(body->textCursor().position(), 0);

    // If the whole text is selected when focus arrives by Tab, the selection is dropped and the
    // caret goes back to the start.
    body->selectAll();
    QFocusEvent focusIn(QEvent::FocusIn, Qt::TabFocusReason);
    QApplication::sendEvent(body, &focusIn);
    QVERIFY(!body->textCursor().hasSelection());
    QCOMPARE(body->textCursor().position(), 0);

    // Any other selection is the user's and stays.
    QTextCursor part = body->textCursor();
    part.setPosition(2);
    part.setPosition(6, QTextCursor::KeepAnchor);
    body->setTextCursor(part);
    QApplication::sendEvent(body, &focusIn);
    QCOMPARE(body->textCursor().selectionStart(), 2);
    QCOMPARE(body->textCursor().selectionEnd(), 6);
}

void MessageSheetTest::realFileDialogGetsTheSettings_data()
{
    QTest::addColumn<bool>("openMode");
    QTest::addColumn<unsigned>("options");
    QTest::addColumn<QString>("filter");

    // The filter is given with bar separators. The real dialog is expected to show it as the
    // single name filter "All Files (*)".
    QTest::newRow("load from file") << true
                                    << unsigned(CTSFileDialog::FileMustExist | CTSFileDialog::PathMustExist |
                                                CTSFileDialog::HideReadOnly)
                                    << "All Files|*.*||";
    QTest::newRow("choose file name") << false
                                      << unsigned(CTSFileDialog::HideReadOnly | CTSFileDialog::OverwritePrompt)
                                      << "";
    QTest::newRow("save without prompt") << false << unsigned(CTSFileDialog::HideReadOnly) << "";
}

void MessageSheetTest::realFileDialogGetsTheSettings()
{
    QFETCH(bool, openMode);
    QFETCH(unsigned, options);
    QFETCH(QString, filter);
    const QString proposed = scratch.filePath("proposed.msg");
    // The proposed file is created so the dialog can select it even in open mode, which needs an
    // existing file.
    WriteBytes(proposed, "x");
    CTSFileDialog dialog(openMode, QString(), proposed, options, filter);
    bool seen = false;
    // Runs once DoModal has entered its event loop, which is when the real QFileDialog is the
    // active modal widget.
    QTimer::singleShot(0, [&] {
        auto* shown = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        // The dialog is closed before any check. A failing QVERIFY or QCOMPARE returns from the
        // lambda, and closing first keeps DoModal from waiting forever.
        if (QApplication::activeModalWidget())
            QApplication::activeModalWidget()->close();   // whatever happens below, never hang
        QVERIFY(shown);
        seen = true;
        QCOMPARE(QDir(shown->directory()).canonicalPath(), QDir(scratch.path()).canonicalPath());
        QCOMPARE(shown->selectedFiles().value(0), proposed);
        QCOMPARE(shown->acceptMode(), openMode ? QFileDialog::AcceptOpen : QFileDialog::AcceptSave);
        QCOMPARE(shown->fileMode(), openMode ? QFileDialog::ExistingFile : QFileDialog::AnyFile);
        if (!openMode)
            QCOMPARE(shown->testOption(QFileDialog::DontConfirmOverwrite), !(options & CTSFileDialog::OverwritePrompt));
        if (!filter.isEmpty())
            QCOMPARE(shown->nameFilters(), QStringList("All Files (*)"));
    });
    // Closing the dialog counts as Rejected. `seen` shows that the checks above actually ran.
    QCOMPARE(dialog.DoModal(), int(QDialog::Rejected));
    QVERIFY(seen);
    // After a rejected dialog, GetPathName is empty.
    QVERIFY(dialog.GetPathName().empty());
}

QTEST_MAIN(MessageSheetTest)
#include "message_sheet_test.moc"
