// check/check_texts.h: the numbers of the check's texts. They join the string table the first
// time one is asked for, so a language library may replace them. A finding's level and what-word
// (`OK spf: …`) are not texts: scripts read them.
#pragma once

#include <string>

// The sender's domain. %1 the domain (or the record's name), then as each says.
constexpr int kTextCheckSpfOk = 5500;            // %1 domain, %2 lookups, %3 record
constexpr int kTextCheckSpfMissing = 5501;       // %1 domain
constexpr int kTextCheckSpfSeveral = 5502;       // %1 domain, %2 count
constexpr int kTextCheckSpfBroken = 5503;        // %1 domain, %2 why, %3 record
constexpr int kTextCheckSpfTooMany = 5504;       // %1 domain, %2 lookups counted
constexpr int kTextCheckSpfIncludeMissing = 5505;   // %1 domain, %2 the domain included
constexpr int kTextCheckFromNoDomain = 5506;     // %1 domain
constexpr int kTextCheckFromInvalid = 5507;      // %1 the From entry
// Why a record cannot be read: %1 the part at fault.
constexpr int kTextCheckFaultUnknown = 5510;
constexpr int kTextCheckFaultRepeated = 5511;
constexpr int kTextCheckFaultNetwork = 5512;
constexpr int kTextCheckFaultDomain = 5513;
constexpr int kTextCheckFaultValue = 5514;
constexpr int kTextCheckFaultNotFirst = 5515;
constexpr int kTextCheckFaultMissing = 5516;
constexpr int kTextCheckDmarcOk = 5520;          // %1 record name, %2 policy
constexpr int kTextCheckDmarcOrgOk = 5521;       // %1 domain, %2 organizational domain, %3 record name, %4 policy
constexpr int kTextCheckDmarcMissing = 5522;     // %1 domain, %2 organizational domain
constexpr int kTextCheckDmarcMissingOne = 5523;  // %1 domain
constexpr int kTextCheckDmarcBroken = 5524;      // %1 record name, %2 why, %3 record
constexpr int kTextCheckDmarcSeveral = 5525;     // %1 record name, %2 count
constexpr int kTextCheckDkimOk = 5530;           // %1 record name, %2 key file, %3 key kind
constexpr int kTextCheckDkimOther = 5531;        // %1 record name, %2 key file, %3 the record to publish
constexpr int kTextCheckDkimMissing = 5532;      // %1 record name, %2 key file, %3 the record to publish
constexpr int kTextCheckDkimBroken = 5533;       // %1 record name, %2 why, %3 the record to publish
constexpr int kTextCheckDkimRevoked = 5534;      // %1 record name, %2 the record to publish
constexpr int kTextCheckDkimSeveral = 5535;      // %1 record name, %2 count, %3 the record to publish
constexpr int kTextCheckAlignOk = 5540;          // %1 DKIM domain, %2 From domain
constexpr int kTextCheckAlignOther = 5541;       // %1 DKIM domain, %2 From domain, %3 its organizational domain
// The recipients' domains: %1 the domain, %2 how many recipients are there.
constexpr int kTextCheckDomainMissing = 5550;
constexpr int kTextCheckDomainNullMx = 5551;
constexpr int kTextCheckDomainNoServer = 5552;
constexpr int kTextCheckDomainImplicit = 5553;
constexpr int kTextCheckDomainInvalid = 5554;
constexpr int kTextCheckTypo = 5555;             // %1 domain, %2 the provider's domain, %3 recipients
// The DNS could not tell: %1 the name, %2 what was asked, %3 why.
constexpr int kTextCheckDnsTimeout = 5560;       // %3 the seconds waited
constexpr int kTextCheckDnsFailed = 5561;
constexpr int kTextCheckDnsUnreachable = 5562;   // %1 the server(s), %2 names not answered, %3 examples
constexpr int kTextCheckDnsSetup = 5563;         // %1 the server setting, or the resolver's words
constexpr int kTextCheckSystemServers = 5564;
// The bulk-sender rules: %1 copies, %2 the provider.
constexpr int kTextCheckBulkUnsubscribe = 5570;
constexpr int kTextCheckBulkDkim = 5571;
constexpr int kTextCheckBulkDmarc = 5572;
// The SMTP sign-in: %1 From address, %2 SMTP user, %3 the provider.
constexpr int kTextCheckSender = 5575;
// The summary and what became of the check.
constexpr int kTextCheckSummary = 5580;          // %1 OK, %2 WARN, %3 FAIL, %4 recipients
constexpr int kTextCheckSummaryDomains = 5581;   // %1 domains
constexpr int kTextCheckUndeliverable = 5582;    // %1 addresses, %2 the file
constexpr int kTextCheckCanceled = 5583;
constexpr int kTextCheckRefused = 5584;
constexpr int kTextCheckListNotWritten = 5585;   // %1 the file, %2 why
constexpr int kTextCheckRecipientsUnread = 5586; // %1 why
// The window, the settings dialog and the command line.
constexpr int kTextCheckButton = 5590;
constexpr int kTextCheckCaption = 5591;
constexpr int kTextCheckSendAnyway = 5592;
constexpr int kTextCheckClose = 5593;
constexpr int kTextCheckProgress = 5594;
constexpr int kTextCheckSetting = 5595;
constexpr int kTextCheckSettingTip = 5596;
constexpr int kTextOptionCheck = 5597;
constexpr int kTextCheckQuestion = 5598;
constexpr int kTextCheckCancel = 5599;

// Adds the check's texts to the string table (once); CheckText does it before its first text.
void RegisterCheckTexts();
// Text `id` with %1 to %4 filled in, as FillText does.
std::string CheckText(int id, const std::string& first = {}, const std::string& second = {},
                      const std::string& third = {}, const std::string& fourth = {});
