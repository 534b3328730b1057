// run/run_texts.h: the numbers of the texts a run's preparation refuses with. They join the string
// table the first time one is asked for, so a language library may replace them.
#pragma once

#include <string>

constexpr int kTextJournalChanged = 4505;      // %1 journal, %2 what changed
constexpr int kTextJournalOtherList = 4513;    // %1 journal, %2 its message
constexpr int kTextLimitsRefused = 4620;       // %1 why the limits cannot be kept
constexpr int kTextBadRetries = 4621;          // %1 the setting

// Text `id` of the table, "%1" and "%2" filled in.
std::string RunText(int id, const std::string& first = {}, const std::string& second = {});
