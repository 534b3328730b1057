/*
 * Builds the mailbox a bounce scan reads from, IMAP or POP3 according to the settings, and
 * implements the POP3 kind. The POP3 mailbox reads every message in order through Retr into the
 * sink and marks disposed ones with DELE. It counts them as gone only once QUIT succeeds, and
 * Abandon after any mark drops the connection instead, so the server undoes the marks.
 * ChooseScanMailbox reads the bounce mailbox settings, obtains the secret the way a send run
 * would, and builds the matching kind.
 */
#include "bounces/scan_mailbox.h"

#include <algorithm>

#include "bounces/bounce_texts.h"
#include "imap/bounce_mailbox.h"
#include "imap/imap_wire.h"
#include "imap/mailbox_memory.h"
#include "net/mailbox_texts.h"
#include "platform/text.h"
#include "pop3/pop3_mailbox.h"
#include "pop3/pop3_session.h"
#include "signin/password_command.h"
#include "storage/settings_store.h"

namespace {

class CPop3ScanMailbox : public CScanMailbox {
public:
    // owned is null when the caller lends the session; either way session refers to the one used.
    CPop3ScanMailbox(CPop3Session& session, std::unique_ptr<CPop3Session> owned, std::function<bool()> cancelled = {})
        : owned(std::move(owned)), session(session), mailbox(session), cancelled(std::move(cancelled))
    {
    }

    bool Open(bool) override
    {
        // A message line longer than 16 times this cannot be read (the connection is given up),
        // so the scan takes lines of up to 16 MiB, keeping at most 1 MiB of one.
        CTransportLimits limits = session.Channel().Limits();
        // Only raises the reply limit, never lowering one that is already larger.
        limits.maxReplyBytes = std::max<std::size_t>(limits.maxReplyBytes, 1024 * 1024);
        session.SetLimits(limits);
        if (session.Login())
            return true;
        // A sign-in failure that already names the mailbox is kept as it is; any other gets the
        // server named by Fail.
        if (!session.FailureNamesMailbox())
            return Fail(session.Failure());
        failure = session.Failure();
        return false;
    }

    bool Read(CScanSink& sink, bool& more) override
    {
        more = false;
        std::size_t count = 0;
        std::uint64_t size = 0;
        if (!mailbox.Stat(count, size))
            return Fail(mailbox.Failure());
        // Messages are numbered from 1 to the STAT count, and that number is the id later passed
        // to Dispose.
        for (std::size_t number = 1; number <= count; ++number) {
            // Between messages: what was read so far is judged and kept, nothing deleted.
            if (cancelled && cancelled()) {
                failure = CFailure::Final(MailboxText(kTextImapCancelled));
                return false;
            }
            sink.Begin();
            if (!mailbox.Retr(number, [&](std::string_view line) { sink.Line(line); }))
                return Fail(mailbox.Failure());
            sink.End(static_cast<std::uint32_t>(number));
        }
        return true;
    }

    bool Dispose(const std::vector<std::uint32_t>& ids) override
    {
        for (const std::uint32_t number : ids) {
            // Set before the DELE, so that even a failed one makes Abandon drop the connection
            // rather than send QUIT.
            marked = true;
            if (!mailbox.Dele(number))
                return Fail(mailbox.Failure());
        }
        // Only pending: deletions take effect at QUIT, so Disposed stays zero until Close
        // succeeds.
        pending += ids.size();
        return true;
    }

    bool Close() override
    {
        if (!session.Quit())
            return Fail(session.Failure());
        disposed = pending;
        return true;
    }

    void Abandon() override
    {
        if (!marked) {
            session.Quit();
            return;
        }
        // Marks are undone by a session that ends without QUIT: close it unquit.
        session.Channel().Close();
        session.loggedIn = 0;
    }

    ScanDisposal Disposal() const override { return ScanDisposal::Deleted; }
    std::size_t Disposed() const override { return disposed; }
    const CFailure& Failure() const override { return failure; }

private:
    // `why` with the server named: the POP3 texts name none.
    bool Fail(CFailure why)
    {
        // A host holding ':' is bracketed before the port, so ::1 and 110 give [::1]:110.
        const std::string& host = session.GetHost();
        const std::string server =
            (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(session.GetPort());
        // A temporary failure with no code and no detail reads as a lost connection; any other has
        // its text wrapped with the server named.
        why.text = why.temporary && why.code == 0 && why.detail.empty() ? MailboxText(kTextImapLost, server)
                                                                        : BounceText(kTextBounceMailboxFailed, server, why.text);
        failure = std::move(why);
        return false;
    }

    std::unique_ptr<CPop3Session> owned;
    CPop3Session& session;
    CPop3Mailbox mailbox;
    std::function<bool()> cancelled;
    CFailure failure;
    bool marked = false;
    std::size_t pending = 0;
    std::size_t disposed = 0;
};

// The secret a send run would sign in with (see the top of the header).
bool TakeScanSecret(CSettingsStore& settings, const CMailboxSignIn& signIn, bool oauth, const std::string& mailbox,
                    std::string& secret, CFailure& failure)
{
    std::string text;
    // A configured password command comes before OAuth and every stored password.
    const std::string command = settings.Read(kPasswordCommand);
    bool taken = true;
    if (!command.empty()) {
        taken = RunPasswordCommand(command, secret, text);
    } else if (oauth) {
        taken = signIn.token && signIn.token(secret, text);
        // With no token source the failure text names the mailbox.
        if (!signIn.token)
            text = BounceText(kTextBounceNoToken, mailbox);
    } else {
        secret = signIn.password;
        bool found = false;
        std::string kept;
        // The keyring is asked only when its setting is 1; a keyring error fails the lookup, while
        // an empty keyring keeps signIn's password.
        if (settings.Read(kKeyring) == 1 && signIn.keyringPassword) {
            taken = signIn.keyringPassword(kept, found, text);
            // Nothing kept yet: the list file's password, as before the setting was on.
            if (taken && found)
                secret = std::move(kept);
        }
    }
    if (!taken)
        failure = CFailure::Final(text);
    return taken;
}

} // namespace

std::unique_ptr<CScanMailbox> MakePop3ScanMailbox(CPop3Session& session)
{
    return std::make_unique<CPop3ScanMailbox>(session, nullptr);
}

std::unique_ptr<CScanMailbox> ChooseScanMailbox(CSettingsStore& settings, const CMailboxSignIn& signIn,
                                                CUserInterface* events, std::function<bool()> cancelled,
                                                CFailure& failure)
{
    CBounceMailbox mailbox;
    std::string text;
    if (!ReadBounceMailbox(settings, signIn.user, signIn.popServer, mailbox, text)) {
        failure = CFailure::Final(text);
        return nullptr;
    }
    // A kSignIn of 1 makes both the secret lookup and the sign-in use OAuth.
    const bool oauth = settings.Read(kSignIn) == 1;
    std::string secret;
    if (!TakeScanSecret(settings, signIn, oauth, mailbox.setting, secret, failure))
        return nullptr;
    if (mailbox.protocol == MailboxProtocol::Imap) {
        CImapLogin login;
        login.security = mailbox.security;
        login.host = mailbox.host;
        login.port = mailbox.port;
        login.user = mailbox.user;
        login.secret = std::move(secret);
        login.oauth = oauth;
        return MakeImapScanMailbox(login, mailbox.folder, CMailboxMemory::DefaultPath(), events, std::move(cancelled));
    }
    auto session = std::make_unique<CPop3Session>(std::nullopt, CPop3Session::kDefaultPort, mailbox.user, secret, events);
    // signIn's POP3 port is passed only when the mailbox is the list's own POP3 server, and 0
    // otherwise.
    session->SetServer(mailbox.setting, mailbox.listPopServer ? signIn.popPort : 0);
    session->SetOAuth(oauth);
    // The reference is taken before the session is moved into the mailbox, which then owns it and
    // works through the reference.
    CPop3Session& borrowed = *session;
    return std::make_unique<CPop3ScanMailbox>(borrowed, std::move(session), std::move(cancelled));
}
