// platform/user_interface.h: what the core asks of the user interface. app/ implements it with
// Qt; an unattended run without a display prints to standard error; tests record the calls.
#pragma once

#include <string>

class CUserInterface {
public:
    virtual ~CUserInterface() = default;
    // A message box with the program title as caption and an OK button.
    virtual void ShowMessage(const std::string& text) = 0;
    // The open-file dialog for a file that must exist. Returns false on Cancel; on OK `path`
    // receives the chosen file. `filter` is the dialog's filter text (string 2138).
    virtual bool ChooseExistingFile(std::string& path, const std::string& filter) = 0;
    // Lets pending window events run while a socket waits.
    virtual void ProcessEvents() {}
};

// No window: messages are dropped, dialogs are cancelled. For callers that have nobody to ask.
class CSilentUserInterface : public CUserInterface {
public:
    void ShowMessage(const std::string&) override {}
    bool ChooseExistingFile(std::string&, const std::string&) override { return false; }
};
