/*
 * Adds the app, desktop, UI and check texts to the string table, in that order.
 */
#include "register_texts.h"

#include "app_texts.h"
#include "check/check_texts.h"
#include "desktop_texts.h"
#include "ui_texts.h"

void RegisterTexts()
{
    RegisterAppTexts();
    RegisterDesktopTexts();
    RegisterUiTexts();
    RegisterCheckTexts();
}
