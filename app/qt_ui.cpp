#include "qt_ui.h"

#include <QCoreApplication>
#include <QFileDialog>
#include <QInputDialog>
#include <QMessageBox>
#include <QStringList>

#include "platform/text.h"
#include "stored_text.h"

std::function<void(const std::string&)> CQtUserInterface::messageHook;
std::function<bool(std::string&)> CQtUserInterface::chooseFileHook;
std::function<bool(const std::string&)> CQtUserInterface::askHook;
std::function<bool(const std::string&, std::string&)> CQtUserInterface::askTextHook;

bool CQtUserInterface::Ask(const QString& text)
{
    if (askHook)
        return askHook(text.toStdString());
    QMessageBox box(QMessageBox::Question, QString::fromLatin1(LoadText(kTextProgramTitle)), text,
                    QMessageBox::Yes | QMessageBox::No, owner);
    box.setDefaultButton(QMessageBox::Yes);
    return box.exec() == QMessageBox::Yes;
}

bool CQtUserInterface::AskText(const QString& label, QString& text)
{
    if (askTextHook) {
        std::string answer;
        if (!askTextHook(label.toStdString(), answer))
            return false;
        text = QString::fromStdString(answer);
        return true;
    }
    bool ok = false;
    text = QInputDialog::getText(owner, QString::fromLatin1(LoadText(kTextProgramTitle)), label, QLineEdit::Normal,
                                 text, &ok);
    return ok && !text.trimmed().isEmpty();
}

void CQtUserInterface::ShowMessage(const std::string& text)
{
    // Texts may name a file or an address in UTF-8.
    Show(FromStored(text), QMessageBox::Warning);
}

void CQtUserInterface::Show(const QString& text, QMessageBox::Icon icon)
{
    if (messageHook)
        return messageHook(text.toStdString());
    QMessageBox box(icon, QString::fromLatin1(LoadText(kTextProgramTitle)), text, QMessageBox::Ok, owner);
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
    path = chosen.toLocal8Bit().toStdString();
    return true;
}

void CQtUserInterface::ProcessEvents() { QCoreApplication::processEvents(); }

QString QtFileFilter(const std::string& filter)
{
    const QStringList parts = QString::fromLatin1(filter).split(QLatin1Char('|'), Qt::SkipEmptyParts);
    QStringList filters;
    for (int i = 0; i + 1 < parts.size(); i += 2) {
        QString patterns = parts[i + 1];
        patterns.replace(QLatin1String("*.*"), QLatin1String("*")).replace(QLatin1Char(';'), QLatin1Char(' '));
        filters << QStringLiteral("%1 (%2)").arg(parts[i], patterns);
    }
    return filters.join(QLatin1String(";;"));
}
