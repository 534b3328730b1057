// ui/message_page.h: the editor's "Message Parameters" page: sender, subject, copy and reply
// addresses, receipts and urgency. From and Subject are required.
#pragma once

#include "sheet_page.h"

class QCheckBox;
class QLineEdit;

class CMessagePage : public CSheetPage {
    Q_OBJECT
public:
    explicit CMessagePage(CMessageValues& values, QWidget* parent = nullptr);

    void ShowValues() override;
    bool TakeValues() override;

    // From: where typing goes when the editor opens.
    QLineEdit* FirstField() const { return fields[0].edit; }

private:
    struct CField {
        int labelId;
        std::string CMessageValues::*value;
        QLineEdit* edit;
    };
    CField fields[8];
    QCheckBox* urgent;
};
