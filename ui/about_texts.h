// ui/about_texts.h: the about box's texts and the maker's addresses behind its two links.
// The labels live in the string table like every other user-visible text, so the language
// library can replace them; RegisterUiTexts (ui_texts.h) puts them there at start-up.
#pragma once

// Link captions; each ends with the address its link leads to.
constexpr int kTextWebLinkCaption = 2324;
constexpr int kTextMailLinkCaption = 2325;

constexpr int kTextAboutTitle = 4300;
constexpr int kTextAboutProduct = 4301;
constexpr int kTextAboutVersion = 4302;  // "%1" stands for the version
constexpr int kTextAboutMemoryLabel = 4303;
constexpr int kTextAboutMemoryInitial = 4304;
constexpr int kTextAboutDiskLabel = 4305;
constexpr int kTextAboutDiskInitial = 4306;
constexpr int kTextAboutOk = 4307;
// The link control's context menu.
constexpr int kTextLinkOpen = 4310;
constexpr int kTextLinkCopyShortcut = 4311;
constexpr int kTextLinkAddToFavorites = 4312;
constexpr int kTextLinkAddToDesktop = 4313;

inline constexpr const char* kMakerWebUrl = "https://www.tavrix-software.com/";
inline constexpr const char* kMakerMailUrl = "mailto:support@tavrix-software.com";

void AddAboutTexts();
