/*
 * Keeps settings in two maps, one for integers and one for texts; a name never written reads as
 * the caller's default, or as an empty text.
 */
#include "storage/settings_store.h"

int CMemorySettingsStore::ReadInt(const std::string& name, int defaultValue)
{
    auto found = values.find(name);
    return found == values.end() ? defaultValue : found->second;
}

void CMemorySettingsStore::WriteInt(const std::string& name, int value) { values[name] = value; }

std::string CMemorySettingsStore::ReadText(const std::string& name)
{
    auto found = texts.find(name);
    return found == texts.end() ? std::string() : found->second;
}

void CMemorySettingsStore::WriteText(const std::string& name, const std::string& value) { texts[name] = value; }
