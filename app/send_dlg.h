// app/send_dlg.h: the main window. The user types the recipients, picks a message definition
// and presses Send; the run itself is CSendContext's. Started with recipients and a message name
// the window presses Send by itself and closes with result 1 (sent) or 2 (anything else).
#pragma once

#include <QDialog>
#include <memory>

#include "qt_ui.h"
#include "run_notice.h"
#include "send_run.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;

constexpr int kResultSent = 1;
constexpr int kResultFailed = 2;

class CSendDlg : public QDialog {
    Q_OBJECT
public:
    CSendDlg(CSettingsStore& settings, QWidget* parent = nullptr);
    ~CSendDlg() override;

    // Loads the list file, fills the combo, takes the command-line values; posts Send when both
    // recipients and a message name were given.
    void OnInitDialog();
    void OnSend();
    // Asks when to start, then sends as Send does, waiting until then (send_later_dlg.h).
    void OnSendLater();
    // Shows the copies the run would send, one at a time; nothing is sent.
    void OnPreview();
    // Checks the sender's and the recipients' domains in the DNS and shows the findings.
    void OnCheck();
    // From the preview: asks for an address and sends it the first copy alone.
    void SendTestCopy();
    void OnSettings();
    void OnAbout();
    // The do-not-send list, with the bounce scan of the list file's mailbox.
    void OnDoNotSend();

    // Fills the combo from the message list, in list order, selecting the first entry.
    void FillMessageCombo();

    // True from Send until the run's transport is closed, before its outcome is shown.
    bool Running() const { return running; }

    QString listName;
    QString toText;
    QString messageName;
    int unattended = 0;
    // The failure text of an unattended run, for standard error, and whether it may pass.
    std::string failureText;
    bool temporaryFailure = false;
    // What an unattended run does besides sending (the command line's options).
    CRunOptions runOptions;

    QLineEdit* toEdit;
    QComboBox* messageCombo;
    QPushButton* settingsButton;
    QPushButton* sendButton;
    QPushButton* sendLaterButton;
    QPushButton* previewButton;
    QPushButton* checkButton;
    QPushButton* doneButton;
    QPushButton* doNotSendButton;
    QLabel* status;   // shown while a cancelled run finishes its copy

    CSettingsStore& settingsStore;
    CQtUserInterface ui;
    std::unique_ptr<CSendContext> context;
    // The word on the desktop when a long run ends unseen (run_notice.h).
    CRunNotice notice;

    void done(int result) override;

protected:
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    // The window's fields and buttons in their layout, and the buttons' actions.
    void BuildWindow();
    void ConnectButtons();
    // The To field's text as the run takes it.
    std::string ToText() const;
    // Send's run: the rest of the last run of this list file, message and recipients when it
    // ended early and the user says so, else a new one; false when the user cancelled the
    // question and nothing ran.
    bool SendOrResume(int index, const std::string& toText, CSendResult& result, const CRunOptions& later = {});
    // Send's run, starting at once or at later.startAt.
    void StartRun(const CRunOptions& later);
    // The desktop notification for a run that ended with `result`, when one is due.
    void NoticeEnd(int index, const std::string& toText, const CSendResult& result);

    // The outcome of Send's run: a message box, or the end of an unattended run.
    void ShowOutcome(const CSendResult& result);
    // The line under the fields that says what a cancelled run is still doing; empty hides it.
    void ShowStatus(const QString& text);
    // What a cancelled run sent and left, as its journal says.
    QString CanceledSummary(const std::string& journal);

    // Settings and Preview are greyed out while a run lasts.
    void SetRunning(bool value);
    bool running = false;
    bool settingsOpen = false;
    bool closeAfterRun = false;

    // With "Check before sending" on: whether Send goes on (nothing amiss, or "Send anyway";
    // unattended, no FAIL). check_dlg.cpp.
    bool CheckFirst();
    // The check of the selection into `report`; false with report.failure when no run would start.
    bool RunCheck(struct CCheckReport& report);

    // Shows `text` interactively; an unattended run ends with result 2 and keeps the text.
    void Report(const std::string& text);
};
