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
        {kTextUsage, "usage: quillet [--preview FOLDER] [LISTFILE [RECIPIENTS MESSAGENAME]]"},
        {kTextAttachmentSkipped, "%1 was not found: the attachment is skipped."},
        {kTextPreviewWritten, "Copies written: %1, into %2. Nothing was sent."},
    };
    AddTexts(kTexts, std::size(kTexts));
}
