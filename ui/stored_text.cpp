/*
 * Converts text between Qt strings and the core's byte strings. FromStored chooses UTF-8 or
 * Latin-1 decoding, and ToStored chooses the encoding to write. The line-ending helpers build on
 * those two, turning line ends into LF for editors and CR LF for storage. Paths go through the
 * file-system encoding instead.
 */
#include "stored_text.h"

#include <QFile>
#include <QPlainTextEdit>
#include <QTextDocument>

#include "platform/charset.h"

QString FromStored(const std::string& text)
{
    const auto size = static_cast<qsizetype>(text.size());
    // The IsUtf8Text check decides the decoding, so the bytes ToStored writes load back as the
    // same characters.
    return IsUtf8Text(text) ? QString::fromUtf8(text.data(), size) : QString::fromLatin1(text.data(), size);
}

std::string ToStored(const QString& text)
{
    std::string latin1;
    latin1.reserve(static_cast<std::size_t>(text.size()));
    for (QChar c : text) {
        // A character above U+00FF has no Latin-1 byte, so the whole text is returned as UTF-8 at
        // once.
        if (c.unicode() > 0xFF) {
            const QByteArray utf8 = text.toUtf8();
            return std::string(utf8.constData(), static_cast<std::size_t>(utf8.size()));
        }
        latin1.push_back(static_cast<char>(c.unicode()));
    }
    // Latin-1 bytes that also read as UTF-8 would load back as different characters through
    // FromStored, so such a text is stored as UTF-8.
    if (IsUtf8Text(latin1)) {
        const QByteArray utf8 = text.toUtf8();
        return std::string(utf8.constData(), static_cast<std::size_t>(utf8.size()));
    }
    return latin1;
}

QString OneLine(const QString& text)
{
    QString line;
    line.reserve(text.size());
    bool inBreak = false;
    for (QChar c : text) {
        const bool isBreak = c == u'\r' || c == u'\n' || c == QChar::LineSeparator || c == QChar::ParagraphSeparator;
        // For example, "a\r\n\nb" becomes "a b": the CR adds one space, and both LFs belong to the
        // same run.
        if (isBreak && !inBreak)
            line += u' ';
        else if (!isBreak)
            line += c;
        inBreak = isBreak;
    }
    return line;
}

QString LinesFromStored(const std::string& text)
{
    QString lines = FromStored(text);
    // CR LF is replaced first; replacing lone CRs first would turn each CR LF into two line
    // breaks.
    lines.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    lines.replace(u'\r', u'\n');
    return lines;
}

std::string LinesToStored(const QString& text)
{
    QString lines = text;
    lines.replace(u'\n', QStringLiteral("\r\n"));
    return ToStored(lines);
}

std::string HeaderLinesToStored(const QString& text)
{
    QString kept;
    // A line of only whitespace is dropped; every other line is kept untrimmed.
    for (const QString& line : text.split(u'\n')) {
        if (line.trimmed().isEmpty())
            continue;
        kept += line;
        kept += QStringLiteral("\r\n");
    }
    return ToStored(kept);
}

QString EditorText(const QPlainTextEdit* edit)
{
    QString text = edit->document()->toRawText();
    // toRawText keeps paragraph and line separators as Unicode characters, so they are mapped to
    // LF here.
    for (QChar& c : text) {
        if (c == QChar::ParagraphSeparator || c == QChar::LineSeparator)
            c = u'\n';
    }
    return text;
}

std::string PathFromQt(const QString& path)
{
    const QByteArray bytes = QFile::encodeName(path);
    return std::string(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

QString PathToQt(const std::string& path)
{
    return QFile::decodeName(QByteArray(path.data(), static_cast<qsizetype>(path.size())));
}

