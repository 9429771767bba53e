// The widget gallery natively: its sample data, and the whole gallery laid out under the fixed
// text engine (nothing cut, nothing overlapping) with the texts that its sections format.
#include "ui/gallery/gallery_root.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/language_manager.h"
#include "support/ui/fixed_text_engine.h"
#include "support/ui/test_window.h"
#include "support/ui/widget_board.h"
#include "ui/theme.h"
#include "ui/widgets/dialog_overlay.h"

namespace velmora::ui::gallery {
namespace gallery_test {

bool Drew(const test::RecordingRenderContext& painted, const std::wstring& text) {
    return !painted.Find([&](const test::DrawCall& c) { return c.op == test::DrawCall::Op::Text && c.text == text; })
                .empty();
}

// The long path of the Text section is cut on purpose (it shows the ellipsis and the full-text
// tooltip); every other fault counts.
std::vector<std::string> Faults(Widget& root) {
    std::vector<std::string> faults = test::LayoutFaults(root);
    // Walks the tree depth first with its own stack. The pointers are borrowed; the parents keep
    // owning their children.
    std::vector<Widget*> stack = {&root};
    while (!stack.empty()) {
        Widget* w = stack.back();
        stack.pop_back();
        for (auto& child : w->children) stack.push_back(child.get());
        auto* label = dynamic_cast<Label*>(w);
        if (label == nullptr || label->Text().Resolve().rfind(L"E:\\DCIM\\100CANON\\Recovered", 0) != 0) continue;
        // The label is tied to its fault by position alone, so this must be spelled the way
        // LayoutFaults prints it. The closing blank keeps a y that merely begins with the same
        // digits from matching.
        const std::string at = " at " + std::to_string(w->bounds.x) + "," + std::to_string(w->bounds.y) + " ";
        // Only cut faults at that position go; an overlap reported for the same label stays in the
        // list.
        std::erase_if(faults, [&](const std::string& f) { return f.rfind("cut: ", 0) == 0 && f.find(at) != std::string::npos; });
    }
    return faults;
}

// The runs leave no gap: 21,622,947 + 64 = 21,623,011, where the next one starts. A total of
// 120,127,488 sectors fits both lengths expected here, with the fraction cut off: times 0.62 it
// gives 74,479,042, where the last run ends, and times 0.1 it gives 12,012,748. That is short of
// the first damaged place, so one good run remains, and a fraction of 0 gives no run.
TEST(GallerySamplesTest, SectorMapRunsFollowTheDamagedPlaces) {
    struct Case {
        double fraction;
        std::vector<SectorRun> runs;
    };
    using S = SectorState;
    const std::vector<Case> cases = {
        {0.62,
         {{0, 21622947, S::Good}, {21622947, 64, S::Bad}, {21623011, 3723888, S::Good}, {25346899, 8, S::Bad},
          {25346907, 4096, S::Skipped}, {25351003, 19096167, S::Good}, {44447170, 512, S::Bad},
          {44447682, 262144, S::Skipped}, {44709826, 17756467, S::Good}, {62466293, 2, S::Bad},
          {62466295, 12012747, S::Good}}},
        {0.1, {{0, 12012748, S::Good}}},
        {0.0, {}},
    };
    for (const Case& c : cases) {
        const std::vector<SectorRun> runs = MakeSampleSectorMap(c.fraction);
        ASSERT_EQ(runs.size(), c.runs.size()) << c.fraction;
        for (std::size_t i = 0; i < runs.size(); ++i) {
            EXPECT_EQ(runs[i].first, c.runs[i].first) << c.fraction << " run " << i;
            EXPECT_EQ(runs[i].count, c.runs[i].count) << c.fraction << " run " << i;
            EXPECT_EQ(runs[i].state, c.runs[i].state) << c.fraction << " run " << i;
        }
    }
}

TEST(GallerySamplesTest, SourcesStopAtTheirEnds) {
    BigDiskSource disk;
    // The filler differs from 0, so the zero check below passes only if Read wrote those bytes.
    std::vector<std::uint8_t> buffer(100, 0xEE);
    // Ten bytes are left before the end, so a request for 100 is cut to 10; a read at the end
    // itself returns 0.
    EXPECT_EQ(disk.Read(BigDiskSource::kSize - 10, buffer.data(), 100), 10u);
    EXPECT_EQ(disk.Read(BigDiskSource::kSize, buffer.data(), 100), 0u);
    ASSERT_EQ(disk.Read(0, buffer.data(), 64), 64u);
    EXPECT_TRUE(std::all_of(buffer.begin() + 48, buffer.begin() + 64, [](std::uint8_t b) { return b == 0; }));

    MemoryPreviewSource file(L"a.bin", {1, 2, 3});
    EXPECT_EQ(file.Read(3, buffer.data(), 10), 0u);
    EXPECT_EQ(file.Read(1, buffer.data(), 10), 2u);
    EXPECT_EQ(buffer[0], 2);
}

TEST(GallerySamplesTest, BootSectorFieldsAndSectors) {
    ASSERT_TRUE(app::SetLanguage(L"en"));
    const std::vector<std::uint8_t> boot = MakeSampleNtfsBootSector(0);
    const std::vector<std::uint8_t> backup = MakeSampleNtfsBootSector(1);
    const std::vector<BootField>& fields = BootSectorFields();
    ASSERT_EQ(fields.size(), 10u);
    EXPECT_EQ(FieldValueText(boot, fields[0]), L"\"NTFS    \"");
    EXPECT_EQ(FieldValueText(boot, fields[4]), L"120,125,439");
    EXPECT_EQ(FieldValueText(backup, fields[4]), L"120,117,247");
    EXPECT_EQ(FieldValueText(boot, fields[7]), L"0xF6");
    EXPECT_EQ(FieldValueText(boot, fields[8]), L"4A1C-2F3B");
    EXPECT_EQ(FieldValueText(backup, fields[8]), L"0000-0000");
    EXPECT_EQ(FieldValueText(backup, fields[9]), L"0xAA55");
    int differing = 0;
    // Counts the fields whose formatted text differs, the same number that the gallery states in
    // its sentence about the boot sector. Fields 4 and 8 above are two of the three.
    for (const BootField& f : fields) differing += FieldValueText(boot, f) != FieldValueText(backup, f) ? 1 : 0;
    EXPECT_EQ(differing, 3);

    const std::vector<std::uint8_t> mbr = MakeSampleMbr();
    ASSERT_EQ(mbr.size(), 512u);
    // The partition table starts at byte 446 with 16 bytes an entry and the type in the fifth
    // byte: 450 for the first entry, 446 + 16 + 4 = 466 for the second.
    EXPECT_EQ(mbr[446], 0x80);
    EXPECT_EQ(mbr[450], 0x07);
    EXPECT_EQ(mbr[466], 0x0C);
    EXPECT_EQ(mbr[510], 0x55);
    EXPECT_EQ(mbr[511], 0xAA);

    const std::vector<std::uint8_t> bmp = MakeSampleBitmap(480, 300);
    // A row of 480 pixels takes 1,440 bytes, a multiple of 4, so it needs no padding; another
    // width could need some. With the 54 header bytes the file has 432,054.
    EXPECT_EQ(bmp.size(), 480u * 3 * 300 + 54);
    EXPECT_TRUE(MakeSampleBitmap(0, 10).empty());
    // The same landscape as a baseline JPEG: its frame names the size, it ends at its end marker,
    // and no byte of its coded data forms a marker; odd sizes end in partial blocks.
    for (const auto& [width, height] : {std::pair{640, 427}, std::pair{1, 1}, std::pair{17, 9}}) {
        const std::vector<std::uint8_t> jpeg = MakeSampleJpeg(width, height);
        ASSERT_GT(jpeg.size(), 4u);
        EXPECT_EQ(jpeg[0], 0xFF);
        EXPECT_EQ(jpeg[1], 0xD8);
        EXPECT_EQ(jpeg[jpeg.size() - 2], 0xFF);
        EXPECT_EQ(jpeg[jpeg.size() - 1], 0xD9);
        // The search starts behind the two bytes of the start marker. The limit of frame + 9 keeps
        // the size bytes read below inside the buffer.
        std::size_t frame = 2;
        while (frame + 9 < jpeg.size() && !(jpeg[frame] == 0xFF && jpeg[frame + 1] == 0xC0)) ++frame;
        ASSERT_LT(frame + 9, jpeg.size());
        // After the marker come two length bytes and one precision byte, then the height before
        // the width, high byte first: 427 is stored as 0x01 0xAB.
        EXPECT_EQ(jpeg[frame + 5] << 8 | jpeg[frame + 6], height);
        EXPECT_EQ(jpeg[frame + 7] << 8 | jpeg[frame + 8], width);
        std::size_t scan = frame;
        while (scan + 1 < jpeg.size() && !(jpeg[scan] == 0xFF && jpeg[scan + 1] == 0xDA)) ++scan;
        // The length at scan + 2 counts its own two bytes, so adding it to scan + 2 lands on the
        // first coded byte.
        const std::size_t data = scan + 2 + static_cast<std::size_t>(jpeg[scan + 2] << 8 | jpeg[scan + 3]);
        // Stops before the two bytes of the end marker. In the coded data a 0xFF must be followed
        // by a stuffed 0x00, or a decoder would take the pair for a marker.
        for (std::size_t i = data; i + 2 < jpeg.size(); ++i) {
            if (jpeg[i] == 0xFF) {
                EXPECT_EQ(jpeg[i + 1], 0x00) << "at " << i;
            }
        }
    }
    EXPECT_TRUE(MakeSampleJpeg(0, 10).empty());
    EXPECT_TRUE(MakeSampleJpeg(10, 8193).empty());
    EXPECT_EQ(MakeSampleText().size(), 347u);
    const std::vector<std::uint8_t> blob = MakeSampleBlob();
    EXPECT_EQ(blob.size(), 6144u);
    EXPECT_EQ(std::string(blob.begin(), blob.begin() + 4), "VXBK");

    IconGrid grid;
    EXPECT_EQ(grid.Measure(20).height, 55.0f * 34 * 3 + 16);
}

// The staging variables as the environment answers: set to nothing, a variable stages nothing and
// leaves the picture at its measured height, as if unset; a value too long for the gallery's
// 16-character buffer counts as set and matches no word.
TEST(GalleryStagingTest, AnEmptyVariableCountsAsUnset) {
    struct Case {
        std::optional<std::wstring> value;
        // No value means that nothing is staged; an empty word means that the variable was set but
        // matches no word.
        std::optional<std::wstring> word;
    };
    const std::vector<Case> cases{
        {std::nullopt, std::nullopt},
        {std::wstring(), std::nullopt},
        {std::wstring(L"dialog"), std::wstring(L"dialog")},
        {std::wstring(15, L'x'), std::wstring(15, L'x')},
        {std::wstring(16, L'x'), std::wstring()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value ? std::to_string(c.value->size()) + " characters" : std::string("unset"));
        EXPECT_EQ(StagingWord(c.value), c.word);
    }
}

// Gives each test a fresh gallery in English inside a test window. Language and theme are shared
// by the process and outlive the window, so TearDown puts them back for the tests that follow.
class GalleryRootTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(app::SetLanguage(L"en"));
        RegisterOverlayWidgets();
        auto made = std::make_unique<GalleryRoot>();
        // The gallery is measured before the window exists, because its height at width 1100
        // decides how tall the window is made.
        const float height = made->Measure(1100).height;
        window = std::make_unique<test::TestWindow>(SizeF{1100, height + 40});
        root = window->SetRoot(std::move(made));
    }
    void TearDown() override {
        window.reset();
        Theme::Get().SetMode(ThemeMode::Light);
        ASSERT_TRUE(app::SetLanguage(L"en"));
    }

    // Stands before window so that it is built earlier and destroyed later. Measure in SetUp
    // already needs an engine, as text measures zero without one.
    test::FixedTextEngine text;
    std::unique_ptr<test::TestWindow> window;
    // Borrowed from the window's tree; it must not be used after window.reset().
    GalleryRoot* root = nullptr;
};

TEST_F(GalleryRootTest, LaysOutWithoutFaultsAndDrawsItsFormattedTexts) {
    const std::vector<std::string> faults = Faults(*root);
    // The message is built only when the check fails, so front() is not called on an empty list.
    EXPECT_TRUE(faults.empty()) << faults.size() << " faults, the first: " << faults.front();
    for (ThemeMode mode : {ThemeMode::Light, ThemeMode::Dark}) {
        Theme::Get().SetMode(mode);
        const test::RecordingRenderContext& painted = window->Paint();
        EXPECT_EQ(painted.OpenStates(), 0);
        EXPECT_TRUE(Drew(painted, L"3 fields differ between the boot sector and its backup."));
        EXPECT_TRUE(Drew(painted, L"65,000 of 170,000 files selected, 10,040 rows"));
        EXPECT_TRUE(Drew(painted, L"Widget Gallery"));
        EXPECT_TRUE(Drew(painted, L"Tree list (200,000 rows)"));
    }
    EXPECT_EQ(root->partitionStatus->Text().Resolve().rfind(L"Selected: C: NTFS (", 0), 0u);
    EXPECT_EQ(root->compareTable->Selected(), 4);
    EXPECT_EQ(root->selectAll->State(), CheckState::Partial);
}

TEST_F(GalleryRootTest, TreeActionsKeepTheStatusLineTrue) {
    TreeList& tree = *root->tree;
    EXPECT_EQ(tree.Model().RowCount(), 10040);
    EXPECT_EQ(tree.Model().SelectedRow(), 2);
    // Calls the handler directly, without a mouse event. It selects all 170,000 files although the
    // model has just 10,040 rows at this point, so files in closed branches are covered too.
    root->selectAll->onChange(CheckState::Checked);
    EXPECT_EQ(root->selectAll->State(), CheckState::Checked);
    EXPECT_EQ(root->treeStatus->Text().Resolve(), L"170,000 of 170,000 files selected, 10,040 rows");

    // The sort reorders the one shared row order: ascending and descending reverse each other, and
    // every row keeps its own check mark (the marks follow the row numbers, not the positions).
    root->treeSource.checks[0] = 0;
    tree.onSort(3, true);
    const std::vector<std::uint32_t> ascending = root->treeSource.order;
    EXPECT_TRUE(std::is_sorted(ascending.begin(), ascending.end(), [](std::uint32_t a, std::uint32_t b) {
        return GalleryTreeSource::RowSize(a) < GalleryTreeSource::RowSize(b);
    }));
    tree.onSort(3, false);
    // Read backwards, the descending order must be ascending. Rows of equal size may stand in
    // either order, as is_sorted accepts ties.
    EXPECT_TRUE(std::is_sorted(root->treeSource.order.rbegin(), root->treeSource.order.rend(),
                               [](std::uint32_t a, std::uint32_t b) {
                                   return GalleryTreeSource::RowSize(a) < GalleryTreeSource::RowSize(b);
                               }));
    EXPECT_FALSE(root->treeSource.IsChecked((std::uint64_t{1} << 32) + 1));

    // The cast is unchecked: the child at index must be a Button with onClick set, so changing the
    // order of the row's children breaks the clicks below.
    const auto click = [](Widget* row, int index) { static_cast<Button*>(row->children[static_cast<std::size_t>(index)].get())->onClick(); };
    Widget* buttons = root->selectAll->parent;
    click(buttons, 1);  // collapse all
    // Closed, the tree keeps its 40 top rows; fully open it has 200,000 more, which makes 200,040.
    EXPECT_EQ(tree.Model().RowCount(), 40);
    click(buttons, 0);  // expand all
    EXPECT_EQ(tree.Model().RowCount(), 200040);
    EXPECT_NE(root->treeStatus->Text().Resolve().find(L"200,040 rows"), std::wstring::npos);
}

TEST_F(GalleryRootTest, GoToOffsetReadsDecimalAndHexAndWarnsOnLetters) {
    for (const wchar_t* text : {L"0x1BE", L"1BEh", L"446"}) {
        // Back to 0 first, or a text that is not understood would pass on the position left by the
        // one before. All three texts name 446: 1 * 256 + 11 * 16 + 14.
        root->mbrHex->SelectOffset(0);
        root->GoToOffset(text);
        EXPECT_EQ(root->mbrHex->CursorOffset(), 446u) << text;
    }
    root->GoToOffset(L"sector five");
    EXPECT_EQ(root->mbrHex->CursorOffset(), 446u);
    ASSERT_FALSE(window->core.Toasts().empty());
    EXPECT_EQ(window->core.Toasts().back().text, L"Enter a decimal or hexadecimal offset.");
    EXPECT_EQ(window->core.Toasts().back().kind, 2);
}

TEST_F(GalleryRootTest, OverlayStagingAndLanguageChange) {
    root->StageOverlays(L"Dialog");  // case counts: nothing
    EXPECT_EQ(window->core.OverlayCount(), 0u);
    EXPECT_TRUE(window->core.Toasts().empty());
    root->StageOverlays(L"dialog");
    EXPECT_EQ(window->core.Toasts().size(), 2u);
    EXPECT_EQ(window->core.OverlayCount(), 1u);

    ASSERT_TRUE(app::SetLanguage(L"de"));
    window->core.OnLanguageChanged();
    EXPECT_EQ(root->compareSummary->Text().Resolve(), L"3 Felder unterscheiden sich zwischen Bootsektor und Sicherung.");
    EXPECT_NE(root->treeStatus->Text().Resolve().find(L"65.000 von 170.000"), std::wstring::npos);
    window->Paint();
    // The window keeps the height measured for English, so the German texts have to fit into that
    // same space.
    const std::vector<std::string> faults = Faults(*root);
    EXPECT_TRUE(faults.empty()) << faults.size() << " faults, the first: " << faults.front();
}

}  // namespace gallery_test
}  // namespace velmora::ui::gallery
