// storage/settings_store.h: the per-user integer settings and the store that keeps them.
// The store's medium and its section ("Settings") are the implementation's business; the core
// only reads an integer with a default and writes one. Every value name and default is here.
#pragma once

#include <map>
#include <string>

struct CSettingValue {
    const char* name;
    int defaultValue;
};

// Nonzero: repeated recipient addresses of one send run are dropped.
inline constexpr CSettingValue kDiscardDuplicates{"Discard duplicates", 1};
// Nonzero: log in to the POP server before every SMTP send.
inline constexpr CSettingValue kForcePopCheck{"Force POP check", 0};
// Pause after every this many copies sent; 0 never pauses. Set only from outside the program.
inline constexpr CSettingValue kPauseAfterUsers{"Pause after users", 0};
// Length of each pause in milliseconds. Set only from outside the program.
inline constexpr CSettingValue kPauseAmount{"Pause amount", 0};
// Nonzero: every copy carries a Message-ID and an RFC 5322 Date line, and a personalized copy's
// custom header lines are filled in from its row. Offered in the settings dialog.
inline constexpr CSettingValue kModernHeaders{"Modern headers", 0};
// Nonzero: each run's envelope sender is "local+q-TAG@domain" (VERP, RFC 5233 subaddress), TAG its
// journal's name, so a bounce that quotes nothing of the copy still names its run.
inline constexpr CSettingValue kVerp{"VERP", 0};
// How many connections a send run opens to the SMTP server, 1 to kMaxConnections.
inline constexpr CSettingValue kConnections{"Connections", 1};
inline constexpr int kMaxConnections = 8;

inline constexpr const char* kSettingsSection = "Settings";

class CSettingsStore {
public:
    virtual ~CSettingsStore() = default;
    virtual int ReadInt(const std::string& name, int defaultValue) = 0;
    virtual void WriteInt(const std::string& name, int value) = 0;

    int Read(const CSettingValue& value) { return ReadInt(value.name, value.defaultValue); }
    void Write(const CSettingValue& value, int number) { WriteInt(value.name, number); }
};

// Keeps the values in memory: for tests and for runs that must not touch the user's settings.
class CMemorySettingsStore : public CSettingsStore {
public:
    int ReadInt(const std::string& name, int defaultValue) override;
    void WriteInt(const std::string& name, int value) override;

    std::map<std::string, int> values;
};
