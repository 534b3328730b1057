// ui/preview_dlg.h: the copies of a run, one at a time, before anything is sent: who gets the
// copy, its To line, subject, text and attachments, "Copy 3 of 120", Previous and Next. A copy
// with an HTML part shows it rendered, its inline images in place and nothing fetched from
// elsewhere, with a switch to its plain part.
//
// The dialog asks its caller for a copy when it shows it, so a run of many copies is never
// composed all at once.
#pragma once

#include <QDialog>
#include <QMap>
#include <QStringList>

#include <functional>

class QCheckBox;
class QDialogButtonBox;
class QFormLayout;
class QLabel;
class QStackedWidget;
class QTextBrowser;
class QLineEdit;
class QListWidget;
class QPlainTextEdit;
class QPushButton;

struct CPreviewPage {
    QString recipients;     // the addresses the copy goes to
    QString to;             // its To line as the recipient sees it
    QString subject;
    QString text;
    QStringList attachments;   // file names
    QString html;                     // empty: a plain body
    QMap<QString, QByteArray> images; // inline images by Content-ID
};

class CPreviewDlg : public QDialog {
    Q_OBJECT
public:
    using PageSource = std::function<CPreviewPage(int index)>;

    // `testCopy`, when given, puts a "Send Test Copy" button on the dialog that calls it.
    CPreviewDlg(int count, PageSource source, QWidget* parent = nullptr, std::function<void()> testCopy = {});

    void ShowCopy(int index);
    int Current() const { return current; }

    QLabel* Position() const { return position; }
    QPushButton* PreviousButton() const { return previous; }
    QPushButton* NextButton() const { return next; }
    QPushButton* TestCopyButton() const { return testCopyButton; }
    QPlainTextEdit* TextView() const { return text; }
    QTextBrowser* HtmlView() const { return htmlView; }
    QCheckBox* PlainSwitch() const { return plainSwitch; }

private:
    int count;
    int current = -1;
    PageSource source;
    QLabel* position;
    QLineEdit* recipients;
    QLineEdit* to;
    QLineEdit* subject;
    QPlainTextEdit* text;
    QTextBrowser* htmlView;
    QStackedWidget* views;
    QCheckBox* plainSwitch;
    QListWidget* attachments;
    QPushButton* previous;
    QPushButton* next;
    QPushButton* testCopyButton = nullptr;
    // The constructor's steps, in tab order: the fields with the two views of the text between
    // them, then the buttons.
    QFormLayout* MakeForm();
    void MakeViews();
    QDialogButtonBox* MakeButtons(std::function<void()> testCopy);
    void ShowPart();
};
