/*
 * Shows the do-not-send list file as a three-column table, removes the selected address from it,
 * and runs the bounce scan through the send context. Every change goes back through the file:
 * Reload rereads it after a removal or a scan rather than editing the table. During a scan, the
 * scanning, stopAsked and closeAfterScan flags tie OnScan and done together. A second click or a
 * close becomes a stop request, and the window closes only after ScanBounces returns.
 */
#include "do_not_send_dlg.h"

#include <QDialogButtonBox>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

#include "bounces/bounce_scan.h"
#include "bounces/bounce_texts.h"
#include "bounces/do_not_send.h"
#include "send_run.h"
#include "stored_text.h"

namespace {

// These bounce texts are read as Latin-1, while the scan's progress and summary pass through
// FromStored.
QString Text(int id) { return QString::fromLatin1(BounceText(id)); }

} // namespace

CDoNotSendDlg::CDoNotSendDlg(CSendContext& context, CUserInterface& ui, QWidget* parent)
    : QDialog(parent), context(context), ui(ui)
{
    setWindowTitle(Text(kTextListCaption));
    table = new QTableWidget(0, 3, this);
    table->setHorizontalHeaderLabels({Text(kTextListAddress), Text(kTextListReason), Text(kTextListDate)});
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    table->setSelectionMode(QAbstractItemView::SingleSelection);
    table->horizontalHeader()->setStretchLastSection(true);
    table->verticalHeader()->hide();
    summary = new QLabel(this);
    summary->setWordWrap(true);
    summary->setTextInteractionFlags(Qt::TextSelectableByMouse);

    removeButton = new QPushButton(Text(kTextListRemove), this);
    scanButton = new QPushButton(Text(kTextListScan), this);
    closeButton = new QPushButton(Text(kTextListClose), this);
    auto* buttons = new QDialogButtonBox(this);
    buttons->addButton(removeButton, QDialogButtonBox::ActionRole);
    buttons->addButton(scanButton, QDialogButtonBox::ActionRole);
    buttons->addButton(closeButton, QDialogButtonBox::RejectRole);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(table);
    layout->addWidget(summary);
    layout->addWidget(buttons);
    resize(560, 380);

    connect(removeButton, &QPushButton::clicked, this, &CDoNotSendDlg::OnRemove);
    connect(scanButton, &QPushButton::clicked, this, &CDoNotSendDlg::OnScan);
    connect(closeButton, &QPushButton::clicked, this, &QDialog::reject);
    Reload();
}

void CDoNotSendDlg::Reload()
{
    CDoNotSendList list;
    std::string failure;
    // The table is emptied before loading, so a list that cannot be read shows no rows.
    table->setRowCount(0);
    if (!list.Load(context.doNotSendPath, failure)) {
        ui.ShowMessage(failure);
        return;
    }
    for (const CDoNotSendEntry& entry : list.Entries()) {
        const int row = table->rowCount();
        table->insertRow(row);
        // Bytes as stored: UTF-8, or ISO-8859-1 for a file in another charset.
        int column = 0;
        for (const std::string* field : {&entry.address, &entry.reason, &entry.date}) {
            auto* item = new QTableWidgetItem(FromStored(*field));
            // Each cell carries the raw address bytes, so whichever cell of a row is selected,
            // OnRemove gets the address as stored rather than its converted display form.
            item->setData(Qt::UserRole, QByteArray::fromStdString(entry.address));
            table->setItem(row, column++, item);
        }
    }
    table->resizeColumnToContents(0);
    removeButton->setEnabled(table->rowCount() > 0);
}

void CDoNotSendDlg::OnRemove()
{
    const QList<QTableWidgetItem*> selected = table->selectedItems();
    if (selected.isEmpty())
        return;
    const std::string address = selected.first()->data(Qt::UserRole).toByteArray().toStdString();
    CDoNotSendList list;
    std::string failure;
    // Save runs only when Remove took something off. An address no longer in the file, say one
    // removed meanwhile by hand, just reloads.
    if (!list.Load(context.doNotSendPath, failure) || (list.Remove(address) && !list.Save(failure)))
        ui.ShowMessage(failure);
    Reload();
}

void CDoNotSendDlg::OnScan()
{
    // A click while scanning is a stop request, which ScanBounces sees through scanCancelled.
    if (scanning) {
        stopAsked = true;
        return;
    }
    scanning = true;
    stopAsked = false;
    table->setEnabled(false);
    removeButton->setEnabled(false);
    scanButton->setText(Text(kTextListStop));
    summary->setText(FromStored(BounceText(kTextListScanning)));
    summary->setVisible(true);
    // Both callbacks capture this, so they are cleared before the window may go; done defers any
    // close until then.
    context.scanProgress = [this](std::size_t read) {
        summary->setText(FromStored(BounceText(kTextListScanRead, std::to_string(read))));
    };
    context.scanCancelled = [this] { return stopAsked; };
    CBounceSummary found;
    CFailure failure;
    const bool done = context.ScanBounces(false, found, failure);
    // The context outlives this window.
    context.scanProgress = nullptr;
    context.scanCancelled = nullptr;
    scanning = false;
    scanButton->setText(Text(kTextListScan));
    table->setEnabled(true);
    // A close asked for during the scan happens now, with the result it was asked with, and the
    // table is not refreshed.
    if (closeAfterScan) {
        QDialog::done(closeResult);
        return;
    }
    // A failed scan's counts would read like a scan that found nothing; one the user stopped
    // says so where its counts would be.
    summary->setText(done ? FromStored(BounceSummaryText(found, false)) : stopAsked ? FromStored(failure.text) : QString());
    summary->setVisible(done || stopAsked);
    if (!done && !stopAsked)
        ui.ShowMessage(failure.detail.empty() ? failure.text : failure.text + "\n\n" + failure.detail);
    Reload();
}

void CDoNotSendDlg::done(int result)
{
    // Close, Escape or the close box while a scan runs: the scan stops, and the window closes
    // when it has, not under it.
    if (scanning) {
        stopAsked = true;
        closeAfterScan = true;
        // The result is kept so the deferred close in OnScan passes on what was asked.
        closeResult = result;
        return;
    }
    QDialog::done(result);
}
