// app/desktop_texts.h: the numbers of the texts of Send later (the option and the window's
// dialog) and of the desktop notification at the end of a long run. They join the string table
// the first time one is asked for (and at start-up, through RegisterTexts), so a language library
// may replace them.
#pragma once

#include <string>

constexpr int kTextOptionAt = 5620;
constexpr int kTextAtNeedsRun = 5621;
constexpr int kTextSendLaterButton = 5622;
constexpr int kTextSendLaterCaption = 5623;
constexpr int kTextSendLaterLabel = 5624;
constexpr int kTextSendLaterNote = 5625;
// The notification: %1 the message's name, %2 copies left.
constexpr int kTextNoticeSent = 5630;
constexpr int kTextNoticeLeft = 5631;
constexpr int kTextNoticeLeftOne = 5632;
constexpr int kTextNoticeFailed = 5633;
constexpr int kTextNoticeTo = 5634;        // %1 the recipients as typed
constexpr int kTextNoticeJournal = 5635;   // %1 the journal's path

// The window on a Wayland desktop without Qt's Wayland platform.
constexpr int kTextNoWaylandPlugin = 5640;

// Text `id` with %1 and %2 filled in, as FillText does.
std::string DesktopText(int id, const std::string& first = {}, const std::string& second = {});
void RegisterDesktopTexts();
