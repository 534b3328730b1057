// ui/body_page.h: the editor's "Body" page: the body text, which can be loaded from a file, and
// the name of the message file the definition is saved to (both required); the body's format
// (plain text, Markdown, HTML) and the one-click unsubscribe link (https or mailto addresses).
#pragma once

#include "sheet_page.h"

class QComboBox;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

class CBodyPage : public CSheetPage {
    Q_OBJECT
public:
    explicit CBodyPage(CMessageValues& values, QWidget* parent = nullptr);

    void ShowValues() override;
    bool TakeValues() override;

    // "&Load from File": replaces the shown body with a chosen file's contents.
    void LoadFromFile();
    // "...": chooses the message file's name.
    void ChooseFileName();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void ShowBody(const QString& text);

    QPlainTextEdit* body;
    QPushButton* loadButton;
    QLineEdit* fileName;
    QPushButton* browseButton;
    QComboBox* format;
    QLineEdit* unsubscribe;
    // The file name as shown, to hand back its exact bytes when the user left it alone.
    QString shownFileName;
};
