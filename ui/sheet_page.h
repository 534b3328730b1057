// ui/sheet_page.h: what the message editor's pages share: the values being edited and the page
// protocol. The sheet puts the values into a page's controls the first time it is shown and takes
// them back, checked, whenever the user leaves it and on OK; a page never shown hands back what it
// was given.
#pragma once

#include <string>
#include <vector>

#include <QWidget>

struct CMessageValues {
    // Message Parameters
    std::string from;
    std::string organization;
    std::string subject;
    std::string cc;
    std::string bcc;
    std::string replyTo;
    std::string returnReceiptTo;
    std::string readReceiptTo;
    int urgent = 0;
    // Body
    std::string body;
    std::string fileName;
    int bodyFormat = 0;            // CBodyFormat: plain text, Markdown, HTML
    std::string unsubscribeLink;   // the List-Unsubscribe links, blanks between them
    // Attachments
    std::vector<std::string> attachments;
    std::string customHeaders;     // without the format and unsubscribe lines, which the body page edits
};

class CSheetPage : public QWidget {
    Q_OBJECT
public:
    CSheetPage(CMessageValues& values, QWidget* parent = nullptr) : QWidget(parent), values(values) {}

    // Puts the values into the controls; called once, when the page is first shown.
    virtual void ShowValues() = 0;
    // Checks the controls and takes their values. On a failure the user has been told, the focus
    // is on the offending control, and the values are unchanged.
    virtual bool TakeValues() = 0;
    // Called every time the page becomes the active one.
    virtual void Activated() {}

    bool shown = false;

protected:
    // Shows `text` in a warning box and puts the focus on `control`; returns false.
    bool Refuse(QWidget* control, const QString& text);

    CMessageValues& values;
};
