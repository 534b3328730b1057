#include "sheet_page.h"

#include "dialog_texts.h"
#include "latin1.h"
#include "message_box.h"

bool CSheetPage::Refuse(QWidget* control, const QString& text)
{
    ShowMessageBox(this, text);
    control->setFocus(Qt::OtherFocusReason);
    return false;
}

bool CSheetPage::TakeLatin1(QWidget* control, const QString& text, const QString& label, std::string& out)
{
    if (ToLatin1(text, out))
        return true;
    QString message = DialogText(kTextSheetNotLatin1);
    message.replace(QStringLiteral("%1"), FieldName(label));
    return Refuse(control, message);
}
