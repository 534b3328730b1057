/*
 * Puts the core's user interface on Qt. Each dialog method first looks at its static hook and,
 * when one is set, answers through it in UTF-8 without opening any window. Otherwise it opens a
 * modal box or dialog parented to `owner`, with the program title as the caption. ShowMessage
 * converts stored text and passes it to Show as a warning. QtFileFilter turns the program's
 * pipe-separated filter text into the ";;" form that the open-file dialog takes.
 */
#include "qt_ui.h"

#include <QCoreApplication>
#include <QFileDialog>
#include <QInputDialog>
#include <QMessageBox>
#include <QPushButton>
#include <QStringList>

#include "platform/text.h"
#include "stored_text.h"

// The hooks are static, so one assignment covers every CQtUserInterface; an empty std::function
// means the real window is used.
std::function<void(const std::string&)> CQtUserInterface::messageHook;
std::function<bool(std::string&)> CQtUserInterface::chooseFileHook;
std::function<int(const std::string&, const QStringList&)> CQtUserInterface::chooseHook;
std::function<bool(const std::string&, std::string&)> CQtUserInterface::askTextHook;

int CQtUserInterface::Choose(const QString& text, const QStringList& choices, const QString& cancel)
{
    if (chooseHook)
        return chooseHook(text.toStdString(), choices);
    QMessageBox box(QMessageBox::Question, QString::fromLatin1(LoadText(kTextProgramTitle)), text, QMessageBox::NoButton,
                    owner);
    QList<QAbstractButton*> buttons;
    for (const QString& choice : choices)
        buttons << box.addButton(choice, QMessageBox::AcceptRole);
    // Escape and the close box click the escape button: dismissing the question does nothing.
    box.setEscapeButton(box.addButton(cancel, QMessageBox::RejectRole));
    if (!buttons.isEmpty())
        box.setDefaultButton(qobject_cast<QPushButton*>(buttons.first()));
    box.exec();
    // The escape button is not in `buttons`, so indexOf gives -1 for Cancel, Escape and the close
    // box. For example, with choices {Resume, Send again}, clicking Send again returns 1.
    return static_cast<int>(buttons.indexOf(box.clickedButton()));
}

bool CQtUserInterface::AskText(const QString& label, QString& text)
{
    if (askTextHook) {
        std::string answer;
        // A hook that returns false counts as a cancel, and `text` keeps the value it had.
        if (!askTextHook(label.toStdString(), answer))
            return false;
        text = QString::fromStdString(answer);
        return true;
    }
    bool ok = false;
    text = QInputDialog::getText(owner, QString::fromLatin1(LoadText(kTextProgramTitle)), label, QLineEdit::Normal,
                                 text, &ok);
    // OK on a blank or all-space line counts as cancelled, but `text` holds what was typed either
    // way.
    return ok && !text.trimmed().isEmpty();
}

void CQtUserInterface::ShowMessage(const std::string& text)
{
    // Texts may name a file or an address in UTF-8.
    Show(FromStored(text), QMessageBox::Warning);
}

void CQtUserInterface::Show(const QString& text, QMessageBox::Icon icon, const QString& detail)
{
    if (messageHook)
        return messageHook(text.toStdString());
    QMessageBox box(icon, QString::fromLatin1(LoadText(kTextProgramTitle)), text, QMessageBox::Ok, owner);
    box.setInformativeText(detail);
    box.exec();
}

bool CQtUserInterface::ChooseExistingFile(std::string& path, const std::string& filter)
{
    if (chooseFileHook)
        return chooseFileHook(path);
    const QString chosen = QFileDialog::getOpenFileName(owner, QString(), QString(), QtFileFilter(filter), nullptr,
                                                        QFileDialog::ReadOnly);
    if (chosen.isEmpty())
        return false;
    // The path goes back in the local 8-bit encoding that file names use, not in UTF-8.
    path = chosen.toLocal8Bit().toStdString();
    return true;
}

void CQtUserInterface::ProcessEvents() { QCoreApplication::processEvents(); }

QString QtFileFilter(const std::string& filter)
{
    const QStringList parts = QString::fromLatin1(filter).split(QLatin1Char('|'), Qt::SkipEmptyParts);
    QStringList filters;
    // Parts come in name/pattern pairs, and a trailing name without patterns is dropped.
    // "Text|*.txt;*.csv|All Files|*.*||" splits, with the empty parts skipped, into four parts and
    // gives "Text (*.txt *.csv);;All Files (*)".
    for (int i = 0; i + 1 < parts.size(); i += 2) {
        QString patterns = parts[i + 1];
        // Qt separates patterns with spaces, so the program's ';' separators become spaces.
        patterns.replace(QLatin1String("*.*"), QLatin1String("*")).replace(QLatin1Char(';'), QLatin1Char(' '));
        filters << QStringLiteral("%1 (%2)").arg(parts[i], patterns);
    }
    return filters.join(QLatin1String(";;"));
}
