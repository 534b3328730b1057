// ui/attachment_page.h: the editor's "Attachments" page: the attached files in the order added
// (the same file may be attached twice) and free custom header lines.
#pragma once

#include "sheet_page.h"

class QListWidget;
class QPlainTextEdit;
class QPushButton;

class CAttachmentDlg : public CSheetPage {
    Q_OBJECT
public:
    explicit CAttachmentDlg(CMessageValues& values, QWidget* parent = nullptr);

    void ShowValues() override;
    bool TakeValues() override;
    void Activated() override;

    // Fills the list box from the attachment list and selects its first row.
    void FillList();
    // "&Add" and "&Delete".
    void AddFile();
    void DeleteFile();

private:
    QListWidget* list;
    QPushButton* addButton;
    QPushButton* deleteButton;
    QPlainTextEdit* customHeaders;
};

// Appends `path` to `attachments` unless it cannot be stored (a line break would split it in the
// message file); then the user is told and false returned.
bool AppendAttachment(QWidget* parent, std::vector<std::string>& attachments, const std::string& path);
