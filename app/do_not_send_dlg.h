// app/do_not_send_dlg.h: the do-not-send list in a window. Shows every address on the list with
// its reason and date, removes the one selected (the rest of the file stays byte for byte), and
// runs the bounce scan of the loaded list file's mailbox, showing its summary. The list is read
// from its file whenever it is shown, so edits made meanwhile by hand or by a scan are seen.
//
// While a scan runs the window keeps answering (the scan lets its events run while it waits):
// it says how many messages have been read, and the scan button becomes Stop. Closing it then
// stops the scan and closes once the scan has ended, never under it.
#pragma once

#include <QDialog>

#include "platform/user_interface.h"

class CSendContext;
class QLabel;
class QPushButton;
class QTableWidget;

class CDoNotSendDlg : public QDialog {
    Q_OBJECT
public:
    CDoNotSendDlg(CSendContext& context, CUserInterface& ui, QWidget* parent = nullptr);

    // Reads the list and fills the table.
    void Reload();
    // Takes the selected address off the list.
    void OnRemove();
    // Scans the mailbox; the summary goes under the table. While a scan runs: stops it.
    void OnScan();
    bool Scanning() const { return scanning; }
    void done(int result) override;

    QTableWidget* table;
    QPushButton* removeButton;
    QPushButton* scanButton;
    QPushButton* closeButton;
    QLabel* summary;

private:
    CSendContext& context;
    CUserInterface& ui;
    bool scanning = false;
    bool stopAsked = false;
    bool closeAfterScan = false;
    int closeResult = 0;
};
