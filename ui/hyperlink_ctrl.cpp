/*
 * Implements a link widget that draws its caption in a colour chosen by its state, opens its url
 * on a left click or on Space, Enter or Return, and offers a context menu to open it, copy it or
 * save it as a link file. Clicks and keys queue OnCommand(kCmdOpen) instead of calling it, and the
 * menu sends the chosen action's data through the same OnCommand. BeginHover and EndHover save and
 * restore the state, so a visited link turns visited again once the pointer leaves. Saving goes
 * through WriteLinkFile: ShortcutName turns the caption into a file name, LinkFileContent builds
 * the entry, and numbered names are tried until one is new or already holds the same link.
 */
#include "hyperlink_ctrl.h"

#include <QClipboard>
#include <QContextMenuEvent>
#include <QDesktopServices>
#include <QDir>
#include <QKeyEvent>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QStandardPaths>
#include <QStyleOptionFocusRect>

#include "about_texts.h"
#include "platform/text.h"

namespace {

// One function-local static shared by every control; while it is empty, Open falls back to
// QDesktopServices::openUrl.
CHyperlinkCtrl::Opener& LinkOpener()
{
    static CHyperlinkCtrl::Opener opener;
    return opener;
}

// Texts from the string table are read as Latin-1 here.
QString Text(int id) { return QString::fromLatin1(LoadText(id)); }

// A file name may hold up to 255 bytes; leave room for " (99).desktop".
constexpr int kMaxNameBytes = 200;
// WriteLinkFile tries "name", then "name (2)" up to "name (99)", and then gives up.
constexpr int kMaxNumberedNames = 99;
// HoldsContent refuses to read an existing file larger than 64 KiB when comparing it.
constexpr qint64 kMaxLinkFileSize = 64 * 1024;

// Keeps only printable characters, trims, strips leading dots, trims again, then drops characters
// from the end until the UTF-8 form fits kMaxNameBytes; for example "  ..notes\n" becomes
// "..notes" and then "notes".
QString CleanName(const QString& text)
{
    QString name;
    for (const QChar c : text) {
        if (c.isPrint())
            name += c;
    }
    name = name.trimmed();
    // A leading dot would hide the file; dots alone would name the folder or its parent.
    while (name.startsWith(QLatin1Char('.')))
        name.remove(0, 1);
    name = name.trimmed();
    // Chops one UTF-16 unit per pass and re-encodes each time; an ASCII name of 210 bytes loses
    // its last 10 characters.
    while (name.toUtf8().size() > kMaxNameBytes)
        name.chop(1);
    return name;
}

// Desktop entry files, "Possible value types": string escapes.
QString EscapeValue(const QString& value)
{
    // Escapes backslash, newline, carriage return and tab, and turns a leading space into "\s",
    // since desktop entry values lose leading whitespace; " a" is written as "\sa".
    QString escaped;
    for (const QChar c : value) {
        switch (c.unicode()) {
        case '\\': escaped += QLatin1String("\\\\"); break;
        case '\n': escaped += QLatin1String("\\n"); break;
        case '\r': escaped += QLatin1String("\\r"); break;
        case '\t': escaped += QLatin1String("\\t"); break;
        default: escaped += c;
        }
    }
    if (escaped.startsWith(QLatin1Char(' ')))
        escaped.replace(0, 1, QLatin1String("\\s"));
    return escaped;
}

// A mailto: url, matched without regard to case, gets the mail icon and any other url gets
// text-html. HoldsContent compares these bytes exactly, so changing the format makes files saved
// earlier count as different links and get numbered names.
QByteArray LinkFileContent(const QString& name, const QString& url)
{
    const bool mail = url.startsWith(QLatin1String("mailto:"), Qt::CaseInsensitive);
    QString text = QLatin1String("[Desktop Entry]\nVersion=1.0\nType=Link\n");
    text += QLatin1String("Name=") + EscapeValue(name) + QLatin1Char('\n');
    text += QLatin1String("URL=") + EscapeValue(url) + QLatin1Char('\n');
    text += QLatin1String("Icon=") + QLatin1String(mail ? "internet-mail" : "text-html") + QLatin1Char('\n');
    return text.toUtf8();
}

// True only for a regular file, not a symbolic link, of at most kMaxLinkFileSize bytes whose whole
// content equals `content`.
bool HoldsContent(const QString& path, const QByteArray& content)
{
    const QFileInfo info(path);
    if (info.isSymLink() || !info.isFile() || info.size() > kMaxLinkFileSize)
        return false;
    QFile file(path);
    return file.open(QIODevice::ReadOnly) && file.readAll() == content;
}

} // namespace

// Open looks the opener up on every call, so this also changes controls that already exist.
void CHyperlinkCtrl::SetOpener(Opener opener) { LinkOpener() = std::move(opener); }

// Mouse tracking delivers moves without a pressed button, which hover needs; TabFocus lets Tab
// reach the link without a click focusing it; the fixed size policy keeps the widget at its text
// size.
CHyperlinkCtrl::CHyperlinkCtrl(QWidget* parent) : QWidget(parent)
{
    setMouseTracking(true);
    setFocusPolicy(Qt::TabFocus);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    UpdateCursor();
}

// autoSize is set before SetCaption because SetCaption's FitWidth reads it.
void CHyperlinkCtrl::SetLink(const QString& newUrl, const QString& newCaption, int newAutoSize)
{
    autoSize = newAutoSize;
    url = newUrl;
    SetCaption(newCaption);
}

void CHyperlinkCtrl::SetCaption(const QString& newCaption)
{
    caption = newCaption;
    setAccessibleName(caption);
    // FitWidth runs before updateGeometry so the layout reads the new width together with the new
    // size hint.
    FitWidth();
    updateGeometry();
    update();
}

void CHyperlinkCtrl::SetHoverShadow(int flag)
{
    hoverShadow = flag;
    repaint();
}

void CHyperlinkCtrl::SetUnderline(int flag)
{
    underline = flag;
    // FitWidth measures again with the font that now has or lacks its underline.
    FitWidth();
    update();
}

void CHyperlinkCtrl::SetColors(const QColor& normal, const QColor& visited, const QColor& hover)
{
    normalColor = normal;
    visitedColor = visited;
    hoverColor = hover;
    update();
}

// Hovered wins only while linkState is kHovered; the state from before the hover is kept in
// savedState.
QColor CHyperlinkCtrl::TextColor() const
{
    switch (linkState) {
    case kVisited: return visitedColor;
    case kHovered: return hoverColor;
    default: return normalColor;
    }
}

QFont CHyperlinkCtrl::LinkFont() const
{
    QFont linkFont = font();
    linkFont.setUnderline(underline != 0);
    return linkFont;
}

// One line of the caption in the link font; minimumSizeHint returns the same size.
QSize CHyperlinkCtrl::sizeHint() const
{
    const QFontMetrics metrics(LinkFont());
    return {metrics.horizontalAdvance(caption), metrics.height()};
}

void CHyperlinkCtrl::FitWidth()
{
    // With autoSize off, any fixed width set earlier is released.
    if (!autoSize) {
        setMinimumWidth(0);
        setMaximumWidth(QWIDGETSIZE_MAX);
        return;
    }
    // Fixed, so a layout cannot stretch the clickable area past the text.
    const int textWidth = QFontMetrics(LinkFont()).horizontalAdvance(caption);
    // Skips setFixedWidth when the width is already fixed at the text width; with width 80, equal
    // limits and text width 80, nothing changes.
    if (textWidth != width() || minimumWidth() != maximumWidth())
        setFixedWidth(textWidth);
}

void CHyperlinkCtrl::changeEvent(QEvent* event)
{
    // A new font changes the caption's width, so the fixed width and the size hint are computed
    // again.
    if (event->type() == QEvent::FontChange) {
        FitWidth();
        updateGeometry();
    }
    QWidget::changeEvent(event);
}

void CHyperlinkCtrl::UpdateCursor() { setCursor(menuOpen ? Qt::ArrowCursor : Qt::PointingHandCursor); }

void CHyperlinkCtrl::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    // The shadow is drawn first, moved 2 pixels right and down in the palette's Dark colour and
    // always underlined, so the caption is painted over it.
    if (linkState == kHovered && hoverShadow) {
        QFont shadowFont = font();
        shadowFont.setUnderline(true);
        painter.setFont(shadowFont);
        painter.setPen(palette().color(QPalette::Dark));
        painter.drawText(rect().translated(2, 2), Qt::AlignLeft | Qt::AlignTop, caption);
    }
    painter.setFont(LinkFont());
    painter.setPen(TextColor());
    painter.drawText(rect(), Qt::AlignLeft | Qt::AlignTop, caption);
    if (hasFocus()) {
        QStyleOptionFocusRect option;
        option.initFrom(this);
        style()->drawPrimitive(QStyle::PE_FrameFocusRect, &option, &painter, this);
    }
}

void CHyperlinkCtrl::mousePressEvent(QMouseEvent* event)
{
    // Other buttons go to the base class, which leaves the right button to the context menu.
    if (event->button() != Qt::LeftButton) {
        QWidget::mousePressEvent(event);
        return;
    }
    // Opened after the click is handled, so a slow opener does not hold the mouse press.
    QMetaObject::invokeMethod(this, [this] { OnCommand(kCmdOpen); }, Qt::QueuedConnection);
    event->accept();
}

void CHyperlinkCtrl::keyPressEvent(QKeyEvent* event)
{
    switch (event->key()) {
    case Qt::Key_Space:
    case Qt::Key_Return:
    case Qt::Key_Enter:
        // Any modifier except the keypad one sends the key on, so Ctrl+Enter still reaches the
        // dialog; keypad Enter carries KeypadModifier and is therefore accepted.
        if (event->modifiers() & ~Qt::KeypadModifier)
            break;
        // An auto-repeated key opens nothing more but is still accepted, so it is not passed on
        // either.
        if (!event->isAutoRepeat())
            QMetaObject::invokeMethod(this, [this] { OnCommand(kCmdOpen); }, Qt::QueuedConnection);
        event->accept();
        return;
    default:
        break;
    }
    QWidget::keyPressEvent(event);
}

void CHyperlinkCtrl::mouseMoveEvent(QMouseEvent* event)
{
    // With trackHover set to 0 the link never enters the hovered state by moving the pointer.
    if (trackHover) {
        const bool inside = rect().contains(event->position().toPoint());
        if (inside && linkState != kHovered)
            BeginHover();
        else if (!inside && linkState == kHovered)
            EndHover();
    }
    QWidget::mouseMoveEvent(event);
}

void CHyperlinkCtrl::leaveEvent(QEvent* event)
{
    if (linkState == kHovered)
        EndHover();
    QWidget::leaveEvent(event);
}

void CHyperlinkCtrl::BeginHover()
{
    // Called only when the state is not kHovered, so savedState holds kUnvisited or kVisited.
    savedState = linkState;
    linkState = kHovered;
    update();
}

void CHyperlinkCtrl::EndHover()
{
    linkState = savedState;
    update();
}

void CHyperlinkCtrl::contextMenuEvent(QContextMenuEvent* event)
{
    // Hover ends before the menu appears, so the link shows its own state while the menu is open.
    if (linkState == kHovered)
        EndHover();
    // A menu raised from the keyboard has no pointer position, so it opens 5 pixels inside the
    // widget's top-left corner.
    const QPoint position = event->reason() == QContextMenuEvent::Keyboard
                                ? mapToGlobal(QPoint(0, 0)) + QPoint(5, 5)
                                : event->globalPos();
    QMenu menu(this);
    const std::pair<int, int> items[] = {{kCmdOpen, kTextLinkOpen},
                                         {kCmdCopyShortcut, kTextLinkCopyShortcut},
                                         {kCmdAddToFavorites, kTextLinkAddToFavorites},
                                         {kCmdAddToDesktop, kTextLinkAddToDesktop}};
    for (const auto& [command, textId] : items)
        menu.addAction(Text(textId))->setData(command);

    // menu.exec runs a nested event loop in which the control may be deleted; in that case no
    // member is touched afterwards.
    QPointer<CHyperlinkCtrl> self(this);
    // While the menu is open the cursor is the arrow instead of the pointing hand.
    menuOpen = 1;
    UpdateCursor();
    QAction* chosen = menu.exec(position);
    if (!self)
        return;
    menuOpen = 0;
    UpdateCursor();
    if (chosen != nullptr)
        OnCommand(chosen->data().toInt());
    event->accept();
}

void CHyperlinkCtrl::OnCommand(int command)
{
    switch (command) {
    case kCmdOpen: Open(); break;
    case kCmdCopyShortcut: CopyShortcut(); break;
    case kCmdAddToFavorites: AddToFavorites(); break;
    case kCmdAddToDesktop: AddToDesktop(); break;
    default: break;
    }
}

bool CHyperlinkCtrl::Open()
{
    if (url.isEmpty())
        return false;
    // Like the shell, take "www.example.com" as a web address.
    const QUrl target = QUrl::fromUserInput(url);
    if (!target.isValid())
        return false;
    const Opener& opener = LinkOpener();
    if (!(opener ? opener(target) : QDesktopServices::openUrl(target)))
        return false;
    // Only a successful open marks the link visited.
    linkState = kVisited;
    update();
    return true;
}

bool CHyperlinkCtrl::CopyShortcut()
{
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (clipboard == nullptr)
        return false;
    // The url is copied as stored, not in the form fromUserInput gives it.
    clipboard->setText(url);
    return true;
}

QString CHyperlinkCtrl::FavoritesFolder()
{
    const QString data = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    // Empty when no writable data location is known, which AddToFavorites treats as failure.
    return data.isEmpty() ? QString() : data + QLatin1String("/favorites");
}

QString CHyperlinkCtrl::DesktopFolder()
{
    return QStandardPaths::writableLocation(QStandardPaths::DesktopLocation);
}

bool CHyperlinkCtrl::AddToFavorites()
{
    const QString folder = FavoritesFolder();
    // mkpath also creates missing parent folders and succeeds when the folder already exists.
    if (folder.isEmpty() || !QDir().mkpath(folder))
        return false;
    return !WriteLinkFile(folder, caption, url).isEmpty();
}

bool CHyperlinkCtrl::AddToDesktop()
{
    // The desktop is the user's to make; a missing one is a failed lookup.
    const QString folder = DesktopFolder();
    if (folder.isEmpty() || !QFileInfo(folder).isDir())
        return false;
    return !WriteLinkFile(folder, caption, url).isEmpty();
}

QString CHyperlinkCtrl::ShortcutName(const QString& caption, const QString& url)
{
    qsizetype cut = caption.lastIndexOf(QLatin1Char('/'));
    if (cut < 0)
        cut = caption.lastIndexOf(QLatin1Char(':'));
    if (cut < 0)
        cut = caption.lastIndexOf(QLatin1Char('\\'));
    QString name = CleanName(caption.mid(cut + 1));
    if (name.isEmpty()) {
        // "https://host/" leaves nothing after its last "/": name it after the address instead.
        const QUrl address(url);
        name = CleanName(address.host().isEmpty() ? address.path() : address.host());
        name.replace(QLatin1Char('/'), QLatin1Char('_'));
    }
    return name.isEmpty() ? QStringLiteral("Link") : name;
}

QString CHyperlinkCtrl::WriteLinkFile(const QString& folder, const QString& caption, const QString& url)
{
    if (url.isEmpty())
        return {};
    const QString name = ShortcutName(caption, url);
    const QByteArray content = LinkFileContent(name, url);
    for (int number = 1; number <= kMaxNumberedNames; ++number) {
        // For example, when "index.html.desktop" holds another link, the next path tried is
        // "index.html (2).desktop".
        const QString fileName = number == 1 ? name : QStringLiteral("%1 (%2)").arg(name, QString::number(number));
        const QString path = QDir(folder).filePath(fileName + QLatin1String(".desktop"));
        QFile file(path);
        // NewOnly: never through a symbolic link, never over a file that is already there.
        if (file.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
            // A partly written file is removed, so no cut-off link file stays behind.
            if (file.write(content) != content.size() || !file.flush()) {
                file.close();
                file.remove();
                return {};
            }
            // Desktops ask before opening a link file that is not marked executable.
            file.setPermissions(file.permissions() | QFileDevice::ExeOwner | QFileDevice::ExeUser);
            return path;
        }
        // When nothing at all is at the path, not even a dangling symbolic link, the failed open
        // is not a name clash, so no other name is tried.
        const QFileInfo existing(path);
        if (!existing.exists() && !existing.isSymLink())
            return {};  // not a name clash: the folder cannot be written
        // A file holding the same bytes counts as success, so saving one link twice does not make
        // a second file.
        if (HoldsContent(path, content))
            return path;  // the same link saved before
    }
    // Reached when all 99 names hold other content.
    return {};
}
