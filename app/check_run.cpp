/*
 * Runs the check before sending on a send context's selection and turns its report into text, for
 * the window, for --check and for an unattended run. CheckSelection loads the run as sending would
 * and calls CheckBeforeSend. The other functions decide from the report what to print and which
 * exit status or answer to give.
 */
#include "check_run.h"

#include <cstdio>
#include <cstdlib>

#include "check/check_texts.h"
#include "console_ui.h"
#include "mailer_app.h"
#include "recipients/recipient_stream.h"

bool CheckSelection(CSendContext& context, int selectedIndex, const std::string& toText, CUserInterface& ui,
                    const CProgressFactory& progress, CCheckReport& report, CSendResult& refusal)
{
    CMailMessage message;
    // The check judges the DKIM key file itself: no signer is loaded.
    if (!context.LoadRun(selectedIndex, toText, message, refusal, false))
        return false;
    const CCheckSettings check = context.CheckSettings();
    // Recipients are taken from the loaded message, so the check sees the same list the run would
    // send to.
    const std::shared_ptr<CRecipientSource> recipients = RecipientsOf(message);
    report = CheckBeforeSend(message, *recipients, check, &ui, SystemPlatform(), progress);
    return true;
}

std::string CheckReportText(const CCheckReport& report, bool amissOnly)
{
    if (!report.failure.empty())
        return report.failure;
    std::string text;
    for (const CFinding& finding : report.findings)
        if (!amissOnly || finding.level != CheckLevel::Ok)
            text += FindingLine(finding) + "\n";
    return text + report.Summary();
}

int PrintCheck(CSendContext& context, int selectedIndex, const std::string& toText, CUserInterface& ui)
{
    CCheckReport report;
    CSendResult refusal;
    if (!CheckSelection(context, selectedIndex, toText, ui, ConsoleProgressFactory(), report, refusal)) {
        PrintError(refusal.text);
        return kExitFailed;
    }
    if (!report.failure.empty()) {
        PrintError(report.failure);
        return kExitFailed;
    }
    std::printf("%s\n", CheckReportText(report).c_str());
    // Any report short of a FAIL still exits with kExitSent.
    return report.Failed() ? kExitFailed : kExitSent;
}

bool UnattendedCheckPasses(CSendContext& context, CSettingsStore& settings, int selectedIndex, const std::string& toText,
                           CUserInterface& ui)
{
    if (settings.Read(kCheckBeforeSending) != 1)
        return true;
    CCheckReport report;
    CSendResult refusal;
    // A run that would not start says why itself.
    if (!CheckSelection(context, selectedIndex, toText, ui, ConsoleProgressFactory(), report, refusal))
        return true;
    // The amiss findings go out first, then the summary or the failure, so standard error reads
    // like the --check output.
    if (report.Amiss())
        for (const CFinding& finding : report.findings)
            if (finding.level != CheckLevel::Ok)
                PrintError(FindingLine(finding));
    if (!report.failure.empty())
        PrintError(report.failure);
    else if (report.Amiss())
        PrintError(report.Summary());
    if (!report.Failed())
        return true;
    PrintError(CheckText(kTextCheckRefused));
    return false;
}
