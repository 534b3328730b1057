// The editor's Format choice and Unsubscribe link: what they show of a definition's custom header
// lines, the lines they write back, and the links they refuse.
#include <QComboBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QtTest>

#include "body_page.h"
#include "message_sheet.h"
#include "ui/dialog_test_support.h"
#include "ui_texts.h"

namespace {

// Every row starts from the same sender, subject, body and file path, so only the custom header
// block differs between rows and only that block is compared after OK.
CMailMessage Definition(const std::string& custom)
{
    CMailMessage m;
    m.from = "me@example.org";
    m.subject = "News";
    m.body = "Hello\r\n";
    m.filePath = "/srv/msgs/news.msg";
    m.customHeaders = custom;
    return m;
}

} // namespace

class BodyFormatFieldTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { RegisterUiTexts(); }
    void writesTheLines_data();
    void writesTheLines();
    void refusesOtherLinks_data();
    void refusesOtherLinks();
};

// Each row gives the stored header block, what the Format combo (by index) and Unsubscribe field
// show on opening, what the custom lines box then shows, the format and link entered, and the
// exact block written back. In "left alone" the stored text/html block shows index 2 with both
// links joined by a space, the box keeps only "X-A: 1", and re-entering the same values writes
// back the original bytes.
void BodyFormatFieldTest::writesTheLines_data()
{
    QTest::addColumn<QByteArray>("stored");
    QTest::addColumn<int>("shownFormat");
    QTest::addColumn<QString>("shownLink");
    QTest::addColumn<QString>("shownOthers");
    QTest::addColumn<int>("format");
    QTest::addColumn<QString>("link");
    QTest::addColumn<QByteArray>("written");
    const QByteArray full = "Content-Type: text/html\r\nX-A: 1\r\nList-Unsubscribe: <https://x.test/u?n=Number>, "
                            "<mailto:leave@x.test>\r\nList-Unsubscribe-Post: List-Unsubscribe=One-Click\r\n";
    QTest::newRow("left alone") << full << 2 << "https://x.test/u?n=Number mailto:leave@x.test" << "X-A: 1\n" << 2
                                << "https://x.test/u?n=Number mailto:leave@x.test" << full;
    // Index 1 writes Content-Type text/markdown; with only a mailto link left, the
    // List-Unsubscribe-Post line goes too, while the https row below keeps it.
    QTest::newRow("markdown, mailto only: no Post line")
        << full << 2 << "https://x.test/u?n=Number mailto:leave@x.test" << "X-A: 1\n" << 1 << "mailto:leave@x.test"
        << QByteArray("Content-Type: text/markdown\r\nX-A: 1\r\nList-Unsubscribe: <mailto:leave@x.test>\r\n");
    // Index 0 with an empty link drops the Content-Type, List-Unsubscribe and Post lines, leaving
    // the other custom lines.
    QTest::newRow("back to plain, no link") << full << 2 << "https://x.test/u?n=Number mailto:leave@x.test"
                                            << "X-A: 1\n" << 0 << "" << QByteArray("X-A: 1\r\n");
    // The written block puts Content-Type first, then the existing lines, then List-Unsubscribe
    // and its Post line.
    QTest::newRow("plain definition gains both")
        << QByteArray("X-A: 1\r\n") << 0 << "" << "X-A: 1\n" << 1 << "https://x.test/u?n=Number"
        << QByteArray("Content-Type: text/markdown\r\nX-A: 1\r\nList-Unsubscribe: <https://x.test/u?n=Number>\r\n"
                      "List-Unsubscribe-Post: List-Unsubscribe=One-Click\r\n");
}

void BodyFormatFieldTest::writesTheLines()
{
    QFETCH(QByteArray, stored);
    QFETCH(int, shownFormat);
    QFETCH(QString, shownLink);
    QFETCH(QString, shownOthers);
    QFETCH(int, format);
    QFETCH(QString, link);
    QFETCH(QByteArray, written);
    CDialogHooks hooks;
    CMessageSheet sheet(Definition(stored.toStdString()));
    sheet.SelectPage(CMessageSheet::kBodyPage);
    QCOMPARE(Child<QComboBox>(sheet, "format")->currentIndex(), shownFormat);
    QCOMPARE(Child<QLineEdit>(sheet, "unsubscribe")->text(), shownLink);
    Child<QComboBox>(sheet, "format")->setCurrentIndex(format);
    Child<QLineEdit>(sheet, "unsubscribe")->setText(link);
    sheet.SelectPage(CMessageSheet::kAttachmentPage);
    // The custom lines show only what the two fields do not.
    QCOMPARE(Child<QPlainTextEdit>(sheet, "customHeaders")->toPlainText(), shownOthers);
    // OK is pressed on the sheet, then its fields are applied to a fresh definition, whose custom
    // header block must match the row byte for byte.
    sheet.accept();
    QCOMPARE(sheet.result(), int(QDialog::Accepted));
    CMailMessage got;
    sheet.ApplyTo(got);
    QCOMPARE(QByteArray::fromStdString(got.customHeaders), written);
}

void BodyFormatFieldTest::refusesOtherLinks_data()
{
    QTest::addColumn<QString>("link");
    QTest::addColumn<QString>("named");
    // Each row pairs the entered link with the part the refusal must name: with several
    // space-separated links, each is checked and the box names the one refused.
    QTest::newRow("http") << "http://x.test/u" << "http://x.test/u";
    QTest::newRow("second of two") << "https://x.test/u javascript:alert(1)" << "javascript:alert(1)";
    QTest::newRow("scheme alone") << "https://" << "https://";
    QTest::newRow("quote") << "https://x.test/\"u" << "https://x.test/\"u";
}

void BodyFormatFieldTest::refusesOtherLinks()
{
    QFETCH(QString, link);
    QFETCH(QString, named);
    CDialogHooks hooks;
    CMessageSheet sheet(Definition("X-A: 1\r\n"));
    sheet.SelectPage(CMessageSheet::kBodyPage);
    Child<QLineEdit>(sheet, "unsubscribe")->setText(link);
    sheet.accept();
    // A refused link leaves the result at 0, raises exactly one box and puts the focus back on the
    // Unsubscribe field.
    QCOMPARE(sheet.result(), 0);
    QCOMPARE(hooks.boxes.size(), 1);
    QVERIFY2(hooks.boxes[0].text.contains(named), qPrintable(hooks.boxes[0].text));
    QCOMPARE(sheet.focusWidget()->objectName(), QString("unsubscribe"));
}

QTEST_MAIN(BodyFormatFieldTest)
#include "body_format_field_test.moc"
