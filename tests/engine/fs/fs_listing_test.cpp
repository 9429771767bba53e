/*
 * Checks two listing helpers on hand-made input: one builds full paths by following parent ids,
 * the other splits fls text into type, address, flags and path.
 */
#include "support/fs_listing.h"

#include <gtest/gtest.h>

namespace velmora::test {
namespace fs_listing_test {

using engine::fs::FsEntry;
using engine::fs::kNoFileId;

TEST(FsListing, PathsFollowParentsAndMarkOrphans) {
    std::vector<FsEntry> entries(5);
    entries[0].id = 10, entries[0].parent = 5, entries[0].name = L"dir", entries[0].isDirectory = 1;
    entries[1].id = 11, entries[1].parent = 10, entries[1].name = L"f\u00e9.txt";
    entries[2].id = 12, entries[2].parent = kNoFileId, entries[2].name = L"lost";
    // 13 and 14 name each other as parent, so the climb from either never meets the root, 5. It
    // must still end, with 13 placed at back/loop under $OrphanFiles.
    entries[3].id = 13, entries[3].parent = 14, entries[3].name = L"loop", entries[3].isDirectory = 1;
    entries[4].id = 14, entries[4].parent = 13, entries[4].name = L"back", entries[4].isDirectory = 1;
    const auto paths = EntryPaths(entries, 5);
    ASSERT_EQ(paths.size(), 5u);
    EXPECT_EQ(paths[0].path, "dir");
    EXPECT_EQ(paths[1].path, "dir/f\xc3\xa9.txt");
    EXPECT_EQ(paths[2].path, "$OrphanFiles/lost");
    EXPECT_EQ(paths[3].path, "$OrphanFiles/back/loop");
}

TEST(FsListing, ParsesFlsLines) {
    // The (realloc) mark goes into its own flag and stays out of the address. The last line lacks
    // this shape and is dropped, so four lines give three.
    const auto lines = ParseFlsListing(
        "d/d 64-144-2:\tdir\n"
        "r/r * 65-128-2(realloc):\tdir/old name.txt\n"
        "-/r * 0:\tOrphanFile-0\n"
        "garbage line\n");
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].type, "d/d");
    EXPECT_FALSE(lines[0].deleted);
    EXPECT_EQ(lines[1].address, "65-128-2");
    EXPECT_TRUE(lines[1].deleted);
    EXPECT_TRUE(lines[1].realloc);
    EXPECT_EQ(lines[1].path, "dir/old name.txt");
    EXPECT_EQ(lines[2].type, "-/r");
}

}  // namespace
}  // namespace velmora::test
