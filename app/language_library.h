// app/language_library.h: the optional language library "QTLANG.DLL" beside the executable.
// It is a shared library exporting two C functions:
//   const char* QuilletLanguageVersion(void);  // "major.minor.patch.build"
//   const char* QuilletLanguageText(int id);    // replacement for text `id`, or null
// It is used only when its version equals the program's; otherwise string 3018 is shown and the
// program's own texts stay.
#pragma once

#include <string>

#include "platform/user_interface.h"

inline constexpr const char* kLanguageLibraryName = "QTLANG.DLL";

class CLanguageLibrary {
public:
    CLanguageLibrary() = default;
    CLanguageLibrary(const CLanguageLibrary&) = delete;
    CLanguageLibrary& operator=(const CLanguageLibrary&) = delete;
    ~CLanguageLibrary();

    bool Load(const std::string& path);
    void Unload();
    void* Handle() const { return handle; }
    // The library's text for `id`, or null when it has none.
    const char* Text(int id) const;

private:
    void* handle = nullptr;
    const char* (*textFunction)(int) = nullptr;
};

// The version of `module` as "%d.%d.%d.%d"; a null module is the executable itself.
// Returns 0 when the module carries no version.
int GetVersionText(void* module, std::string& text);

// Loads `folder`/QTLANG.DLL (the current folder's when `folder` is empty) when it exists, checks
// its version and, when accepted, makes it the source of every text. A refused library is
// unloaded after string 3018 is shown through `ui`. Returns true when the library is in use.
bool InstallLanguageLibrary(CLanguageLibrary& library, const std::string& folder, CUserInterface& ui);
