// Shared by the dialog tests: hooks that answer message boxes and file dialogs without blocking,
// and byte-exact file helpers.
#pragma once

#include <QDialog>
#include <QFile>
#include <QList>
#include <QMessageBox>
#include <QStringList>
#include <QtTest>

#include <string>
#include <vector>

#include "stored_text.h"
#include "message_box.h"
#include "message_sheet.h"
#include "ts_file_dialog.h"

struct CBoxRecord {
    QString text;
    QMessageBox::Icon icon;
};

// Installed for one test: records every message box and every file dialog, answers file dialogs
// from `answers` in order (an empty answer or none left is Cancel).
class CDialogHooks {
public:
    CDialogHooks()
    {
        SetMessageBoxHook([this](QWidget*, const QString& text, QMessageBox::Icon icon) {
            boxes.push_back({text, icon});
        });
        CTSFileDialog::SetRunHook([this](const CTSFileDialog& dialog, QString& path) {
            fileDialogs.push_back(dialog);
            if (answers.isEmpty())
                return int(QDialog::Rejected);
            path = answers.takeFirst();
            return int(path.isEmpty() ? QDialog::Rejected : QDialog::Accepted);
        });
    }
    ~CDialogHooks()
    {
        SetMessageBoxHook({});
        CTSFileDialog::SetRunHook({});
        CMessageSheet::SetRunHook({});
    }
    CDialogHooks(const CDialogHooks&) = delete;
    CDialogHooks& operator=(const CDialogHooks&) = delete;

    QList<CBoxRecord> boxes;
    QStringList answers;
    std::vector<CTSFileDialog> fileDialogs;
};

template <class T>
T* Child(const QWidget& parent, const char* name)
{
    T* child = parent.findChild<T*>(QString::fromLatin1(name));
    if (!child)
        qFatal("no child %s", name);
    return child;
}

inline std::string ReadBytes(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return "<missing>";
    const QByteArray bytes = file.readAll();
    return std::string(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

inline void WriteBytes(const QString& path, const std::string& bytes)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        qFatal("cannot write %s", qPrintable(path));
    file.write(bytes.data(), static_cast<qint64>(bytes.size()));
}
