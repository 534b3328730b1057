// What a resumed run sends, from what its journal says (journal.h).
#include "delivery/journal.h"

namespace {

// An address counts as settled when it was refused for good, or when it was accepted on a line
// whose copy ended Delivered; an acceptance on a line left handing does not count.
bool Settled(const CJournalCopy& line, const COutcome& outcome)
{
    return outcome.RefusedForGood() || (outcome.accepted && line.state == CJournalCopy::State::Delivered);
}

}  // namespace

CResumePlan PlanResume(const CJournalContent& content, int copies, bool resendUnknown)
{
    CResumePlan plan;
    for (const auto& [number, copy] : content.copies) {
        plan.accepted += copy.state == CJournalCopy::State::Delivered;
        // A copy whose last line is still handing never got its end written, so whether it reached
        // anyone is unknown.
        const bool fateUnknown = copy.state == CJournalCopy::State::Handing || copy.fateUnknown;
        if (fateUnknown)
            plan.unknown.push_back(number);
        if (!MaySendAgain(fateUnknown, resendUnknown)) {
            plan.taken.insert(number);
            continue;
        }
        std::vector<const CJournalCopy*> lines;
        for (const CJournalCopy& line : copy.earlier)
            lines.push_back(&line);
        lines.push_back(&copy);
        std::set<std::string> done;
        // Stays false for a copy with no recipients on any line, so such a copy is never taken
        // here. Example: a settled, b not gives all false and settled[number] = {a}.
        bool all = false;
        for (const CJournalCopy* line : lines)
            for (const auto& [address, outcome] : line->recipients) {
                all = true;
                if (Settled(*line, outcome))
                    done.insert(std::string(address));
            }
        for (const CJournalCopy* line : lines)
            for (const auto& [address, outcome] : line->recipients)
                all = all && done.count(std::string(address)) != 0;
        // Only a copy some of whose addresses are settled needs them: a whole one is left out.
        if (all)
            plan.taken.insert(number);
        else if (!done.empty())
            plan.settled[number] = std::move(done);
    }
    // Copies the journal never mentioned count as left, and taken numbers above `copies` do not
    // lower the count.
    for (int number = 1; number <= copies; ++number)
        plan.left += plan.taken.count(number) == 0;
    return plan;
}
