/*
 * Checks that a language library replaces the program's texts only when its version matches the
 * program's, and that other texts fall back to the built-in ones. A mismatched version is refused
 * with one message, and a missing folder is refused silently. The recording interface collects
 * each message shown, and the fixture clears the text source after each test so no library carries
 * over.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "language_library.h"
#include "platform/text.h"
#include "version.h"

namespace {

class CRecordingUi : public CUserInterface {
public:
    void ShowMessage(const std::string& text) override { messages.push_back(text); }
    bool ChooseExistingFile(std::string&, const std::string&) override { return false; }
    std::vector<std::string> messages;
};

class LanguageLibrary : public ::testing::Test {
protected:
    // Without this reset, texts installed by one test would still answer LoadText in the next.
    void TearDown() override { SetTextSource(nullptr); }
    CLanguageLibrary library;
    CRecordingUi ui;
};

TEST_F(LanguageLibrary, SameVersionReplacesTextsAndFallsBackForOthers)
{
    ASSERT_TRUE(InstallLanguageLibrary(library, SAMPLE_LANGUAGE_DIR "/language_matching", ui));
    EXPECT_TRUE(ui.messages.empty());
    EXPECT_EQ(LoadText(kTextProgramTitle), "Quillet (test language)");
    EXPECT_EQ(LoadText(kTextEnterAddress), "Bitte Adresse eingeben");
    // The library leaves this text out, so the built-in wording shows through.
    EXPECT_EQ(LoadText(kTextMessageSent), "Message Sent Successfully");
}

TEST_F(LanguageLibrary, OtherVersionIsRefusedWithTheVersionMessage)
{
    EXPECT_FALSE(InstallLanguageLibrary(library, SAMPLE_LANGUAGE_DIR "/language_other", ui));
    ASSERT_EQ(ui.messages.size(), 1u);
    EXPECT_EQ(ui.messages[0].rfind("Language DLL version does not match that of the program.\n"
                                   "Please download the latest from ", 0), 0u);
    EXPECT_EQ(library.Handle(), nullptr);
    EXPECT_EQ(LoadText(kTextProgramTitle), "Quillet");
}

TEST_F(LanguageLibrary, NoLibraryIsSilent)
{
    EXPECT_FALSE(InstallLanguageLibrary(library, SAMPLE_LANGUAGE_DIR "/no_such_folder", ui));
    EXPECT_TRUE(ui.messages.empty());
    EXPECT_EQ(LoadText(kTextProgramTitle), "Quillet");
}

TEST_F(LanguageLibrary, VersionTexts)
{
    std::string own;
    // A null handle asks for the program's own version rather than a library's.
    ASSERT_EQ(GetVersionText(nullptr, own), 1);
    EXPECT_EQ(own, "3.6.0.0");
    ASSERT_TRUE(library.Load(SAMPLE_LANGUAGE_DIR "/language_other/QTLANG.DLL"));
    std::string theirs;
    ASSERT_EQ(GetVersionText(library.Handle(), theirs), 1);
    EXPECT_EQ(theirs, "0.9.0.1");
}

} // namespace
