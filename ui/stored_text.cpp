#include "latin1.h"

#include <QFile>
#include <QPlainTextEdit>
#include <QTextDocument>

QString FromLatin1(const std::string& text)
{
    return QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size()));
}

bool ToLatin1(const QString& text, std::string& out)
{
    std::string bytes;
    bytes.reserve(static_cast<std::size_t>(text.size()));
    for (QChar c : text) {
        if (c.unicode() > 0xFF)
            return false;
        bytes.push_back(static_cast<char>(c.unicode()));
    }
    out = std::move(bytes);
    return true;
}

QString OneLine(const QString& text)
{
    QString line;
    line.reserve(text.size());
    bool inBreak = false;
    for (QChar c : text) {
        const bool isBreak = c == u'\r' || c == u'\n' || c == QChar::LineSeparator || c == QChar::ParagraphSeparator;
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
    QString lines = FromLatin1(text);
    lines.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    lines.replace(u'\r', u'\n');
    return lines;
}

bool LinesToStored(const QString& text, std::string& out)
{
    QString lines = text;
    lines.replace(u'\n', QStringLiteral("\r\n"));
    return ToLatin1(lines, out);
}

bool HeaderLinesToStored(const QString& text, std::string& out)
{
    QString kept;
    for (const QString& line : text.split(u'\n')) {
        if (line.trimmed().isEmpty())
            continue;
        kept += line;
        kept += QStringLiteral("\r\n");
    }
    return ToLatin1(kept, out);
}

QString EditorText(const QPlainTextEdit* edit)
{
    QString text = edit->document()->toRawText();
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

QString FieldName(const QString& label)
{
    QString name;
    for (qsizetype i = 0; i < label.size(); ++i) {
        if (label[i] == u'&' && i + 1 < label.size())
            ++i;   // "&&" stands for one '&'
        name += label[i];
    }
    if (name.endsWith(u':'))
        name.chop(1);
    return name.trimmed();
}
