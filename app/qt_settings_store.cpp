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

std::string CQtSettingsStore::ReadText(const std::string& name)
{
    // An INI value with an unquoted comma in it reads back as a list: a hand-written command
    // such as `pass show mail,work` is still the one command.
    const QVariant value = settings.value(Key(name));
    if (value.typeId() == QMetaType::QStringList)
        return value.toStringList().join(QLatin1Char(',')).toStdString();
    return value.toString().toStdString();
}

void CQtSettingsStore::WriteText(const std::string& name, const std::string& value)
{
    const QString key = Key(name);
    const QString text = QString::fromStdString(value);
    if (settings.value(key).toString() == text && (settings.contains(key) || value.empty()))
        return;
    // An empty text is no setting at all: the file stays as it was for users who never set one.
    if (value.empty())
        settings.remove(key);
    else
        settings.setValue(key, text);
    settings.sync();
}
