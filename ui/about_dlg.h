// ui/about_dlg.h: the about box: product name and version, the framed application icon, total
// physical memory, free space on the current directory's file system, the maker's web and mail
// links, OK. Modal; built anew each time it is opened.
#pragma once

#include <QDialog>
#include <QIcon>

class CHyperlinkCtrl;
class QLabel;
class QLayout;

// The application icon shown at twice its size in a black frame with a 4-pixel dark shadow on
// the right and bottom. Draws nothing without an icon.
class CIconFrame : public QWidget {
    Q_OBJECT

public:
    static constexpr int kIconSize = 32;

    explicit CIconFrame(QWidget* parent = nullptr);
    // Sets the icon and sizes the frame to twice the icon plus 8 pixels each way.
    void SetIcon(const QIcon& icon, QSize iconSize = QSize(kIconSize, kIconSize));

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QIcon icon;
};

class CAboutDlg : public QDialog {
    Q_OBJECT

public:
    // `version` is the program's version text ("Version %1"). The icon defaults to the
    // application's window icon.
    explicit CAboutDlg(const QString& version, QWidget* parent = nullptr, const QIcon& icon = QIcon());

private:
    // The constructor's steps: the icon beside the product's name, the memory and disk lines,
    // the two links, then the figures shown in those lines.
    QLayout* MakeHeader(const QString& version, const QIcon& icon);
    QLayout* MakeFacts();
    void MakeLinks();
    void ShowFacts();

    CIconFrame* iconFrame = nullptr;
    QLabel* productText = nullptr;
    QLabel* memoryText = nullptr;
    QLabel* diskText = nullptr;
    CHyperlinkCtrl* webLink = nullptr;
    CHyperlinkCtrl* mailLink = nullptr;
};

// The program's icon in every size the resources hold (":/icons/quillet-N.png"); a null icon
// when the resources are not linked in. For QApplication::setWindowIcon.
QIcon ApplicationIcon();
