// The window's preview of a Markdown definition: each copy's HTML part as sent, its plain part,
// and its inline images.
#include <gtest/gtest.h>

#include "send_run.h"
#include "support/scratch_folder.h"
#include "support/test_files.h"
#include "support/transport_test_support.h"

namespace {

// The Markdown body gets each member's Name: the plain text keeps the Markdown as typed, while the
// HTML part escapes the name and renders the bold as strong.
TEST(SendRun, PreviewShowsTheHtmlPartOfEachCopy)
{
    CScratchFolder folder;
    const std::string dir = folder.Path();
    WriteFile(dir + "/note.msg", "From: a@example.com\r\nTo: \r\nSubject: Hi\r\nMIME-Version: 1.0\r\n"
                                 "Content-Type: text/markdown\r\n\r\nHello **Name** ![logo](logo.png)\r\n");
    const std::string logo = std::string("\x89PNG\r\n\x1A\n", 8) + "-bytes";
    WriteFile(dir + "/logo.png", logo);
    // Names with markup characters show the escaping: "A<b>" must appear as "A&lt;b&gt;" and "B&C"
    // as "B&amp;C" inside the HTML.
    WriteFile(dir + "/members.csv", "Delimiter=;\r\nName;Email\r\nA<b>;a@x.test\r\nB&C;b@x.test\r\n");
    WriteFile(dir + "/note.lst", "0\r\n127.0.0.1:1\r\n\r\n\r\n\r\n" + dir + "/note.msg");

    CMemorySettingsStore settings;
    CSilentUserInterface ui;
    CSendContext context(settings, ui);
    context.LoadList(dir + "/note.lst");
    CPreviewRun run;
    ASSERT_EQ(context.CollectPreview(0, dir + "/members.csv", run).outcome, SendOutcome::Sent);
    // Two data rows in members.csv, so two copies to preview.
    ASSERT_EQ(run.copies, 2);
    const std::pair<const char*, const char*> rows[] = {{"A<b>", "A&lt;b&gt;"}, {"B&C", "B&amp;C"}};
    for (int i = 0; i < 2; ++i) {
        const CPreviewedText shown = CSendContext::DescribeCopy(run, i);
        EXPECT_EQ(shown.text, std::string("Hello **") + rows[i].first + "** ![logo](logo.png)\r\n");
        EXPECT_NE(shown.html.find(std::string("<strong>") + rows[i].second + "</strong>"), std::string::npos)
            << shown.html;
        ASSERT_EQ(shown.images.size(), 1u);
        EXPECT_EQ(shown.images[0].second, logo);
        // The image is referenced by content id: the HTML's src must name the same id that the
        // image list pairs with the logo's bytes.
        EXPECT_NE(shown.html.find("src=\"cid:" + shown.images[0].first + "\""), std::string::npos) << shown.html;
    }
}

} // namespace
