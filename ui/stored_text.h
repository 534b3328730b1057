// ui/latin1.h: text crossing between the dialogs and the core.
//
// The core keeps 8-bit ISO-8859-1 text, so every field is converted with Latin-1 both ways and a
// character beyond U+00FF is refused rather than dropped. Files store line breaks as CR LF and
// single-line fields cannot carry one at all. File paths are not text but file-system names, so
// they use the file-system encoding instead, which can name every file the user can pick.
#pragma once

#include <string>

#include <QString>

class QPlainTextEdit;

QString FromLatin1(const std::string& text);

// False, with `out` untouched, when `text` holds a character that ISO-8859-1 cannot store.
bool ToLatin1(const QString& text, std::string& out);

// A field's text on one line: every run of CR and LF becomes one space, as a line break would
// otherwise end the header line or list line the value is written into.
QString OneLine(const QString& text);

// Stored multi-line text (CR LF, LF or lone CR line ends) for an editor, with LF line ends.
QString LinesFromStored(const std::string& text);
// Editor text (LF line ends) in stored form, CR LF line ends. False for non-Latin-1 text.
bool LinesToStored(const QString& text, std::string& out);

// Custom header lines in stored form: each line ended by CR LF, blank lines left out, since an
// empty line inside the header block would end it and push the remaining headers into the body.
bool HeaderLinesToStored(const QString& text, std::string& out);

// The plain text of an editor with LF line ends. Unlike toPlainText() it keeps U+00A0, which
// QTextDocument would otherwise turn into an ordinary space.
QString EditorText(const QPlainTextEdit* edit);

std::string PathFromQt(const QString& path);
QString PathToQt(const std::string& path);

// A label's text as a field name: mnemonic '&' and a trailing ':' removed ("&From:" -> "From").
QString FieldName(const QString& label);
