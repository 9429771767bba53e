/*
 * Checks the path helpers mostly through tables of input and expected text, printing the input
 * when a row fails. Most rows treat both slash kinds as separators and hold on either platform;
 * where the result differs, the test asks PreferredSeparator() and expects the local answer. Only
 * the tests that need a real file or folder create a ScratchDir.
 */
#include "core/path.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/file.h"
#include "support/fixtures.h"

namespace velmora::core {
namespace path_test {

struct Case {
    std::wstring input;
    std::wstring expected;
};

// The separator JoinPath inserts on this build.
std::wstring Sep() { return std::wstring(1, PreferredSeparator()); }

TEST(PathTest, LongPathPrefixAddAndStrip) {
    // A network path trades its two leading backslashes for \\?\UNC\, so \\srv\sh\f becomes
    // \\?\UNC\srv\sh\f. Input that already has the prefix comes back unchanged, which makes a
    // second call harmless, and empty input gives the bare prefix.
    const Case add[] = {
        {L"C:\\a", L"\\\\?\\C:\\a"},
        {L"\\\\srv\\sh\\f", L"\\\\?\\UNC\\srv\\sh\\f"},
        {L"\\\\?\\C:\\a", L"\\\\?\\C:\\a"},
        {L"", L"\\\\?\\"},
        {L"\\\\", L"\\\\?\\UNC\\"},
        // Device names are not network paths.
        {L"\\\\.\\PhysicalDrive0", L"\\\\.\\PhysicalDrive0"},
    };
    for (const Case& c : add) EXPECT_EQ(AddLongPathPrefix(c.input), c.expected) << c.input;

    const Case strip[] = {
        {L"\\\\?\\unc\\srv\\sh", L"\\\\srv\\sh"},
        {L"\\\\?\\UNC\\srv\\sh", L"\\\\srv\\sh"},
        {L"\\\\?\\C:\\a", L"C:\\a"},
        {L"C:\\a", L"C:\\a"},
        {L"\\\\?\\", L""},
        {L"\\\\?", L"\\\\?"},
        // Only the UNC marker ignores case; "\\?\" itself is matched exactly.
        {L"//?/C:/a", L"//?/C:/a"},
    };
    for (const Case& c : strip) EXPECT_EQ(StripLongPathPrefix(c.input), c.expected) << c.input;
}

TEST(PathTest, JoinDropsLeadingSeparatorsOfThePart) {
    struct JoinCase {
        std::wstring folder, part, expected;
    };
    // A separator already ending the folder is kept as it is, even a forward slash after
    // backslashes. An empty folder gets none, so the result stays relative, but an empty part
    // still leaves the folder with one at its end.
    const JoinCase cases[] = {
        {L"C:\\x\\", L"\\\\y", L"C:\\x\\y"},
        {L"C:\\x/", L"y", L"C:\\x/y"},
        {L"C:\\x", L"y", L"C:\\x" + Sep() + L"y"},
        {L"", L"/y", L"y"},
        {L"", L"", L""},
        {L"C:\\x", L"", L"C:\\x" + Sep()},
        {L"/tmp/", L"y", L"/tmp/y"},
    };
    for (const JoinCase& c : cases) EXPECT_EQ(JoinPath(c.folder, c.part), c.expected) << c.folder << L" + " << c.part;
}

TEST(PathTest, ParentKeepsDriveRootsAndStopsThere) {
    const Case cases[] = {
        {L"C:\\x\\y\\", L"C:\\x"}, {L"C:\\x", L"C:\\"},     {L"C:\\", L""},
        {L"C:", L""},              {L"x", L""},             {L"a\\b", L"a"},
        {L"a/b", L"a"},            {L"", L""},              {L"\\\\server\\share", L"\\\\server"},
        {L"C:\\x\\\\", L"C:\\"},   {L"C:/x/y", L"C:/x"},      {L"/tmp/a/b.vhd", L"/tmp/a"},
    };
    for (const Case& c : cases) EXPECT_EQ(ParentPath(c.input), c.expected) << c.input;
}

TEST(PathTest, ParentOfRootChildDependsOnPlatform) {
    if (PreferredSeparator() == L'/') {
        EXPECT_EQ(ParentPath(L"/x"), L"/");
        EXPECT_EQ(ParentPath(L"/x/"), L"/");
        EXPECT_EQ(ParentPath(L"/"), L"");
    } else {
        EXPECT_EQ(ParentPath(L"\\x"), L"");
    }
}

// What a walk up a path's parents must stop at: nothing above a drive's or a share's root is a
// folder of that path (the text parent of "\\server\share" is "\\server", and its parent "\").
TEST(PathTest, DriveAndShareRootsHaveNothingAbove) {
    // A server name without a share already counts as a root, and the UNC marker must be a whole
    // component, so \\?\UNCx\y is none. Empty text is not a root either: a climb from a\b passes a
    // and then reaches empty, so a loop must test for that as well.
    const struct {
        std::wstring path;
        bool root;
    } cases[] = {
        {L"C:\\", true},
        {L"C:", true},
        {L"c:/", true},
        {L"C:\\x", false},
        {L"\\\\server\\share", true},
        {L"\\\\server\\share\\", true},
        {L"//server/share", true},
        {L"\\\\server\\share\\x", false},
        {L"\\\\server", true},
        {L"\\\\?\\UNC\\server\\share", true},
        {L"\\\\?\\unc\\server\\share\\x", false},
        {L"\\\\?\\UNC\\server", true},
        {L"\\\\?\\C:\\", true},
        {L"\\\\?\\C:\\x", false},
        {L"\\\\?\\UNCx\\y", false},
        {L"\\", true},
        {L"/", true},
        {L"/tmp", false},
        {L"x", false},
        {L"a\\b", false},
        {L"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(IsPathRoot(c.path), c.root) << c.path;
}

TEST(PathTest, FileNamePartIsTheLastComponent) {
    const Case cases[] = {
        {L"C:\\x\\y.txt", L"y.txt"}, {L"y.txt", L"y.txt"}, {L"C:\\x\\", L""}, {L"a/b", L"b"}, {L"", L""},
    };
    for (const Case& c : cases) EXPECT_EQ(std::wstring(FileNamePart(c.input)), c.expected) << c.input;
}

TEST(PathTest, LongNameOfMissingPathIsTheInputTrimmed) {
    // The long-path prefix and trailing separators are removed even though nothing can be looked
    // up. The drive root keeps its backslash only where that is the native separator.
    const Case cases[] = {
        {L"C:\\nope-velmora\\", L"C:\\nope-velmora"},
        {L"\\\\?\\C:\\nope-velmora\\\\", L"C:\\nope-velmora"},
        {L"C:\\", PreferredSeparator() == L'/' ? L"C:" : L"C:\\"},
    };
    for (const Case& c : cases) EXPECT_EQ(LongPathName(c.input), c.expected) << c.input;
}

TEST(PathTest, LongNameOfExistingFolderIsItsOwnPath) {
    test::ScratchDir scratch;
    const std::wstring folder = scratch.Wide();
    // The added separator must be gone from the result; case is compared by the platform's own
    // rule.
    EXPECT_TRUE(SamePathText(LongPathName(folder + Sep()), folder));
}

TEST(PathTest, PathTextComparisonFollowsThePlatform) {
    EXPECT_TRUE(SamePathText(L"C:\\Data", L"C:\\Data"));
    EXPECT_FALSE(SamePathText(L"C:\\Data", L"C:\\Data2"));
    // Case is ignored only where the backslash is native. Text shorter than the prefix never
    // matches, as C:\d against C:\data shows.
    const bool ignoreCase = PreferredSeparator() == L'\\';
    EXPECT_EQ(SamePathText(L"C:\\Data", L"c:\\dATA"), ignoreCase);
    EXPECT_EQ(PathTextStartsWith(L"C:\\DATA\\x", L"C:\\data\\"), ignoreCase);
    EXPECT_FALSE(PathTextStartsWith(L"C:\\d", L"C:\\data"));
}

TEST(PathTest, ShellOpenRefusesFilesAndMissingPathsWithoutTheShell) {
    test::ScratchDir scratch;
    scratch.WriteFile("plain.txt", {1, 2, 3});
    EXPECT_FALSE(ShellOpen(L""));
    // Existing is not enough: a plain file is refused just like an empty or missing path.
    EXPECT_FALSE(ShellOpen(scratch.Wide(L"plain.txt")));
    EXPECT_FALSE(ShellOpen(scratch.Wide(L"missing")));
    EXPECT_FALSE(RevealInExplorer(scratch.Wide(L"missing")));
}

}  // namespace
}  // namespace velmora::core
