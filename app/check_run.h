// app/check_run.h: the check before sending (check/send_check.h) as the program runs it: on the
// selected definition and the recipients as a run would take them, with the user's DKIM settings,
// the list file's SMTP server and user, and QUILLET_DNS when it names a DNS server.
//
// `quillet --check LISTFILE RECIPIENTS MESSAGENAME` prints the findings on standard output, one a
// line, then the summary, and exits with 2 when one is a FAIL or the check could not be made
// (why on standard error). With "Check before sending" 1 an unattended run checks first: what is
// amiss goes to standard error, and a FAIL stops the run before anything is sent.
#pragma once

#include <string>

#include "check/send_check.h"
#include "send_run.h"

// The check of `context`'s selected definition to `toText`; false with `refusal` when no run
// would start (nothing selected, no recipients, an unreadable do-not-send list).
bool CheckSelection(CSendContext& context, int selectedIndex, const std::string& toText, CUserInterface& ui,
                    const CProgressFactory& progress, CCheckReport& report, CSendResult& refusal);

// The findings, one a line, then the summary (or why the check could not be made).
std::string CheckReportText(const CCheckReport& report, bool amissOnly = false);

// --check on the selection: the findings on standard output; the process exit status.
int PrintCheck(CSendContext& context, int selectedIndex, const std::string& toText, CUserInterface& ui);

// Before an unattended run: with "Check before sending" 1, whether the run may start (no FAIL);
// what is amiss, and why the run does not start, on standard error.
bool UnattendedCheckPasses(CSendContext& context, CSettingsStore& settings, int selectedIndex, const std::string& toText,
                           CUserInterface& ui);
