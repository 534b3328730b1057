/*
 * Checks ResolvePath. Absolute names and one-character names come back unchanged. A relative name
 * is joined to the current folder, with its "." and ".." parts folded and a symbolic link followed
 * as a change of folder would follow it. When the folder part does not exist, or is a file, only
 * the file part is returned, and the current folder is left where it was.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "storage/resolve_path.h"
#include "storage_fixtures.h"

namespace {

TEST(ResolvePath, ReturnsAbsoluteAndOneCharacterNamesUnchanged)
{
    // "." and "/" are both one character long. The absolute names stay as given even with a
    // missing folder or ".." inside them.
    for (const char* name : {"", "a", ".", "/", "/m/a.msg", "/no/such/folder/../x.msg", "//srv/x"})
        EXPECT_EQ(ResolvePath(name), name);
}

TEST(ResolvePath, JoinsRelativeNamesToTheCurrentFolder)
{
    CScratchFolder scratch;
    std::filesystem::create_directories(scratch / "work/sub");
    // "link" points at work/sub, so "../../link/z" seen from work/sub resolves through the link to
    // work/sub/z.
    std::filesystem::create_directory_symlink(scratch / "work/sub", scratch / "link");
    const std::string work = scratch / "work";
    CCurrentFolder inSub(work + "/sub");

    const struct {
        const char* name;
        std::string path;
    } cases[] = {
        {"default.lst", work + "/sub/default.lst"},
        {"../x.msg", work + "/x.msg"},
        {"./../../work/./sub/y.msg", work + "/sub/y.msg"},
        {"..", work + "/sub/.."},
        {"../../link/z", work + "/sub/z"},       // as a change of folder would see it
        {"missing/x.msg", "x.msg"},              // no such folder: the file part alone
        {"../missing/../x.msg", "x.msg"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ResolvePath(c.name), c.path) << c.name;
    // Resolving must not leave the process in another folder.
    EXPECT_EQ(std::filesystem::current_path().string(), work + "/sub");
}

TEST(ResolvePath, AFileInPlaceOfTheFolderIsNoFolder)
{
    CScratchFolder scratch;
    WriteFile(scratch / "plain", "x");
    CCurrentFolder in(scratch.path);
    // A plain file named "plain" stands where the folder should be, so only "x.msg" remains.
    EXPECT_EQ(ResolvePath("plain/x.msg"), "x.msg");
}

} // namespace
