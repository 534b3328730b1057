#include "progress_dlg.h"

#include "last_frame.h"

#include <QApplication>
#include <QCloseEvent>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWindow>

#include <algorithm>

#include "app_texts.h"
#include "stored_text.h"
#include "platform/text.h"

CProgressDlg::CProgressDlg(CProgress** ownerSlot, std::uint64_t total, int* cancelFlag, int textId,
                           QWidget* parentWindow)
    // Not a child widget of the window it disables: Qt would disable the dialog together with it.
    // It is owned by that window at the window-system level instead (see showEvent).
    : QDialog(nullptr), total(total), cancelFlag(cancelFlag), parentWindow(parentWindow), ownerSlot(ownerSlot)
{
    setWindowTitle(QString::fromLatin1(LoadText(kTextProgressCaption)));
    setModal(false);
    label = new QLabel(FromStored(LoadText(textId)), this);
    label->setObjectName(QStringLiteral("text"));
    label->setAlignment(Qt::AlignCenter);
    copyLabel = new QLabel(this);
    copyLabel->setObjectName(QStringLiteral("copy"));
    copyLabel->setAlignment(Qt::AlignCenter);
    waitLabel = new QLabel(this);
    waitLabel->setObjectName(QStringLiteral("waiting"));
    waitLabel->setAlignment(Qt::AlignCenter);
    waitLabel->setWordWrap(true);
    waitLabel->hide();
    bar = new QProgressBar(this);
    bar->setRange(0, 200);
    bar->setValue(0);
    bar->setTextVisible(false);
    cancelButton = new QPushButton(QString::fromLatin1(LoadText(kTextCancelButton)), this);
    cancelButton->setEnabled(cancelFlag != nullptr);
    connect(cancelButton, &QPushButton::clicked, this, &CProgressDlg::OnCancel);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(label);
    layout->addWidget(copyLabel);
    layout->addWidget(waitLabel);
    layout->addWidget(bar);
    layout->addWidget(cancelButton, 0, Qt::AlignHCenter);
    setMinimumWidth(320);

    // Only this window may act during a run.
    if (parentWindow)
        parentWindow->setEnabled(false);
}

void CProgressDlg::SetProgress(std::uint64_t value)
{
    position = ProgressPosition(value, total);
    bar->setValue(position);
    QCoreApplication::processEvents();
}

void CProgressDlg::SetCopy(int number, int count)
{
    copy = number;
    copies = count;
    copyLabel->setText(QString::fromLatin1(FillText(kTextProgressCopy, std::to_string(number), std::to_string(count))));
}

void CProgressDlg::SetWaiting(const std::string& text)
{
    waitLabel->setText(FromStored(text));
    waitLabel->setVisible(!text.empty());
    GrowToText();
    QCoreApplication::processEvents();
}

void CProgressDlg::GrowToText()
{
    // A window does not follow the height its wrapped lines need by itself: it grows to them,
    // so no line is cut and Cancel keeps its size.
    if (!layout())
        return;
    layout()->activate();
    const int needed = layout()->hasHeightForWidth() ? layout()->totalHeightForWidth(width()) : sizeHint().height();
    setMinimumHeight(std::max(needed, layout()->totalMinimumSize().height()));
    if (height() < minimumHeight())
        resize(width(), minimumHeight());
}

void CProgressDlg::SetText(const std::string& text)
{
    label->setText(FromStored(text));
}

bool CProgressDlg::Continue(CProgress** slot, std::uint64_t runTotal, int* flag, int textId)
{
    if (finished)
        return false;
    ownerSlot = slot;
    total = runTotal;
    cancelFlag = flag;
    position = 0;
    bar->setValue(0);
    cancelButton->setEnabled(cancelFlag != nullptr);
    label->setText(FromStored(LoadText(textId)));
    return true;
}

void CProgressDlg::Close()
{
    if (finished)
        return;
    if (parentWindow)
        parentWindow->setEnabled(true);
    cancelFlag = nullptr;
    Finish();
}

void CProgressDlg::OnCancel()
{
    if (!cancelFlag || finished)
        return;
    if (parentWindow)
        parentWindow->setEnabled(true);
    Finish();
    if (cancelled)
        cancelled(copy, copies);
}

void CProgressDlg::reject() { OnCancel(); }

void CProgressDlg::showEvent(QShowEvent* event)
{
    // The main window runs modally. A window that is not its own would be blocked by it, and
    // Cancel, Escape and the close box would do nothing; as a transient of it, the dialog also
    // stays above it.
    if (parentWindow && windowHandle())
        windowHandle()->setTransientParent(parentWindow->window()->windowHandle());
    QDialog::showEvent(event);
}

void CProgressDlg::closeEvent(QCloseEvent* event)
{
    event->ignore();
    OnCancel();
}

void CProgressDlg::Finish()
{
    finished = true;
    if (cancelFlag)
        *cancelFlag = 1;
    if (ownerSlot)
        *ownerSlot = nullptr;
    // Deleted once control is back in the event loop: the caller may still be inside SetProgress.
    AfterLastFrame(this, [this] {
        hide();
        deleteLater();
    });
}

CProgressFactory CProgressDlg::Factory(QWidget* parentWindow, std::function<void(int, int)> cancelled)
{
    QPointer<QWidget> parent(parentWindow);
    return [parent, cancelled](CProgress** ownerSlot, std::uint64_t total, int* cancelFlag, int textId) -> CProgress* {
        auto* dialog = new CProgressDlg(ownerSlot, total, cancelFlag, textId, parent);
        dialog->cancelled = cancelled;
        dialog->show();
        if (parent)
            dialog->move(parent->geometry().center() - dialog->rect().center());
        return dialog;
    };
}
