// bounces/bounce_texts.h: the numbers of the do-not-send list's and the bounce scan's texts. They
// join the string table the first time one is asked for, so a language library may replace them.
#pragma once

#include <string>

constexpr int kTextDoNotSendJunk = 4800;         // %1 file, %2 line number
constexpr int kTextDoNotSendSkipped = 4801;      // %1 address: a log line
constexpr int kTextDoNotSendSummary = 4802;      // %1 count
constexpr int kTextDoNotSendAdded = 4803;        // %1 address, %2 file
constexpr int kTextDoNotSendPresent = 4804;
constexpr int kTextDoNotSendRemoved = 4805;
constexpr int kTextDoNotSendAbsent = 4806;
constexpr int kTextDoNotSendBadAddress = 4807;   // %1 what was given
constexpr int kTextDoNotSendNoPath = 4808;
constexpr int kTextBounceSummary = 4810;         // %1 read, %2 hard, %3 soft, %4 unsubscribes
constexpr int kTextBounceSummaryMore = 4811;     // %1 added, %2 left alone, %3 deleted
constexpr int kTextBounceDryRun = 4812;
constexpr int kTextBounceRun = 4813;             // %1 journal, %2 hard, %3 soft
constexpr int kTextBounceUnmatched = 4814;       // %1 hard, %2 soft
constexpr int kTextBounceLost = 4816;
constexpr int kTextBounceListNotWritten = 4817;  // %1 failure
constexpr int kTextBounceReason = 4818;          // %1 status: the list's reason column
constexpr int kTextDoNotSendReasonManual = 4819;
constexpr int kTextOptionDoNotSend = 4821;
constexpr int kTextOptionAllow = 4822;
constexpr int kTextOptionBounces = 4823;
constexpr int kTextOptionDryRun = 4824;
// The do-not-send window.
constexpr int kTextListCaption = 4830;
constexpr int kTextListAddress = 4831;
constexpr int kTextListReason = 4832;
constexpr int kTextListDate = 4833;
constexpr int kTextListRemove = 4834;
constexpr int kTextListScan = 4835;
constexpr int kTextListMenu = 4836;
constexpr int kTextListClose = 4837;

// Text `id` with %1 to %4 filled in, as FillText does.
std::string BounceText(int id, const std::string& first = {}, const std::string& second = {},
                       const std::string& third = {}, const std::string& fourth = {});
