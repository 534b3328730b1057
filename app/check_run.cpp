#include "check_run.h"

#include <cstdio>
#include <cstdlib>

#include "check/check_texts.h"
#include "console_ui.h"
#include "mailer_app.h"
#include "recipients/recipient_stream.h"

bool CheckSelection(CSendContext& context, CSettingsStore& settings, int selectedIndex, const std::string& toText,
                    CUserInterface& ui, const CProgressFactory& progress, CCheckReport& report, CSendResult& refusal)
{
    CMailMessage message;
    if (!context.LoadForCheck(selectedIndex, toText, message, refusal))
        return false;
    CCheckSettings check;
    check.dkimDomain = settings.Read(kDkimDomain);
    check.dkimSelector = settings.Read(kDkimSelector);
    check.dkimKeyFile = settings.Read(kDkimKeyFile);
    if (!context.useMapi) {
        check.smtpHost = context.smtpSession.Host();
        check.smtpUser = context.userName;
    }
    if (const char* server = std::getenv("QUILLET_DNS"))
        check.dnsServer = server;
    check.listFolder = context.journalFolder;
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

int PrintCheck(CSendContext& context, CSettingsStore& settings, int selectedIndex, const std::string& toText,
               CUserInterface& ui)
{
    CCheckReport report;
    CSendResult refusal;
    if (!CheckSelection(context, settings, selectedIndex, toText, ui, ConsoleProgressFactory(), report, refusal)) {
        PrintError(refusal.text);
        return kExitFailed;
    }
    if (!report.failure.empty()) {
        PrintError(report.failure);
        return kExitFailed;
    }
    std::printf("%s\n", CheckReportText(report).c_str());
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
    if (!CheckSelection(context, settings, selectedIndex, toText, ui, ConsoleProgressFactory(), report, refusal))
        return true;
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
