/*
 * The main window: it holds the To field, the message combo and the buttons, and runs their
 * actions through a CSendContext built on this window's user interface and a progress-dialog
 * factory. StartRun is the path of every Send. It refuses while `running` is set, runs the check,
 * may offer to resume the latest journal, sends, then posts a desktop notice and shows the
 * outcome. An unattended window ends with kResultSent or kResultFailed instead of showing boxes. A
 * close asked for during a run waits in `closeAfterRun` until StartRun is done.
 */
#include "send_dlg.h"

#include "delivery/journal.h"

#include <QComboBox>
#include <QContextMenuEvent>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QShortcut>
#include <QTimer>
#include <QVBoxLayout>

#include "app_texts.h"
#include "bounces/bounce_texts.h"
#include "check/check_texts.h"
#include "desktop_texts.h"
#include "do_not_send_dlg.h"
#include "last_frame.h"
#include "stored_text.h"
#include "platform/text.h"
#include "progress_dlg.h"
#include "send_later_dlg.h"
#include "window_hooks.h"

namespace {

// Program texts are 8-bit Latin-1.
QString Text(int id) { return QString::fromLatin1(LoadText(id)); }

} // namespace

CSendDlg::CSendDlg(CSettingsStore& settings, QWidget* parent) : QDialog(parent), settingsStore(settings)
{
    // The owner is set before the context is built on `ui`, so boxes the context raises are
    // parented to this window.
    ui.owner = this;
    // The factory's callback gets the copy in flight and the total. Copy 0 leaves the status line
    // alone; copy 3 of 10 fills kTextFinishingCopy with "3" and "10".
    context = std::make_unique<CSendContext>(settings, ui, CProgressDlg::Factory(this, [this](int copy, int copies) {
        // The window is enabled again at once, but the run goes on until that copy is over.
        if (copy > 0)
            ShowStatus(FromStored(FillText(kTextFinishingCopy, std::to_string(copy), std::to_string(copies))));
    }));
    context->showOpening = true;

    setWindowTitle(Text(kTextProgramTitle));
    toEdit = new QLineEdit(this);
    messageCombo = new QComboBox(this);
    messageCombo->setInsertPolicy(QComboBox::NoInsert);
    messageCombo->setMinimumContentsLength(24);
    settingsButton = new QPushButton(Text(kTextSettingsButton), this);
    sendButton = new QPushButton(Text(kTextSendButton), this);
    sendLaterButton = new QPushButton(FromStored(DesktopText(kTextSendLaterButton)), this);
    previewButton = new QPushButton(Text(kTextPreviewButton), this);
    checkButton = new QPushButton(FromStored(CheckText(kTextCheckButton)), this);
    doneButton = new QPushButton(Text(kTextDoneButton), this);
    doNotSendButton = new QPushButton(FromStored(LoadText(kTextDoNotSendButton)), this);
    doNotSendButton->setObjectName(QStringLiteral("doNotSend"));
    // Enter in the fields presses Send.
    sendButton->setDefault(true);

    auto* toLabel = new QLabel(Text(kTextToLabel), this);
    toLabel->setBuddy(toEdit);
    auto* messageLabel = new QLabel(Text(kTextSelectMessageLabel), this);
    messageLabel->setBuddy(messageCombo);

    auto* form = new QFormLayout;
    form->addRow(toLabel, toEdit);
    form->addRow(messageLabel, messageCombo);

    auto* buttons = new QDialogButtonBox(this);
    buttons->addButton(sendButton, QDialogButtonBox::AcceptRole);
    buttons->addButton(sendLaterButton, QDialogButtonBox::ActionRole);
    buttons->addButton(previewButton, QDialogButtonBox::ActionRole);
    buttons->addButton(checkButton, QDialogButtonBox::ActionRole);
    buttons->addButton(settingsButton, QDialogButtonBox::ActionRole);
    buttons->addButton(doNotSendButton, QDialogButtonBox::ActionRole);
    buttons->addButton(doneButton, QDialogButtonBox::RejectRole);

    status = new QLabel(this);
    status->setObjectName(QStringLiteral("status"));
    // The status line stays hidden until ShowStatus gets non-empty text.
    status->hide();

    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addWidget(status);
    layout->addWidget(buttons);
    setMinimumWidth(420);

    // Send must not close the window, so the buttons are wired by hand rather than through accept().
    connect(sendButton, &QPushButton::clicked, this, &CSendDlg::OnSend);
    connect(sendLaterButton, &QPushButton::clicked, this, &CSendDlg::OnSendLater);
    connect(previewButton, &QPushButton::clicked, this, &CSendDlg::OnPreview);
    connect(checkButton, &QPushButton::clicked, this, &CSendDlg::OnCheck);
    connect(settingsButton, &QPushButton::clicked, this, &CSendDlg::OnSettings);
    connect(doNotSendButton, &QPushButton::clicked, this, &CSendDlg::OnDoNotSend);
    connect(doneButton, &QPushButton::clicked, this, &QDialog::reject);
    // The platform's help key opens the about box.
    auto* help = new QShortcut(QKeySequence::HelpContents, this);
    connect(help, &QShortcut::activated, this, &CSendDlg::OnAbout);
}

CSendDlg::~CSendDlg() = default;

void CSendDlg::OnInitDialog()
{
    // The list must be loaded first: the combo takes its message names from the context.
    context->LoadList(listName.toLocal8Bit().toStdString());
    FillMessageCombo();
    // Without a message name, command-line recipients are not put into the field either.
    if (messageName.isEmpty())
        return;
    toEdit->setText(toText);
    // When no name matches the prefix, the first entry stays selected.
    const int index = context->FindByPrefix(messageName.toLocal8Bit().toStdString());
    if (index >= 0)
        messageCombo->setCurrentIndex(index);
    if (!toText.isEmpty()) {
        // `unattended` is set before Send is posted, so Report and ShowOutcome end the window
        // instead of showing boxes. The zero-delay timer defers Send until the event loop runs.
        unattended = 1;
        QTimer::singleShot(0, this, &CSendDlg::OnSend);
    }
}

void CSendDlg::FillMessageCombo()
{
    messageCombo->clear();
    for (const std::string& name : context->MessageNames())
        messageCombo->addItem(FromStored(name));   // a name in UTF-8, or in ISO-8859-1 as older files have
    if (messageCombo->count() > 0)
        messageCombo->setCurrentIndex(0);
}

void CSendDlg::Report(const std::string& text)
{
    if (unattended) {
        failureText = text;
        // This calls the override below, so a close asked for while a run is still going waits for
        // the run to end.
        done(kResultFailed);
        return;
    }
    ui.ShowMessage(text);
}

std::string CSendDlg::ToText() const
{
    // Addresses and names are stored text (ISO-8859-1 when every character fits, else UTF-8);
    // the path of a recipient file is a file name and keeps the local encoding.
    const QString to = toEdit->text();
    const bool isPath = to.contains(QLatin1Char('/')) || to.contains(QLatin1Char('\\'));
    return isPath ? to.toLocal8Bit().toStdString() : ToStored(to);
}

void CSendDlg::OnPreview()
{
    if (running)
        return;
    const std::string toBytes = ToText();
    CPreviewRun run;
    // Any outcome other than Sent means there is nothing to preview, and its text gives the
    // reason.
    const CSendResult result = context->CollectPreview(messageCombo->currentIndex(), toBytes, run);
    if (result.outcome != SendOutcome::Sent) {
        ui.ShowMessage(result.text);
        return;
    }
    ShowPreview(*this, run);
}

// Empty options mean: start now, without resuming.
void CSendDlg::OnSend() { StartRun({}); }

void CSendDlg::OnSendLater()
{
    if (running)
        return;
    CSendLaterDlg ask(this);
    if (ask.exec() != QDialog::Accepted)
        return;
    CRunOptions later;
    later.startAt = ask.StartAt();
    StartRun(later);
}

void CSendDlg::StartRun(const CRunOptions& later)
{
    // After Cancel the window is enabled while the copy in flight is finished; the run that is
    // winding down must not be joined by a second one on the same connection.
    if (running)
        return;
    if (!CheckFirst())
        return;
    const std::string toBytes = ToText();
    // StartRun returns only when the run is over, and the window can take clicks in between.
    // Setting `running` first makes those clicks land in the guards.
    SetRunning(true);
    notice.Began();
    CSendResult result;
    // Unattended runs skip the resume question and use the command line's runOptions instead of
    // `later`.
    const bool ran = unattended ? (result = context->Send(messageCombo->currentIndex(), toBytes, runOptions), true)
                                : SendOrResume(messageCombo->currentIndex(), toBytes, result, later);
    SetRunning(false);
    ShowStatus({});
    // `ran` is false only when the user cancelled the resume question; then there is no notice and
    // no outcome.
    if (ran) {
        NoticeEnd(messageCombo->currentIndex(), toBytes, result);
        ShowOutcome(result);
    }
    // `closeAfterRun` was set by done() during the run. This calls QDialog::done directly, since
    // `running` is already false.
    if (closeAfterRun && isVisible())
        QDialog::done(QDialog::Rejected);
    closeAfterRun = false;
}

void CSendDlg::ShowOutcome(const CSendResult& result)
{
    // This is recorded for every outcome, so the caller of an unattended run can tell whether a
    // failure was temporary.
    temporaryFailure = result.temporary;
    switch (result.outcome) {
    case SendOutcome::Sent:
        if (unattended)
            done(kResultSent);
        else
            ui.Show(FromStored(result.text), QMessageBox::Information);
        break;
    case SendOutcome::Refused:
    case SendOutcome::Failed:
        // A cancelled run with a journal gets a summary of the copies sent and left as the box's
        // detail text.
        if (!unattended && result.text == LoadText(kTextTransmissionCanceled) && !result.journal.empty())
            ui.Show(FromStored(result.text), QMessageBox::Warning, CanceledSummary(result.journal));
        else if (!unattended && !result.failure.detail.empty())
            ui.Show(FromStored(result.text), QMessageBox::Warning, FromStored(result.failure.detail));
        else
            Report(result.text);
        break;
    }
}

bool CSendDlg::SendOrResume(int index, const std::string& toText, CSendResult& result, const CRunOptions& later)
{
    const std::vector<std::string> names = context->MessageNames();
    if (index >= 0 && index < static_cast<int>(names.size())) {
        const std::string& name = names[static_cast<std::size_t>(index)];
        const std::string journal = LatestJournal(context->journalFolder, context->messageList.listPath, name);
        CJournalContent content;
        std::string failure;
        // A resume is considered only when the journal's recipients equal the To text byte for
        // byte.
        if (!journal.empty() && ReadJournal(journal, content, failure) && content.header.recipients == toText) {
            // The same rule as --resume: offered exactly when a resume would send something.
            CMailMessage message;
            CResumePlan plan;
            CSendResult refusal;
            const bool resumable = context->PlanResume(journal, content, false, message, plan, refusal);
            // A run that cannot be resumed any more (its files changed since) is asked about only
            // when it did not end with every copy sent.
            if (resumable ? plan.left > 0 : content.outcome != "sent") {
                QStringList choices;
                if (resumable)
                    choices << (plan.left == 1 ? Text(kTextResumeButtonOne)
                                               : QString::fromLatin1(FillText(kTextResumeButton, std::to_string(plan.left))));
                choices << Text(kTextSendAgainButton);
                const std::string question =
                    resumable ? FillText(kTextResumeOffer, name, toText, std::to_string(plan.accepted), journal)
                              : FillText(kTextResumeImpossible, name, toText, refusal.text);
                // Index 0 is Resume when resumable, otherwise Send again; -1 is Cancel.
                const int chosen = ui.Choose(FromStored(question), choices, Text(kTextCancelButton));
                if (chosen < 0)
                    return false;
                // When the run is not resumable, index 0 is Send again and falls through to a new
                // send.
                if (resumable && chosen == 0) {
                    CRunOptions options = later;
                    // The start time the user picked in `later` carries over to the resume.
                    options.resume = journal;
                    result = context->Resume(options);
                    return true;
                }
            }
        }
    }
    result = context->Send(index, toText, later);
    return true;
}

void CSendDlg::NoticeEnd(int index, const std::string& toText, const CSendResult& result)
{
    // Refused runs never notify. `active` is whether one of the program's windows has the focus.
    if (result.outcome == SendOutcome::Refused || !notice.Due(QGuiApplication::applicationState() == Qt::ApplicationActive))
        return;
    const std::vector<std::string> names = context->MessageNames();
    // An index out of range gives an empty message name.
    const std::string name = index >= 0 && index < static_cast<int>(names.size()) ? names[static_cast<std::size_t>(index)] : "";
    int left = 0;
    CJournalContent content;
    CMailMessage message;
    CResumePlan plan;
    CSendResult refusal;
    std::string failure;
    // `left` stays 0 for a sent run, or when there is no journal, the journal is unreadable or the
    // run is not resumable. Describe then uses the plain failure summary.
    if (result.outcome != SendOutcome::Sent && !result.journal.empty() && ReadJournal(result.journal, content, failure) &&
        context->PlanResume(result.journal, content, false, message, plan, refusal))
        left = plan.left;
    CRunNotice::Notify(CRunNotice::Describe(result, name, toText, left));
}

void CSendDlg::SetRunning(bool value)
{
    running = value;
    // Ignored during a run (after Cancel the window answers while the copy in flight is
    // finished): greyed out, not silently dead.
    settingsButton->setEnabled(!value);
    previewButton->setEnabled(!value);
}

void CSendDlg::ShowStatus(const QString& text)
{
    // Visibility relative to this window, so the answer holds even while the window itself is
    // hidden.
    const bool wasShown = status->isVisibleTo(this);
    status->setText(text);
    status->setVisible(!text.isEmpty());
    // The window grew for the line; without it, it takes its height back rather than keep an
    // empty row.
    if (wasShown && text.isEmpty() && layout()) {
        layout()->activate();
        // After the status line hides, the window shrinks back to the height its layout asks for.
        resize(width(), std::max(minimumSizeHint().height(), sizeHint().height()));
    }
}

QString CSendDlg::CanceledSummary(const std::string& journal)
{
    CJournalContent content;
    std::string failure;
    CMailMessage message;
    CResumePlan plan;
    CSendResult refusal;
    // The detail is empty when the journal cannot be read or planned.
    if (!ReadJournal(journal, content, failure) || !context->PlanResume(journal, content, false, message, plan, refusal))
        return {};
    // Resuming is offered only when copies are left.
    if (plan.left == 0)
        return FromStored(FillText(kTextCanceledNoneLeft, std::to_string(plan.accepted)));
    return FromStored(FillText(kTextCanceledSummary, std::to_string(plan.accepted), std::to_string(plan.left)));
}

void CSendDlg::SendTestCopy()
{
    if (running)
        return;
    QString address;
    if (!ui.AskText(FromStored(LoadText(kTextTestCopyAddress)), address))
        return;
    CRunOptions options;
    // AskText has already refused a blank answer; only testTo is set, and the other options keep
    // their defaults.
    options.testTo = ToStored(address.trimmed());
    SetRunning(true);
    const CSendResult result = context->Send(messageCombo->currentIndex(), ToText(), options);
    SetRunning(false);
    if (result.outcome == SendOutcome::Sent)
        ui.Show(FromStored(result.text), QMessageBox::Information);
    else
        ui.ShowMessage(result.text);
}

void CSendDlg::OnSettings()
{
    // One settings dialog at a time: it edits the list the window holds.
    if (running || settingsOpen)
        return;
    const int selected = messageCombo->currentIndex();
    const QString selectedText = messageCombo->currentText();
    // This guards against reentry while RunSettingsDialog is open.
    settingsOpen = true;
    RunSettingsDialog(*this);
    settingsOpen = false;
    // The settings may have changed the list, so the combo is filled again.
    FillMessageCombo();
    if (selected < 0 || messageCombo->count() == 0)
        return;
    // The selection is restored by exact name, or else by position: if 5 was selected and 3
    // entries are left, index 2 is chosen.
    int index = messageCombo->findText(selectedText, Qt::MatchExactly | Qt::MatchCaseSensitive);
    if (index < 0)
        index = std::min(selected, messageCombo->count() - 1);
    messageCombo->setCurrentIndex(index);
}

void CSendDlg::OnAbout() { RunAboutBox(*this); }

void CSendDlg::OnDoNotSend()
{
    if (running)
        return;
    CDoNotSendDlg(*context, ui, this).exec();
}

void CSendDlg::done(int result)
{
    // Done or the close box while a cancelled run finishes its copy: the window closes when
    // the run is over, not under it.
    if (running) {
        closeAfterRun = true;
        return;
    }
    // The close itself is handed to AfterLastFrame rather than done here.
    AfterLastFrame(this, [this, result] { QDialog::done(result); });
}

void CSendDlg::contextMenuEvent(QContextMenuEvent* event)
{
    const QString about = Text(kTextAboutMenu);
    // An empty about text means there is no context menu at all.
    if (about.isEmpty())
        return;
    QMenu menu(this);
    connect(menu.addAction(about), &QAction::triggered, this, &CSendDlg::OnAbout);
    connect(menu.addAction(QString::fromLatin1(BounceText(kTextListMenu))), &QAction::triggered, this,
            &CSendDlg::OnDoNotSend);
    menu.exec(event->globalPos());
}
