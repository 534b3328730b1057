#include "storage/settings_store.h"

int CMemorySettingsStore::ReadInt(const std::string& name, int defaultValue)
{
    auto found = values.find(name);
    return found == values.end() ? defaultValue : found->second;
}

void CMemorySettingsStore::WriteInt(const std::string& name, int value) { values[name] = value; }
