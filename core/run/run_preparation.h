// run/run_preparation.h: what every mode of a run (send, resume, preview, check, the bounce scan,
// send later) prepares before any connection, in one place: the list file and its servers handed
// to the sessions, the selected definition loaded and its recipients expanded, the do-not-send
// list, the DKIM signer and the unsubscribe key, the provider's limits counted against the
// journals, the files a later start needs, and the journal header of a new run or the plan of a
// resumed one. Each step either succeeds or leaves the refusal a caller shows; nothing is
// connected, sent or written before all of them passed.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "check/send_check.h"
#include "delivery/sending_limits.h"
#include "message/mail_message.h"
#include "net/failure.h"
#include "platform/platform.h"
#include "platform/user_interface.h"
#include "pop3/pop3_session.h"
#include "smtp/smtp_lanes.h"
#include "storage/settings_store.h"

struct CJournalContent;
struct CJournalHeader;
struct CJournalSource;
struct CResumePlan;

enum class SendOutcome {
    Sent,       // "Message Sent Successfully"
    Refused,    // nothing selected or no To text: the window stays as it is
    Failed,     // the run stopped or failed; the text says why
};

struct CSendResult {
    CSendResult() = default;
    CSendResult(SendOutcome outcome, std::string text) : outcome(outcome), text(std::move(text)) {}
    explicit CSendResult(CFailure why)
        : outcome(SendOutcome::Failed), text(why.text), temporary(why.temporary), failure(std::move(why))
    {
    }

    SendOutcome outcome = SendOutcome::Failed;
    std::string text;
    // A failure that may pass (a 4xx answer, a lost connection, a time limit): trying again later,
    // with the run's journal, may send the rest.
    bool temporary = false;
    CFailure failure;      // of a failed run: its reply code, enhanced status and text
    std::string journal;   // the run's journal, once some copy of it went out
    std::size_t skipped = 0;   // recipients left out: on the do-not-send list
};

// What a run does besides sending every copy of the selection.
struct CRunOptions {
    int limit = 0;              // only the first copies (0: all)
    std::string testTo;         // the first copy alone, to this address
    std::string resume;         // the journal of a run to finish
    bool resendUnknown = false; // copies whose fate is unknown go again: a resume's, and a retry's
    // Send later: the wall-clock time (ms since the epoch) the run starts at, checked at once and
    // waited for before its first connection; 0 starts at once.
    std::int64_t startAt = 0;
};

// An OAuth access token for the list file's user, fresh enough for a run (or, with `expired`, a
// new one: the server said the last one had expired); false with `failure` when none can be had.
using CTokenSource = std::function<bool(bool expired, std::string& token, std::string& failure)>;

// Where a run's secret comes from besides the list file and the password command: the desktop
// keyring and OAuth, which live in a module of the program's own.
struct CSecretSources {
    // Makes the two below usable; false with `failure`. Asked first, and only when the settings
    // want the keyring or OAuth without a password command.
    std::function<bool(std::string& failure)> open;
    // The password kept for the list file's SMTP server and user; `found` false when none is.
    std::function<bool(std::string& password, bool& found, std::string& failure)> keyringPassword;
    // The run's token source.
    std::function<CTokenSource()> tokens;
};

class CRunPreparation {
public:
    // The sessions report progress through `progress` once a run opens them.
    CRunPreparation(CSettingsStore& settings, CUserInterface& ui, const CPlatform& platform,
                    CProgressFactory progress = {});

    // Loads the list file (the default one when `listName` is empty) and hands the servers and
    // the login to the sessions.
    void LoadList(const std::string& listName);
    // Gives the sessions the connection settings (after loading, or after the settings dialog).
    void ApplyConnectionSettings();

    // The names the message combo shows, in list order.
    std::vector<std::string> MessageNames() const;
    // The first entry whose name begins with `prefix`, ASCII case ignored; -1 when none does.
    int FindByPrefix(const std::string& prefix) const;

    // The selected definition of a new run to `toText`, loaded from its file with its recipients
    // expanded, the do-not-send list applied, signer and keys loaded (the test copy alone with
    // options.testTo), its limits counted and, for a later start, its files checked; false with
    // the refusal otherwise.
    bool PrepareSend(int selectedIndex, const std::string& toText, const CRunOptions& options, CMailMessage& message,
                     CSendResult& refusal);
    // The header of the journal of the run PrepareSend prepared.
    CJournalHeader NewJournalHeader(const CMailMessage& message, const std::string& toText) const;

    // What resuming the run of `journalPath` (read into `content`) would send, by PlanResume
    // (journal.h), with the definition loaded into `message`; false with `refusal` when the run
    // cannot be resumed (its message is not in the list, or its files or copy size changed).
    bool PlanResume(const std::string& journalPath, const CJournalContent& content, bool resendUnknown,
                    CMailMessage& message, CResumePlan& plan, CSendResult& refusal);
    // The limits and a later start's files of a resumed run planned by PlanResume.
    bool PrepareResumed(CMailMessage& message, const CRunOptions& options, CSendResult& refusal);

    // The selected definition loaded and its recipients expanded as a run takes them; false with
    // the refusal. `withSigner` false leaves the DKIM key alone (the check judges the file itself).
    bool LoadRun(int selectedIndex, const std::string& toText, CMailMessage& message, CSendResult& refusal,
                 bool withSigner = true);
    // What the check before sending needs of the settings and the list file.
    CCheckSettings CheckSettings() const;

    // The provider's limits and the retries of the user's settings for a run of `message`, with
    // the journals' hand-overs to the SMTP server counted into `ledger` when a limit is set;
    // false with the refusal when a value cannot be read, no copy of the run could ever go, or
    // the journals cannot be counted. Nothing is connected or written before.
    bool TakeLimits(const CMailMessage& message, CSendResult& refusal);
    // The server the limits count for ("host:port"); empty for the local mail system.
    std::string LimitedServer() const;
    // The run's settings as the user set them.
    CRunSettings RunSettings() const;

    // The sessions' password (or token) for a run: the password command's first line when one is
    // set ("Password command", run on the SMTP session's loop after `gettingPassword` is told,
    // ended when `*cancelled` becomes nonzero), else a token with "Sign-in" 1, else the keyring's
    // password with "Keyring" 1 when it keeps one, else the list file's. False with `failure`.
    bool TakeSecret(const CSecretSources& sources, const std::function<void()>& gettingPassword, int* cancelled,
                    CFailure& failure);

    CMessageList messageList;
    CSmtpLanes smtpSession;
    CPop3Session popSession;
    int useMapi = 0;
    int alwaysCheckPop = 0;
    int discardDuplicates = 1;
    std::string smtpServer;
    std::string popServer;
    std::string userName;
    std::string password;
    std::string journalFolder;
    std::string doNotSendPath;   // the do-not-send list every run is checked against

protected:
    // True, with the text to show, when nothing is selected or the To text is empty.
    bool Refuse(int selectedIndex, const std::string& toText, CSendResult& refusal) const;
    bool LoadMessage(int selectedIndex, const std::string& toText, CMailMessage& message, CSendResult& refusal,
                     bool withSigner);
    // The DKIM signer of the user's settings into message.signer (none without a key file);
    // false with the refusal when the settings cannot sign.
    bool LoadSigner(CMailMessage& message, CSendResult& refusal);
    // Takes the addresses on the do-not-send list out of the loaded message's recipients, into
    // `skipped`; false with the text to show when the list cannot be read.
    bool SkipListed(CMailMessage& message, CSendResult& refusal);
    // The recipients skipped, as a source of the copies: a journal of a run that skipped some
    // names the list with a digest of exactly those.
    void AddSkipped(std::vector<CJournalSource>& sources) const;
    bool TakeCommandSecret(const std::string& command, const std::function<void()>& gettingPassword, int* cancelled,
                           CFailure& failure);
    // Send later: the files the copies need, checked now rather than at the start.
    bool CheckBeforeStart(CMailMessage& message, const CRunOptions& options, CSendResult& refusal);

    // The token source of the run TakeSecret prepared, when its token came from one.
    CTokenSource runTokenSource;
    bool tokenFromSource = false;

    std::vector<std::string> skipped;         // of the message loaded last
    std::unique_ptr<CSendingLedger> ledger;   // of the run being set up; null without limits
    int retries = 0;

    CSettingsStore& settings;
    CUserInterface& ui;
    const CPlatform& platform;   // the journal's clock
};

// The POP server's port when its setting names none: QUILLET_POP3_PORT moves it for a test
// server or a tunnel; else 0, the scheme's own (110, or 995 for pop3s).
int PopPort();
