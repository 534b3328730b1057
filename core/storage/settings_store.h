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
// 0: the password dialogue; 1: OAuth 2.0 (OAUTHBEARER or XOAUTH2 with an access token, TLS only).
inline constexpr CSettingValue kSignIn{"Sign-in", 0};
// 1: the password lives in the desktop keyring for (SMTP server, user); the list file's is empty.
inline constexpr CSettingValue kKeyring{"Keyring", 0};
// A provider's limits for whichever SMTP server a run uses (sending_limits.h), each over a
// rolling window across every run to that server, counted from the journals; 0: no limit.
inline constexpr CSettingValue kCopiesPerMinute{"Copies per minute", 0};
inline constexpr CSettingValue kCopiesPerHour{"Copies per hour", 0};
inline constexpr CSettingValue kCopiesPerDay{"Copies per day", 0};
inline constexpr CSettingValue kRecipientsPerDay{"Recipients per day", 0};
// How often a copy refused with a 4xx, or lost with its connection, is tried again after growing
// pauses; 0: the first such failure ends the run.
inline constexpr CSettingValue kRetries{"Retries", 0};

// 1: Send in the window first checks the sender's and the recipients' domains in the DNS and asks
// before sending when something is amiss; an unattended run refuses to start on a FAIL.
inline constexpr CSettingValue kCheckBeforeSending{"Check before sending", 0};

// Text settings: a value stored as a string, empty by default.
struct CTextSettingValue {
    const char* name;
};
// Run through /bin/sh -c once per run: the first line of its output is the password (with
// OAuth sign-in, the access token). Empty: the list file's password.
inline constexpr CTextSettingValue kPasswordCommand{"Password command"};
// OAuth 2.0: the issuer (an https URL with a discovery document), the user's own client ID, the
// client secret some providers give desktop apps, and the scope asked for.
inline constexpr CTextSettingValue kOAuthIssuer{"OAuth issuer"};
inline constexpr CTextSettingValue kOAuthClient{"OAuth client"};
inline constexpr CTextSettingValue kOAuthSecret{"OAuth secret"};
inline constexpr CTextSettingValue kOAuthScope{"OAuth scope"};
// "HH:MM-HH:MM", local time: copies are handed over only inside it. Empty: any time.
inline constexpr CTextSettingValue kSendingHours{"Sending hours"};
// Where the bounce scan reads: "imaps://host[:port]", "imap+starttls://", "pop3s://",
// "pop3+stls://" or "pop3://" (empty: the list file's POP server); its user (empty: the list
// file's); the IMAP folder processed messages go to (empty: kDefaultBounceFolder).
inline constexpr CTextSettingValue kBounceMailbox{"Bounce mailbox"};
inline constexpr CTextSettingValue kBounceMailboxUser{"Bounce mailbox user"};
inline constexpr CTextSettingValue kBounceFolder{"Bounce folder"};
inline constexpr const char* kDefaultBounceFolder = "Quillet Processed";

// DKIM signing (mime/dkim_signer.h): the signing domain, the selector naming its public key, and
// the PEM private key's file. An empty key file: copies go unsigned.
inline constexpr CTextSettingValue kDkimDomain{"DKIM domain"};
inline constexpr CTextSettingValue kDkimSelector{"DKIM selector"};
inline constexpr CTextSettingValue kDkimKeyFile{"DKIM key file"};

inline constexpr const char* kSettingsSection = "Settings";

class CSettingsStore {
public:
    virtual ~CSettingsStore() = default;
    virtual int ReadInt(const std::string& name, int defaultValue) = 0;
    virtual void WriteInt(const std::string& name, int value) = 0;

    // Texts are bytes, as every stored text; a store that keeps none reads them empty.
    virtual std::string ReadText(const std::string&) { return {}; }
    virtual void WriteText(const std::string&, const std::string&) {}

    int Read(const CSettingValue& value) { return ReadInt(value.name, value.defaultValue); }
    std::string Read(const CTextSettingValue& value) { return ReadText(value.name); }
    void Write(const CTextSettingValue& value, const std::string& text) { WriteText(value.name, text); }
    void Write(const CSettingValue& value, int number) { WriteInt(value.name, number); }
};

// Keeps the values in memory: for tests and for runs that must not touch the user's settings.
class CMemorySettingsStore : public CSettingsStore {
public:
    int ReadInt(const std::string& name, int defaultValue) override;
    void WriteInt(const std::string& name, int value) override;
    std::string ReadText(const std::string& name) override;
    void WriteText(const std::string& name, const std::string& value) override;

    std::map<std::string, int> values;
    std::map<std::string, std::string> texts;
};
