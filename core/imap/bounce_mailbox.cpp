/*
 * Turns the bounce mailbox settings into a CBounceMailbox. ReadBounceMailbox fills in the user and
 * folder, falling back when each is empty. It then either keeps the list file's POP server, when
 * the mailbox setting is empty, or hands the setting to ParseBounceMailbox. That function matches
 * the text before "://" against kSchemes and reads host and port from the rest. Scheme() maps
 * protocol and security back through the same table.
 */
#include "imap/bounce_mailbox.h"

#include "net/mailbox_texts.h"
#include "platform/bytes.h"
#include "platform/text.h"
#include "storage/settings_store.h"

namespace {

struct CScheme {
    const char* name;
    MailboxProtocol protocol;
    ServerSecurity security;
    int port;
};
// Each protocol and security pair appears in one row only, so Scheme() finds at most one name;
// IMAP without TLS has no row.
constexpr CScheme kSchemes[] = {
    {"imaps", MailboxProtocol::Imap, ServerSecurity::Tls, 993},
    {"imap+starttls", MailboxProtocol::Imap, ServerSecurity::StartTls, 143},
    {"pop3s", MailboxProtocol::Pop3, ServerSecurity::Tls, 995},
    {"pop3+stls", MailboxProtocol::Pop3, ServerSecurity::StartTls, 110},
    {"pop3", MailboxProtocol::Pop3, ServerSecurity::Plain, 110},
};

} // namespace

std::string CBounceMailbox::Scheme() const
{
    for (const CScheme& scheme : kSchemes)
        if (scheme.protocol == protocol && scheme.security == security)
            return scheme.name;
    // Reached only for IMAP with Plain security, which ParseBounceMailbox never sets.
    return "pop3";
}

bool ParseBounceMailbox(const std::string& setting, bool oauth, CBounceMailbox& mailbox, std::string& failure)
{
    std::string text = setting;
    Trim(text);
    mailbox.setting = text;
    const std::size_t mark = text.find("://");
    const CScheme* found = nullptr;
    // With no "://" nothing matches; the whole prefix must equal a name, so "pop3s" never matches
    // the "pop3" row.
    for (const CScheme& scheme : kSchemes)
        if (mark != std::string::npos && EqualsNoCase(std::string_view(text).substr(0, mark), scheme.name))
            found = &scheme;
    if (!found) {
        failure = FillText(kTextUnknownScheme, text, MailboxText(kTextMailboxSchemes));
        return false;
    }
    // The rest is a server as the other server settings write it, without a copy size.
    const CServerAddress address = ParseServerAddress("pop3s://" + text.substr(mark + 3), ServerProtocol::Pop3);
    if (address.host.empty()) {
        failure = FillText(kTextUnknownScheme, text, MailboxText(kTextMailboxSchemes));
        return false;
    }
    if (oauth && found->security == ServerSecurity::Plain) {
        failure = MailboxText(kTextMailboxOAuthNeedsTls, text);
        return false;
    }
    mailbox.protocol = found->protocol;
    mailbox.security = found->security;
    mailbox.host = address.host;
    mailbox.port = address.port > 0 && address.port < 65536 ? address.port : found->port;
    mailbox.listPopServer = false;
    return true;
}

bool ReadBounceMailbox(CSettingsStore& settings, const std::string& listUser, const std::string& listPopServer,
                       CBounceMailbox& mailbox, std::string& failure)
{
    // Cleared first, so nothing from an earlier read survives a failure or the empty case.
    mailbox = {};
    std::string user = settings.Read(kBounceMailboxUser);
    Trim(user);
    mailbox.user = user.empty() ? listUser : user;
    std::string folder = settings.Read(kBounceFolder);
    Trim(folder);
    mailbox.folder = folder.empty() ? kDefaultBounceFolder : folder;
    std::string setting = settings.Read(kBounceMailbox);
    Trim(setting);
    if (setting.empty()) {
        // As before: the POP server, its scheme and port as the POP3 session reads them.
        mailbox.setting = listPopServer;
        mailbox.listPopServer = true;
        mailbox.protocol = MailboxProtocol::Pop3;
        return true;
    }
    return ParseBounceMailbox(setting, settings.Read(kSignIn) == 1, mailbox, failure);
}
