#include "app_texts.h"

#include <iterator>

#include "platform/text.h"

void RegisterAppTexts()
{
    static const CTextEntry kTexts[] = {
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
        {kTextUsage, "usage: quillet [--preview FOLDER] [--] [LISTFILE [RECIPIENTS MESSAGENAME]]\n"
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
        {kTextHelpMore,
         "\nOptions end at the first token or at \"--\". Exit status: 0 sent, 2 not sent.\n"
         "See quillet(1) for the settings, the server schemes and the environment."},
        {kTextAttachmentSkipped, "%1 was not found: the attachment is skipped."},
        {kTextPreviewWritten, "Copies written: %1, into %2. Nothing was sent."},
    };
    AddTexts(kTexts, std::size(kTexts));
}
