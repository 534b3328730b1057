// bounces/bounce_texts.h: the numbers of the do-not-send list's and the bounce scan's texts. They
// join the string table the first time one is asked for, so a language library may replace them.
#pragma once

#include <string>

constexpr int kTextDoNotSendJunk = 4900;         // %1 file, %2 line number
constexpr int kTextDoNotSendSkipped = 4901;      // %1 address: a log line
constexpr int kTextDoNotSendSummary = 4902;      // %1 count
constexpr int kTextDoNotSendAdded = 4903;        // %1 address, %2 file
constexpr int kTextDoNotSendPresent = 4904;
constexpr int kTextDoNotSendRemoved = 4905;
constexpr int kTextDoNotSendAbsent = 4906;
constexpr int kTextDoNotSendBadAddress = 4907;   // %1 what was given
constexpr int kTextDoNotSendNoPath = 4908;
constexpr int kTextBounceSummary = 4910;         // %1 read, %2 hard, %3 soft, %4 unsubscribes
constexpr int kTextBounceDryRun = 4912;
constexpr int kTextBounceRun = 4913;             // %1 journal, %2 hard, %3 soft
constexpr int kTextBounceListNotWritten = 4917;  // %1 failure
constexpr int kTextBounceReason = 4918;          // %1 status: the list's reason column
constexpr int kTextDoNotSendReasonManual = 4919;
constexpr int kTextBounceWouldList = 5101;       // %1 address, %2 reason, %3 journal
constexpr int kTextBounceJournalsUnread = 5102;  // %1 folder, %2 failure
constexpr int kTextBounceJournalUnread = 5103;   // %1 journal, %2 failure
// The scan's summary beyond its first line, and a scan that stopped.
constexpr int kTextBounceSummaryLeft = 5800;     // %1 added, %2 not ours, %3 left alone
constexpr int kTextBounceDeleted = 5801;         // %1 count
constexpr int kTextBounceMoved = 5802;           // %1 folder, %2 count
constexpr int kTextBounceCopied = 5803;          // %1 folder, %2 count
constexpr int kTextBounceWouldListRequest = 5804; // %1 address, %2 reason, %3 journal
constexpr int kTextBounceMailboxFailed = 5805;   // %1 server, %2 failure
constexpr int kTextBounceStopped = 5806;         // %1 failure
constexpr int kTextBounceNoToken = 5807;         // %1 mailbox
constexpr int kTextOptionDoNotSend = 4921;
constexpr int kTextOptionAllow = 4922;
constexpr int kTextOptionBounces = 4923;
constexpr int kTextOptionDryRun = 4924;
// The do-not-send window.
constexpr int kTextListCaption = 4930;
constexpr int kTextListAddress = 4931;
constexpr int kTextListReason = 4932;
constexpr int kTextListDate = 4933;
constexpr int kTextListRemove = 4934;
constexpr int kTextListScan = 4935;
constexpr int kTextListMenu = 4936;
constexpr int kTextListClose = 4937;
constexpr int kTextListScanning = 5810;
constexpr int kTextListScanRead = 5811;          // %1 messages read
constexpr int kTextListStop = 5812;

// Text `id` with %1 to %4 filled in, as FillText does.
std::string BounceText(int id, const std::string& first = {}, const std::string& second = {},
                       const std::string& third = {}, const std::string& fourth = {});
