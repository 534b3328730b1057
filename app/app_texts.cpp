/*
 * Supplies the English wording of the main window's, progress dialog's and command line's texts,
 * keyed by the numbers declared in app_texts.h, and hands the whole table to the shared string
 * table in one call. The number stands first in each entry and the wording second. Placeholders
 * such as %1 to %4 stay in the wording as written; they are filled by the code that loads a text,
 * not here.
 */
#include "app_texts.h"

#include <iterator>

#include "platform/text.h"

namespace {

// Entries need not follow number order. Adjacent literals, as in the usage and help texts, join
// into one string that keeps its own line breaks. The numbered placeholders must match what
// callers fill: the resume offer takes %1 to %4, the progress line %1 of %2, and the journal hint
// uses %1 twice, so both places get the same path. Singular and plural buttons are separate
// entries rather than one text with a count, and an ampersand before a letter marks that letter as
// the control's keyboard shortcut in the Qt window.
const CTextEntry kTexts[] = {
    {kTextToLabel, "To:"},
    {kTextSelectMessageLabel, "Select &Message"},
    {kTextSettingsButton, "Se&ttings"},
    {kTextSendButton, "Send"},
    {kTextDoneButton, "Done"},
    {kTextPreviewButton, "&Preview"},
    {kTextProgressCaption, "Processing"},
    {kTextCancelButton, "Cancel"},
    {kTextNoMailSystem, "The local mail system is not available: MAPI32.DLL is missing or incomplete. Nothing was sent."},
    {kTextNoDisplay, "No display is available: give a list file, the recipients and a message name to send without a window."},
    {kTextNoWindowModule, "The window cannot be opened: %1"},
    {kTextUsage, "usage: quillet [--preview FOLDER] [--limit N] [--test-to ADDRESS] [--at TIME] [--] [LISTFILE [RECIPIENTS MESSAGENAME]]\n"
                 "       quillet --resume JOURNAL [--resend-unknown] [--at TIME]\n"
                 "       quillet --check LISTFILE RECIPIENTS MESSAGENAME\n"
                 "       quillet --help | --version"},
    {kTextCommandLineAbout,
     "Sends a saved message definition of LISTFILE to RECIPIENTS: one copy per batch\n"
     "of recipients, or one personalized copy per row of a recipient table. With\n"
     "recipients and a message name it sends without asking and exits; otherwise it\n"
     "opens the window on LISTFILE."},
    {kTextOptionHelp, "Show this help and exit."},
    {kTextOptionVersion, "Show the version and exit."},
    {kTextOptionPreview, "Write every copy into FOLDER (new or empty) instead of sending it."},
    {kTextArgumentList, "The list file: the server settings and the message definitions."},
    {kTextArgumentRecipients,
     "Addresses separated by \",\" or \";\", or the path of a recipient list or table (any text holding \"/\")."},
    {kTextArgumentMessage, "The message definition to send: its name, or the first one that begins so."},
    {kTextJournalUnknownFate, "Copy %1 may or may not have arrived: its end of data went out and no answer came. It is not sent again (--resend-unknown sends it)."},
    {kTextJournalNothingLeft, "Every copy of the run in %1 was taken already: nothing was sent."},
    {kTextRefusedListWritten, "The refused recipients are listed in %1, ready to be given as the recipients of a new run."},
    {kTextOptionLimit, "Send only the first N copies."},
    {kTextOptionTestTo, "Send the first copy (the first table row's text and attachments) to ADDRESS only."},
    {kTextOptionResume, "Finish the run recorded in JOURNAL: send exactly the copies it has no answer for."},
    {kTextOptionResendUnknown, "Send again the copies whose fate is unknown: with --resume, and by Retries in a run."},
    {kTextBadLimit, "--limit takes a number of copies above 0."},
    {kTextResumeOffer, "The last run of %1 to %2 ended before every copy was sent (%3 copies accepted; "
                       "journal %4).\n\nResume sends only the copies it has no answer for; Send to everyone again starts "
                       "the run anew, to every recipient; Cancel sends nothing."},
    {kTextProgressCopy, "Copy %1 of %2"},
    {kTextFinishingCopy, "Canceled: finishing copy %1 of %2\xE2\x80\xA6"},
    {kTextCanceledSummary, "Copies accepted: %1. Copies left: %2; Send offers to resume them."},
    {kTextCanceledNoneLeft, "Copies accepted: %1."},
    {kTextGettingPassword, "Getting the password\xE2\x80\xA6"},
    {kTextConnectingTo, "Connecting to %1\xE2\x80\xA6"},
    {kTextAwaitingGreeting, "Connected to %1: waiting for its greeting\xE2\x80\xA6"},
    {kTextSigningInTo, "Signing in to %1\xE2\x80\xA6"},
    {kTextResumeButton, "Resume (%1 copies left)"},
    {kTextResumeButtonOne, "Resume (1 copy left)"},
    {kTextSendAgainButton, "Send to everyone again"},
    {kTextResumeImpossible, "The last run of %1 to %2 ended before every copy was sent, and cannot be resumed: %3"
                            "\n\nSend to everyone again starts the run anew, to every recipient; Cancel sends nothing."},
    {kTextTestCopyAddress, "Send the first copy, with the first row's text and attachments, to this address only:"},
    {kTextJournalResumeHint, "The run is recorded in %1: quillet --resume %1 sends the copies not yet taken."},
    {kTextHelpMore,
     "\nOptions end at the first token or at \"--\". Exit status: 0 sent, 2 not sent, 75 not sent\n"
     "for a reason that may pass (a 4xx answer, a lost connection, a time limit): resume later.\n"
     "See quillet(1) for the settings, the server schemes and the environment."},
    {kTextAttachmentSkipped, "%1 was not found: the attachment is skipped."},
    {kTextPreviewWritten, "Copies written: %1, into %2. Nothing was sent."},
    {kTextDoNotSendButton, "Do-not-send &list\xE2\x80\xA6"},
    {kTextListAdd, "&Add\xE2\x80\xA6"},
    {kTextListAddPrompt, "The address no copy may go to:"},
    {kTextListRemoveAsk, "Take %1 off the do-not-send list? Runs will send to it again."},
};

} // namespace

// There is no guard here, unlike RegisterDesktopTexts, so each call hands the same entries over
// again.
void RegisterAppTexts()
{
    // std::size counts the entries at compile time, so a new row in kTexts needs no other change.
    // The table has static storage, so the pointer passed stays valid for the whole run.
    AddTexts(kTexts, std::size(kTexts));
}
