#include "about_dlg.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QFile>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

#include "about_texts.h"
#include "hyperlink_ctrl.h"
#include "platform/text.h"
#include "system_info.h"

namespace {

QString Text(int id) { return QString::fromLatin1(LoadText(id)); }

QFrame* Separator(QWidget* parent)
{
    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Plain);
    line->setLineWidth(1);
    // Drawn in the palette's text colour: black in a light theme, and still seen in a dark one.
    return line;
}

// A dark theme: light text on a dark window.
bool DarkPalette(const QPalette& palette)
{
    return palette.color(QPalette::Window).lightness() < palette.color(QPalette::WindowText).lightness();
}

} // namespace

CIconFrame::CIconFrame(QWidget* parent) : QWidget(parent)
{
    setEnabled(false);
    setFocusPolicy(Qt::NoFocus);
    SetIcon(QIcon());
}

void CIconFrame::SetIcon(const QIcon& newIcon, QSize iconSize)
{
    icon = newIcon;
    setFixedSize(2 * iconSize.width() + 8, 2 * iconSize.height() + 8);
    update();
}

void CIconFrame::paintEvent(QPaintEvent*)
{
    if (icon.isNull())
        return;
    const int w = width();
    const int h = height();
    QPainter painter(this);
    // The frame's outline covers (0, 0) to (w - 5, h - 5); the shadow fills the 4 pixels beyond.
    // The frame is disabled (it takes no input) but drawn as the text is.
    painter.setPen(palette().color(QPalette::Active, QPalette::WindowText));
    painter.setBrush(Qt::NoBrush);
    painter.drawRect(0, 0, w - 5, h - 5);
    const QColor shadow(64, 64, 64);
    painter.fillRect(w - 4, 4, 4, h - 4, shadow);
    painter.fillRect(4, h - 4, w - 4, 4, shadow);
    // Asked at the doubled size, so an icon with a large enough image stays sharp; a smaller
    // image is stretched, pixel for pixel, to fill the frame all the same.
    const QRect inside(2, 2, w - 8, h - 8);
    const QPixmap image = icon.pixmap(inside.size(), devicePixelRatioF());
    painter.setRenderHint(QPainter::SmoothPixmapTransform,
                          image.deviceIndependentSize().width() > inside.width());
    painter.drawPixmap(inside, image);
}

CAboutDlg::CAboutDlg(const QString& version, QWidget* parent, const QIcon& icon) : QDialog(parent)
{
    setWindowTitle(Text(kTextAboutTitle));

    // Widgets are made in their tab order.
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(MakeHeader(version, icon));
    layout->addWidget(Separator(this));
    layout->addLayout(MakeFacts());
    layout->addWidget(Separator(this));
    MakeLinks();
    layout->addWidget(webLink);
    layout->addWidget(mailLink);

    auto* buttons = new QDialogButtonBox(this);
    QPushButton* ok = buttons->addButton(Text(kTextAboutOk), QDialogButtonBox::AcceptRole);
    ok->setDefault(true);
    ok->setFocus();
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    layout->addWidget(buttons);
    layout->setSizeConstraint(QLayout::SetFixedSize);
    ShowFacts();
}

QLayout* CAboutDlg::MakeHeader(const QString& version, const QIcon& icon)
{
    iconFrame = new CIconFrame(this);
    iconFrame->setObjectName(QStringLiteral("iconFrame"));
    iconFrame->SetIcon(icon.isNull() ? QApplication::windowIcon() : icon);

    productText = new QLabel(Text(kTextAboutProduct) + QLatin1Char('\n') + Text(kTextAboutVersion).arg(version), this);
    productText->setObjectName(QStringLiteral("productText"));
    productText->setAlignment(Qt::AlignCenter);
    productText->setTextInteractionFlags(Qt::TextSelectableByMouse);

    auto* header = new QHBoxLayout;
    header->addWidget(iconFrame);
    header->addWidget(productText, 1);
    return header;
}

QLayout* CAboutDlg::MakeFacts()
{
    memoryText = new QLabel(Text(kTextAboutMemoryInitial), this);
    memoryText->setObjectName(QStringLiteral("memoryText"));
    diskText = new QLabel(Text(kTextAboutDiskInitial), this);
    diskText->setObjectName(QStringLiteral("diskText"));

    auto* facts = new QGridLayout;
    facts->addWidget(new QLabel(Text(kTextAboutMemoryLabel), this), 0, 0);
    facts->addWidget(memoryText, 0, 1);
    facts->addWidget(new QLabel(Text(kTextAboutDiskLabel), this), 1, 0);
    facts->addWidget(diskText, 1, 1);
    facts->setColumnStretch(1, 1);
    return facts;
}

void CAboutDlg::MakeLinks()
{
    webLink = new CHyperlinkCtrl(this);
    webLink->setObjectName(QStringLiteral("webLink"));
    webLink->SetLink(QString::fromLatin1(kMakerWebUrl), Text(kTextWebLinkCaption), 1);
    webLink->SetHoverShadow(0);
    mailLink = new CHyperlinkCtrl(this);
    mailLink->setObjectName(QStringLiteral("mailLink"));
    mailLink->SetLink(QString::fromLatin1(kMakerMailUrl), Text(kTextMailLinkCaption), 1);
    mailLink->SetHoverShadow(0);
    // The links' own blue and purple cannot be read on a dark window: there the theme's link
    // colours stand in for them.
    if (DarkPalette(palette()))
        for (CHyperlinkCtrl* link : {webLink, mailLink})
            link->SetColors(palette().color(QPalette::Link), palette().color(QPalette::LinkVisited),
                            palette().color(QPalette::BrightText));
}

void CAboutDlg::ShowFacts()
{
    std::string memory;
    if (FormatMemorySize(memory, GetAvailablePhysicalMemory()))
        memoryText->setText(QString::fromLatin1(memory));

    // "." rather than the current path: it still names the file system when the current
    // directory has been removed or its path is too long to fetch.
    std::string disk;
    FormatByteSize(disk, static_cast<double>(GetFreeDiskSpace(".")));
    if (!disk.empty())
        diskText->setText(QString::fromLatin1(disk));
}

QIcon ApplicationIcon()
{
    QIcon icon;
    for (const int size : {16, 32, 48, 64, 128, 256}) {
        const QString path = QStringLiteral(":/icons/quillet-%1.png").arg(size);
        if (QFile::exists(path))
            icon.addFile(path, QSize(size, size));
    }
    return icon;
}
