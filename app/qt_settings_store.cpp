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
    settings.setValue(Key(name), value);
    settings.sync();
}
