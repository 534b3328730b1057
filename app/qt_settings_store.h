// app/qt_settings_store.h: the per-user settings store over QSettings, rooted at the company
// name (string 2139) and the program title, section "Settings"; on Linux an INI file under
// $XDG_CONFIG_HOME.
#pragma once

#include <QSettings>

#include "storage/settings_store.h"

class CQtSettingsStore : public CSettingsStore {
public:
    CQtSettingsStore();
    int ReadInt(const std::string& name, int defaultValue) override;
    void WriteInt(const std::string& name, int value) override;
    std::string ReadText(const std::string& name) override;
    void WriteText(const std::string& name, const std::string& value) override;

private:
    QSettings settings;
};
