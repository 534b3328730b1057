// The bounce mailbox settings: each scheme with its port, the list file's POP server when the
// setting is empty, the user and folder defaults, and the settings a scan cannot use.
#include <gtest/gtest.h>

#include "imap/bounce_mailbox.h"
#include "storage/settings_store.h"

namespace {

// Each accepted form of the setting: the scheme picks protocol and security in any letter case,
// spaces around the setting are dropped, brackets come off an IPv6 host, and a missing or zero
// port takes the scheme's default (993 for imaps, 110 for both POP3 forms).
TEST(BounceMailbox, SchemesPortsAndDefaults)
{
    struct Case {
        std::string setting;
        MailboxProtocol protocol;
        ServerSecurity security;
        std::string host;
        int port;
    };
    using P = MailboxProtocol;
    using S = ServerSecurity;
    const Case cases[] = {
        {"imaps://mail.example.org", P::Imap, S::Tls, "mail.example.org", 993},
        {"IMAP+STARTTLS://mail.example.org:1143", P::Imap, S::StartTls, "mail.example.org", 1143},
        {"pop3s://[::1]:2995", P::Pop3, S::Tls, "::1", 2995},
        {"pop3+stls://pop.example.org", P::Pop3, S::StartTls, "pop.example.org", 110},
        {" pop3://pop.example.org ", P::Pop3, S::Plain, "pop.example.org", 110},
        {"imaps://mail.example.org:0", P::Imap, S::Tls, "mail.example.org", 993},
    };
    for (const Case& c : cases) {
        CMemorySettingsStore store;
        store.Write(kBounceMailbox, c.setting);
        CBounceMailbox mailbox;
        std::string failure;
        // The list file's POP server is passed but goes unused whenever the setting names a
        // server, so listPopServer stays false; user and folder fall back to "ann" and the default
        // folder name.
        ASSERT_TRUE(ReadBounceMailbox(store, "ann", "pop.list.example", mailbox, failure)) << c.setting << ": " << failure;
        EXPECT_FALSE(mailbox.listPopServer) << c.setting;
        EXPECT_EQ(mailbox.protocol, c.protocol) << c.setting;
        EXPECT_EQ(mailbox.security, c.security) << c.setting;
        EXPECT_EQ(mailbox.host, c.host) << c.setting;
        EXPECT_EQ(mailbox.port, c.port) << c.setting;
        EXPECT_EQ(mailbox.user, "ann");
        EXPECT_EQ(mailbox.folder, "Quillet Processed");
    }

    CMemorySettingsStore store;
    CBounceMailbox mailbox;
    std::string failure;
    // With no setting stored, the list file's POP server is used in its place and kept in setting.
    ASSERT_TRUE(ReadBounceMailbox(store, "ann", "pop3s://pop.list.example", mailbox, failure));
    EXPECT_TRUE(mailbox.listPopServer);
    EXPECT_EQ(mailbox.setting, "pop3s://pop.list.example");
    // The same mailbox object is read again: the stored user and folder override the defaults, and
    // sign-in 1 is accepted because imaps is secure.
    store.Write(kBounceMailbox, "imaps://mail.example.org");
    store.Write(kBounceMailboxUser, "bounces@example.org");
    store.Write(kBounceFolder, "Processed/Bounces");
    store.WriteInt(kSignIn.name, 1);
    ASSERT_TRUE(ReadBounceMailbox(store, "ann", "", mailbox, failure)) << failure;
    EXPECT_EQ(mailbox.user, "bounces@example.org");
    EXPECT_EQ(mailbox.folder, "Processed/Bounces");
    EXPECT_EQ(mailbox.Scheme(), "imaps");
}

// Settings refused with a failure text: no scheme, plain imap, a non-mailbox scheme or an empty
// host all read as an unknown scheme, and sign-in 1 with plain pop3 is refused for want of a
// secure connection.
TEST(BounceMailbox, SettingsAScanCannotUse)
{
    struct Case {
        std::string setting;
        int signIn;
        std::string failure;
    };
    const std::string schemes = ": use imaps, imap+starttls, pop3s, pop3+stls or pop3";
    const Case cases[] = {
        {"mail.example.org", 0, "The server setting mail.example.org names an unknown scheme" + schemes},
        {"imap://mail.example.org", 0, "The server setting imap://mail.example.org names an unknown scheme" + schemes},
        {"smtps://mail.example.org", 0, "The server setting smtps://mail.example.org names an unknown scheme" + schemes},
        {"imaps://", 0, "The server setting imaps:// names an unknown scheme" + schemes},
        {"pop3://pop.example.org", 1,
         "Signing in to the mailbox with OAuth 2.0 needs a secure connection, and pop3://pop.example.org asks for none: "
         "use imaps://, imap+starttls://, pop3s:// or pop3+stls://"},
    };
    for (const Case& c : cases) {
        CMemorySettingsStore store;
        store.Write(kBounceMailbox, c.setting);
        store.WriteInt(kSignIn.name, c.signIn);
        CBounceMailbox mailbox;
        std::string failure;
        // The empty list POP server keeps the stored setting itself under test.
        EXPECT_FALSE(ReadBounceMailbox(store, "ann", "", mailbox, failure)) << c.setting;
        EXPECT_EQ(failure, c.failure);
    }
}

} // namespace
