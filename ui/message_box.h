// ui/message_box.h: the dialogs' message boxes, with the program title as caption and an OK
// button. Tests replace the box with a hook so that nothing waits for a click.
#pragma once

#include <functional>

#include <QMessageBox>
#include <QString>

class QWidget;

void ShowMessageBox(QWidget* parent, const QString& text, QMessageBox::Icon icon = QMessageBox::Warning);

using MessageBoxHook = std::function<void(QWidget* parent, const QString& text, QMessageBox::Icon icon)>;
// An empty hook restores the real box.
void SetMessageBoxHook(MessageBoxHook hook);
