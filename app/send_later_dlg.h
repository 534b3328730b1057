// app/send_later_dlg.h: "Send later…": the local date and time a run starts at. OK checks the
// time as --at does (ParseStartTime: not past, not more than 366 days ahead) and, when it is
// refused, says why and stays open on the field.
#pragma once

#include <QDialog>

#include <cstdint>

#include "qt_ui.h"

class QDateTimeEdit;

class CSendLaterDlg : public QDialog {
    Q_OBJECT
public:
    explicit CSendLaterDlg(QWidget* parent = nullptr);

    // After OK: the start, in milliseconds since the epoch.
    std::int64_t StartAt() const { return startAt; }
    QDateTimeEdit* When() const { return when; }

    void accept() override;

private:
    CQtUserInterface ui;   // the refusal's message box, over this dialog
    QDateTimeEdit* when;
    std::int64_t startAt = 0;
};
