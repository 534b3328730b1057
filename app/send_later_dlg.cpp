#include "send_later_dlg.h"

#include <QDateTimeEdit>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "delivery/send_later.h"
#include "desktop_texts.h"
#include "platform/text.h"
#include "stored_text.h"

namespace {

// The form --at takes, so the window and the command line refuse the same times alike.
const QString kFormat = QStringLiteral("yyyy-MM-dd HH:mm");

}  // namespace

CSendLaterDlg::CSendLaterDlg(QWidget* parent) : QDialog(parent)
{
    ui.owner = this;
    setWindowTitle(FromStored(DesktopText(kTextSendLaterCaption)));
    // The next full hour: the least a user has to change for a run later today or tomorrow.
    QDateTime next = QDateTime::currentDateTime().addSecs(3600);
    next.setTime(QTime(next.time().hour(), 0));
    when = new QDateTimeEdit(next, this);
    when->setObjectName(QStringLiteral("startTime"));
    when->setDisplayFormat(kFormat);
    when->setCalendarPopup(true);
    auto* label = new QLabel(FromStored(DesktopText(kTextSendLaterLabel)), this);
    label->setBuddy(when);
    auto* note = new QLabel(FromStored(DesktopText(kTextSendLaterNote)), this);
    note->setWordWrap(true);

    auto* form = new QFormLayout;
    form->addRow(label, when);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    connect(buttons, &QDialogButtonBox::accepted, this, &CSendLaterDlg::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &CSendLaterDlg::reject);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addWidget(note);
    layout->addWidget(buttons);
    setMinimumWidth(360);
}

void CSendLaterDlg::accept()
{
    std::string failure;
    if (!ParseStartTime(when->dateTime().toString(kFormat).toStdString(), SystemPlatform(), startAt, failure)) {
        ui.ShowMessage(failure);
        when->setFocus();
        return;
    }
    QDialog::accept();
}
