/*
 * Keeps the English texts of the pre-send DNS check (SPF, DKIM, DMARC, recipient domains,
 * bulk-sender rules and the check's window and option) in one table keyed by text id, and gives
 * them out through CheckText. The table reaches the shared text store through AddTexts only once
 * per process, guarded by a once flag. CheckText registers before every lookup, so no caller has
 * to call RegisterCheckTexts first or care about the order of the first calls. A lookup then hands
 * the id and four arguments to FillText, which resolves the text from the store.
 */
#include "check/check_texts.h"

#include <iterator>
#include <mutex>

#include "platform/text.h"

namespace {

// Each entry pairs a text id from check_texts.h with its text; the marks %1 to %4 stand for
// CheckText's first to fourth argument and need not come in order or only once. For example,
// kTextCheckAlignOther names %2 before %1 and uses %2 three times, and kTextCheckSpfMissing
// repeats %1. Two texts, kTextCheckSummaryDomains and kTextCheckUndeliverable, begin with a space,
// so they read as continuations after another text rather than as sentences on their own. Several
// texts name fixed limits, such as the 10 DNS lookups of SPF and the 5,000 copies a day of the
// bulk rules, in their wording, so a change of those limits elsewhere means changing these words
// too.
const CTextEntry kTexts[] = {
    {kTextCheckSpfOk, "%1 publishes one SPF record, needing %2 of the 10 DNS lookups allowed: \"%3\""},
    {kTextCheckSpfMissing, "%1 publishes no SPF record, so receivers cannot tell which servers may send for it. Publish a TXT record at %1 naming them, such as \"v=spf1 mx -all\"."},
    {kTextCheckSpfSeveral, "%1 publishes %2 SPF records, which RFC 7208 makes an error: receivers take none. Merge them into one."},
    {kTextCheckSpfBroken, "The SPF record of %1 cannot be read (%2), so receivers take none: \"%3\". Correct it."},
    {kTextCheckSpfTooMany, "The SPF record of %1 needs more than the 10 DNS lookups allowed (%2 counted through include, redirect, a, mx, ptr and exists), so receivers treat it as an error. Replace includes with the ip4: and ip6: ranges they stand for, or drop those not used."},
    {kTextCheckSpfIncludeMissing, "The SPF record of %1 includes %2, which publishes no SPF record: receivers treat that as an error. Correct or remove the include."},
    {kTextCheckFromNoDomain, "%1, the domain of the From address, does not exist in the DNS: receivers refuse mail from it. Correct the From address."},
    {kTextCheckFromInvalid, "The From address \"%1\" is not an e-mail address, so its domain cannot be checked. Correct it in the message."},
    {kTextCheckFaultUnknown, "\"%1\" is not a term of such a record"},
    {kTextCheckFaultRepeated, "%1 is given twice"},
    {kTextCheckFaultNetwork, "\"%1\" is not an address and prefix length"},
    {kTextCheckFaultDomain, "\"%1\" names no domain"},
    {kTextCheckFaultValue, "\"%1\" is not a value it may have"},
    {kTextCheckFaultNotFirst, "it must begin with %1"},
    {kTextCheckFaultMissing, "%1 is missing"},
    {kTextCheckDmarcOk, "%1 publishes a DMARC policy: p=%2"},
    {kTextCheckDmarcOrgOk, "%1 has no DMARC record of its own; its organizational domain %2 publishes one at %3: p=%4"},
    {kTextCheckDmarcMissing, "Neither %1 nor its organizational domain %2 publishes a DMARC record: large mailbox providers junk or refuse bulk mail without one. Publish a TXT record at _dmarc.%2 such as \"v=DMARC1; p=none; rua=mailto:dmarc@%2\"."},
    {kTextCheckDmarcMissingOne, "%1 publishes no DMARC record: large mailbox providers junk or refuse bulk mail without one. Publish a TXT record at _dmarc.%1 such as \"v=DMARC1; p=none; rua=mailto:dmarc@%1\"."},
    {kTextCheckDmarcBroken, "The DMARC record at %1 cannot be read (%2), so receivers apply no policy: \"%3\". Correct it."},
    {kTextCheckDmarcSeveral, "%1 holds %2 DMARC records, so receivers apply none of them. Keep one."},
    {kTextCheckDkimOk, "%1 publishes the public half of the key file %2 (%3)."},
    {kTextCheckDkimOther, "%1 publishes another key than the key file %2: every copy would fail DKIM verification. Publish \"%3\" there, or set the key file whose public half is published."},
    {kTextCheckDkimMissing, "%1 publishes no DKIM key: every copy signed with the key file %2 would fail verification. Publish a TXT record \"%3\" there."},
    {kTextCheckDkimBroken, "The DKIM record at %1 cannot be read (%2): every copy would fail verification. Publish \"%3\" there instead."},
    {kTextCheckDkimRevoked, "The DKIM record at %1 has an empty p=, which revokes the key: every copy would fail verification. Publish \"%2\" there."},
    {kTextCheckDkimSeveral, "%1 holds %2 TXT records and verifiers may read any of them: every copy could fail verification. Keep only \"%3\"."},
    {kTextCheckAlignOk, "The DKIM domain %1 aligns with the From domain %2 (relaxed), so DMARC passes on the signature."},
    {kTextCheckAlignOther, "Copies from %2 go unsigned: the DKIM domain %1 is neither %2 nor a domain above it, so DMARC cannot pass on DKIM. Set the DKIM domain to %3 and publish its key there."},
    {kTextCheckDomainMissing, "%1 does not exist: the %2 recipient(s) there would bounce."},
    {kTextCheckDomainNullMx, "%1 takes no mail (null MX, RFC 7505): the %2 recipient(s) there would bounce."},
    {kTextCheckDomainNoServer, "%1 has neither a mail server (MX) nor an address: the %2 recipient(s) there would bounce."},
    {kTextCheckDomainImplicit, "%1 has no MX record, but its address takes its mail (RFC 5321 implicit MX): %2 recipient(s)."},
    {kTextCheckDomainInvalid, "\"%1\" is not a domain name: the %2 recipient(s) there would bounce."},
    {kTextCheckTypo, "%1 looks like a typing error for %2: %3 recipient(s) there. Correct the addresses if %2 was meant."},
    {kTextCheckDnsTimeout, "No answer about %1 (%2) within %3 seconds, so the check cannot tell. Try again later, or check the DNS server."},
    {kTextCheckDnsFailed, "The DNS could not answer about %1 (%2): %3. The check cannot tell."},
    {kTextCheckDnsUnreachable, "No DNS server answered (%1), so the check cannot tell about %2 name(s), %3 among them."},
    {kTextCheckDnsSetup, "The DNS resolver cannot be set up (%1): nothing was checked. QUILLET_DNS takes HOST@PORT with an IP address."},
    {kTextCheckSystemServers, "the servers of /etc/resolv.conf"},
    {kTextCheckBulkUnsubscribe, "%1 copies go to %2's users: above 5,000 a day %2 asks for one-click unsubscribe (RFC 8058). Set the message's Unsubscribe link to an https address."},
    {kTextCheckBulkDkim, "%1 copies go to %2's users: above 5,000 a day %2 asks for a DKIM signature aligned with the From domain. Set the DKIM settings for the From domain and publish the key."},
    {kTextCheckBulkDmarc, "%1 copies go to %2's users: above 5,000 a day %2 asks for a DMARC record for the From domain. Publish one."},
    {kTextCheckSender, "The From address %1 is not the SMTP user %2, and %3 sends only as the signed-in account and the addresses it was allowed: copies are refused or their From is replaced. Send from %2, or allow the account to send as %1."},
    {kTextCheckSummary, "Checked: %1 OK, %2 WARN, %3 FAIL; %4 recipient(s)"},
    {kTextCheckSummaryDomains, " at %1 domain(s)."},
    {kTextCheckUndeliverable, " %1 address(es) at domains that take no mail are listed in %2, one a line, for --do-not-send."},
    {kTextCheckCanceled, "The check was cancelled: nothing was sent."},
    {kTextCheckRefused, "The check before sending found a FAIL: nothing was sent."},
    {kTextCheckListNotWritten, "The addresses at domains that take no mail could not be written to %1: %2"},
    {kTextCheckRecipientsUnread, "The recipients could not be read for the check: %1"},
    {kTextCheckButton, "&Check\xE2\x80\xA6"},
    {kTextCheckCaption, "Check before sending"},
    {kTextCheckSendAnyway, "Send anyway"},
    {kTextCheckClose, "Close"},
    {kTextCheckProgress, "Checking the domains in the DNS"},
    {kTextCheckSetting, "Chec&k before sending"},
    {kTextCheckSettingTip, "Send first checks the sending domain's SPF, DKIM and DMARC records and the recipients' domains in the DNS, and asks before sending when something is amiss."},
    {kTextOptionCheck, "Check the sending domain's SPF, DKIM and DMARC records and the recipients' domains in the DNS, print the findings and send nothing."},
    {kTextCheckQuestion, "The check found something amiss. Send anyway?"},
    {kTextCheckCancel, "Cancel"},
};

} // namespace

// Safe to call any number of times and from any thread; only the first call adds the table, and
// later calls return once the flag shows it is done.
void RegisterCheckTexts()
{
    // A function-local static flag lives for the whole process, so the table is added at most once
    // even when several threads make their first lookups at the same moment; the others wait until
    // the first finishes.
    static std::once_flag registered;
    // std::size takes the entry count from the array itself, so adding or removing an entry needs
    // no count kept by hand. If AddTexts throws, std::call_once leaves the flag unset and the next
    // call tries again.
    std::call_once(registered, [] { AddTexts(kTexts, std::size(kTexts)); });
}

// Every text gets all four arguments, whatever marks it has: kTextCheckCanceled has none, and
// kTextCheckSpfOk uses three, so its fourth argument goes unused.
std::string CheckText(int id, const std::string& first, const std::string& second, const std::string& third,
                      const std::string& fourth)
{
    // Registering here, before the fill, is what lets a lookup come first in the program's run;
    // without it an id would be looked up in a store that lacks these texts.
    RegisterCheckTexts();
    // The result is the id's text from the store, with its marks handed the four arguments in the
    // order given.
    return FillText(id, first, second, third, fourth);
}
