#include "qt_settings_store.h"

#include "platform/text.h"

CQtSettingsStore::CQtSettingsStore()
    : settings(QString::fromLatin1(LoadText(kTextCompany)), QStringLiteral("Quillet"))
{
}

static QString Key(const std::string& name)
{
    return QStringLiteral("%1/%2").arg(QLatin1String(kSettingsSection), QString::fromLatin1(name));
}

int CQtSettingsStore::ReadInt(const std::string& name, int defaultValue)
{
    bool ok = false;
    const int value = settings.value(Key(name), defaultValue).toInt(&ok);
    return ok ? value : defaultValue;
}

void CQtSettingsStore::WriteInt(const std::string& name, int value)
{
    // Every run ends by writing "Force POP check" back: a value already stored as it is leaves the
    // file alone, where rewriting it (a temporary file, a sync and a rename) cost each run milliseconds.
    const QString key = Key(name);
    if (settings.value(key).toString() == QString::number(value))
        return;
    settings.setValue(key, value);
    settings.sync();
}

// Stored as UTF-8 when valid, as the file's readers expect; bytes come back as they were written.
std::string CQtSettingsStore::ReadText(const std::string& name)
{
    const QVariant value = settings.value(Key(name));
    // An INI value written by hand with a comma and no quotes reads as a list.
    const QString text = value.typeId() == QMetaType::QStringList ? value.toStringList().join(QLatin1Char(','))
                                                                    : value.toString();
    const QByteArray bytes = text.toUtf8();
    return std::string(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

void CQtSettingsStore::WriteText(const std::string& name, const std::string& value)
{
    const QString key = Key(name);
    const QString text = QString::fromUtf8(value.data(), static_cast<qsizetype>(value.size()));
    if (settings.value(key).toString() == text && settings.contains(key) == !value.empty())
        return;
    if (value.empty())
        settings.remove(key);
    else
        settings.setValue(key, text);
    settings.sync();
}
