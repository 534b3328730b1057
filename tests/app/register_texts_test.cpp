// Every table of numbered texts is in place once start-up has registered them, before any window
// or dialog exists to add its own.
#include <gtest/gtest.h>

#include "about_texts.h"
#include "app_texts.h"
#include "check/check_texts.h"
#include "dialog_texts.h"
#include "platform/text.h"
#include "register_texts.h"

namespace {

TEST(RegisterTexts, EveryTableIsFilledBeforeAnyWindowExists)
{
    RegisterTexts();
    const struct {
        const char* table;
        int id;
    } cases[] = {
        {"core", kTextAboutMenu},
        {"main window", kTextSendButton},
        {"progress dialog", kTextCancelButton},
        {"settings dialog", kTextSettingsOk},
        {"message editor", kTextSheetBody},
        {"about box", kTextAboutTitle},
        {"link menu", kTextLinkOpen},
        {"preview", kTextPreviewNext},
        {"check before sending", kTextCheckButton},
    };
    for (const auto& c : cases)
        EXPECT_FALSE(LoadText(c.id).empty()) << c.table << " text " << c.id;
    // No two tables number different texts alike.
    EXPECT_EQ(ClashingTextIds(), std::vector<int>{});
}

} // namespace
