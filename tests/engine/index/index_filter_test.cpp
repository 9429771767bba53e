/*
 * Tests which entries a filter lets through and in what order they come out. The wildcard matcher
 * is tried alone first; the other tests build a small tree, create a filter over it and compare
 * the paths of its matches in the filter's own order. A filter outlives the moment it was made:
 * Update takes in entries added since, and starts again when the index was cleared.
 */
#include "engine/index/index_filter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora::engine::index {
namespace index_filter_test {

// A folder gets size 0 whatever is passed, so size criteria see a folder as empty.
NewEntry Make(std::uint32_t parent, std::wstring name, bool folder = false, std::uint64_t size = 10,
              std::uint8_t state = EntryState::kLive, std::uint64_t modified = 0) {
    NewEntry e;
    e.parent = parent;
    e.name = std::move(name);
    e.folder = folder ? 1 : 0;
    e.size = folder ? 0 : size;
    e.state = state;
    e.modified = modified;
    return e;
}

std::vector<std::wstring> Paths(const FileIndex& index, const IndexFilter& filter) {
    std::vector<std::wstring> paths;
    for (const std::uint32_t i : filter.Matches()) paths.push_back(index.PathOf(i));
    return paths;
}

// Filters once and drops the filter; tests that need Update create one and keep it.
std::vector<std::wstring> Filtered(const FileIndex& index, FileFilter filter) {
    return Paths(index, *IndexFilter::Create(index, std::move(filter)));
}

FileFilter Pattern(std::wstring pattern) {
    FileFilter f;
    f.pattern = std::move(pattern);
    return f;
}

TEST(WildcardMatches, StarsQuestionMarksAndCase) {
    struct Case {
        const char16_t* pattern;  // already upper-cased, as the filter folds it
        const char16_t* name;
        bool matches;
    };
    // The last case needs a second try for the star. In "axxbxbcd" the B first takes the b at
    // position 3, but then D meets a b; the star has to stretch to the b at position 5, after
    // which ? takes c and D takes d.
    const Case cases[] = {
        {u"*", u"anything", true},       {u"*.JPG", u"photo.jpg", true}, {u"*.JPG", u"photo.jpeg", false},
        {u"A?C", u"abc", true},          {u"A?C", u"ac", false},         {u"*B*", u"abc", true},
        {u"*B*", u"ac", false},          {u"A*", u"a", true},            {u"*A*A", u"banana", true},
        {u"?", u"", false},              {u"**", u"", true},              {u"A*B?D", u"axxbxbcd", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(WildcardMatches(c.pattern, c.name), c.matches) << std::u16string_view(c.name).size();
    }
}

// Builds the same tree for each test. The folders b and a are added in the order opposite to their
// names, so a filter that returned entries in index order would fail.
class IndexFilterTest : public ::testing::Test {
protected:
    void SetUp() override {
        // a\x, a\sub\y, b\z, photo.jpg, Presents.docx, 9, 10 under the root.
        index.AddEntries({Make(kRootEntry, L"b", true), Make(kRootEntry, L"a", true)});  // 2 = b, 3 = a
        // Continues at entry 4, which is sub, so y can name 4 as its parent within the same batch.
        index.AddEntries({Make(3, L"sub", true), Make(3, L"x", false, 5), Make(2, L"z", false, 500),
                          Make(4, L"y", false, 50, EntryState::kDeleted, 1000),
                          Make(kRootEntry, L"photo.jpg", false, 2000, EntryState::kOrphan, 3000),
                          Make(kRootEntry, L"Presents.docx"), Make(kRootEntry, L"10"), Make(kRootEntry, L"9")});
    }
    FileIndex index;
};

TEST_F(IndexFilterTest, PathOrderComparesLevelByLevelWithoutFoldersFirst) {
    FileFilter all;
    // Levels are compared one at a time: 9 comes before 10 by value, sub before x although one is
    // a folder and the other a file, and photo before Presents because case is ignored.
    EXPECT_EQ(Filtered(index, all),
              (std::vector<std::wstring>{L"Lost files\\9", L"Lost files\\10", L"Lost files\\a\\sub\\y", L"Lost files\\a\\x",
                                         L"Lost files\\b\\z", L"Lost files\\photo.jpg", L"Lost files\\Presents.docx"}));
    // Seven files and the folders a, sub and b make ten. The root itself is not a match.
    all.filesOnly = 0;
    const std::vector<std::wstring> withFolders = Filtered(index, all);
    ASSERT_EQ(withFolders.size(), 10u);
    EXPECT_EQ(withFolders[2], L"Lost files\\a");  // a folder right before its contents
    EXPECT_EQ(withFolders[3], L"Lost files\\a\\sub");
    EXPECT_EQ(withFolders[6], L"Lost files\\b");
}

TEST_F(IndexFilterTest, CriteriaTable) {
    // Starts from a pattern filter and lets the caller change single criteria, so each line shows
    // just what it departs from.
    const auto only = [](std::wstring pattern, auto change) {
        FileFilter f = Pattern(std::move(pattern));
        change(f);
        return f;
    };
    // A pattern without wildcards matches anywhere in the name, so RES finds Presents.
    EXPECT_EQ(Filtered(index, Pattern(L"RES")), (std::vector<std::wstring>{L"Lost files\\Presents.docx"}));
    EXPECT_EQ(Filtered(index, Pattern(L"*.JPG")), (std::vector<std::wstring>{L"Lost files\\photo.jpg"}));
    EXPECT_EQ(Filtered(index, Pattern(L"***")).size(), 7u);
    EXPECT_TRUE(Filtered(index, Pattern(L"sub")).empty());  // folders are left out by default
    EXPECT_EQ(Filtered(index, only(L"sub", [](FileFilter& f) { f.filesOnly = 0; })),
              (std::vector<std::wstring>{L"Lost files\\a\\sub"}));
    // Deleted here includes orphans: photo.jpg is one.
    EXPECT_EQ(Filtered(index, only(L"", [](FileFilter& f) { f.deletedOnly = 1; })),
              (std::vector<std::wstring>{L"Lost files\\a\\sub\\y", L"Lost files\\photo.jpg"}));
    // Both limits are inclusive, as y has exactly 50 bytes and z exactly 500.
    EXPECT_EQ(Filtered(index, only(L"", [](FileFilter& f) { f.minimumSize = 50; f.maximumSize = 500; })),
              (std::vector<std::wstring>{L"Lost files\\a\\sub\\y", L"Lost files\\b\\z"}));
    // A time range leaves out every entry without a modified time.
    EXPECT_EQ(Filtered(index, only(L"", [](FileFilter& f) { f.timeTo = 2000; })),
              (std::vector<std::wstring>{L"Lost files\\a\\sub\\y"}));
    EXPECT_EQ(Filtered(index, only(L"", [](FileFilter& f) { f.formatId = 3; })), std::vector<std::wstring>{});
}

TEST_F(IndexFilterTest, UpdateMergesNewMatchesAndRestartsAfterClear) {
    auto filter = IndexFilter::Create(index, Pattern(L"*.txt"));
    EXPECT_TRUE(filter->Matches().empty());
    // These two matches are in place before the next batch, whose matches belong ahead of and
    // between them. Appending them at the end would break the order.
    index.AddEntries({Make(3, L"m.txt"), Make(kRootEntry, L"c.txt")});
    filter->Update();
    index.AddEntries({Make(2, L"k.TXT"), Make(kRootEntry, L"0.txt")});
    filter->Update();
    EXPECT_EQ(Paths(index, *filter), (std::vector<std::wstring>{L"Lost files\\0.txt", L"Lost files\\a\\m.txt",
                                                                L"Lost files\\b\\k.TXT", L"Lost files\\c.txt"}));
    index.Clear();
    // The new file takes number 2, which belonged to a folder before the clear. Matches kept from
    // the old table would point to wrong or absent entries.
    index.AddEntries({Make(kRootEntry, L"fresh.txt")});
    filter->Update();
    EXPECT_EQ(Paths(index, *filter), (std::vector<std::wstring>{L"Lost files\\fresh.txt"}));
}

}  // namespace
}  // namespace velmora::engine::index
