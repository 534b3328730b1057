#include "console_ui.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "app_texts.h"
#include "platform/text.h"

namespace {

class CConsoleProgress : public CProgress {
public:
    CConsoleProgress(CProgress** ownerSlot, std::uint64_t total, std::string text)
        : ownerSlot(ownerSlot), total(total), text(std::move(text))
    {
        Draw(0);
    }

    void SetProgress(std::uint64_t value) override { Draw(ProgressPosition(value, total)); }

    // A wait gets a line of its own; the bar goes on beneath it. A wait that counts down says so
    // again on the same line: up one from the bar, cleared, written over.
    void SetWaiting(const std::string& wait) override
    {
        if (wait.empty()) {
            waitShown = false;
            return;
        }
        std::fprintf(stderr, waitShown ? "\r\x1b[K\x1b[A\r\x1b[K%s\n" : "\n%s\n", wait.c_str());
        waitShown = true;
        const int position = std::max(shown, 0);
        shown = -1;
        Draw(position);
    }

    void Close() override
    {
        Draw(200);
        std::fputc('\n', stderr);
        if (ownerSlot)
            *ownerSlot = nullptr;
        delete this;
    }

private:
    void Draw(int position)
    {
        // Redrawing on every recipient would flood a slow terminal; a step of half a percent is plenty.
        if (position == shown)
            return;
        shown = position;
        std::fprintf(stderr, "\r%s %3d%%", text.c_str(), position / 2);
        std::fflush(stderr);
    }

    CProgress** ownerSlot;
    std::uint64_t total;
    std::string text;
    int shown = -1;
    bool waitShown = false;   // the line above the bar is a wait's
};

} // namespace

void PrintError(const std::string& text)
{
    std::fprintf(stderr, "quillet: %s\n", text.c_str());
    std::fflush(stderr);
}

void CConsoleUserInterface::ShowMessage(const std::string& text) { PrintError(text); }

bool CConsoleUserInterface::ChooseExistingFile(std::string& path, const std::string&)
{
    std::string text = LoadText(kTextAttachmentSkipped);
    if (auto at = text.find("%1"); at != std::string::npos)
        text.replace(at, 2, path);
    PrintError(text);
    return false;
}

CProgressFactory ConsoleProgressFactory()
{
    if (!::isatty(STDERR_FILENO))
        return {};
    return [](CProgress** ownerSlot, std::uint64_t total, int*, int textId) -> CProgress* {
        return new CConsoleProgress(ownerSlot, total, LoadText(textId));
    };
}
