// app/console_ui.h: the user interface of a run without a window. Message boxes become lines on
// standard error, a question for a missing file is answered with Cancel (naming the file), and
// progress is drawn on standard error when it is a terminal.
#pragma once

#include <cstdint>
#include <string>

#include "platform/user_interface.h"
#include "delivery/progress.h"

class CConsoleUserInterface : public CUserInterface {
public:
    void ShowMessage(const std::string& text) override;
    bool ChooseExistingFile(std::string& path, const std::string& filter) override;
};

// Progress on standard error, or nothing when it is not a terminal.
CProgressFactory ConsoleProgressFactory();

// Writes "quillet: " and `text` on a line of its own to standard error.
void PrintError(const std::string& text);
