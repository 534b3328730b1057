// What a server's reply, or a step without one, comes to: the fields every decision reads in
// place of the reply's text.
#include <gtest/gtest.h>

#include <string_view>

#include "net/failure.h"

namespace {

// One row of the table: a reply or a step, with the value every field and predicate of its outcome
// must have. The forNow, forGood and empty flags are the expected results of RefusedForNow,
// RefusedForGood and Empty.
struct COutcomeCase {
    std::string_view name;
    COutcome outcome;
    int code;
    std::string_view enhanced;
    bool accepted, temporary, forNow, forGood, empty;
};

TEST(Outcome, ClassesOfRepliesAndOfStepsWithoutOne)
{
    // The rows show how the classes can differ. In "550 4.1.1 odd" the enhanced status disagrees
    // with the code's class, so no enhanced status is kept and the code alone makes it refused for
    // good. Text without a code and a 3xx reply are temporary, yet neither counts as refused for
    // now. An empty reply and Code(0) are Empty. A canceled step falls in no class.
    const COutcomeCase cases[] = {
        {"accepted", COutcome::Reply("250 2.1.5 Ok\r\n"), 250, "2.1.5", true, false, false, false, false},
        {"other 2xx", COutcome::Reply("251 forwarded"), 251, "", true, false, false, false, false},
        {"refused for now", COutcome::Reply("451 4.7.1 later\r\n"), 451, "4.7.1", false, true, true, false, false},
        {"refused for good", COutcome::Reply("550 5.1.1 no such user"), 550, "5.1.1", false, false, false, true, false},
        {"status of another class", COutcome::Reply("550 4.1.1 odd"), 550, "", false, false, false, true, false},
        {"no code promises nothing", COutcome::Reply("hello"), 0, "", false, true, false, false, false},
        {"3xx promises nothing", COutcome::Reply("354 go ahead"), 354, "", false, true, false, false, false},
        {"no reply", COutcome::Reply(""), 0, "", false, false, false, false, true},
        {"code alone", COutcome::Code(554), 554, "", false, false, false, true, false},
        {"no code alone", COutcome::Code(0), 0, "", false, false, false, false, true},
        {"destination took it", COutcome::Taken("taken"), 0, "", true, false, false, false, false},
        {"destination refused it", CFailure::Final("refused"), 0, "", false, false, false, true, false},
        {"lost", CFailure::Lost("gone"), 0, "", false, true, false, false, false},
        {"unknown fate", COutcome::Unknown(CFailure::Lost("")), 0, "", false, true, false, false, false},
        {"canceled", CFailure::Canceled("stop"), 0, "", false, false, false, false, false},
    };
    for (const COutcomeCase& c : cases) {
        // Names the row, so a failed expectation says which case it came from.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.outcome.code, c.code);
        EXPECT_EQ(c.outcome.enhanced, c.enhanced);
        EXPECT_EQ(c.outcome.accepted, c.accepted);
        EXPECT_EQ(c.outcome.temporary, c.temporary);
        EXPECT_EQ(c.outcome.RefusedForNow(), c.forNow);
        EXPECT_EQ(c.outcome.RefusedForGood(), c.forGood);
        EXPECT_EQ(c.outcome.Empty(), c.empty);
    }
    // A reply is kept as it came: the journal stores it byte for byte.
    EXPECT_EQ(COutcome::Reply("250 ok\r\n").text, "250 ok\r\n");
    // An unknown fate keeps its own flag, and the table shows it also reads as temporary.
    EXPECT_TRUE(COutcome::Unknown(CFailure::Lost("")).fateUnknown);
    EXPECT_TRUE(CFailure::Canceled("stop").canceled);
}

}  // namespace
