// app/send_run.h: the objects that outlive a send run and the run itself, without any window.
// The main window and the window-less unattended run both drive a CSendContext; only how they
// show texts differs (message boxes, or standard error).
//
// A run: its preparation (run/run_preparation.h: the selection, the recipients, everything it
// refuses before any connection, and the secret it signs in with), then the log beside the list
// file when it exists, the transport (the secret taken, the POP3 login first when always checking,
// else once after a refused SMTP connection), deliver, quit. Every outcome comes back as a result
// and the text a message box would show; message boxes during the run (a log file that exists but
// cannot be opened) go through the user interface at once.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "delivery/preview_folder.h"
#include "delivery/progress.h"
#include "localmail/mapi_delivery.h"
#include "run/run_preparation.h"

// What a preview window shows of a run: the message as built for sending, and how many copies
// it makes of how many recipients each. A copy is read from the recipients when it is shown, so
// a run of a million copies costs no more than one.
struct CPreviewRun {
    CMailMessage message;
    std::string subject;   // as typed; the message's own may have become encoded words
    int copies = 0;
    int perCopy = 1;
};

// Copy `index` of a preview as its reader sees it: its recipients, the To line, the text filled
// in for its row, and its attachment paths. A recipient file that cannot be read any more leaves
// the recipients empty and says why in the text.
struct CPreviewedText {
    std::vector<std::string> recipients;
    std::string to;
    std::string text;
    std::vector<std::string> attachments;
    // An HTML or Markdown body: its HTML part as sent (UTF-8), and its inline images by
    // Content-ID; `text` is then its plain part. Empty for a plain body.
    std::string html;
    std::vector<std::pair<std::string, std::string>> images;
};

// Makes the Simple MAPI mailer for a run; a null result means no mail system is available.
using CMapiMailerFactory = std::function<std::unique_ptr<CMapiMailer>(std::string& failureText)>;

class CSendContext : public CRunPreparation {
public:
    CSendContext(CSettingsStore& settings, CUserInterface& ui, CProgressFactory progress = {},
                 const CPlatform& platform = SystemPlatform());
    ~CSendContext();
    CSendContext(const CSendContext&) = delete;
    CSendContext& operator=(const CSendContext&) = delete;

    // A run is recorded in a journal in journalFolder (journal.h).
    CSendResult Send(int selectedIndex, const std::string& toText, const CRunOptions& options = {});
    // Finishes the run of options.resume: the list file, the message and the recipients its
    // journal names, the copies it has no answer for.
    CSendResult Resume(const CRunOptions& options);

    // Composes every copy as Send would and writes it into `folder` (preview_folder.h): no log,
    // no connection, no POP3 login. Sent means the copies are there; the text says how many.
    CSendResult Preview(int selectedIndex, const std::string& toText, const std::string& folder);
    // The copies of the run, for a window to show: nothing is composed or sent.
    CSendResult CollectPreview(int selectedIndex, const std::string& toText, CPreviewRun& run);
    static CPreviewedText DescribeCopy(CPreviewRun& run, int index);

    // The bounce scan (bounce_scan.h) of the mailbox the settings name (scan_mailbox.h: the
    // loaded list's POP server unless "Bounce mailbox" says otherwise) against the do-not-send
    // list; false with `failure` when it stopped early (its text naming the mailbox's server, its
    // detail the cause), no secret could be had, or the list could not be read.
    bool ScanBounces(bool dryRun, struct CBounceSummary& summary, CFailure& failure);
    // While a scan reads: how many messages it has read (a window's display), and whether the
    // user asked it to stop.
    std::function<void(std::size_t read)> scanProgress;
    std::function<bool()> scanCancelled;

    // The log file beside a list file: the path without the file name's extension, then ".log".
    static std::string LogFileName(const std::string& listPath);

    CMapiMailerFactory mapiFactory;
    // With Sign-in 1 and no password command: an access token for the list file's user, fresh
    // enough for a run (or, with `expired`, a new one: the server said the last one had expired).
    // False with `failureText` when none can be had. Unset: a run with Sign-in 1 needs the command.
    CTokenSource tokenSource;
    // Where tokenSource's tokens live when it is unset: the desktop keyring.
    std::shared_ptr<class CTokenKeeper> tokenKeeper;
    // The longest wait for a sending limit a run takes, in milliseconds; a longer one ends it
    // with a temporary failure. Negative: any wait, as in the window, where Cancel ends it.
    std::int64_t longestWait = -1;
    // The waits while a run opens its connection (the password command, the connection, the
    // greeting, the sign-in) are shown in a display of the progress factory's from the first on,
    // whose Cancel ends them; the run's copies then go on in the same display. The window's.
    bool showOpening = false;

private:
    // Sends the loaded `message`, recorded in `journal` (already open); `run` says which copies
    // (all, or those a resumed journal has not settled).
    CSendResult Deliver(CMailMessage& message, class CJournal& journal, const CRunOptions& options, CRunSettings run);
    // The end of a delivered run: its journal ended (and named when worth resuming), the copies of
    // unknown fate and the refused list named, the recipients skipped counted.
    CSendResult EndRun(CSendResult result, CJournal& journal, const CMailMessage& message);
    // Send later (send_later_run.cpp): the wait for options.startAt, after which the limits are
    // counted again. False with the result to return when Cancel ended the wait or the limits
    // refuse; `journal` is the new run's (removed again when nothing was sent), or null for a
    // resumed run's, which is left as it was.
    bool AwaitStart(const CMailMessage& message, const CRunOptions& options, class CJournal* journal, CSendResult& refusal);
    // Opens the transport over `connections` connections: the carrier of the run, or null with
    // `failure` set to the text to show.
    CCarrier* OpenTransport(int connections, CFailure& failure);
    // The keyring and the tokens for TakeSecret (run_preparation.h): tokenSource, else the
    // keyring's through its module.
    CSecretSources SecretSources();
    // The keyring (tokenKeeper), its module loaded on first use; false with `failure` when it
    // cannot be.
    bool LoadKeeper(std::string& failure);
    // Connect, and once more with a new token when the server says the one from tokenSource expired.
    bool ConnectSmtp(int connections, CFailure& failure);

    // The opening's display (showOpening): made by the first wait, saying `textId`'s text (filled
    // with `server`), and told the text of each wait after; closed at the end of the run unless
    // the copies took it over (RunProgress).
    void ShowOpening(int textId, const std::string& server = {});
    void CloseOpening();
    // The opening's display follows the session's state; true once the user cancelled.
    bool WatchOpening();
    // The progress factory of the run's copies: the opening's display when there is one.
    CProgress* RunProgress(CProgress** ownerSlot, std::uint64_t total, int* cancelFlag, int textId);
    CProgress* opening = nullptr;
    int openingCancelled = 0;
    std::string openingSaid;

    CProgressFactory progressFactory;
    std::unique_ptr<CMailSystemCarrier> mailSystem;   // while a run over the local mail system lasts
};
