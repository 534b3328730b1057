// The link control: fitting its width, colours by state with the hover saved and restored, the
// opener, the context menu (placement, commands) and the link files it writes. HOME and the XDG
// folders point into a temporary directory for the whole run, so nothing reaches the real home.
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QMenu>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <functional>

#include "hyperlink_ctrl.h"
#include "ui_texts.h"

namespace {

// The exact colours the control is expected to paint for the unvisited, visited and hovered
// states. CountPixels matches them bit for bit, so an antialiased edge of another shade counts as
// none of them.
const QColor kNormal(0, 0, 238);
const QColor kVisited(85, 26, 139);
const QColor kHover(255, 0, 0);

// Pixels drawn in exactly `color`; the underline is a solid run of them.
int CountPixels(QWidget* widget, const QColor& color)
{
    // The grab is converted to ARGB32 so that pixel() gives QRgb values that compare directly with
    // rgba(). Alpha is part of the comparison, so a half-transparent pixel of the same hue is not
    // counted.
    const QImage image = widget->grab().toImage().convertToFormat(QImage::Format_ARGB32);
    int count = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            count += image.pixel(x, y) == color.rgba();
    return count;
}

// QMenu::exec blocks the caller, so the menu is handled from the event loop once it shows.
void WhenMenuShown(std::function<void(QMenu*)> act)
{
    // The timer has no parent and lives until it has run its action or given up, then removes
    // itself with deleteLater. It must poll from the event loop because the code under test sits
    // inside QMenu::exec while the menu is open.
    auto* timer = new QTimer;
    // A shared pointer keeps a single clock for every copy of the lambda, so the 5000 ms deadline
    // is measured from when WhenMenuShown was called.
    auto deadline = std::make_shared<QElapsedTimer>();
    deadline->start();
    QObject::connect(timer, &QTimer::timeout, [timer, act, deadline] {
        auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        // Polling goes on, once every 5 ms, until a QMenu is the active popup or five seconds have
        // passed. At the deadline the timer stops without calling `act`, so a menu that never
        // appears leaves the caller's checks to fail instead of waiting forever here.
        if (menu == nullptr && deadline->elapsed() < 5000)
            return;
        timer->stop();
        timer->deleteLater();
        if (menu != nullptr)
            act(menu);
    });
    timer->start(5);
}

QString ReadFile(const QString& path)
{
    QFile file(path);
    // An unreadable file yields a marker text instead of an empty string. A comparison with
    // expected content then fails and shows that marker.
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString("<unreadable>");
}

} // namespace

// Every slot runs with HOME and the XDG folders pointing into `home`, with the opener replaced by
// a recorder, and with both link folders removed beforehand by init.
class HyperlinkCtrlTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanupTestCase() { CHyperlinkCtrl::SetOpener({}); }

    void autoSizeFitsCaption();
    void coloursFollowState();
    void hoverSavesAndRestoresState();
    void hoverTrackingOff();
    void openUrl_data();
    void openUrl();
    void keyboardMenuPlacement();
    void menuCopiesShortcut();
    void shortcutName_data();
    void shortcutName();
    void addToDesktop();
    void addToDesktopNeverReplacesOtherFiles();
    void addToDesktopWithoutDesktopFolder();
    void addToFavorites();
    void linkFileValuesAreEscaped();
    void numberedNameKeepsPercentSigns();

private:
    // A shown window holding one link, so pointer moves reach it.
    CHyperlinkCtrl* ShowLink(const QString& url = "https://www.example.com/",
                             const QString& caption = "Example: www.example.com");

    // Created once for the whole run, and removed with its contents when the test object is
    // destroyed. All desktop and favourites files are written inside it.
    QTemporaryDir home;
    // The URLs passed to the fake opener, in call order. init clears it so each test sees only its
    // own opens.
    QList<QUrl> opened;
    // The value the fake opener returns. A test sets it to false to make Open fail, and init sets
    // it back to true.
    bool openResult = true;
    // Holds the window made by ShowLink. Resetting or replacing it deletes the window together
    // with the link inside it, so an earlier link pointer must not be used after the next
    // ShowLink.
    std::unique_ptr<QWidget> window;
};

void HyperlinkCtrlTest::initTestCase()
{
    RegisterUiTexts();
    QVERIFY(home.isValid());
    // The environment has to be in place before DesktopFolder or FavoritesFolder is first asked.
    // The two checks below then confirm that both folders resolve inside the temporary home.
    qputenv("HOME", home.path().toUtf8());
    qputenv("XDG_CONFIG_HOME", (home.path() + "/config").toUtf8());
    qputenv("XDG_DATA_HOME", (home.path() + "/data").toUtf8());
    // With XDG_DESKTOP_DIR unset, the desktop folder cannot come from a variable that points
    // outside the temporary home.
    qunsetenv("XDG_DESKTOP_DIR");
    // Stop here rather than write anywhere else.
    QVERIFY(CHyperlinkCtrl::DesktopFolder().startsWith(home.path() + "/"));
    QVERIFY(CHyperlinkCtrl::FavoritesFolder().startsWith(home.path() + "/"));
    // The opener is replaced for the whole run, so no browser or mail program is ever started. The
    // recorder stores each URL and answers with `openResult`, and cleanupTestCase clears it again.
    CHyperlinkCtrl::SetOpener([this](const QUrl& url) {
        opened << url;
        return openResult;
    });
}

// Runs before every slot. Besides resetting the recorder, it deletes both link folders, so
// addToDesktopWithoutDesktopFolder can rely on the desktop folder being absent, and the other
// tests must create it themselves.
void HyperlinkCtrlTest::init()
{
    opened.clear();
    openResult = true;
    window.reset();
    QDir(CHyperlinkCtrl::DesktopFolder()).removeRecursively();
    QDir(CHyperlinkCtrl::FavoritesFolder()).removeRecursively();
}

CHyperlinkCtrl* HyperlinkCtrlTest::ShowLink(const QString& url, const QString& caption)
{
    window = std::make_unique<QWidget>();
    // The window is 400x120 at (100,100) and the link sits at (20,20). This leaves room around the
    // link where the pointer can rest outside it, such as (390,115) and (380,110).
    window->setGeometry(100, 100, 400, 120);
    auto* link = new CHyperlinkCtrl(window.get());
    link->move(20, 20);
    // The last argument 1 makes the control set its width to the caption, as autoSizeFitsCaption
    // shows. The resize that follows keeps that width and only takes the hinted height.
    link->SetLink(url, caption, 1);
    link->resize(link->width(), link->sizeHint().height());
    window->show();
    // Returns nullptr when the window is never exposed. Every caller checks the result with
    // QVERIFY before using it.
    if (!QTest::qWaitForWindowExposed(window.get()))
        return nullptr;
    // Park the pointer off the link: a move to where it already is would not count.
    QTest::mouseMove(window.get(), QPoint(390, 115));
    return link;
}

void HyperlinkCtrlTest::autoSizeFitsCaption()
{
    CHyperlinkCtrl link;
    link.resize(500, 20);
    link.SetLink("https://a.example/", "Somewhere: a.example", 1);
    // The expected width is measured with an underlined copy of the control's font, the way the
    // caption is drawn. For "x", the width after SetCaption shrinks to the advance of that single
    // character.
    QFont underlined = link.font();
    underlined.setUnderline(true);
    const int textWidth = QFontMetrics(underlined).horizontalAdvance("Somewhere: a.example");
    QCOMPARE(link.width(), textWidth);
    link.SetCaption("x");
    QCOMPARE(link.width(), QFontMetrics(underlined).horizontalAdvance("x"));

    // With 0 as the last argument the width set by the earlier resize is left alone, so it stays
    // 500.
    CHyperlinkCtrl fixed;
    fixed.resize(500, 20);
    fixed.SetLink("https://a.example/", "Somewhere", 0);
    QCOMPARE(fixed.width(), 500);
}

void HyperlinkCtrlTest::coloursFollowState()
{
    CHyperlinkCtrl* link = ShowLink();
    QVERIFY(link);
    // The shadow is turned off first, so that while hovered the caption is painted only in kHover
    // until the test asks for the shadow further down.
    link->SetHoverShadow(0);
    // True when some pixels have `color` and the pixels in any of the three state colours are
    // exactly those. So no other state's colour may appear alongside it.
    auto drawnIn = [&](const QColor& color) {
        return CountPixels(link, color) > 0 &&
               CountPixels(link, kNormal) + CountPixels(link, kVisited) + CountPixels(link, kHover) ==
                   CountPixels(link, color);
    };
    QCOMPARE(link->LinkState(), int(CHyperlinkCtrl::kUnvisited));
    QVERIFY(drawnIn(kNormal));
    // (3,3) lies inside the link, so this move counts as entering it and starts the hover.
    QTest::mouseMove(link, QPoint(3, 3));
    QCOMPARE(link->LinkState(), int(CHyperlinkCtrl::kHovered));
    QVERIFY(drawnIn(kHover));
    // The shadow shows only while hovered, and only when asked for.
    const QColor shadow = link->palette().color(QPalette::Dark);
    QCOMPARE(CountPixels(link, shadow), 0);
    link->SetHoverShadow(1);
    QVERIFY(CountPixels(link, shadow) > 0);
    // (380,110) is inside the window but outside the link. Leaving must both drop the shadow and
    // bring back the saved unvisited state.
    QTest::mouseMove(window.get(), QPoint(380, 110));
    QCOMPARE(CountPixels(link, shadow), 0);
    QCOMPARE(link->LinkState(), int(CHyperlinkCtrl::kUnvisited));
    // Open goes through the fake opener, which returns true here. Only a successful open marks the
    // link visited, as hoverSavesAndRestoresState checks for the failing case.
    QVERIFY(link->Open());
    QCOMPARE(link->LinkState(), int(CHyperlinkCtrl::kVisited));
    QVERIFY(drawnIn(kVisited));
}

void HyperlinkCtrlTest::hoverSavesAndRestoresState()
{
    CHyperlinkCtrl* link = ShowLink();
    QVERIFY(link);
    QTest::mouseMove(link, QPoint(3, 3));
    QCOMPARE(link->LinkState(), int(CHyperlinkCtrl::kHovered));
    // SavedState is the state the hover replaced. Leaving the link restores it.
    QCOMPARE(link->SavedState(), int(CHyperlinkCtrl::kUnvisited));
    // The open is posted, not done inside the press.
    QTest::mouseClick(link, Qt::LeftButton, {}, QPoint(3, 3));
    // QTRY_COMPARE keeps running the event loop until the posted open arrives or the timeout runs
    // out. A plain QCOMPARE would still see zero opens here.
    QTRY_COMPARE(opened.size(), 1);
    QCOMPARE(link->LinkState(), int(CHyperlinkCtrl::kVisited));
    // Moving on within the link hovers again, now from the visited state...
    QTest::mouseMove(link, QPoint(5, 4));
    QCOMPARE(link->LinkState(), int(CHyperlinkCtrl::kHovered));
    QCOMPARE(link->SavedState(), int(CHyperlinkCtrl::kVisited));
    // ...which leaving brings back.
    QTest::mouseMove(window.get(), QPoint(380, 110));
    QCOMPARE(link->LinkState(), int(CHyperlinkCtrl::kVisited));

    // A failed open leaves the state alone.
    openResult = false;
    // This link is never shown and never hovered. Open is tried with the opener set to fail, so
    // the state must stay unvisited.
    CHyperlinkCtrl other;
    other.SetLink("https://b.example/", "b", 1);
    QVERIFY(!other.Open());
    QCOMPARE(other.LinkState(), int(CHyperlinkCtrl::kUnvisited));
}

void HyperlinkCtrlTest::hoverTrackingOff()
{
    CHyperlinkCtrl* link = ShowLink();
    QVERIFY(link);
    // With tracking off, entering the link does not change its state at all.
    link->SetTrackHover(0);
    QTest::mouseMove(link, QPoint(3, 3));
    QCOMPARE(link->LinkState(), int(CHyperlinkCtrl::kUnvisited));
}

void HyperlinkCtrlTest::openUrl_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("opens");  // empty: nothing is opened
    QTest::newRow("web") << "https://www.tavrix-software.com/" << "https://www.tavrix-software.com/";
    QTest::newRow("mail") << "mailto:support@tavrix-software.com" << "mailto:support@tavrix-software.com";
    // A host without a scheme is opened as http, and the trailing slash of the input form does not
    // appear in the expected URL.
    QTest::newRow("bare host taken as web") << "www.example.com" << "http://www.example.com";
    // For an empty URL, the open command reaches no opener and the link stays unvisited.
    QTest::newRow("empty") << "" << "";
}

void HyperlinkCtrlTest::openUrl()
{
    QFETCH(QString, url);
    QFETCH(QString, opens);
    CHyperlinkCtrl link;
    link.SetLink(url, "caption", 1);
    // The same command the context menu's Open item uses. Whether the link becomes visited depends
    // on the opener having been called.
    link.OnCommand(CHyperlinkCtrl::kCmdOpen);
    if (opens.isEmpty()) {
        QVERIFY(opened.isEmpty());
        QCOMPARE(link.LinkState(), int(CHyperlinkCtrl::kUnvisited));
    } else {
        QCOMPARE(opened, QList<QUrl>{QUrl(opens)});
        QCOMPARE(link.LinkState(), int(CHyperlinkCtrl::kVisited));
    }
}

void HyperlinkCtrlTest::keyboardMenuPlacement()
{
    CHyperlinkCtrl* link = ShowLink();
    QVERIFY(link);
    QTest::mouseMove(link, QPoint(3, 3));
    QCOMPARE(link->LinkState(), int(CHyperlinkCtrl::kHovered));

    // Each captured value starts as the opposite of what is expected. If the callback never runs,
    // the checks below fail instead of passing by default.
    QPoint menuAt;
    bool menuOpenWhileShown = false;
    Qt::CursorShape cursorWhileShown = Qt::PointingHandCursor;
    QStringList items;
    WhenMenuShown([&](QMenu* menu) {
        menuAt = menu->pos();
        menuOpenWhileShown = link->MenuOpen();
        cursorWhileShown = link->cursor().shape();
        for (QAction* action : menu->actions())
            items << action->text();
        menu->close();
    });
    // What the platform sends for the context-menu key: a position that says nothing.
    QContextMenuEvent event(QContextMenuEvent::Keyboard, QPoint(-1, -1), QPoint(-1, -1));
    // sendEvent returns only after the menu has closed, because the control runs the menu modally.
    // The callback from WhenMenuShown has done its recording and closed the menu by then.
    QApplication::sendEvent(link, &event);

    // For a keyboard request with no usable position, the menu is expected 5 pixels right of and
    // below the link's top-left corner, in global coordinates.
    QCOMPARE(menuAt, link->mapToGlobal(QPoint(0, 0)) + QPoint(5, 5));
    QVERIFY(menuOpenWhileShown);
    QCOMPARE(cursorWhileShown, Qt::ArrowCursor);
    // The item texts include their & mnemonic markers, in menu order.
    QCOMPARE(items, (QStringList{"&Open", "Copy Shor&tcut", "Add to &Favorites", "Add to &Desktop"}));
    // The menu ended the hover and nothing was chosen.
    QCOMPARE(link->LinkState(), int(CHyperlinkCtrl::kUnvisited));
    QVERIFY(!link->MenuOpen());
    QCOMPARE(link->cursor().shape(), Qt::PointingHandCursor);
    QVERIFY(opened.isEmpty());
}

void HyperlinkCtrlTest::menuCopiesShortcut()
{
    CHyperlinkCtrl* link = ShowLink("https://copy.example/page", "Copy: copy.example");
    QVERIFY(link);
    // The clipboard is seeded with other text, so a copy that never happened cannot pass by
    // chance.
    QGuiApplication::clipboard()->setText("before");
    QPoint menuAt;
    WhenMenuShown([&](QMenu* menu) {
        menuAt = menu->pos();
        for (QAction* action : menu->actions()) {
            if (action->text() == "Copy Shor&tcut")
                menu->setActiveAction(action);
        }
        // Return on the active action triggers it the same way a click would. Copy Shortcut is
        // then run while the menu is still executing.
        QTest::keyClick(menu, Qt::Key_Return);
    });
    const QPoint click = link->mapToGlobal(QPoint(4, 2));
    QContextMenuEvent event(QContextMenuEvent::Mouse, QPoint(4, 2), click);
    QApplication::sendEvent(link, &event);
    // A mouse request opens the menu exactly at the click's global position, with no 5-pixel
    // offset.
    QCOMPARE(menuAt, click);
    // The shortcut copied is the link's URL, not its caption.
    QCOMPARE(QGuiApplication::clipboard()->text(), QString("https://copy.example/page"));
    QVERIFY(opened.isEmpty());
}

void HyperlinkCtrlTest::shortcutName_data()
{
    QTest::addColumn<QString>("caption");
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("name");
    const QString web = "https://www.tavrix-software.com/";
    QTest::newRow("text after last slash") << "Web site: https://www.tavrix-software.com" << web
                                           << "www.tavrix-software.com";
    QTest::newRow("deeper path") << "See https://host.example/docs/guide" << web << "guide";
    QTest::newRow("after colon") << "E-mail: support@tavrix-software.com" << "mailto:support@tavrix-software.com"
                                 << "support@tavrix-software.com";
    QTest::newRow("after backslash") << "Share \\\\server\\docs" << web << "docs";
    QTest::newRow("whole caption") << "Our home page" << web << "Our home page";
    QTest::newRow("trailing slash names the host") << "Visit https://www.tavrix-software.com/" << web
                                                   << "www.tavrix-software.com";
    QTest::newRow("mail address when nothing left") << "Mail:" << "mailto:a@b.example" << "a@b.example";
    QTest::newRow("control characters dropped") << "Bad\tname\nhere\x7f" << web << "Badnamehere";
    // ".." is never used as a name. The expected result falls back to the URL's host.
    QTest::newRow("dots cannot climb") << "up/.." << web << "www.tavrix-software.com";
    // A leading dot is removed, so the link file cannot become a hidden file.
    QTest::newRow("no hidden file") << "x/.profile" << web << "profile";
    QTest::newRow("nothing usable at all") << "/" << "" << "Link";
}

void HyperlinkCtrlTest::shortcutName()
{
    QFETCH(QString, caption);
    QFETCH(QString, url);
    QFETCH(QString, name);
    QCOMPARE(CHyperlinkCtrl::ShortcutName(caption, url), name);
}

void HyperlinkCtrlTest::addToDesktop()
{
    const QString desktop = CHyperlinkCtrl::DesktopFolder();
    // init removed the desktop folder, and without it AddToDesktop fails, so the folder must be
    // created first.
    QVERIFY(QDir().mkpath(desktop));
    CHyperlinkCtrl link;
    link.SetLink("https://www.tavrix-software.com/", "Web site: https://www.tavrix-software.com", 1);
    link.OnCommand(CHyperlinkCtrl::kCmdAddToDesktop);

    // The file name is the ShortcutName result plus ".desktop". For this caption that is the host
    // after the last slash.
    const QString path = desktop + "/www.tavrix-software.com.desktop";
    // Empty lines are dropped so the checks look only at the keys. The group header must still be
    // the first line.
    const QStringList lines = ReadFile(path).split('\n', Qt::SkipEmptyParts);
    QCOMPARE(lines.value(0), QString("[Desktop Entry]"));
    QVERIFY(lines.contains("Type=Link"));
    QVERIFY(lines.contains("Name=www.tavrix-software.com"));
    QVERIFY(lines.contains("URL=https://www.tavrix-software.com/"));

    // Saving the same link again finds it there instead of piling up copies.
    QVERIFY(link.AddToDesktop());
    QCOMPARE(QDir(desktop).entryList(QDir::Files), QStringList{"www.tavrix-software.com.desktop"});
}

void HyperlinkCtrlTest::addToDesktopNeverReplacesOtherFiles()
{
    const QString desktop = CHyperlinkCtrl::DesktopFolder();
    QVERIFY(QDir().mkpath(desktop));
    // The user's own file under the name, and a link pointing at a file elsewhere.
    QFile own(desktop + "/Example.desktop");
    QVERIFY(own.open(QIODevice::WriteOnly));
    own.write("[Desktop Entry]\nType=Application\nExec=mine\n");
    own.close();
    const QString target = home.path() + "/precious";
    QFile precious(target);
    QVERIFY(precious.open(QIODevice::WriteOnly));
    precious.write("keep");
    precious.close();
    QVERIFY(QFile::link(target, desktop + "/Example (2).desktop"));

    CHyperlinkCtrl link;
    link.SetLink("https://example.org/", "Example", 1);
    QVERIFY(link.AddToDesktop());
    // Neither the user's file nor the file behind the symlink may have been written through.
    QCOMPARE(ReadFile(desktop + "/Example.desktop"), QString("[Desktop Entry]\nType=Application\nExec=mine\n"));
    QCOMPARE(ReadFile(target), QString("keep"));
    QVERIFY(ReadFile(desktop + "/Example (3).desktop").contains("\nURL=https://example.org/\n"));
}

void HyperlinkCtrlTest::addToDesktopWithoutDesktopFolder()
{
    CHyperlinkCtrl link;
    link.SetLink("https://example.org/", "Example", 1);
    // Both the menu command and the direct call run without a desktop folder. The direct call must
    // report failure, and neither may create the folder.
    link.OnCommand(CHyperlinkCtrl::kCmdAddToDesktop);
    QVERIFY(!link.AddToDesktop());
    QVERIFY(!QFileInfo::exists(CHyperlinkCtrl::DesktopFolder()));
}

void HyperlinkCtrlTest::addToFavorites()
{
    const QString favorites = CHyperlinkCtrl::FavoritesFolder();
    // The favourites folder is "favorites" under XDG_DATA_HOME, which initTestCase set to
    // "<home>/data".
    QCOMPARE(favorites, home.path() + "/data/favorites");
    CHyperlinkCtrl link;
    link.SetLink("mailto:support@tavrix-software.com", "E-mail: support@tavrix-software.com", 1);
    link.OnCommand(CHyperlinkCtrl::kCmdAddToFavorites);
    // The name comes from the caption's text after the colon.
    const QString content = ReadFile(favorites + "/support@tavrix-software.com.desktop");
    QVERIFY2(content.contains("\nType=Link\n") && content.contains("\nURL=mailto:support@tavrix-software.com\n"),
             qPrintable(content));
}

// A url that carries line breaks must not add keys (an Exec= line) to the link file.
void HyperlinkCtrlTest::linkFileValuesAreEscaped()
{
    const QString folder = home.path() + "/escaped";
    QVERIFY(QDir().mkpath(folder));
    // WriteLinkFile takes the folder, the name and the URL, and returns the path it wrote. The URL
    // holds line breaks, keys of its own and a trailing backslash.
    const QString path = CHyperlinkCtrl::WriteLinkFile(folder, "Trick", "https://x.example/\nType=Application\nExec=rm -rf ~\\");
    QVERIFY(!path.isEmpty());
    const QStringList lines = ReadFile(path).split('\n', Qt::SkipEmptyParts);
    QCOMPARE(lines.filter(QRegularExpression("^Exec")), QStringList());
    QCOMPARE(lines.filter(QRegularExpression("^Type=")), QStringList{"Type=Link"});
    // Each line break is written as a backslash followed by n, and the backslash is doubled. So
    // the whole URL stays on the single URL= line and adds no keys.
    QVERIFY(lines.contains("URL=https://x.example/\\nType=Application\\nExec=rm -rf ~\\\\"));
}

// A second link of the same name (to another address) is numbered; a caption holding "%1" keeps it.
void HyperlinkCtrlTest::numberedNameKeepsPercentSigns()
{
    const QString folder = home.path() + "/percent";
    QVERIFY(QDir().mkpath(folder));
    // The first file takes the name as it is. The second, for another address, gets " (2)". In
    // both, "%1" stays in the file name as literal text.
    QCOMPARE(QFileInfo(CHyperlinkCtrl::WriteLinkFile(folder, "Save 50%1 now", "https://x.example/")).fileName(),
             QString("Save 50%1 now.desktop"));
    QCOMPARE(QFileInfo(CHyperlinkCtrl::WriteLinkFile(folder, "Save 50%1 now", "https://y.example/")).fileName(),
             QString("Save 50%1 now (2).desktop"));
}

// QTEST_MAIN creates the QApplication the widget tests need, then runs every private slot in
// declaration order.
QTEST_MAIN(HyperlinkCtrlTest)
#include "hyperlink_ctrl_test.moc"
