// ui/message_sheet.h: the message editor, a tabbed dialog over one message definition with the
// pages "Message Parameters", "Body" and "Attachments".
//
// The sheet edits a copy of the values it is given and touches no file but a body file the user
// loads. Leaving a page or pressing OK checks that page first; from the first page the user is
// sent to the Body page while it still lacks a body or a file name. Files dropped anywhere on the
// sheet are attached. After OK the caller takes the result with ApplyTo.
#pragma once

#include <functional>

#include <QDialog>

#include "message/mail_message.h"
#include "sheet_page.h"

class QDialogButtonBox;
class QTabWidget;
class CMessagePage;
class CBodyPage;
class CAttachmentDlg;

class CMessageSheet : public QDialog {
    Q_OBJECT
public:
    enum Page { kMessagePage, kBodyPage, kAttachmentPage };

    // Edits the definition's from, organization, subject, cc, bcc, replyTo, returnReceiptTo,
    // readReceiptTo, urgent, body, filePath (as the file name), attachments and customHeaders.
    explicit CMessageSheet(const CMailMessage& message, QWidget* parent = nullptr);

    // Writes the edited fields into `message`; filePath becomes ResolvePath of the file name.
    // Every other field of `message` keeps its value.
    void ApplyTo(CMailMessage& message) const;
    const CMessageValues& Values() const { return values; }

    // Runs the sheet modally: exec(), or the run hook when one is set.
    int Run();
    using RunHook = std::function<int(CMessageSheet& sheet)>;
    static void SetRunHook(RunHook hook);

    // Makes `page` the active page, checking the page being left as a tab click does.
    void SelectPage(Page page);
    Page CurrentPage() const { return current; }
    CSheetPage* PageAt(Page page) const;

    void accept() override;

    // Attaches every local file named in `urls`, in order.
    void DropFiles(const QList<QUrl>& urls);

protected:
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void OnTabChanged(int index);
    bool LeavePage();
    void EnterPage(Page page);

    CMessageValues values;
    QTabWidget* tabs;
    CMessagePage* messagePage;
    CBodyPage* bodyPage;
    CAttachmentDlg* attachmentPage;
    QDialogButtonBox* buttons;
    Page current = kMessagePage;
    bool switching = false;
};
