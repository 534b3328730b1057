/*
 * Builds the editor page of eight one-line fields and an urgency check box, each field bound
 * through a pointer to a string member of the shared CMessageValues. ShowValues copies the stored
 * values into the edits; TakeValues checks that From and Subject are filled in, then writes every
 * field back through the same member pointers. Each edit's object name comes from a table kept in
 * the order of the fields.
 */
#include "message_page.h"

#include <QCheckBox>
#include <QFormLayout>
#include <QLineEdit>

#include "dialog_texts.h"
#include "stored_text.h"
#include "platform/text.h"

CMessagePage::CMessagePage(CMessageValues& values, QWidget* parent)
    : CSheetPage(values, parent),
      fields{{kTextSheetFrom, &CMessageValues::from, nullptr},
             {kTextSheetOrganization, &CMessageValues::organization, nullptr},
             {kTextSheetSubject, &CMessageValues::subject, nullptr},
             {kTextSheetCc, &CMessageValues::cc, nullptr},
             {kTextSheetBcc, &CMessageValues::bcc, nullptr},
             {kTextSheetReplyTo, &CMessageValues::replyTo, nullptr},
             {kTextSheetReturnReceipt, &CMessageValues::returnReceiptTo, nullptr},
             {kTextSheetReadReceipt, &CMessageValues::readReceiptTo, nullptr}}
{
    // Paired with fields by position through i, so both lists must keep the same order.
    static const char* const names[] = {"from", "organization", "subject", "cc",
                                        "bcc", "replyTo", "returnReceiptTo", "readReceiptTo"};
    auto* form = new QFormLayout(this);
    form->setFieldGrowthPolicy(QFormLayout::ExpandingFieldsGrow);
    int i = 0;
    for (CField& field : fields) {
        field.edit = new QLineEdit(this);
        field.edit->setObjectName(QString::fromLatin1(names[i++]));
        // About 56 average characters wide.
        field.edit->setMinimumWidth(field.edit->fontMetrics().averageCharWidth() * 56);
        form->addRow(DialogText(field.labelId), field.edit);
    }
    urgent = new QCheckBox(DialogText(kTextSheetUrgent), this);
    urgent->setObjectName(QStringLiteral("urgent"));
    form->addRow(QString(), urgent);
}

void CMessagePage::ShowValues()
{
    for (CField& field : fields)
        field.edit->setText(FromStored(values.*field.value));
    urgent->setChecked(values.urgent != 0);
}

bool CMessagePage::TakeValues()
{
    // Required fields in control order.
    for (CField& field : fields) {
        const bool required = field.labelId == kTextSheetFrom || field.labelId == kTextSheetSubject;
        // The first empty required field in control order is the one refused, so From is reported
        // before Subject, and values stays unchanged.
        if (required && field.edit->text().isEmpty())
            return Refuse(field.edit, FromStored(LoadText(kTextFieldRequired)));
    }
    // Works on a copy that is assigned back only at the end, keeping the members this page does
    // not edit; each text passes through OneLine and ToStored.
    CMessageValues taken = values;
    for (CField& field : fields)
        taken.*field.value = ToStored(OneLine(field.edit->text()));
    taken.urgent = urgent->isChecked() ? 1 : 0;
    values = taken;
    return true;
}
