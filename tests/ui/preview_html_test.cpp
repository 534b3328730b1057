// The preview of a copy with an HTML part: rendered with its inline images, nothing else loaded,
// and a switch to the plain part; a plain copy shows its text as before.
#include <QBuffer>
#include <QCheckBox>
#include <QImage>
#include <QPlainTextEdit>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QTextBrowser>
#include <QtTest>

#include "preview_dlg.h"
#include "ui_texts.h"

namespace {

// Builds a solid red PNG of the given size in memory. The sizes differ on purpose: the local file
// is 5x5 and the inline image is 7x3, so the size of a loaded image shows which source it came
// from.
QByteArray Png(int width, int height)
{
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(Qt::red);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

} // namespace

class PreviewHtmlTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { RegisterUiTexts(); }
    void showsTheHtmlPartAndOnlyItsOwnImages();
};

void PreviewHtmlTest::showsTheHtmlPartAndOnlyItsOwnImages()
{
    // The 5x5 PNG goes into a scratch folder that is removed when scratch goes out of scope. Its
    // path is named in the HTML as a file URL, so if that file were ever loaded it would show up
    // as a 5x5 image.
    QTemporaryDir scratch;
    const QString local = scratch.filePath("local.png");
    QFile file(local);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(Png(5, 5));
    file.close();

    // The dialog calls this provider with each copy's index. Copy 0 gets an HTML part that names
    // three images: one inline by content id, one remote, one local file. Every other index gets
    // text only. The images map is keyed by the content id without its "cid:" prefix.
    auto source = [&](int index) {
        CPreviewPage page;
        page.text = QStringLiteral("Plain part %1").arg(index);
        if (index == 0) {
            page.html = QStringLiteral("<html><body><p>Hello <b>Ada</b></p><img src=\"cid:logo@x\">"
                                       "<img src=\"https://remote.test/track.png\"><img src=\"file://%1\"></body></html>")
                            .arg(local);
            page.images.insert(QStringLiteral("logo@x"), Png(7, 3));
        }
        return page;
    };
    CPreviewDlg dialog(2, source);
    auto* views = dialog.findChild<QStackedWidget*>();
    QVERIFY(views);

    // A copy with an HTML part opens on the HTML view, and the switch to the plain part is
    // offered.
    QCOMPARE(views->currentWidget(), static_cast<QWidget*>(dialog.HtmlView()));
    QVERIFY(!dialog.PlainSwitch()->isHidden());
    QTextDocument* document = dialog.HtmlView()->document();
    // Only the first nine characters are compared, so any characters the document adds after the
    // paragraph, such as those standing for the images, do not matter.
    QCOMPARE(document->toPlainText().left(9), QStringLiteral("Hello Ada"));
    const QImage logo = document->resource(QTextDocument::ImageResource, QUrl("cid:logo@x")).value<QImage>();
    QCOMPARE(logo.size(), QSize(7, 3));
    // Neither a remote image nor a local file the HTML names is loaded.
    for (const QString& other : {QStringLiteral("https://remote.test/track.png"), "file://" + local}) {
        const QImage image = document->resource(QTextDocument::ImageResource, QUrl(other)).value<QImage>();
        // A 5x5 result would mean the local file was read. The width bound still allows a null or
        // one-pixel image for a source that was refused.
        QVERIFY2(image.size() != QSize(5, 5) && image.width() <= 1, qPrintable(other));
    }

    // Checking the switch moves the stack to the plain text view, which shows the page's text;
    // unchecking it returns to the HTML view.
    dialog.PlainSwitch()->setChecked(true);
    QCOMPARE(views->currentWidget(), static_cast<QWidget*>(dialog.TextView()));
    QCOMPARE(dialog.TextView()->toPlainText(), QStringLiteral("Plain part 0"));
    dialog.PlainSwitch()->setChecked(false);
    QCOMPARE(views->currentWidget(), static_cast<QWidget*>(dialog.HtmlView()));

    // A plain copy: its text, and no switch.
    dialog.ShowCopy(1);
    // Copy 1 has no HTML, so the stack shows the text view and the switch is hidden rather than
    // disabled.
    QCOMPARE(views->currentWidget(), static_cast<QWidget*>(dialog.TextView()));
    QVERIFY(dialog.PlainSwitch()->isHidden());
    QCOMPARE(dialog.TextView()->toPlainText(), QStringLiteral("Plain part 1"));
}

QTEST_MAIN(PreviewHtmlTest)
#include "preview_html_test.moc"
