/*
 * Registers the dialog texts first, then the about box texts.
 */
#include "ui_texts.h"

#include "about_texts.h"
#include "dialog_texts.h"

void RegisterUiTexts()
{
    AddDialogTexts();
    AddAboutTexts();
}
