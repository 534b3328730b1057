// What a journal records and gives back: names and time stamps from the platform's clock, any
// byte of a path or reply through the file and back, and of each copy what a resume weighs.
#include <gtest/gtest.h>

#include <string>

#include "support/scratch_folder.h"
#include "support/test_files.h"
#include "delivery/journal.h"
#include "support/transport_test_support.h"

namespace {

// Every byte but NUL and '\n' (never in a path), DEL and the bytes above 0x7F included.
std::string AllBytes()
{
    std::string bytes;
    // Starting at 1 leaves NUL out, and skipping '\n' (10) leaves 254 bytes, 0x7F and 0x80–0xFF
    // among them.
    for (int byte = 1; byte < 256; ++byte)
        if (byte != '\n')
            bytes += static_cast<char>(byte);
    return bytes;
}

TEST(JournalRecord, ClockNamesAndStampsAndBytesComeBack)
{
    CScratchFolder folder;
    const CFixedPlatform platform;   // 2023-11-14 22:13:20 UTC
    CJournalHeader header;
    // The list path carries every byte, so the header's escaping must bring it back exactly;
    // LatestJournal must also match it below.
    header.listPath = "/home/ann/" + AllBytes() + ".lst";
    header.messageName = AllBytes();
    // Quotes and a backslash must survive being escaped in the line and unescaped on reading.
    header.recipients = "\"a\\b\"@example.test";
    header.copySize = 25;
    // The second source has an empty digest, which must come back empty rather than be lost.
    header.sources = {{"/home/ann/" + AllBytes(), std::string(64, 'f')}, {"/gone", ""}};
    std::string failure;
    std::string path;
    {
        // The journal takes its clock from `platform`, so both the file name and the started stamp
        // are fixed and can be compared literally.
        CJournal journal(platform);
        // The journal goes into a folder nested inside the scratch folder; the path expected below
        // requires Create to place it there.
        ASSERT_TRUE(journal.Create(folder.Path() + "/new/state", header, failure)) << failure;
        path = journal.Path();
        CCopyJob job;
        job.number = 1;
        job.envelope = {AllBytes(), "b@example.test"};
        job.endsRecipient = {true, true};
        // One reply of every byte and one permanent refusal, one for each envelope address.
        job.outcome.recipients = {COutcome::Reply("250 " + AllBytes()), COutcome::Reply("550 no")};
        job.outcome.end = CCopyOutcome::End::Delivered;
        // Handing is recorded before the copy's end, the order a run keeps.
        ASSERT_TRUE(journal.CopyHanding(job, failure) && journal.CopyEnded(job, failure)) << failure;
        ASSERT_TRUE(journal.End("sent", AllBytes(), failure)) << failure;
    }
    // The name is the fixed clock's UTC stamp in compact form, then this process's id, e.g.
    // 20231114T221320Z-1234.journal.
    EXPECT_EQ(path, folder.Path() + "/new/state/20231114T221320Z-" + std::to_string(getpid()) + ".journal");
    const std::string text = ReadFile(path);
    EXPECT_NE(text.find("\"started\":\"2023-11-14T22:13:20Z\""), std::string::npos) << text.substr(0, 300);
    {
        CJournal journal(platform);
        ASSERT_TRUE(journal.Resume(path, failure)) << failure;
        ASSERT_TRUE(journal.End("sent", "", failure)) << failure;
    }
    // The resume stamps its line with the same fixed clock.
    EXPECT_NE(ReadFile(path).find("{\"resumed\":\"2023-11-14T22:13:20Z\"}\n"), std::string::npos);
    CJournalContent content;
    ASSERT_TRUE(ReadJournal(path, content, failure)) << failure;
    EXPECT_EQ(content.header.listPath, header.listPath);
    EXPECT_EQ(content.header.messageName, header.messageName);
    EXPECT_EQ(content.header.recipients, header.recipients);
    EXPECT_EQ(content.header.copySize, 25);
    ASSERT_EQ(content.header.sources.size(), 2u);
    EXPECT_EQ(content.header.sources[0].path, header.sources[0].path);
    EXPECT_EQ(content.header.sources[0].sha256, header.sources[0].sha256);
    EXPECT_EQ(content.header.sources[1].sha256, "");
    // LatestJournal picks by both list path and message name; another message name finds nothing.
    EXPECT_EQ(LatestJournal(folder.Path() + "/new/state", header.listPath, header.messageName), path);
    EXPECT_EQ(LatestJournal(folder.Path() + "/new/state", header.listPath, "other"), "");
}

// Copies out of order, lines that replace earlier ones, and each recipient's reply class.
TEST(JournalRecord, CopiesKeepStateFateAndReplyClasses)
{
    CScratchFolder folder;
    const std::string path = folder / "j.journal";
    // Hand-written lines: copy 3 before copy 1, later lines for a copy replacing its earlier
    // state, and an end followed by a resume.
    WriteFile(path,
              "{\"program\":\"quillet\",\"journal\":1,\"list\":\"l\",\"message\":\"m\",\"recipients\":\"r\",\"sources\":[]}\n"
              "{\"copy\":3,\"state\":\"handing\"}\n"
              "{\"copy\":1,\"state\":\"handing\"}\n"
              "{\"copy\":1,\"state\":\"discarded\",\"recipients\":[[\"a\",\"550 no\"],[\"b\",\"\"],[\"c\",\"451 later\"]]}\n"
              "{\"copy\":3,\"state\":\"failed\",\"recipients\":[[\"d\",\"250 ok\"]],\"unknown\":true}\n"
              "{\"copy\":2,\"state\":\"abandoned\"}\n"
              "{\"copy\":0,\"state\":\"delivered\"}\n"
              "{\"end\":\"failed\",\"text\":\"x\"}\n"
              "{\"resumed\":\"2023-11-14T22:13:20Z\"}\n");
    CJournalContent content;
    std::string failure;
    ASSERT_TRUE(ReadJournal(path, content, failure)) << failure;
    // The resume after the end line leaves the journal not ended, while the end's outcome is still
    // read.
    EXPECT_FALSE(content.ended);
    EXPECT_EQ(content.outcome, "failed");
    struct {
        int number;
        CJournalCopy::State state;
        bool unknown;
        // An empty reply counts as code 0, as recipient "b" shows.
        std::vector<int> codes;
    } expected[] = {
        {1, CJournalCopy::State::Discarded, false, {550, 0, 451}},
        {2, CJournalCopy::State::Abandoned, false, {}},
        {3, CJournalCopy::State::Failed, true, {250}},
    };
    ASSERT_EQ(content.copies.size(), 3u);
    // Copies come back ordered by number though written 3, 1, 2; copy 0's line leaves no entry, as
    // the count of three shows.
    auto it = content.copies.begin();
    for (const auto& e : expected) {
        SCOPED_TRACE(e.number);
        ASSERT_EQ(it->first, e.number);
        EXPECT_EQ(it->second.state, e.state);
        EXPECT_EQ(it->second.fateUnknown, e.unknown);
        std::vector<int> codes;
        for (const auto& [address, outcome] : it->second.recipients)
            codes.push_back(outcome.code);
        EXPECT_EQ(codes, e.codes);
        ++it;
    }
    EXPECT_EQ(content.copies.find(4), content.copies.end());
}

}  // namespace
