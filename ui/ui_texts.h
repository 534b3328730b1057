// ui/ui_texts.h: puts the dialogs' and the about box's numbered texts into the string table. The
// program calls it once at start-up (RegisterTexts in app/), before any dialog can ask for a text.
#pragma once

void RegisterUiTexts();
