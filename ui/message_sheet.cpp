/*
 * Copies a CMailMessage into the sheet's values and edits them on three tab pages, then writes
 * them back in ApplyTo. The constructor splits the stored custom header lines into body format,
 * unsubscribe link and the remaining lines, and ApplyTo joins them again. Every tab change goes
 * through OnTabChanged, which returns the bar to the page being left and lets LeavePage check it
 * before EnterPage shows the new one. OK uses the same check. Local files dropped on the dialog or
 * on any child reach DropFiles, through the drag handlers or the event filter.
 */
#include "message_sheet.h"

#include <QDialogButtonBox>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QLineEdit>
#include <QMimeData>
#include <QPushButton>
#include <QTabWidget>
#include <QUrl>
#include <QVBoxLayout>

#include "attachment_page.h"
#include "body_page.h"
#include "dialog_texts.h"
#include "stored_text.h"
#include "message_page.h"
#include "mime/custom_lines.h"
#include "platform/text.h"
#include "storage/resolve_path.h"

namespace {

// One hook shared by every sheet, created on first use; while it holds an empty function, Run
// falls back to exec().
CMessageSheet::RunHook& Hook()
{
    static CMessageSheet::RunHook hook;
    return hook;
}

// True as soon as one URL names a local file; null data, data without URLs, and remote-only links
// give false.
bool HasLocalFiles(const QMimeData* data)
{
    if (!data || !data->hasUrls())
        return false;
    for (const QUrl& url : data->urls()) {
        if (url.isLocalFile())
            return true;
    }
    return false;
}

} // namespace

CMessageSheet::CMessageSheet(const CMailMessage& message, QWidget* parent) : QDialog(parent)
{
    values.from = message.from;
    values.organization = message.organization;
    values.subject = message.subject;
    values.cc = message.cc;
    values.bcc = message.bcc;
    values.replyTo = message.replyTo;
    values.returnReceiptTo = message.returnReceiptTo;
    values.readReceiptTo = message.readReceiptTo;
    values.urgent = message.urgent;
    values.body = message.body;
    values.fileName = message.filePath;
    values.attachments = message.attachments;
    // The body format and unsubscribe link live inside the custom header lines, so they are split
    // out here for their own fields and rejoined in ApplyTo.
    const CCustomLines custom = SplitCustomLines(message.customHeaders);
    values.bodyFormat = static_cast<int>(custom.format);
    values.unsubscribeLink = custom.unsubscribe;
    values.customHeaders = custom.others;

    setWindowTitle(FromStored(LoadText(kTextSettingsCaption)));
    setAcceptDrops(true);

    tabs = new QTabWidget(this);
    messagePage = new CMessagePage(values, tabs);
    bodyPage = new CBodyPage(values, tabs);
    attachmentPage = new CAttachmentDlg(values, tabs);
    tabs->addTab(messagePage, DialogText(kTextSheetMessagePage));
    tabs->addTab(bodyPage, DialogText(kTextSheetBodyPage));
    tabs->addTab(attachmentPage, DialogText(kTextSheetAttachmentPage));

    buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    buttons->button(QDialogButtonBox::Ok)->setText(DialogText(kTextSheetOk));
    buttons->button(QDialogButtonBox::Cancel)->setText(DialogText(kTextSheetCancel));
    connect(buttons, &QDialogButtonBox::accepted, this, &CMessageSheet::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &CMessageSheet::reject);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(tabs);
    layout->addWidget(buttons);
    // The editors' preferred sizes would make the sheet far taller than its first page needs.
    resize(minimumSizeHint());

    // Edits and lists take text drops of their own; dropped files are the sheet's wherever they land.
    for (QWidget* child : findChildren<QWidget*>())
        child->installEventFilter(this);

    // Runs before currentChanged is connected, so building the first page never passes through
    // OnTabChanged; it sets current and fills the message page.
    EnterPage(kMessagePage);
    connect(tabs, &QTabWidget::currentChanged, this, &CMessageSheet::OnTabChanged);
    // Otherwise the tab bar, first in the focus chain, would take what the user types at once.
    messagePage->FirstField()->setFocus();
}

void CMessageSheet::ApplyTo(CMailMessage& message) const
{
    message.from = values.from;
    message.organization = values.organization;
    message.subject = values.subject;
    message.cc = values.cc;
    message.bcc = values.bcc;
    message.replyTo = values.replyTo;
    message.returnReceiptTo = values.returnReceiptTo;
    message.readReceiptTo = values.readReceiptTo;
    message.urgent = values.urgent;
    message.body = values.body;
    // The only field changed on the way out: the edited file name goes through ResolvePath, while
    // the constructor copied filePath unchanged.
    message.filePath = ResolvePath(values.fileName);
    message.attachments = values.attachments;
    message.customHeaders = JoinCustomLines(
        {static_cast<CBodyFormat>(values.bodyFormat), values.unsubscribeLink, values.customHeaders});
}

int CMessageSheet::Run()
{
    // A set hook takes the place of the modal loop, and its return value is used as exec()'s
    // result would be.
    if (Hook())
        return Hook()(*this);
    return exec();
}

void CMessageSheet::SetRunHook(RunHook hook) { Hook() = std::move(hook); }

// Any value outside the three enumerators gives nullptr.
CSheetPage* CMessageSheet::PageAt(Page page) const
{
    switch (page) {
    case kMessagePage: return messagePage;
    case kBodyPage: return bodyPage;
    case kAttachmentPage: return attachmentPage;
    }
    return nullptr;
}

// The enum value is used as the tab index, which holds because the pages were added in enum order.
void CMessageSheet::SelectPage(Page page) { tabs->setCurrentIndex(page); }

// The setCurrentIndex calls below emit currentChanged again, and switching makes those nested
// calls return at once. Example: clicking tab 2 from tab 0 puts the bar back on 0 and checks page
// 0. Only if that page passes does the bar move to 2 and page 2 get entered.
void CMessageSheet::OnTabChanged(int index)
{
    if (switching)
        return;
    switching = true;
    // Back to the page being left while it is checked, so a refusal shows over that page.
    tabs->setCurrentIndex(current);
    if (LeavePage()) {
        tabs->setCurrentIndex(index);
        EnterPage(static_cast<Page>(index));
    }
    switching = false;
}

bool CMessageSheet::LeavePage()
{
    if (!PageAt(current)->TakeValues())
        return false;
    // A new definition cannot be finished from the first page: it still needs its body and file.
    if (current == kMessagePage && !bodyPage->shown && (values.body.empty() || values.fileName.empty())) {
        // The flag is saved and restored because LeavePage also runs from accept, outside
        // OnTabChanged, and the forced move to the body page must not start a nested switch.
        const bool wasSwitching = switching;
        switching = true;
        tabs->setCurrentIndex(kBodyPage);
        EnterPage(kBodyPage);
        switching = wasSwitching;
        return false;
    }
    return true;
}

// ShowValues runs only the first time a page is entered, because of its shown flag. Activated runs
// on every entry.
void CMessageSheet::EnterPage(Page page)
{
    current = page;
    CSheetPage* shownPage = PageAt(page);
    if (!shownPage->shown) {
        shownPage->ShowValues();
        shownPage->shown = true;
    }
    shownPage->Activated();
}

// The page in view goes through the same check as a tab switch, so its edits reach values before
// the dialog closes.
void CMessageSheet::accept()
{
    if (LeavePage())
        QDialog::accept();
}

// URLs that are not local files are skipped. Only the attachment list in view is refilled here.
void CMessageSheet::DropFiles(const QList<QUrl>& urls)
{
    for (const QUrl& url : urls) {
        if (url.isLocalFile())
            AppendAttachment(this, values.attachments, PathFromQt(url.toLocalFile()));
    }
    if (current == kAttachmentPage)
        attachmentPage->FillList();
}

// Drags without a local file are left unaccepted, so they are refused over the sheet.
void CMessageSheet::dragEnterEvent(QDragEnterEvent* event)
{
    if (HasLocalFiles(event->mimeData()))
        event->acceptProposedAction();
}

void CMessageSheet::dragMoveEvent(QDragMoveEvent* event)
{
    if (HasLocalFiles(event->mimeData()))
        event->acceptProposedAction();
}

void CMessageSheet::dropEvent(QDropEvent* event)
{
    if (!HasLocalFiles(event->mimeData()))
        return;
    event->acceptProposedAction();
    DropFiles(event->mimeData()->urls());
}

// Every child built in the constructor sends its events here first. Returning true takes a file
// drag away from an edit or list, so it is not inserted as text. Drags with no local file go on to
// the child's own handling.
bool CMessageSheet::eventFilter(QObject* watched, QEvent* event)
{
    switch (event->type()) {
    case QEvent::DragEnter:
    case QEvent::DragMove: {
        // One cast serves DragEnter too, since QDragEnterEvent derives from QDragMoveEvent.
        auto* drag = static_cast<QDragMoveEvent*>(event);
        if (HasLocalFiles(drag->mimeData())) {
            drag->acceptProposedAction();
            return true;
        }
        break;
    }
    case QEvent::Drop: {
        auto* drop = static_cast<QDropEvent*>(event);
        if (HasLocalFiles(drop->mimeData())) {
            drop->acceptProposedAction();
            DropFiles(drop->mimeData()->urls());
            return true;
        }
        break;
    }
    default:
        break;
    }
    return QDialog::eventFilter(watched, event);
}
