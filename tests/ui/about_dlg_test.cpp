// The about box: its texts (version, memory, disk), its links, OK, and the framed icon.
#include <QApplication>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QtTest>

#include "about_dlg.h"
#include "about_texts.h"
#include "hyperlink_ctrl.h"
#include "platform/text.h"
#include "system_info.h"
#include "ui_texts.h"

namespace {

QIcon SolidIcon(const QColor& color)
{
    QPixmap pixmap(CIconFrame::kIconSize, CIconFrame::kIconSize);
    pixmap.fill(color);
    return QIcon(pixmap);
}

} // namespace

class AboutDlgTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        RegisterUiTexts();
        CHyperlinkCtrl::SetOpener([](const QUrl&) { return false; });
    }
    void cleanupTestCase() { CHyperlinkCtrl::SetOpener({}); }

    void showsVersionMemoryAndDisk();
    void linksOfTheMaker();
    void okCloses();
    void iconFrameDrawing();
    void iconFrameWithoutIcon();
    void iconFilesAndDesktopEntry();
};

void AboutDlgTest::showsVersionMemoryAndDisk()
{
    CAboutDlg dialog("9.8.7.6");
    QCOMPARE(dialog.windowTitle(), QString("About Quillet"));
    auto* product = dialog.findChild<QLabel*>("productText");
    QVERIFY(product);
    QCOMPARE(product->text(), QString("Quillet for Linux\nVersion 9.8.7.6"));

    auto* memory = dialog.findChild<QLabel*>("memoryText");
    QVERIFY(memory);
    // What is available, which moves while the test runs; never the whole memory.
    const QRegularExpressionMatch free = QRegularExpression("^(\\d+) KB Free$").match(memory->text());
    QVERIFY2(free.hasMatch(), qPrintable(memory->text()));
    QVERIFY(free.captured(1).toULongLong() > 0);
    QVERIFY(free.captured(1).toULongLong() < GetTotalPhysicalMemory() >> 10);

    auto* disk = dialog.findChild<QLabel*>("diskText");
    QVERIFY(disk);
    // Free space moves while the test runs; the wording is what is fixed.
    QVERIFY2(QRegularExpression("^(\\d+ (bytes|KB)|\\d+\\.\\d\\d (MB|GB))$").match(disk->text()).hasMatch(),
             qPrintable(disk->text()));

    // Labels come from the string table, so a language library can replace them.
    SetTextSource([](int id, std::string& text) {
        if (id != kTextAboutVersion)
            return false;
        text = "Ausgabe %1";
        return true;
    });
    CAboutDlg translated("1.2");
    SetTextSource(nullptr);
    QVERIFY(translated.findChild<QLabel*>("productText")->text().endsWith("\nAusgabe 1.2"));
}

void AboutDlgTest::linksOfTheMaker()
{
    CAboutDlg dialog("1.0");
    auto* web = dialog.findChild<CHyperlinkCtrl*>("webLink");
    auto* mail = dialog.findChild<CHyperlinkCtrl*>("mailLink");
    QVERIFY(web && mail);
    QCOMPARE(web->Url(), QString("https://www.tavrix-software.com/"));
    QCOMPARE(mail->Url(), QString("mailto:support@tavrix-software.com"));
    // Each caption ends with its link's address.
    QVERIFY(web->Caption().endsWith("www.tavrix-software.com"));
    QVERIFY(mail->Caption().endsWith("support@tavrix-software.com"));
    QCOMPARE(CHyperlinkCtrl::ShortcutName(web->Caption(), web->Url()), QString("www.tavrix-software.com"));
    QCOMPARE(CHyperlinkCtrl::ShortcutName(mail->Caption(), mail->Url()), QString("support@tavrix-software.com"));
    QCOMPARE(web->width(), web->sizeHint().width());
}

void AboutDlgTest::okCloses()
{
    CAboutDlg dialog("1.0");
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    auto* ok = dialog.findChild<QPushButton*>();
    QVERIFY(ok);
    QCOMPARE(ok->text(), QString("OK"));
    QVERIFY(ok->isDefault());
    QTest::mouseClick(ok, Qt::LeftButton);
    QCOMPARE(dialog.result(), int(QDialog::Accepted));
    QVERIFY(!dialog.isVisible());
}

void AboutDlgTest::iconFrameDrawing()
{
    CAboutDlg dialog("1.0", nullptr, SolidIcon(QColor(0, 160, 0)));
    auto* frame = dialog.findChild<CIconFrame*>("iconFrame");
    QVERIFY(frame);
    // Twice the 32-pixel icon, plus the frame and its shadow.
    QCOMPARE(frame->size(), QSize(72, 72));
    const QImage image = frame->grab().toImage().convertToFormat(QImage::Format_ARGB32);
    const QRgb black = qRgb(0, 0, 0);
    const QRgb shadow = qRgb(64, 64, 64);
    QCOMPARE(image.pixel(0, 0), black);
    QCOMPARE(image.pixel(67, 67), black);       // the outline's far corner, (w - 5, h - 5)
    QCOMPARE(image.pixel(71, 71), shadow);
    QCOMPARE(image.pixel(69, 4), shadow);       // right strip starts 4 pixels down
    QVERIFY(image.pixel(69, 3) != shadow);
    QCOMPARE(image.pixel(4, 69), shadow);       // bottom strip starts 4 pixels in
    QVERIFY(image.pixel(3, 69) != shadow);
    // The icon fills the 64 x 64 inside, from (2, 2) to (65, 65).
    QCOMPARE(image.pixel(2, 2), qRgb(0, 160, 0));
    QCOMPARE(image.pixel(65, 65), qRgb(0, 160, 0));
    QVERIFY(image.pixel(66, 66) != qRgb(0, 160, 0));
}

void AboutDlgTest::iconFrameWithoutIcon()
{
    QApplication::setWindowIcon(QIcon());
    CAboutDlg dialog("1.0");
    auto* frame = dialog.findChild<CIconFrame*>("iconFrame");
    QVERIFY(frame);
    QImage image(frame->size(), QImage::Format_ARGB32);
    image.fill(Qt::white);
    frame->render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            QCOMPARE(image.pixel(x, y), qRgb(255, 255, 255));

    // The application's icon is the default.
    QApplication::setWindowIcon(SolidIcon(Qt::blue));
    CAboutDlg withAppIcon("1.0");
    const QImage drawn = withAppIcon.findChild<CIconFrame*>("iconFrame")->grab().toImage();
    QCOMPARE(drawn.pixel(30, 30), qRgb(0, 0, 255));
    QApplication::setWindowIcon(QIcon());
}

// The rendered icon sizes the resources and the desktop install rely on, and the desktop entry
// that launches the program with that icon.
void AboutDlgTest::iconFilesAndDesktopEntry()
{
    const QString resources = QStringLiteral(QUILLET_TEST_DATA "/../resources");
    for (const int size : {16, 32, 48, 64, 128, 256}) {
        const QImage image(resources + QStringLiteral("/icons/quillet-%1.png").arg(size));
        QVERIFY2(!image.isNull(), qPrintable(QString::number(size)));
        QCOMPARE(image.size(), QSize(size, size));
        QVERIFY(image.hasAlphaChannel());
        QCOMPARE(qAlpha(image.pixel(0, 0)), 0);  // a shape, not a square tile
    }
    QFile entry(resources + "/quillet.desktop");
    QVERIFY(entry.open(QIODevice::ReadOnly));
    const QStringList lines = QString::fromUtf8(entry.readAll()).split('\n', Qt::SkipEmptyParts);
    QCOMPARE(lines.value(0), QString("[Desktop Entry]"));
    for (const char* line : {"Type=Application", "Name=Quillet", "Exec=quillet", "Icon=quillet",
                             "Categories=Network;Email;"})
        QVERIFY2(lines.contains(line), line);
}

QTEST_MAIN(AboutDlgTest)
#include "about_dlg_test.moc"
