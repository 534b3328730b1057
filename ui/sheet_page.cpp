/*
 * Refusing a page's value: a warning box first, then focus on the control at fault.
 */
#include "sheet_page.h"

#include "dialog_texts.h"
#include "stored_text.h"
#include "message_box.h"

bool CSheetPage::Refuse(QWidget* control, const QString& text)
{
    ShowMessageBox(this, text);
    control->setFocus(Qt::OtherFocusReason);
    return false;
}
