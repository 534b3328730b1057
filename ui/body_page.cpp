/*
 * Builds the "Body" page of the message editor: the body text, a button that loads it from a file,
 * the message file name with a browse button, the body format and the unsubscribe link. ShowValues
 * copies the shared CMessageValues into the widgets; TakeValues checks them and writes them back
 * only when every check passes, so a refused page leaves values unchanged. The file name shown is
 * remembered so that an untouched name is not converted back from its displayed form. An event
 * filter on the body changes how the cursor lands when the editor gains focus.
 */
#include "body_page.h"

#include <QComboBox>
#include <QEvent>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextCursor>

#include "dialog_texts.h"
#include "stored_text.h"
#include "message_box.h"
#include "mime/custom_lines.h"
#include "platform/file_error.h"
#include "platform/files.h"
#include "platform/text.h"
#include "ts_file_dialog.h"

CBodyPage::CBodyPage(CMessageValues& values, QWidget* parent) : CSheetPage(values, parent)
{
    auto* bodyLabel = new QLabel(DialogText(kTextSheetBody), this);
    body = new QPlainTextEdit(this);
    body->setObjectName(QStringLiteral("body"));
    body->setTabChangesFocus(true);
    // At least 72 average characters wide and 10 lines high.
    body->setMinimumSize(body->fontMetrics().averageCharWidth() * 72, body->fontMetrics().lineSpacing() * 10);
    // Routes the body's events through eventFilter below.
    body->installEventFilter(this);
    bodyLabel->setBuddy(body);
    loadButton = new QPushButton(DialogText(kTextSheetLoadFromFile), this);
    loadButton->setObjectName(QStringLiteral("loadFromFile"));
    loadButton->setAutoDefault(false);

    auto* fileLabel = new QLabel(DialogText(kTextSheetFileName), this);
    fileName = new QLineEdit(this);
    fileName->setObjectName(QStringLiteral("fileName"));
    fileLabel->setBuddy(fileName);
    browseButton = new QPushButton(DialogText(kTextSheetBrowse), this);
    browseButton->setObjectName(QStringLiteral("browse"));
    browseButton->setAccessibleName(DialogText(kTextSheetBrowseName));
    browseButton->setToolTip(browseButton->accessibleName());
    browseButton->setAutoDefault(false);
    // Wide enough for the button's text plus four average characters.
    browseButton->setFixedWidth(browseButton->fontMetrics().horizontalAdvance(browseButton->text()) +
                                browseButton->fontMetrics().averageCharWidth() * 4);

    auto* formatLabel = new QLabel(DialogText(kTextSheetFormat), this);
    format = new QComboBox(this);
    format->setObjectName(QStringLiteral("format"));
    // In the order of CBodyFormat.
    format->addItems({DialogText(kTextSheetFormatPlain), DialogText(kTextSheetFormatMarkdown),
                      DialogText(kTextSheetFormatHtml)});
    // The combo box index is what is stored as values.bodyFormat, so the items must stay in that
    // order.
    formatLabel->setBuddy(format);
    auto* unsubscribeLabel = new QLabel(DialogText(kTextSheetUnsubscribe), this);
    unsubscribe = new QLineEdit(this);
    unsubscribe->setObjectName(QStringLiteral("unsubscribe"));
    unsubscribe->setToolTip(DialogText(kTextSheetUnsubscribeTip));
    unsubscribeLabel->setBuddy(unsubscribe);

    auto* grid = new QGridLayout(this);
    grid->addWidget(bodyLabel, 0, 0, 1, 2);
    grid->addWidget(loadButton, 0, 2, Qt::AlignRight);
    grid->addWidget(body, 1, 0, 1, 3);
    grid->addWidget(fileLabel, 2, 0);
    grid->addWidget(fileName, 2, 1);
    grid->addWidget(browseButton, 2, 2);
    grid->addWidget(formatLabel, 3, 0);
    grid->addWidget(format, 3, 1, Qt::AlignLeft);
    grid->addWidget(unsubscribeLabel, 4, 0);
    grid->addWidget(unsubscribe, 4, 1, 1, 2);
    grid->setColumnStretch(1, 1);
    grid->setRowStretch(1, 1);

    connect(loadButton, &QPushButton::clicked, this, &CBodyPage::LoadFromFile);
    connect(browseButton, &QPushButton::clicked, this, &CBodyPage::ChooseFileName);
}

void CBodyPage::ShowValues()
{
    ShowBody(LinesFromStored(values.body));
    shownFileName = PathToQt(values.fileName);
    fileName->setText(shownFileName);
    // A stored format outside the items' range, e.g. 5 with three items, falls back to index 0,
    // plain text.
    format->setCurrentIndex(values.bodyFormat >= 0 && values.bodyFormat < format->count() ? values.bodyFormat : 0);
    unsubscribe->setText(FromStored(values.unsubscribeLink));
}

void CBodyPage::ShowBody(const QString& text)
{
    body->setPlainText(text);
    body->moveCursor(QTextCursor::Start);
}

// Checks run in a fixed order: body, then file name, then unsubscribe links; the first failure
// returns through Refuse before anything is written to values.
bool CBodyPage::TakeValues()
{
    const QString text = EditorText(body);
    if (text.isEmpty())
        return Refuse(body, FromStored(LoadText(kTextFieldRequired)));
    if (fileName->text().isEmpty())
        return Refuse(fileName, FromStored(LoadText(kTextFieldRequired)));
    std::string bad;
    const std::string links = ToStored(OneLine(unsubscribe->text()));
    if (!ValidUnsubscribeLinks(links, bad)) {
        // The whole value is named: "not a link" is one mistake, not three bad links. Of several
        // links, the one that is wrong is named too.
        const QString whole = unsubscribe->text().trimmed();
        const QString part = FromStored(bad);
        const bool single = part == whole || !whole.contains(QLatin1Char(':'));
        const QString message = single ? DialogText(kTextSheetUnsubscribeBad).arg(whole)
                                       : DialogText(kTextSheetUnsubscribeBadPart).arg(whole, part);
        return Refuse(unsubscribe, message);
    }
    values.body = LinesToStored(text);
    values.bodyFormat = format->currentIndex();
    values.unsubscribeLink = links;
    // An unchanged name keeps the stored bytes as they were, rather than a PathFromQt conversion
    // of their displayed form that might differ.
    if (fileName->text() != shownFileName) {
        values.fileName = PathFromQt(OneLine(fileName->text()));
        shownFileName = fileName->text();
    }
    return true;
}

// Only the shown text changes; values.body is written when TakeValues runs.
void CBodyPage::LoadFromFile()
{
    CTSFileDialog dialog(true, QString(), QString(),
                         CTSFileDialog::FileMustExist | CTSFileDialog::PathMustExist | CTSFileDialog::HideReadOnly,
                         FromStored(LoadText(kTextAllFilesFilter)), this);
    if (dialog.DoModal() != QDialog::Accepted)
        return;
    const std::string path = dialog.GetPathName();
    const CFileContent file = ReadWholeFile(path);
    if (file.error) {
        // The error text is built with "%1" where the name goes, then every "%1" is replaced by
        // the path as shown; on an error the body stays as it was.
        QString message = FromStored(FileErrorText(file.error, "%1"));
        message.replace(QStringLiteral("%1"), PathToQt(path));
        ShowMessageBox(this, message);
        return;
    }
    ShowBody(LinesFromStored(file.content));
}

void CBodyPage::ChooseFileName()
{
    // The dialog opens on the name currently typed; cancelling keeps it.
    CTSFileDialog dialog(false, QString(), fileName->text(), CTSFileDialog::HideReadOnly | CTSFileDialog::OverwritePrompt,
                         QString(), this);
    if (dialog.DoModal() == QDialog::Accepted)
        fileName->setText(PathToQt(dialog.GetPathName()));
}

bool CBodyPage::eventFilter(QObject* watched, QEvent* event)
{
    // A selection of the whole text on entering the body would be replaced by the first key
    // typed; start at the beginning instead.
    if (watched == body && event->type() == QEvent::FocusIn) {
        QTextCursor cursor = body->textCursor();
        if (cursor.hasSelection() && cursor.selectionStart() == 0 &&
            cursor.selectionEnd() == body->document()->characterCount() - 1) {
            cursor.setPosition(0);
            body->setTextCursor(cursor);
        }
    }
    // The event is always passed on, so focus still moves into the body as usual.
    return CSheetPage::eventFilter(watched, event);
}
