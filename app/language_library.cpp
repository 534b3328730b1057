/*
 * Loads an optional shared library at run time and, when its version matches the executable's,
 * makes it the source of every text. Load opens the library and looks up its text function, Unload
 * closes it, GetVersionText reads either side's version, and InstallLanguageLibrary joins them,
 * unloading a refused library.
 */
#include "language_library.h"

#include <dlfcn.h>

#include <cstdio>

#include "platform/files.h"
#include "platform/text.h"
#include "version.h"

namespace {

using VersionFunction = const char* (*)();
using TextFunction = const char* (*)(int);

} // namespace

CLanguageLibrary::~CLanguageLibrary() { Unload(); }

bool CLanguageLibrary::Load(const std::string& path)
{
    // Unloading first keeps a second Load from leaving the earlier handle open.
    Unload();
    handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle)
        return false;
    // A library without the text function still loads: Text then returns null for every id.
    textFunction = reinterpret_cast<TextFunction>(dlsym(handle, "QuilletLanguageText"));
    return true;
}

void CLanguageLibrary::Unload()
{
    if (handle)
        dlclose(handle);
    handle = nullptr;
    textFunction = nullptr;
}

const char* CLanguageLibrary::Text(int id) const { return textFunction ? textFunction(id) : nullptr; }

int GetVersionText(void* module, std::string& text)
{
    if (!module) {
        text = kQuilletFileVersion;
        return 1;
    }
    auto version = reinterpret_cast<VersionFunction>(dlsym(module, "QuilletLanguageVersion"));
    const char* value = version ? version() : nullptr;
    if (!value)
        return 0;
    unsigned parts[4];
    char tail;
    if (std::sscanf(value, "%u.%u.%u.%u%c", &parts[0], &parts[1], &parts[2], &parts[3], &tail) != 4)
        return 0;
    char formatted[64];
    // Each part is kept to 16 bits, so 70000 prints as 4464.
    std::snprintf(formatted, sizeof formatted, "%u.%u.%u.%u", parts[0] & 0xFFFF, parts[1] & 0xFFFF,
                  parts[2] & 0xFFFF, parts[3] & 0xFFFF);
    text = formatted;
    return 1;
}

bool InstallLanguageLibrary(CLanguageLibrary& library, const std::string& folder, CUserInterface& ui)
{
    // An executable whose folder the system does not tell looks in the current one.
    const std::string path = (folder.empty() ? std::string(".") : folder) + "/" + kLanguageLibraryName;
    if (!GetFileStatus(path).exists || !library.Load(path))
        return false;

    std::string own, theirs;
    // Only two readable versions that differ refuse the library; an unreadable one skips the
    // check.
    if (GetVersionText(nullptr, own) && GetVersionText(library.Handle(), theirs) && own != theirs) {
        ui.ShowMessage(LoadText(kTextLanguageVersion));
        library.Unload();
        return false;
    }
    // The lambda holds the library by reference, so the library must outlive this text source; a
    // null replacement returns false.
    SetTextSource([&library](int id, std::string& text) {
        const char* replacement = library.Text(id);
        if (!replacement)
            return false;
        text = replacement;
        return true;
    });
    return true;
}
