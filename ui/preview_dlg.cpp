/*
 * Shows one copy of a run at a time, asking the PageSource for it by index. The constructor builds
 * the position label, a read-only form and a button row, then shows copy 0. ShowCopy refills every
 * field from the page it gets, including the HTML view's image map, and enables Previous and Next
 * by position. ShowPart uses the plain-part check box to choose between the plain text and the
 * HTML view in a stack. An index out of range is ignored, so paging past either end does nothing.
 */
#include "preview_dlg.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QImage>
#include <QPushButton>
#include <QStackedWidget>
#include <QTextBrowser>
#include <QVBoxLayout>

#include "dialog_texts.h"

namespace {

QLineEdit* ReadOnlyLine(QWidget* parent)
{
    auto* line = new QLineEdit(parent);
    line->setReadOnly(true);
    return line;
}

// Shows a copy's HTML with its inline images; any other resource (a remote image, a style
// sheet) stays out, so previewing never tells a server that the copy was looked at.
class CCopyBrowser : public QTextBrowser {
public:
    using QTextBrowser::QTextBrowser;
    // Keyed by the path of a cid URL, so "cid:abc" finds "abc". ShowCopy replaces the whole map
    // for each copy.
    QMap<QString, QByteArray> images;

    // A resource that is not an image gets an empty string. A found entry whose bytes do not
    // decode yields a null QImage.
    QVariant loadResource(int type, const QUrl& name) override
    {
        if (type != QTextDocument::ImageResource)
            return QString();
        if (name.scheme().compare(QLatin1String("cid"), Qt::CaseInsensitive) == 0) {
            const auto found = images.constFind(name.path());
            if (found != images.constEnd())
                return QImage::fromData(found.value());
        }
        // Something rather than nothing: given nothing, the document would read a local file itself.
        QImage blank(1, 1, QImage::Format_ARGB32);
        blank.fill(Qt::transparent);
        return blank;
    }
};

}  // namespace

// current starts at -1, so the constructor's ShowCopy(0) makes copy 0 current. With a count of 0
// it returns at once, and the fields stay empty.
CPreviewDlg::CPreviewDlg(int count, PageSource source, QWidget* parent, std::function<void()> testCopy)
    : QDialog(parent), count(count), source(std::move(source))
{
    setWindowTitle(DialogText(kTextPreviewTitle));
    // Widgets are made in their tab order.
    position = new QLabel(this);
    position->setObjectName(QStringLiteral("position"));
    QFormLayout* form = MakeForm();
    QDialogButtonBox* buttons = MakeButtons(std::move(testCopy));

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(position);
    layout->addLayout(form);
    layout->addWidget(buttons);
    resize(560, 460);
    ShowCopy(0);
}

QFormLayout* CPreviewDlg::MakeForm()
{
    recipients = ReadOnlyLine(this);
    recipients->setObjectName(QStringLiteral("recipients"));
    to = ReadOnlyLine(this);
    to->setObjectName(QStringLiteral("to"));
    subject = ReadOnlyLine(this);
    subject->setObjectName(QStringLiteral("subject"));
    MakeViews();
    attachments = new QListWidget(this);
    attachments->setObjectName(QStringLiteral("attachments"));
    // The label's colon is removed for the spoken name.
    attachments->setAccessibleName(DialogText(kTextPreviewAttachments).remove(QLatin1Char(':')));
    // Five text lines tall at most, so a long list scrolls instead of pushing the buttons down.
    attachments->setMaximumHeight(attachments->fontMetrics().height() * 5);

    auto* form = new QFormLayout;
    form->addRow(DialogText(kTextPreviewRecipients), recipients);
    form->addRow(DialogText(kTextPreviewTo), to);
    form->addRow(DialogText(kTextPreviewSubject), subject);
    form->addRow(DialogText(kTextPreviewText), views);
    // The empty label keeps the check box in the field column, under the views.
    form->addRow(QString(), plainSwitch);
    form->addRow(DialogText(kTextPreviewAttachments), attachments);
    return form;
}

void CPreviewDlg::MakeViews()
{
    text = new QPlainTextEdit(this);
    text->setObjectName(QStringLiteral("text"));
    text->setReadOnly(true);
    text->setLineWrapMode(QPlainTextEdit::NoWrap);
    htmlView = new CCopyBrowser(this);
    htmlView->setObjectName(QStringLiteral("html"));
    // Clicking a link in a copy does not navigate the view.
    htmlView->setOpenLinks(false);
    // In a stack, neither view is the label's buddy: each takes the label's words as its name.
    const QString textName = DialogText(kTextPreviewText).remove(QLatin1Char('&')).remove(QLatin1Char(':'));
    text->setAccessibleName(textName);
    htmlView->setAccessibleName(textName + QStringLiteral(" (HTML)"));
    views = new QStackedWidget(this);
    // Stack order: the plain text view, then the HTML view.
    views->addWidget(text);
    views->addWidget(htmlView);
    plainSwitch = new QCheckBox(DialogText(kTextPreviewPlainPart), this);
    plainSwitch->setObjectName(QStringLiteral("plainPart"));
    connect(plainSwitch, &QCheckBox::toggled, this, &CPreviewDlg::ShowPart);
}

QDialogButtonBox* CPreviewDlg::MakeButtons(std::function<void()> testCopy)
{
    auto* buttons = new QDialogButtonBox(this);
    previous = buttons->addButton(DialogText(kTextPreviewPrevious), QDialogButtonBox::ActionRole);
    next = buttons->addButton(DialogText(kTextPreviewNext), QDialogButtonBox::ActionRole);
    // With an empty testCopy, no button is made and TestCopyButton returns nullptr.
    if (testCopy) {
        testCopyButton = buttons->addButton(DialogText(kTextPreviewTestCopy), QDialogButtonBox::ActionRole);
        testCopyButton->setObjectName(QStringLiteral("testCopy"));
        connect(testCopyButton, &QPushButton::clicked, this, std::move(testCopy));
    }
    QPushButton* close = buttons->addButton(DialogText(kTextPreviewClose), QDialogButtonBox::RejectRole);
    // Enter pages forward.
    next->setDefault(true);
    // ShowCopy ignores an index outside 0 to count - 1, so these lambdas need no bounds check.
    connect(previous, &QPushButton::clicked, this, [this] { ShowCopy(current - 1); });
    connect(next, &QPushButton::clicked, this, [this] { ShowCopy(current + 1); });
    connect(close, &QPushButton::clicked, this, &QDialog::reject);
    return buttons;
}

void CPreviewDlg::ShowCopy(int index)
{
    if (index < 0 || index >= count)
        return;
    current = index;
    // The source is asked again each time a copy is shown, even on a return to an earlier copy.
    const CPreviewPage page = source(index);
    // Index 2 of 120 fills the placeholders with 3 and 120.
    position->setText(DialogText(kTextPreviewPosition).arg(index + 1).arg(count));
    recipients->setText(page.recipients);
    // Each line is scrolled to its start so that long address lists begin in view.
    recipients->setCursorPosition(0);
    to->setText(page.to);
    to->setCursorPosition(0);
    subject->setText(page.subject);
    subject->setCursorPosition(0);
    text->setPlainText(page.text);
    auto* browser = static_cast<CCopyBrowser*>(htmlView);
    // The map is set before setHtml, so every image the document asks for is looked up in this
    // copy's images.
    browser->images = page.images;
    browser->setHtml(page.html);
    plainSwitch->setVisible(!page.html.isEmpty());
    ShowPart();
    attachments->clear();
    attachments->addItems(page.attachments);
    // With a count of 3 and an index of 2, Previous is enabled and Next is disabled.
    previous->setEnabled(index > 0);
    next->setEnabled(index + 1 < count);
    // Focus stays on a button that still works, so Enter keeps paging.
    if (!next->isEnabled() && next->hasFocus())
        previous->setFocus();
}

void CPreviewDlg::ShowPart()
{
    // isVisibleTo works even before the dialog is shown, as in the constructor's first ShowCopy. A
    // copy without HTML hides the switch, so it always gets the plain view.
    const bool html = plainSwitch->isVisibleTo(this) && !plainSwitch->isChecked();
    views->setCurrentWidget(html ? static_cast<QWidget*>(htmlView) : text);
}
