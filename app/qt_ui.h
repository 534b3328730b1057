// app/qt_ui.h: the user interface the core talks to, with Qt: message boxes with the program
// title as caption, the open-file dialog, and letting window events run while a socket waits.
#pragma once

#include <QMessageBox>
#include <QPointer>
#include <QWidget>
#include <functional>

#include "platform/user_interface.h"

class CQtUserInterface : public CUserInterface {
public:
    // A warning: what failed or was refused. The text is the program's 8-bit (Latin-1) text.
    void ShowMessage(const std::string& text) override;
    // Any text, with the icon that says what it is, and what happened beneath it.
    void Show(const QString& text, QMessageBox::Icon icon, const QString& detail = {});
    bool ChooseExistingFile(std::string& path, const std::string& filter) override;
    void ProcessEvents() override;
    // A question answered by one of `choices` (buttons, the first the default) or by `cancel`;
    // the index of the choice, or -1 for Cancel, Escape and the close box.
    int Choose(const QString& text, const QStringList& choices, const QString& cancel);
    // A line of text asked for under `label`; false when cancelled.
    bool AskText(const QString& label, QString& text);

    // The window that owns the message boxes and dialogs.
    QPointer<QWidget> owner;

    // Tests answer message boxes and file dialogs here instead of blocking on a window. The hook
    // gets the text in UTF-8.
    static std::function<void(const std::string& text)> messageHook;
    static std::function<bool(std::string& path)> chooseFileHook;
    static std::function<int(const std::string& text, const QStringList& choices)> chooseHook;
    static std::function<bool(const std::string& label, std::string& text)> askTextHook;
};

// "All Files|*.*||" → "All Files (*)": the program's filter texts in Qt's form. "*.*" means every
// file, as it does for the program's users, not only names with a dot.
QString QtFileFilter(const std::string& filter);
