/*
 * Adds the four refusal texts of a run's preparation to the shared text table on the first call,
 * once even if several threads call at the same moment, then returns text `id` with "%1" and "%2"
 * filled in.
 */
#include "run/run_texts.h"

#include <iterator>
#include <mutex>

#include "platform/text.h"

std::string RunText(int id, const std::string& first, const std::string& second)
{
    static std::once_flag registered;
    std::call_once(registered, [] {
        static const CTextEntry kTexts[] = {
            {kTextJournalChanged, "The journal %1 cannot be resumed: %2 has changed since its run, so the copies left would not be the ones it began."},
            {kTextJournalOtherList, "The journal %1 is of another list file or message: %2."},
            {kTextLimitsRefused, "%1. Nothing was sent."},
            {kTextBadRetries, "Retries cannot be negative: %1"},
        };
        AddTexts(kTexts, std::size(kTexts));
    });
    return FillText(id, first, second);
}
