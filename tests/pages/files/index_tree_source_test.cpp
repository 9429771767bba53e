// The result list's data source: the path, type and flat views over an index built entry by entry,
// the check totals kept along parent chains and per format (against a walk of the tree that counts
// for itself, also over the scan disk's real listings and while a scan still adds entries), the
// cell texts, icons, colours and the answers for ids that name nothing.
#include "pages/files/index_tree_source.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/language_manager.h"
#include "core/locale_format.h"
#include "engine/carve/format_registry.h"
#include "scan_test_support.h"
#include "support/fixtures.h"

namespace velmora::pages::files {
namespace {

using engine::index::FileIndex;
using engine::index::NewEntry;
namespace State = engine::index::EntryState;
namespace Hint = engine::index::EntryHint;

class IndexTreeSourceTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(app::SetLanguage(L"en")); }
};

NewEntry Folder(std::uint32_t parent, const wchar_t* name, std::uint8_t state = State::kLive) {
    NewEntry e;
    e.parent = parent;
    e.name = name;
    e.folder = 1;
    e.state = state;
    return e;
}

NewEntry File(std::uint32_t parent, const wchar_t* name, std::uint64_t size, std::uint8_t state = State::kLive,
              std::uint8_t kind = 1, std::uint16_t hints = 0) {
    NewEntry e;
    e.parent = parent;
    e.name = name;
    e.size = size;
    e.state = state;
    e.kind = kind;
    e.hintFlags = hints;
    e.openerId = 0;
    return e;
}

NewEntry Carved(const char* format, std::uint8_t hint, std::uint64_t size, const wchar_t* name) {
    NewEntry e = File(engine::index::kRootEntry, name, size, State::kCarved, 0);
    e.formatId = engine::carve::FormatIdOf(format);
    e.categoryHint = hint;
    return e;
}

// Checkable and checked leaves below a node, counted by walking the tree as the list would.
void Walk(IndexTreeSource& source, std::uint64_t node, std::uint64_t& checkable, std::uint64_t& checked) {
    const std::uint64_t n = source.ChildCount(node);
    for (std::uint64_t i = 0; i < n; ++i) {
        const std::uint64_t child = source.ChildAt(node, i);
        if (source.ChildCount(child) != 0) {
            Walk(source, child, checkable, checked);
        } else if (source.IsCheckable(child)) {
            ++checkable;
            checked += source.IsChecked(child) ? 1 : 0;
        }
    }
}

std::pair<std::uint64_t, std::uint64_t> Counted(IndexTreeSource& source, std::uint64_t node) {
    std::uint64_t checkable = 0;
    std::uint64_t checked = 0;
    Walk(source, node, checkable, checked);
    return {checkable, checked};
}

std::pair<std::uint64_t, std::uint64_t> Kept(IndexTreeSource& source, std::uint64_t node) {
    std::uint64_t checkable = 0;
    std::uint64_t checked = 0;
    EXPECT_TRUE(source.Totals(node, checkable, checked)) << node;
    return {checkable, checked};
}

// Every group of the current view: the kept totals equal the walked ones.
void ExpectTotalsAgree(IndexTreeSource& source, std::uint64_t node = 0) {
    std::uint64_t checkable = 0;
    std::uint64_t checked = 0;
    if (source.Totals(node, checkable, checked)) {
        EXPECT_EQ(std::make_pair(checkable, checked), Counted(source, node)) << "node " << node;
    }
    const std::uint64_t n = source.ChildCount(node);
    for (std::uint64_t i = 0; i < n; ++i) {
        const std::uint64_t child = source.ChildAt(node, i);
        if (source.ChildCount(child) != 0) ExpectTotalsAgree(source, child);
    }
}

std::vector<std::wstring> Names(IndexTreeSource& source, std::uint64_t node) {
    std::vector<std::wstring> names;
    for (std::uint64_t i = 0; i < source.ChildCount(node); ++i) names.push_back(source.CellText(source.ChildAt(node, i), 0));
    return names;
}

TEST_F(IndexTreeSourceTest, AFreshIndexShowsNothingAndCountsNothing) {
    IndexTreeSource source;
    EXPECT_EQ(source.ChildCount(0), 0u);
    std::uint64_t a = 1;
    std::uint64_t b = 1;
    EXPECT_FALSE(source.Totals(0, a, b));
    source.SetIndex(std::make_shared<FileIndex>());
    EXPECT_EQ(source.ChildCount(0), 0u) << "the lost-files folder stays out while it is empty";
    EXPECT_EQ(Kept(source, 0), std::make_pair(std::uint64_t{0}, std::uint64_t{0}));
    source.SetView(IndexTreeSource::View::Type);
    source.Sync();
    EXPECT_EQ(source.ChildCount(0), 0u);
    EXPECT_EQ(Kept(source, 0), std::make_pair(std::uint64_t{0}, std::uint64_t{0}));
}

TEST_F(IndexTreeSourceTest, PathViewTotalsFollowChecksAndFoldersThatGetChildren) {
    auto index = std::make_shared<FileIndex>();
    // 2 docs/, 3 docs/a.txt, 4 docs/b.txt (deleted), 5 docs/secret (encrypted), 6 docs/gone (name
    // only), 7 empty/ at the top, 8 lost.bin below the lost-files folder.
    index->AddEntries({Folder(0, L"docs"), File(2, L"a.txt", 10), File(2, L"b.txt", 20, State::kDeleted, 1),
                       File(2, L"secret", 30, State::kLive, 1, Hint::kEncrypted),
                       File(2, L"gone", 40, State::kDeleted, 3, Hint::kNameOnly), Folder(0, L"empty"),
                       File(1, L"lost.bin", 50, State::kOrphan, 2)});
    IndexTreeSource source;
    source.SetIndex(index);
    EXPECT_EQ(Names(source, 0), (std::vector<std::wstring>{L"docs", L"empty", L"Lost files"}));
    EXPECT_EQ(Kept(source, 0), std::make_pair(std::uint64_t{4}, std::uint64_t{0}));  // a, b, empty, lost.bin
    EXPECT_EQ(Kept(source, EntryNode(2)), std::make_pair(std::uint64_t{2}, std::uint64_t{0}));
    EXPECT_FALSE(source.IsCheckable(EntryNode(5)));
    EXPECT_FALSE(source.IsCheckable(EntryNode(6)));

    source.SetChecked(EntryNode(3), true);
    source.SetChecked(EntryNode(7), true);  // a folder: counts as an entry, not as a file
    source.SetChecked(EntryNode(3), true);  // no change
    EXPECT_EQ(source.CheckedEntryCount(), 2u);
    EXPECT_EQ(source.CheckedFileCount(), 1u);
    EXPECT_EQ(source.CheckedByteCount(), 10u);
    EXPECT_EQ(Kept(source, 0), std::make_pair(std::uint64_t{4}, std::uint64_t{2}));
    EXPECT_EQ(Kept(source, EntryNode(2)), std::make_pair(std::uint64_t{2}, std::uint64_t{1}));
    ExpectTotalsAgree(source);

    // The empty folder receives a child: it is no longer a checked leaf of its own, and its tick
    // goes with it (its box now shows its entries' ticks: the new file is not ticked, and the
    // selection must not reach it through the folder).
    index->AddEntries({File(7, L"new.txt", 5)});
    source.Sync();
    EXPECT_EQ(Kept(source, 0), std::make_pair(std::uint64_t{4}, std::uint64_t{1}));
    EXPECT_EQ(Kept(source, EntryNode(7)), std::make_pair(std::uint64_t{1}, std::uint64_t{0}));
    ExpectTotalsAgree(source);
    EXPECT_EQ(source.CheckedEntries(), (std::vector<std::uint32_t>{3}));
    EXPECT_EQ(source.CheckedEntryCount(), 1u);
    EXPECT_EQ(source.CheckedFileCount(), 1u);
    // A row drawn while it was empty asks to tick the folder: a folder with children takes no
    // tick of its own.
    source.SetChecked(EntryNode(7), true);
    EXPECT_EQ(source.CheckedEntries(), (std::vector<std::uint32_t>{3}));
    // One ticked before the list knew it (not synced yet) loses the tick the same way.
    index->AddEntries({Folder(0, L"later")});  // 10
    source.SetChecked(EntryNode(10), true);
    EXPECT_EQ(source.CheckedEntryCount(), 2u);
    index->AddEntries({File(10, L"inside.txt", 7)});
    source.Sync();
    EXPECT_EQ(source.CheckedEntries(), (std::vector<std::uint32_t>{3}));
    EXPECT_EQ(source.CheckedByteCount(), 10u);
    ExpectTotalsAgree(source);

    source.SetChecked(EntryNode(3), false);
    EXPECT_EQ(source.CheckedByteCount(), 0u);
    EXPECT_EQ(Kept(source, EntryNode(2)), std::make_pair(std::uint64_t{2}, std::uint64_t{0}));
    // Groups, the root and ids that name no entry take no check mark.
    for (const std::uint64_t node : {std::uint64_t{0}, kNoNode, std::uint64_t{1} << 33, CategoryGroupNode(0)}) {
        source.SetChecked(node, true);
    }
    EXPECT_EQ(source.CheckedEntryCount(), 0u);
}

TEST_F(IndexTreeSourceTest, TypeViewGroupsCarvedFilesByCategoryThenFormat) {
    auto index = std::make_shared<FileIndex>();
    index->AddEntries({Carved("png", 0, 300, L"b.png"), Carved("jpg", 0, 100, L"a.jpg"), Carved("jpg", 0, 200, L"c.jpg"),
                       // A picture format the carver judged a document (hint = category + 1).
                       Carved("jpg", 3, 50, L"scan.jpg"), Carved("vmdk", 0, 4096, L"disk.vmdk")});
    NewEntry unknown = Carved("jpg", 0, 7, L"what");
    unknown.formatId = 0;
    index->AddEntries({unknown});
    IndexTreeSource source;
    source.SetIndex(index);
    source.SetView(IndexTreeSource::View::Type);
    source.Sync();
    EXPECT_EQ(Names(source, 0), (std::vector<std::wstring>{L"Pictures (3)", L"Documents (1)", L"Disk images (1)",
                                                          L"Other (1)"}));
    const std::uint64_t pictures = source.ChildAt(0, 0);
    EXPECT_EQ(Names(source, pictures), (std::vector<std::wstring>{L"JPEG image (.jpg) (2)", L"PNG image (.png) (1)"}));
    EXPECT_EQ(source.CellText(pictures, 1), app::FormatSize(600));
    EXPECT_EQ(Names(source, source.ChildAt(0, 1)), (std::vector<std::wstring>{L"JPEG image (.jpg) (1)"}));
    EXPECT_EQ(Names(source, source.ChildAt(0, 3)), (std::vector<std::wstring>{L"Unknown format (1)"}));
    const std::uint64_t jpg = source.ChildAt(pictures, 0);
    EXPECT_EQ(jpg, FormatGroupNode(engine::carve::FormatIdOf("jpg"), 0));
    EXPECT_EQ(Names(source, jpg), (std::vector<std::wstring>{L"a.jpg", L"c.jpg"}));
    EXPECT_EQ(source.Icon(pictures), ui::IconId::Folder);
    EXPECT_EQ(source.Icon(jpg), ui::IconId::FolderOpen);
    EXPECT_EQ(source.CellStyle(jpg, 0), ui::TextStyle::BodyStrong);
    EXPECT_EQ(source.ChildCount(source.ChildAt(jpg, 0)), 0u);

    EXPECT_EQ(Kept(source, 0), std::make_pair(std::uint64_t{6}, std::uint64_t{0}));
    source.SetChecked(source.ChildAt(jpg, 1), true);
    EXPECT_EQ(Kept(source, jpg), std::make_pair(std::uint64_t{2}, std::uint64_t{1}));
    EXPECT_EQ(Kept(source, pictures), std::make_pair(std::uint64_t{3}, std::uint64_t{1}));
    EXPECT_EQ(source.CheckedByteCount(), 200u);
    ExpectTotalsAgree(source);

    // A lookup of its own names the formats (the demo data brings one).
    // Here every format is a picture named alike: the groups sort by format id then.
    source.SetFormatInfo([](std::uint16_t) { return FormatInfo{1, 0, L"Thing", L""}; });
    EXPECT_EQ(Names(source, 0), (std::vector<std::wstring>{L"Pictures (5)", L"Documents (1)"}));
    EXPECT_EQ(Names(source, source.ChildAt(0, 0)),
              (std::vector<std::wstring>{L"Thing (1)", L"Thing (2)", L"Thing (1)", L"Thing (1)"}));
    // Carved files belong to no folder: the path view counts them in a group of their own.
    source.SetView(IndexTreeSource::View::Path);
    source.Sync();
    EXPECT_EQ(Kept(source, 0), std::make_pair(std::uint64_t{6}, std::uint64_t{1}));
}

// The path view lists the files found by their content too, in one group after the folders, so
// that checking everything in it checks every file the scan found.
TEST_F(IndexTreeSourceTest, ThePathViewHoldsTheCarvedFilesInAGroupOfTheirOwn) {
    auto index = std::make_shared<FileIndex>();
    index->AddEntries({Folder(0, L"docs"), File(2, L"a.txt", 10), File(1, L"lost.bin", 50, State::kOrphan, 2),
                       Carved("png", 0, 300, L"b.png"), Carved("jpg", 0, 100, L"a.jpg"), Carved("vmdk", 0, 4096, L"d.vmdk")});
    IndexTreeSource source;
    source.SetIndex(index);
    const std::vector<std::wstring> top = Names(source, 0);
    ASSERT_EQ(top.size(), 3u);
    EXPECT_EQ(top[0], L"docs");
    EXPECT_EQ(top[1], L"Lost files");
    EXPECT_EQ(top[2], app::TrFormat("files.type.group", {app::Tr("files.group.carved"), L"3"}));
    const std::uint64_t group = source.ChildAt(0, 2);
    EXPECT_EQ(Names(source, group), (std::vector<std::wstring>{L"Pictures (2)", L"Disk images (1)"}));
    EXPECT_EQ(source.CellText(group, 1), app::FormatSize(4496));
    EXPECT_EQ(source.CellStyle(group, 0), ui::TextStyle::BodyStrong);
    EXPECT_TRUE(source.IsCheckable(group));
    EXPECT_EQ(Kept(source, 0), std::make_pair(std::uint64_t{5}, std::uint64_t{0}));
    EXPECT_EQ(Kept(source, group), std::make_pair(std::uint64_t{3}, std::uint64_t{0}));
    ExpectTotalsAgree(source);

    std::function<void(std::uint64_t)> checkAll = [&](std::uint64_t node) {
        for (std::uint64_t i = 0; i < source.ChildCount(node); ++i) {
            const std::uint64_t child = source.ChildAt(node, i);
            if (source.ChildCount(child) != 0) {
                checkAll(child);
            } else if (source.IsCheckable(child)) {
                source.SetChecked(child, true);
            }
        }
    };
    checkAll(0);
    EXPECT_EQ(source.CheckedFileCount(), 5u);
    EXPECT_EQ(Kept(source, 0), std::make_pair(std::uint64_t{5}, std::uint64_t{5}));
    ExpectTotalsAgree(source);
    // Carved files arriving later join the group and the totals.
    index->AddEntries({Carved("jpg", 0, 7, L"late.jpg")});
    source.Sync();
    EXPECT_EQ(Kept(source, 0), std::make_pair(std::uint64_t{6}, std::uint64_t{5}));
    ExpectTotalsAgree(source);
    // Without carved files there is no group.
    auto plain = std::make_shared<FileIndex>();
    plain->AddEntries({Folder(0, L"docs")});
    source.SetIndex(plain);
    EXPECT_EQ(Names(source, 0), (std::vector<std::wstring>{L"docs"}));
}

TEST_F(IndexTreeSourceTest, AFilterListsMatchesFlatWithTheirPaths) {
    auto index = std::make_shared<FileIndex>();
    index->AddEntries({Folder(0, L"docs"), File(2, L"a.txt", 10), File(2, L"b.jpg", 20, State::kDeleted, 1),
                       File(0, L"c.txt", 30)});
    IndexTreeSource source;
    source.SetIndex(index);
    engine::index::FileFilter query;
    query.filesOnly = 1;
    source.SetFilter(query);
    EXPECT_FALSE(source.Filtered()) << "files-only alone is no filter";
    query.pattern = L"*.txt";
    source.SetFilter(query);
    ASSERT_TRUE(source.Filtered());
    EXPECT_EQ(Names(source, 0), (std::vector<std::wstring>{L"c.txt", L"docs\\a.txt"}));
    std::uint64_t a = 0;
    std::uint64_t b = 0;
    EXPECT_FALSE(source.Totals(0, a, b));
    EXPECT_EQ(source.ChildCount(source.ChildAt(0, 1)), 0u);
    // The matches follow the index as it grows.
    index->AddEntries({File(2, L"d.txt", 1)});
    source.Sync();
    EXPECT_EQ(source.ChildCount(0), 3u);
    query = {};
    query.deletedOnly = 1;
    source.SetFilter(query);
    EXPECT_EQ(Names(source, 0), (std::vector<std::wstring>{L"docs\\b.jpg"}));
    source.SetIndex(index);
    EXPECT_FALSE(source.Filtered());
}

TEST_F(IndexTreeSourceTest, CellsIconsAndColoursOfEntries) {
    auto index = std::make_shared<FileIndex>();
    NewEntry dated = File(0, L"Photo.JPG", 2048);
    dated.modified = 132537600000000000ull;
    index->AddEntries({Folder(0, L"dir"), dated, File(0, L".hidden", 1), File(0, L"x.EXE", 1), File(0, L"a.tar.gz", 1),
                       File(0, L"gone.db", 1, State::kDeleted, 3), File(0, L"locked.doc", 1, State::kLive, 1, Hint::kEncrypted),
                       File(0, L"first.txt", 1, State::kDeleted, 1, Hint::kFirstCharReplaced | Hint::kUncertainParent),
                       File(1, L"in-lost", 1, State::kOrphan, 0)});
    IndexTreeSource source;
    source.SetIndex(index);
    const struct {
        std::uint32_t entry;
        ui::IconId icon;
        ui::ColorId nameColour;
        std::wstring state;
    } cases[] = {
        {1, ui::IconId::FolderOpen, ui::ColorId::TextPrimary, L""},
        {2, ui::IconId::Folder, ui::ColorId::TextPrimary, L""},
        {3, ui::IconId::Image, ui::ColorId::TextPrimary, L""},
        {4, ui::IconId::File, ui::ColorId::TextPrimary, L""},
        {5, ui::IconId::Package, ui::ColorId::TextPrimary, L""},
        {6, ui::IconId::Archive, ui::ColorId::TextPrimary, L""},
        {7, ui::IconId::Database, ui::ColorId::TextTertiary, L"Overwritten"},
        {8, ui::IconId::Lock, ui::ColorId::TextTertiary, L"Encrypted"},
        {9, ui::IconId::File, ui::ColorId::TextPrimary, L"Recoverable"},
        {10, ui::IconId::File, ui::ColorId::TextPrimary, L"Not assessed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.entry);
        EXPECT_EQ(source.Icon(EntryNode(c.entry)), c.icon);
        EXPECT_EQ(source.CellColor(EntryNode(c.entry), 0), c.nameColour);
        EXPECT_EQ(source.CellText(EntryNode(c.entry), 3), c.state);
        EXPECT_EQ(source.HasRisk(EntryNode(c.entry)), !c.state.empty());
        EXPECT_EQ(source.CellColor(EntryNode(c.entry), 1), ui::ColorId::TextSecondary);
        EXPECT_EQ(source.CellStyle(EntryNode(c.entry), 2), ui::TextStyle::Caption);
        EXPECT_EQ(source.CellStyle(EntryNode(c.entry), 0), ui::TextStyle::Body);
    }
    EXPECT_EQ(source.CellText(EntryNode(3), 1), app::FormatSize(2048));
    EXPECT_EQ(source.CellText(EntryNode(2), 1), L"") << "a folder has no size";
    EXPECT_EQ(source.CellText(EntryNode(3), 2), app::FormatFileTime(132537600000000000ull));
    EXPECT_EQ(source.CellText(EntryNode(4), 2), L"");
    EXPECT_EQ(source.Risk(EntryNode(8)), 4);
    EXPECT_EQ(source.Tooltip(EntryNode(9)), L"first.txt\nThe first letter of the name was lost and has been replaced.\n"
                                            L"The folder this file belongs to is a best guess.");
    EXPECT_EQ(source.Tooltip(EntryNode(3)), L"");
    EXPECT_EQ(source.CellText(EntryNode(3), 9), L"") << "a column beyond the kinds";
    EXPECT_EQ(source.CellColor(EntryNode(3), 9), ui::ColorId::TextPrimary);
    source.SetColumns({IndexTreeSource::kState, IndexTreeSource::kName});
    EXPECT_EQ(source.CellText(EntryNode(7), 0), L"Overwritten");
    EXPECT_EQ(source.CellText(EntryNode(7), 1), L"gone.db");

    // Ids that name nothing give the empty answer everywhere.
    for (const std::uint64_t node : {kNoNode, (std::uint64_t{1} << 32) + 5, EntryNode(999), FormatGroupNode(1, 0),
                                     CategoryGroupNode(3), ~std::uint64_t{0}}) {
        SCOPED_TRACE(node);
        EXPECT_EQ(source.ChildCount(node), 0u);
        EXPECT_EQ(source.ChildAt(node, 0), kNoNode);
        EXPECT_EQ(source.CellText(node, 0), L"");
        EXPECT_EQ(source.Icon(node), ui::IconId::None);
        EXPECT_FALSE(source.IsCheckable(node));
        EXPECT_FALSE(source.IsChecked(node));
        EXPECT_EQ(source.Tooltip(node), L"");
    }
    EXPECT_EQ(source.ChildAt(0, 99), kNoNode);
}

// The scan disk's full scan, classified in one go and classified bit by bit while the scan ran:
// both keep totals that a walk of the tree confirms, in both views, before and after checking
// every leaf.
TEST_F(IndexTreeSourceTest, TotalsOfARealScanAgreeWithAWalkAlsoWhenSyncedWhileItRan) {
    VELMORA_SCAN_DISK_OR_SKIP(disk);
    IndexTreeSource live;
    auto index = std::make_shared<FileIndex>();
    live.SetIndex(index);
    FileScanOptions options;
    options.mode = ScanMode::Full;
    const std::shared_ptr<FileScan> scan = MakeFileScan(disk->device, index, options);
    ASSERT_TRUE(scan->Run(core::CancelToken{}, [&](const ScanProgress&) { live.Sync(); }).ok());
    live.Sync();

    IndexTreeSource whole;
    whole.SetIndex(index);
    for (IndexTreeSource* source : {&live, &whole}) {
        for (const IndexTreeSource::View view : {IndexTreeSource::View::Path, IndexTreeSource::View::Type}) {
            source->SetView(view);
            source->Sync();
            EXPECT_GT(Kept(*source, 0).first, 0u);
            ExpectTotalsAgree(*source);
        }
    }
    EXPECT_EQ(Kept(live, 0), Kept(whole, 0));
    // The type view counts every carved file; checking all of them checks the whole view.
    EXPECT_EQ(Kept(whole, 0).first, index->Totals().carvedFiles);
    std::function<void(std::uint64_t)> checkAll = [&](std::uint64_t node) {
        for (std::uint64_t i = 0; i < whole.ChildCount(node); ++i) {
            const std::uint64_t child = whole.ChildAt(node, i);
            if (whole.ChildCount(child) != 0) {
                checkAll(child);
            } else if (whole.IsCheckable(child)) {
                whole.SetChecked(child, true);
            }
        }
    };
    whole.SetView(IndexTreeSource::View::Path);
    whole.Sync();
    checkAll(0);
    const auto [checkable, checked] = Kept(whole, 0);
    EXPECT_EQ(checked, checkable);
    ExpectTotalsAgree(whole);
    // A cleared index starts the classification over; the check marks stay.
    const std::uint64_t marks = whole.CheckedEntryCount();
    index->Clear();
    whole.Sync();
    EXPECT_EQ(Kept(whole, 0), std::make_pair(std::uint64_t{0}, std::uint64_t{0}));
    EXPECT_EQ(whole.CheckedEntryCount(), marks);
}

}  // namespace
}  // namespace velmora::pages::files
