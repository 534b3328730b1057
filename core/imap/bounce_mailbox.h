// imap/bounce_mailbox.h: which mailbox the bounce scan reads, from the settings "Bounce mailbox",
// "Bounce mailbox user" and "Bounce folder" and the list file.
//
// The setting names a scheme: imaps (TLS from the first byte, port 993), imap+starttls (STARTTLS
// required, 143), pop3s (995), pop3+stls (STLS required, 110) or pop3 (plain, 110); schemes match
// without regard to case, an IPv6 address goes in brackets. Empty: the list file's POP server,
// as the scan always read. No other scheme, and no bare host name (which protocol would it be?):
// those are failures naming the setting. Signing in with OAuth needs a scheme with TLS.
#pragma once

#include <string>

#include "net/server_address.h"

class CSettingsStore;

enum class MailboxProtocol { Pop3, Imap };

struct CBounceMailbox {
    MailboxProtocol protocol = MailboxProtocol::Pop3;
    ServerSecurity security = ServerSecurity::Plain;
    bool listPopServer = true;   // the setting was empty: the list file's POP server and its rules
    std::string setting;         // as written, for the texts
    std::string host;
    int port = 0;
    std::string user;
    std::string folder;          // IMAP: where the messages dealt with go

    // "imaps", "pop3+stls", ...; the name the scan's memory knows the mailbox by.
    std::string Scheme() const;
};

// Reads the settings; `listUser` and `listPopServer` are the list file's. False with `failure`
// for a setting the scan cannot use.
bool ReadBounceMailbox(CSettingsStore& settings, const std::string& listUser, const std::string& listPopServer,
                       CBounceMailbox& mailbox, std::string& failure);
// The setting alone: false with `failure` when it names no scheme the scan speaks. With `oauth`,
// a scheme without TLS is refused too.
bool ParseBounceMailbox(const std::string& setting, bool oauth, CBounceMailbox& mailbox, std::string& failure);
