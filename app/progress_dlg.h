// app/progress_dlg.h: the modeless progress window of a send run: a line of text, a bar from 0
// to 200, a line saying until when while the run waits for a sending limit, and Cancel, which
// also ends such a wait. While it exists its parent is disabled. Cancel (or closing the window)
// enables the parent at once, sets the run's cancel flag and clears the owner's pointer; Close()
// at the normal end does the same without signalling Cancel. Either way the window disposes of
// itself, so the owner never touches it again.
#pragma once

#include <QDialog>
#include <QPointer>

#include <functional>

#include "delivery/progress.h"

class QLabel;
class QProgressBar;
class QPushButton;

class CProgressDlg : public QDialog, public CProgress {
    Q_OBJECT
public:
    // `cancelFlag` null: Cancel is disabled and closing the window does nothing.
    CProgressDlg(CProgress** ownerSlot, std::uint64_t total, int* cancelFlag, int textId, QWidget* parentWindow);

    void SetProgress(std::uint64_t value) override;
    void Close() override;
    // "Copy n of N" beneath the text.
    void SetCopy(int number, int copies) override;
    // Why the run waits and until when, beneath the copy; hidden again once it goes on.
    void SetWaiting(const std::string& text) override;
    // The text above the bar: what the run is doing while it opens its connection.
    void SetText(const std::string& text) override;
    // The window that showed the opening goes on as the run's own.
    bool Continue(CProgress** ownerSlot, std::uint64_t total, int* cancelFlag, int textId) override;

    int Position() const { return position; }
    // The copy under way ("Copy n of N"); 0 while the run opens its connection.
    int Copy() const { return copy; }
    QProgressBar* Bar() const { return bar; }
    QPushButton* CancelButton() const { return cancelButton; }

    // The factory the delivery loop uses: windows owned by `parentWindow`, shown at once.
    // `cancelled`, when given, hears of Cancel with the copy then under way and the run's copies
    // (0 and 0 before the first), so the owner can say that copy is being finished.
    static CProgressFactory Factory(QWidget* parentWindow, std::function<void(int copy, int copies)> cancelled = {});

protected:
    void reject() override;
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void OnCancel();
    // The window is going away: signal Cancel when still asked to, let go of the owner.
    void Finish();

    QLabel* label;
    QLabel* copyLabel;
    QLabel* waitLabel;
    QProgressBar* bar;
    QPushButton* cancelButton;
    std::uint64_t total;
    int position = 0;
    int* cancelFlag;
    QPointer<QWidget> parentWindow;
    CProgress** ownerSlot;
    bool finished = false;
    int copy = 0;
    int copies = 0;
    std::function<void(int, int)> cancelled;
};
