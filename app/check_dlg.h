// app/check_dlg.h: the check before sending in the window. "Check…" beside Preview shows the
// findings; with "Check before sending" on, Send shows them first when something is amiss and
// sends only on "Send anyway". The findings stand as the command line prints them, one a line,
// so they can be copied; the summary stands beneath them.
#pragma once

#include <QDialog>

#include "check/send_check.h"

class CSettingsDlg;
class CSettingsStore;
class QCheckBox;
class QLabel;
class QPlainTextEdit;
class QPushButton;

class CCheckDlg : public QDialog {
    Q_OBJECT
public:
    enum class Mode {
        Show,   // Close
        Ask,    // "Send anyway" (accepts) or Cancel (the default, as Escape)
    };
    CCheckDlg(const CCheckReport& report, Mode mode, QWidget* parent);

    QPlainTextEdit* Findings() const { return findings; }
    QLabel* Summary() const { return summary; }
    // "Send anyway" when asking, else null.
    QPushButton* SendAnyway() const { return sendAnyway; }
    // Cancel when asking, Close when showing.
    QPushButton* Dismiss() const { return dismiss; }

private:
    QPlainTextEdit* findings;
    QLabel* summary;
    QPushButton* sendAnyway = nullptr;
    QPushButton* dismiss;
};

// The settings dialog's "Check before sending" box, on its Sending tab; stored by
// SaveCheckSetting once the dialog is confirmed, and only when changed.
QCheckBox* AddCheckSetting(CSettingsDlg& dialog, CSettingsStore& store);
void SaveCheckSetting(const QCheckBox& box, CSettingsStore& store);
