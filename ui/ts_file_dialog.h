// ui/ts_file_dialog.h: the open and save file dialog of the message editor, over QFileDialog.
//
// A proposed name holding a '/' opens the dialog in the folder up to and including the last '/'
// and proposes the rest as the file name; a bare name is proposed in the default folder. The
// dialog uses exactly the option flags it is given. Tests install a run hook that answers in
// place of the real dialog.
#pragma once

#include <functional>
#include <string>

#include <QString>
#include <QStringList>

class QWidget;

class CTSFileDialog {
public:
    enum Option : unsigned {
        HideReadOnly = 0x0004,     // no read-only check box (the Qt dialog never has one)
        OverwritePrompt = 0x0002,  // save mode: ask before choosing an existing file
        PathMustExist = 0x0800,
        FileMustExist = 0x1000,    // open mode: only an existing file can be chosen
    };

    // `filter` in the string table's form: "Name|patterns|Name|patterns||"; empty for none.
    CTSFileDialog(bool openMode, const QString& defaultExtension, const QString& proposedName, unsigned options,
                  const QString& filter, QWidget* parent = nullptr);

    // QDialog::Accepted or QDialog::Rejected.
    int DoModal();
    // The chosen file's full path, after Accepted.
    std::string GetPathName() const { return pathName; }

    bool IsOpenMode() const { return openMode; }
    unsigned Options() const { return options; }
    QString Folder() const { return folder; }           // empty: the default folder
    QString ProposedName() const { return proposedName; }
    QStringList NameFilters() const { return nameFilters; }
    QString DefaultExtension() const { return defaultExtension; }

    // Answers in place of the real dialog: returns Accepted or Rejected and sets `path`.
    using RunHook = std::function<int(const CTSFileDialog& dialog, QString& path)>;
    static void SetRunHook(RunHook hook);

private:
    bool openMode;
    QString defaultExtension;
    QString folder;
    QString proposedName;
    unsigned options;
    QStringList nameFilters;
    QWidget* parent;
    std::string pathName;
};

// "All Files|*.*||" as Qt name filters ("All Files (*)"). "*.*" becomes "*": on this platform
// many files have no extension and would otherwise be hidden by "All Files".
QStringList QtNameFilters(const QString& filter);
