/*
 * Shows a modal OK message box titled with the program title; when a hook is set, the hook gets
 * the arguments instead and no box appears.
 */
#include "message_box.h"

#include "stored_text.h"
#include "platform/text.h"

namespace {

MessageBoxHook& Hook()
{
    static MessageBoxHook hook;
    return hook;
}

} // namespace

void ShowMessageBox(QWidget* parent, const QString& text, QMessageBox::Icon icon)
{
    if (Hook()) {
        Hook()(parent, text, icon);
        return;
    }
    QMessageBox box(icon, FromStored(LoadText(kTextProgramTitle)), text, QMessageBox::Ok, parent);
    box.exec();
}

void SetMessageBoxHook(MessageBoxHook hook) { Hook() = std::move(hook); }
