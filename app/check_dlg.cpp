/*
 * Shows the check's findings in a dialog and lets the send dialog ask before sending; it also adds
 * and saves the settings dialog's Check before sending box. OnCheck and CheckFirst both run the
 * check through RunCheck, which calls CheckSelection with a progress dialog. CheckFirst turns the
 * report into go on or stop: in the window it asks through CCheckDlg in Ask mode, and in an
 * unattended run it refuses outright.
 */
#include "check_dlg.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFontDatabase>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "check/check_texts.h"
#include "check_run.h"
#include "platform/text.h"
#include "progress_dlg.h"
#include "send_dlg.h"
#include "settings_dlg.h"
#include "stored_text.h"
#include "storage/settings_store.h"

namespace {

QString Text(int id) { return FromStored(CheckText(id)); }

} // namespace

CCheckDlg::CCheckDlg(const CCheckReport& report, Mode mode, QWidget* parent) : QDialog(parent)
{
    setWindowTitle(Text(kTextCheckCaption));
    findings = new QPlainTextEdit(this);
    findings->setObjectName(QStringLiteral("findings"));
    findings->setReadOnly(true);
    findings->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    findings->setAccessibleName(Text(kTextCheckCaption));
    QStringList lines;
    for (const CFinding& finding : report.findings)
        lines << FromStored(FindingLine(finding));
    // A report that could not be made carries only its failure. The findings pane then shows that
    // reason, and the summary stays empty.
    findings->setPlainText(report.failure.empty() ? lines.join(QLatin1Char('\n')) : FromStored(report.failure));
    summary = new QLabel(report.failure.empty() ? FromStored(report.Summary()) : QString(), this);
    summary->setObjectName(QStringLiteral("summary"));
    summary->setWordWrap(true);
    summary->setTextInteractionFlags(Qt::TextSelectableByMouse);

    auto* buttons = new QDialogButtonBox(this);
    if (mode == Mode::Ask) {
        sendAnyway = buttons->addButton(Text(kTextCheckSendAnyway), QDialogButtonBox::AcceptRole);
        dismiss = buttons->addButton(Text(kTextCheckCancel), QDialogButtonBox::RejectRole);
        // The question joins the summary after a blank line; with an empty summary, as after a
        // failure, it stands alone.
        summary->setText(summary->text() + (summary->text().isEmpty() ? QString() : QStringLiteral("\n\n")) +
                         Text(kTextCheckQuestion));
    } else {
        dismiss = buttons->addButton(Text(kTextCheckClose), QDialogButtonBox::RejectRole);
    }
    // Nothing is sent by a key pressed in passing: the default is the button that sends nothing.
    dismiss->setDefault(true);
    dismiss->setFocus();
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(findings, 1);
    layout->addWidget(summary);
    layout->addWidget(buttons);
    const int character = fontMetrics().averageCharWidth();
    // The size is set in the font's own units, about 100 average characters wide and 24 lines
    // tall, so a larger font gets a larger window.
    resize(character * 100, fontMetrics().lineSpacing() * 24);
}

QCheckBox* AddCheckSetting(CSettingsDlg& dialog, CSettingsStore& store)
{
    auto* box = new QCheckBox(Text(kTextCheckSetting), &dialog);
    box->setObjectName(QStringLiteral("checkBeforeSending"));
    box->setToolTip(Text(kTextCheckSettingTip));
    // Only a stored 1 ticks the box; any other value leaves it off.
    box->setChecked(store.Read(kCheckBeforeSending) == 1);
    dialog.AddRow(CSettingsDlg::Tab::Sending, QString(), box);
    return box;
}

void SaveCheckSetting(const QCheckBox& box, CSettingsStore& store)
{
    const int value = box.isChecked() ? 1 : 0;
    // Only a change is written, so confirming the dialog untouched leaves the store as it was.
    if (store.Read(kCheckBeforeSending) != value)
        store.Write(kCheckBeforeSending, value);
}

bool CSendDlg::RunCheck(CCheckReport& report)
{
    CSendResult refusal;
    // running marks the dialog busy for the length of the check, so OnCheck returns at once if it
    // is called again before the check ends.
    running = true;
    const bool made = CheckSelection(*context, messageCombo->currentIndex(), ToText(), ui,
                                     CProgressDlg::Factory(this), report, refusal);
    running = false;
    if (!made)
        report.failure = refusal.text;
    // The window was closed while the check ran: it closes now, and nothing goes on.
    if (closeAfterRun) {
        closeAfterRun = false;
        report.canceled = true;
        if (isVisible())
            QDialog::done(QDialog::Rejected);
    }
    return made;
}

void CSendDlg::OnCheck()
{
    if (running)
        return;
    CCheckReport report;
    // A canceled check says nothing. One that could not be made shows why, and no findings dialog
    // opens.
    if (!RunCheck(report) || report.canceled) {
        if (!report.canceled)
            ui.ShowMessage(report.failure);
        return;
    }
    CCheckDlg dialog(report, CCheckDlg::Mode::Show, this);
    dialog.exec();
}

bool CSendDlg::CheckFirst()
{
    // The return value means go on when true and send nothing when false; with the setting off,
    // Send goes ahead unchecked.
    if (settingsStore.Read(kCheckBeforeSending) != 1)
        return true;
    CCheckReport report;
    // A run that would not start says why itself.
    if (!RunCheck(report))
        return true;
    if (report.canceled)
        return false;
    // Without a window, only report.Failed() stops the run, and the amiss findings are reported
    // with the refusal. In the window, report.Amiss() decides whether to ask.
    if (unattended) {
        if (!report.Failed())
            return true;
        Report(CheckReportText(report, true) + "\n" + CheckText(kTextCheckRefused));
        return false;
    }
    if (!report.Amiss())
        return true;
    CCheckDlg dialog(report, CCheckDlg::Mode::Ask, this);
    return dialog.exec() == QDialog::Accepted;
}
