// ui/stored_text.h: text crossing between the dialogs and the core.
//
// The core keeps texts as bytes (platform/charset.h). A text typed in a dialog is stored as
// ISO-8859-1 when every character fits, so older files and readers keep working, and as UTF-8
// otherwise; a stored text that is UTF-8 is shown as UTF-8, any other as ISO-8859-1, so every
// text loads back to the characters that were typed. Files store line breaks as CR LF and
// single-line fields cannot carry one at all. File paths are not text but file-system names, so
// they use the file-system encoding instead, which can name every file the user can pick.
#pragma once

#include <string>

#include <QString>

class QPlainTextEdit;

QString FromStored(const std::string& text);

// ISO-8859-1 when every character fits and the bytes cannot be taken for UTF-8 (as "Ã©" could),
// else UTF-8.
std::string ToStored(const QString& text);

// A field's text on one line: every run of CR and LF becomes one space, as a line break would
// otherwise end the header line or list line the value is written into.
QString OneLine(const QString& text);

// Stored multi-line text (CR LF, LF or lone CR line ends) for an editor, with LF line ends.
QString LinesFromStored(const std::string& text);
// Editor text (LF line ends) in stored form, CR LF line ends.
std::string LinesToStored(const QString& text);

// Custom header lines in stored form: each line ended by CR LF, blank lines left out, since an
// empty line inside the header block would end it and push the remaining headers into the body.
std::string HeaderLinesToStored(const QString& text);

// The plain text of an editor with LF line ends. Unlike toPlainText() it keeps U+00A0, which
// QTextDocument would otherwise turn into an ordinary space.
QString EditorText(const QPlainTextEdit* edit);

std::string PathFromQt(const QString& path);
QString PathToQt(const std::string& path);
