/*
 * Checks each setting definition's name and default value, the section name, and that
 * CMemorySettingsStore gives defaults before any write and keeps written values, whether written
 * by definition or by name.
 */
#include <gtest/gtest.h>

#include <string>

#include "storage/settings_store.h"

namespace {

TEST(SettingsStore, ValueNamesAndDefaults)
{
    const struct {
        CSettingValue value;
        std::string name;
        int defaultValue;
    } cases[] = {
        {kDiscardDuplicates, "Discard duplicates", 1},
        {kForcePopCheck, "Force POP check", 0},
        {kPauseAfterUsers, "Pause after users", 0},
        {kPauseAmount, "Pause amount", 0},
        {kConnections, "Connections", 1},
    };
    // A fresh store has nothing written, so each Read must return the definition's default.
    CMemorySettingsStore store;
    for (const auto& c : cases) {
        EXPECT_EQ(c.value.name, c.name);
        EXPECT_EQ(store.Read(c.value), c.defaultValue) << c.name;
    }
    EXPECT_STREQ(kSettingsSection, "Settings");
}

TEST(SettingsStore, MemoryStoreKeepsWrittenValues)
{
    CMemorySettingsStore store;
    store.Write(kDiscardDuplicates, 0);
    // The value is written by its name string, so ReadInt with that exact string must see it.
    store.WriteInt("Pause amount", 250);
    EXPECT_EQ(store.Read(kDiscardDuplicates), 0);
    EXPECT_EQ(store.ReadInt("Pause amount", 0), 250);
    EXPECT_EQ(store.ReadInt("pause amount", -1), -1);   // names are exact
}

} // namespace
