#include "qt_ui.h"

#include <QCoreApplication>
#include <QFileDialog>
#include <QMessageBox>
#include <QStringList>

#include "platform/text.h"
#include "stored_text.h"

std::function<void(const std::string&)> CQtUserInterface::messageHook;
std::function<bool(std::string&)> CQtUserInterface::chooseFileHook;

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
