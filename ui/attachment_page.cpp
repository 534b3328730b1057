/*
 * Builds the "Attachments" page of the message editor: a list of attached file paths with Add and
 * Delete buttons, and a plain-text editor for custom header lines. The list widget mirrors
 * values.attachments row for row: FillList rebuilds it from the vector each time the page is
 * activated or a file is added, and DeleteFile erases the same index from both. Only the header
 * text goes through ShowValues and TakeValues; the attachment vector is changed as soon as the
 * user acts.
 */
#include "attachment_page.h"

#include <QGridLayout>
#include <QLabel>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "dialog_texts.h"
#include "stored_text.h"
#include "message_box.h"
#include "ts_file_dialog.h"

// find_first_of refuses a path holding either '\r' or '\n' anywhere, e.g. "a\nb.pdf"; any other
// path, even one already in the list, is appended.
bool AppendAttachment(QWidget* parent, std::vector<std::string>& attachments, const std::string& path)
{
    if (path.find_first_of("\r\n") != std::string::npos) {
        QString message = DialogText(kTextSheetLineBreakInPath);
        // replace swaps every "%1" in the message for the path.
        message.replace(QStringLiteral("%1"), PathToQt(path));
        ShowMessageBox(parent, message);
        return false;
    }
    attachments.push_back(path);
    return true;
}

CAttachmentDlg::CAttachmentDlg(CMessageValues& values, QWidget* parent) : CSheetPage(values, parent)
{
    auto* listLabel = new QLabel(DialogText(kTextSheetAttachedFiles), this);
    list = new QListWidget(this);
    list->setObjectName(QStringLiteral("attachments"));
    list->setSelectionMode(QAbstractItemView::SingleSelection);
    // No sorting keeps each row's index equal to its path's index in values.attachments, which
    // DeleteFile depends on.
    list->setSortingEnabled(false);
    list->setMinimumHeight(list->fontMetrics().lineSpacing() * 5);
    // The accessible name set below is the label's text without '&' and ':', e.g. "&Attached
    // Files:" becomes "Attached Files".
    listLabel->setBuddy(list);
    // A list view's name does not come from its label.
    list->setAccessibleName(listLabel->text().remove(QLatin1Char('&')).remove(QLatin1Char(':')));
    addButton = new QPushButton(DialogText(kTextSheetAddAttachment), this);
    addButton->setObjectName(QStringLiteral("addAttachment"));
    // Without this, the focused button would take Enter from the dialog's OK button.
    addButton->setAutoDefault(false);
    deleteButton = new QPushButton(DialogText(kTextSheetDeleteAttachment), this);
    deleteButton->setObjectName(QStringLiteral("deleteAttachment"));
    deleteButton->setAutoDefault(false);

    auto* headersLabel = new QLabel(DialogText(kTextSheetCustomHeaders), this);
    customHeaders = new QPlainTextEdit(this);
    customHeaders->setObjectName(QStringLiteral("customHeaders"));
    customHeaders->setTabChangesFocus(true);
    customHeaders->setLineWrapMode(QPlainTextEdit::NoWrap);
    customHeaders->setMinimumHeight(customHeaders->fontMetrics().lineSpacing() * 4);
    headersLabel->setBuddy(customHeaders);

    auto* buttons = new QVBoxLayout;
    buttons->addWidget(addButton);
    buttons->addWidget(deleteButton);
    buttons->addStretch(1);

    auto* grid = new QGridLayout(this);
    grid->addWidget(listLabel, 0, 0);
    grid->addWidget(list, 1, 0);
    grid->addLayout(buttons, 1, 1);
    grid->addWidget(headersLabel, 2, 0);
    grid->addWidget(customHeaders, 3, 0, 1, 2);
    // Extra height is shared 3 to 2 between the file list and the header editor.
    grid->setRowStretch(1, 3);
    grid->setRowStretch(3, 2);

    connect(addButton, &QPushButton::clicked, this, &CAttachmentDlg::AddFile);
    connect(deleteButton, &QPushButton::clicked, this, &CAttachmentDlg::DeleteFile);
}

// The list is not filled here but in Activated, so it is rebuilt from values.attachments on every
// visit.
void CAttachmentDlg::ShowValues()
{
    customHeaders->setPlainText(LinesFromStored(values.customHeaders));
}

void CAttachmentDlg::Activated() { FillList(); }

bool CAttachmentDlg::TakeValues()
{
    // The attachment list is edited in place; only the header text is taken here.
    values.customHeaders = HeaderLinesToStored(EditorText(customHeaders));
    return true;
}

// Clearing and re-adding every path keeps rows and vector indexes aligned; with an empty vector no
// row is selected.
void CAttachmentDlg::FillList()
{
    list->clear();
    for (const std::string& path : values.attachments)
        list->addItem(PathToQt(path));
    if (list->count() > 0)
        list->setCurrentRow(0);
}

void CAttachmentDlg::AddFile()
{
    CTSFileDialog dialog(true, QString(), QString(), CTSFileDialog::HideReadOnly | CTSFileDialog::OverwritePrompt,
                         QString(), this);
    // Cancelling the file dialog, or a path AppendAttachment refuses, leaves both list and vector
    // untouched.
    if (dialog.DoModal() != QDialog::Accepted)
        return;
    if (AppendAttachment(this, values.attachments, dialog.GetPathName()))
        FillList();
}

void CAttachmentDlg::DeleteFile()
{
    const int row = list->currentRow();
    // row < 0 is tested first, so currentItem is never dereferenced without a current row; a
    // current row that is not selected, as after an earlier delete, also does nothing.
    if (row < 0 || !list->currentItem()->isSelected())
        return;
    values.attachments.erase(values.attachments.begin() + row);
    delete list->takeItem(row);
    // Leaving no current row means a second Delete does nothing until the user picks a row.
    list->setCurrentRow(-1);
    list->clearSelection();
}
