/*
 * Wraps QFileDialog for open and save. The constructor splits a proposed path into a folder and a
 * file name and turns the string table's filter into Qt name filters. DoModal either calls the run
 * hook or shows a real QFileDialog set from the option flags. An accepted, non-empty choice is
 * kept in file-system encoding for GetPathName.
 */
#include "ts_file_dialog.h"

#include <QDialog>
#include <QFileDialog>

#include "stored_text.h"

namespace {

// A function-local static shared by every CTSFileDialog; passing an empty hook to SetRunHook
// brings back the real dialog.
CTSFileDialog::RunHook& Hook()
{
    static CTSFileDialog::RunHook hook;
    return hook;
}

} // namespace

QStringList QtNameFilters(const QString& filter)
{
    QStringList filters;
    const QStringList parts = filter.split(u'|');
    // Reads name and pattern pairs. For example, "Text|*.txt;*.log|All Files|*.*||" gives "Text
    // (*.txt *.log)" and "All Files (*)", then stops at the empty name at index 4. A last name
    // without patterns is dropped.
    for (qsizetype i = 0; i + 1 < parts.size(); i += 2) {
        if (parts[i].isEmpty())
            break;   // the "||" that ends the list
        QStringList patterns = parts[i + 1].split(u';', Qt::SkipEmptyParts);
        for (QString& pattern : patterns) {
            pattern = pattern.trimmed();
            if (pattern == QStringLiteral("*.*"))
                pattern = QStringLiteral("*");
        }
        filters << QStringLiteral("%1 (%2)").arg(parts[i], patterns.join(u' '));
    }
    return filters;
}

CTSFileDialog::CTSFileDialog(bool openMode, const QString& defaultExtension, const QString& proposedName,
                             unsigned options, const QString& filter, QWidget* parent)
    : openMode(openMode), defaultExtension(defaultExtension), proposedName(proposedName), options(options),
      nameFilters(QtNameFilters(filter)), parent(parent)
{
    const qsizetype slash = proposedName.lastIndexOf(u'/');
    if (slash >= 0) {
        // The folder keeps its trailing '/'.
        folder = proposedName.left(slash + 1);
        // this-> is needed because the parameter of the same name hides the member.
        this->proposedName = proposedName.mid(slash + 1);
    }
}

int CTSFileDialog::DoModal()
{
    QString chosen;
    int result = QDialog::Rejected;
    if (Hook()) {
        result = Hook()(*this, chosen);
    } else {
        QFileDialog dialog(parent);
        dialog.setAcceptMode(openMode ? QFileDialog::AcceptOpen : QFileDialog::AcceptSave);
        // FileMustExist matters only in open mode; PathMustExist and HideReadOnly are not read
        // here.
        dialog.setFileMode(openMode && (options & FileMustExist) ? QFileDialog::ExistingFile : QFileDialog::AnyFile);
        if (!openMode && !(options & OverwritePrompt))
            dialog.setOption(QFileDialog::DontConfirmOverwrite);
        if (!folder.isEmpty())
            dialog.setDirectory(folder);
        if (!proposedName.isEmpty())
            dialog.selectFile(proposedName);
        if (!nameFilters.isEmpty())
            dialog.setNameFilters(nameFilters);
        QString suffix = defaultExtension;
        if (suffix.startsWith(u'.'))
            suffix.remove(0, 1);
        // A leading dot is stripped, so ".txt" becomes "txt".
        dialog.setDefaultSuffix(suffix);
        result = dialog.exec();
        if (result == QDialog::Accepted)
            chosen = dialog.selectedFiles().value(0);
    }
    // An accept with an empty path counts as Rejected, so pathName is set only for a real path and
    // otherwise keeps its earlier value.
    if (result == QDialog::Accepted && chosen.isEmpty())
        result = QDialog::Rejected;
    if (result == QDialog::Accepted)
        pathName = PathFromQt(chosen);
    return result;
}

void CTSFileDialog::SetRunHook(RunHook hook) { Hook() = std::move(hook); }
