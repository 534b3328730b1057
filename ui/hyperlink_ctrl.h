// ui/hyperlink_ctrl.h: a link drawn as coloured, underlined text that opens its url when clicked.
//
// Space, Enter and Return open the link when it has the keyboard focus (Tab reaches it), and are
// not passed on, so Enter does not also press the dialog's default button.
//
// The colour tells the state: unvisited, visited (after a successful open) or hovered (while the
// pointer is over it; the state it had before comes back when the pointer leaves). The right
// button or the context-menu key shows a menu to open the link, copy its url, or save it as a
// freedesktop link file (Type=Link) in the favourites folder or on the desktop.
//
// Favourites have no common place on Linux desktops, so they are link files in
// $XDG_DATA_HOME/favorites, made when first needed; such a file opens with xdg-open or a click in
// any file manager, for web and mail links alike. The desktop is QStandardPaths' Desktop folder,
// which must exist. A link file is named after the caption (the text after its last "/", else
// its last ":", else its last "\"), cleaned of control characters; an existing file of that
// name that holds another link is never replaced: the new one gets a numbered name.
#pragma once

#include <QColor>
#include <QString>
#include <QUrl>
#include <QWidget>

#include <functional>

class QMenu;

class CHyperlinkCtrl : public QWidget {
    Q_OBJECT

public:
    enum Command {
        kCmdCopyShortcut = 32771,
        kCmdAddToFavorites = 32774,
        kCmdAddToDesktop = 32775,
        kCmdOpen = 32776,
    };
    enum State { kUnvisited = 0, kVisited = 1, kHovered = 2 };

    // Opens a url for the user; true when it could. QDesktopServices::openUrl unless replaced.
    using Opener = std::function<bool(const QUrl&)>;
    // Replaces the opener of every link control (tests); an empty function restores the default.
    static void SetOpener(Opener opener);

    explicit CHyperlinkCtrl(QWidget* parent = nullptr);

    void SetLink(const QString& url, const QString& caption, int autoSize = 1);
    void SetCaption(const QString& caption);
    void SetHoverShadow(int flag);
    void SetTrackHover(int flag) { trackHover = flag; }
    void SetUnderline(int flag);
    void SetColors(const QColor& normal, const QColor& visited, const QColor& hover);

    QString Caption() const { return caption; }
    QString Url() const { return url; }
    int LinkState() const { return linkState; }
    int SavedState() const { return savedState; }
    bool MenuOpen() const { return menuOpen != 0; }
    // The text colour of the current state.
    QColor TextColor() const;

    // The menu commands. Open is true when the url was opened; the two link-file commands are
    // true when the file is there afterwards. Failures are not reported to the user.
    void OnCommand(int command);
    bool Open();
    bool CopyShortcut();
    bool AddToFavorites();
    bool AddToDesktop();

    static QString FavoritesFolder();
    static QString DesktopFolder();
    // The file name (without ".desktop") a link with this caption is saved under.
    static QString ShortcutName(const QString& caption, const QString& url);
    // Writes a link file for `url` into `folder`; the path written (or found holding the same
    // link), empty on failure.
    static QString WriteLinkFile(const QString& folder, const QString& caption, const QString& url);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    QFont LinkFont() const;
    void FitWidth();
    void BeginHover();
    void EndHover();
    void UpdateCursor();

    QString caption;
    QString url;
    QColor normalColor{0, 0, 238};
    QColor visitedColor{85, 26, 139};
    int autoSize = 1;
    int trackHover = 1;
    QColor hoverColor{255, 0, 0};
    int linkState = kUnvisited;
    int underline = 1;
    int hoverShadow = 1;
    int savedState = kUnvisited;
    int menuOpen = 0;
};
