#include "ui/widgets/tree_list.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <set>

#include "ui/theme.h"
#include "support/ui/counting_host.h"
#include "support/ui/flat_picture_source.h"
#include "support/ui/fixed_text_engine.h"
#include "support/ui/kept_rows_steps.h"
#include "support/ui/raster_render_context.h"
#include "support/ui/recording_render_context.h"
#include "ui/widgets/scroll_view.h"
#include "support/ui/scripted_tree_source.h"
#include "ui/animation.h"

namespace velmora::ui {
namespace {

using test::DrawCall;
using test::RecordingRenderContext;
using test::ScriptedTreeSource;


// `count` leaves under the root, ids 1..count, with no per-node storage.
class FlatSource : public test::FlatPictureSource {
public:
    explicit FlatSource(std::uint64_t count) : count(count) {}
    std::uint64_t ChildCount(std::uint64_t node) override { return node == 0 ? count : 0; }
    std::uint64_t ChildAt(std::uint64_t, std::uint64_t index) override { return index + 1; }
    std::wstring CellText(std::uint64_t node, std::uint64_t column) override {
        ++cellTexts;
        return column == 0 ? L"file" + std::to_wstring(node) + L".jpg" : std::to_wstring(node);
    }
    std::uint64_t count;
    int cellTexts = 0;
};

class TreeListTest : public ::testing::Test {
protected:
    void SetUp() override {
        // 1 (3 (6, 7), 4, 5), 2 (8), 9
        for (auto [parent, child] : std::vector<std::pair<int, int>>{
                 {0, 1}, {0, 2}, {0, 9}, {1, 3}, {1, 4}, {1, 5}, {3, 6}, {3, 7}, {2, 8}}) {
            source.Add(parent, child);
        }
        list.host = &host;
        list.SetColumns({TreeColumn{UiText(std::wstring(L"Name")), 1, true, 160, 0, 0, true},
                         TreeColumn{UiText(std::wstring(L"Size")), 76, false, 56, 2, 0, true},
                         TreeColumn{UiText(std::wstring(L"Risk")), 90, false, 60, 0, 1, false}});
        list.SetSource(&source);
        Place(500, 248);
        list.onSelect = [this](std::int64_t row, std::uint64_t node) { events.push_back("select " + std::to_string(row) + " " + std::to_string(node)); };
        list.onActivate = [this](std::int64_t row, std::uint64_t node) { events.push_back("activate " + std::to_string(row) + " " + std::to_string(node)); };
        list.onContextMenu = [this](std::uint64_t row, std::uint64_t node, PointF p) {
            events.push_back("menu " + std::to_string(row) + " " + std::to_string(node) + " @" +
                             std::to_string(static_cast<int>(p.x)) + "," + std::to_string(static_cast<int>(p.y)));
        };
        list.onCheckChanged = [this] { events.push_back("checks"); };
        list.onSort = [this](int column, bool ascending) { events.push_back("sort " + std::to_string(column) + (ascending ? " up" : " down")); };
    }
    void Place(float w, float h) {
        list.bounds = RectF{0, 0, w, h};
        list.Arrange();
    }
    bool Key(int key, bool ctrl = false, bool shift = false) { return list.OnKeyDown(KeyEvent{key, ctrl, shift, false}); }
    // A point on a row's part: 1 expander, 2 check box, 3 body.
    PointF On(std::int64_t row, int part) {
        const float depth = list.Model().Rows()[static_cast<std::size_t>(row)].depth;
        const float l = 12 + depth * TreeList::kIndent;
        const float cy = list.RowTop(row) + TreeList::kRowHeight / 2;
        if (part == 1) return {l + 8, cy};
        if (part == 2) return {l + 31, cy};
        return {300, cy};
    }
    void Click(PointF p, MouseButton b = MouseButton::Left) {
        list.OnMouseDown(MouseEvent{p, b});
        list.OnMouseUp(MouseEvent{p, b});
    }
    std::vector<std::string> Take() { return std::exchange(events, {}); }
    void TearDown() override { list.host = nullptr; }

    test::FixedTextEngine text;
    test::CountingHost host;
    ScriptedTreeSource source;
    TreeList list;
    std::vector<std::string> events;
};

TEST_F(TreeListTest, ColumnsShareTheFreeWidth) {
    EXPECT_EQ(list.ColumnX(), (std::vector<float>{0, 327, 403}));
    EXPECT_EQ(list.ColumnWidths(), (std::vector<float>{327, 76, 90}));  // 500 - 7 - 166
    Place(300, 248);
    // The name keeps its minimum; the fixed columns give their spare room (20 + 30) in proportion.
    EXPECT_EQ(list.ColumnWidths()[0], 160);
    EXPECT_NEAR(list.ColumnWidths()[1] + list.ColumnWidths()[2], 300 - 7 - 160, 0.01);
    EXPECT_NEAR(list.ColumnWidths()[1], 76 - 33 * 20.0f / 50, 0.01);
    Place(250, 248);
    // Fixed columns at their minimum: the name takes what is left, nothing runs past the edge.
    EXPECT_EQ(list.ColumnWidths(), (std::vector<float>{250 - 7 - 116, 56, 60}));
}

TEST_F(TreeListTest, MouseExpandsChecksSelectsAndSorts) {
    Click(On(0, 1));  // the expander: opens, does not select
    EXPECT_EQ(list.Model().RowCount(), 6);
    EXPECT_EQ(list.Model().SelectedRow(), -1);
    Click(On(1, 2));  // the check box of group 3
    EXPECT_EQ(source.checked, (std::set<std::uint64_t>{6, 7}));
    EXPECT_EQ(Take(), (std::vector<std::string>{"checks"}));
    Click(On(2, 3));  // a row body selects
    EXPECT_EQ(Take(), (std::vector<std::string>{"select 2 4"}));
    list.OnMouseDown(MouseEvent{On(3, 3)});  // press on one row, release on another
    list.OnMouseUp(MouseEvent{On(4, 3)});
    EXPECT_EQ(Take(), (std::vector<std::string>{"select 3 5"}));
    Click(On(4, 2), MouseButton::Right);  // right anywhere selects, the menu comes on release
    const auto menu = Take();
    ASSERT_EQ(menu.size(), 2u);
    EXPECT_EQ(menu[0], "select 4 2");
    EXPECT_EQ(menu[1].rfind("menu 4 2 @", 0), 0u);

    // A double click on a leaf's check box or a group's expander never activates.
    EXPECT_FALSE(list.OnDoubleClick(MouseEvent{On(3, 2)}));
    EXPECT_FALSE(list.OnDoubleClick(MouseEvent{On(0, 1)}));
    EXPECT_TRUE(list.OnDoubleClick(MouseEvent{On(3, 3)}));
    EXPECT_EQ(Take(), (std::vector<std::string>{"activate 3 5"}));

    const PointF nameHeader{100, 16};
    const PointF sizeHeader{360, 16};
    Click(nameHeader);
    Click(nameHeader);
    Click(sizeHeader);
    Click(PointF{450, 16});  // not sortable
    EXPECT_EQ(Take(), (std::vector<std::string>{"sort 0 up", "sort 0 down", "sort 1 up"}));
}

TEST_F(TreeListTest, KeysNavigateExpandCheckAndOpenTheMenu) {
    EXPECT_TRUE(Key(keys::Down));
    EXPECT_EQ(list.Model().SelectedNode(), 1u);
    EXPECT_TRUE(Key(keys::Right));  // opens
    EXPECT_TRUE(Key(keys::Right));  // to the first child
    EXPECT_EQ(list.Model().SelectedNode(), 3u);
    EXPECT_TRUE(Key(keys::Right));
    EXPECT_TRUE(Key(keys::Right));
    EXPECT_EQ(list.Model().SelectedNode(), 6u);
    EXPECT_TRUE(Key(keys::Left));  // a leaf: to its parent
    EXPECT_EQ(list.Model().SelectedNode(), 3u);
    EXPECT_TRUE(Key(keys::Left));  // an open group closes
    EXPECT_EQ(list.Model().RowCount(), 6);
    EXPECT_TRUE(Key(keys::End));
    EXPECT_EQ(list.Model().SelectedNode(), 9u);
    EXPECT_TRUE(Key(keys::PageUp));
    EXPECT_TRUE(Key(keys::Home));
    EXPECT_EQ(list.Model().SelectedRow(), 0);
    EXPECT_TRUE(Key(keys::PageDown));
    EXPECT_EQ(list.Model().SelectedRow(), 5);  // six whole rows fit below the header
    Take();
    EXPECT_TRUE(Key(keys::Space));
    EXPECT_TRUE(source.IsChecked(9));
    EXPECT_TRUE(Key(keys::Enter));
    EXPECT_EQ(Take(), (std::vector<std::string>{"checks", "activate 5 9"}));

    // The menu key and Shift+F10 open the menu at the row's lower left.
    EXPECT_TRUE(Key(keys::Apps));
    EXPECT_TRUE(Key(keys::F10, false, true));
    EXPECT_FALSE(Key(keys::F10));
    const std::string expected = "menu 5 9 @48," + std::to_string(static_cast<int>(list.RowTop(5) + 36));
    EXPECT_EQ(Take(), (std::vector<std::string>{expected, expected}));

    // Ctrl+A checks everything while something is left, then unchecks everything.
    EXPECT_TRUE(Key(0x41, true));
    EXPECT_EQ(source.checked, (std::set<std::uint64_t>{4, 5, 6, 7, 8, 9}));
    EXPECT_TRUE(Key(0x41, true));
    EXPECT_TRUE(source.checked.empty());
    EXPECT_FALSE(Key('Q'));
}

TEST_F(TreeListTest, AnEmptyListTakesNavigationWithoutSelecting) {
    ScriptedTreeSource empty;
    list.SetSource(&empty);
    for (int key : {keys::Down, keys::Up, keys::PageDown, keys::PageUp, keys::Home, keys::End, keys::Left, keys::Right, keys::Space}) {
        EXPECT_TRUE(Key(key)) << key;
    }
    EXPECT_FALSE(Key(keys::Enter));
    EXPECT_FALSE(Key(keys::Apps));
    EXPECT_EQ(list.Model().SelectedRow(), -1);
    EXPECT_FALSE(list.OnWheel({}, -1));  // nothing to scroll: an outer view may take it
    RecordingRenderContext ctx;
    list.Paint(ctx);
    EXPECT_EQ(ctx.Find([](const DrawCall& c) { return c.op == DrawCall::Op::Text && c.text == L"No items"; }).size(), 1u);
}

TEST_F(TreeListTest, ARefreshAfterRowsWentClampsTheScroll) {
    for (std::uint64_t node = 100; node < 160; ++node) source.Add(0, node);
    list.Refresh();
    list.OnBarScroll(1e9);
    EXPECT_EQ(list.ScrollPosition(), list.MaxScroll());
    for (std::uint64_t node = 100; node < 160; ++node) source.Remove(0, node);
    list.Refresh();
    EXPECT_EQ(list.ScrollPosition(), 0);
    EXPECT_EQ(list.ScrollTarget(), 0);
}

TEST_F(TreeListTest, BadgeTooltipsOnlyWhenTheBadgeIsCut) {
    source.risks[9] = RiskLevel::High;
    source.texts[{9, 2}] = L"Overwritten by a later file";
    source.tooltips[9] = L"Found by carving";
    list.OnMouseMove(MouseEvent{PointF{420, On(2, 3).y}});
    EXPECT_EQ(list.TooltipText(), L"Overwritten by a later file\nFound by carving");
    source.texts[{9, 2}] = L"High";
    EXPECT_EQ(list.TooltipText(), L"Found by carving");
    source.tooltips.clear();
    source.texts[{9, 0}] = std::wstring(80, L'w');
    list.OnMouseMove(MouseEvent{On(2, 3)});
    EXPECT_EQ(list.TooltipText(), std::wstring(80, L'w'));
}

// An owner switches to a view of other columns (the files page: path view to type view) while the
// pointer rests on, or holds a press on, a column that the new view lacks; the host's layout pass
// comes later. Nothing of the old columns may be read, and a view of more columns paints at once.
TEST_F(TreeListTest, NewColumnsForgetThePointerAndPressOnColumnsThatWent) {
    source.risks[9] = RiskLevel::High;
    source.texts[{9, 2}] = L"Overwritten by a later file";
    source.tooltips[9] = L"Found by carving";
    const std::vector<TreeColumn> one{TreeColumn{UiText(std::wstring(L"Name")), 1, true, 160, 0, 0, true}};
    const PointF onRisk{420, On(2, 3).y};

    list.OnMouseMove(MouseEvent{onRisk});
    list.SetColumns(one);
    EXPECT_EQ(list.TooltipText(), L"Found by carving");

    // A press on the risk header (the last of three), released after the switch.
    Place(500, 248);
    list.SetColumns({TreeColumn{UiText(std::wstring(L"Name")), 1, true, 160, 0, 0, true},
                     TreeColumn{UiText(std::wstring(L"Size")), 76, false, 56, 2, 0, true},
                     TreeColumn{UiText(std::wstring(L"Risk")), 90, false, 60, 0, 1, true}});
    Place(500, 248);
    const PointF riskHeader{450, 16};
    list.OnMouseDown(MouseEvent{riskHeader});
    list.SetColumns(one);
    list.OnMouseUp(MouseEvent{riskHeader});
    EXPECT_EQ(Take(), std::vector<std::string>{});
    EXPECT_EQ(list.ColumnX().size(), 1u);

    // Back to three columns before any layout pass: the header and the rows paint all three.
    list.SetColumns({TreeColumn{UiText(std::wstring(L"Name")), 1, true, 160, 0, 0, true},
                     TreeColumn{UiText(std::wstring(L"Size")), 76, false, 56, 2, 0, true},
                     TreeColumn{UiText(std::wstring(L"Risk")), 90, false, 60, 0, 1, false}});
    EXPECT_EQ(list.ColumnWidths(), (std::vector<float>{327, 76, 90}));
    RecordingRenderContext ctx;
    list.Paint(ctx);
    EXPECT_EQ(ctx.Find([](const DrawCall& c) { return c.op == DrawCall::Op::Text && c.text == L"Risk"; }).size(), 1u);
    list.OnMouseMove(MouseEvent{onRisk});
    EXPECT_EQ(list.TooltipText(), L"Overwritten by a later file\nFound by carving");
}

// A million rows in two columns, laid out in 600 x 400 DIPs.
class TreeListLarge : public ::testing::Test {
protected:
    void SetUp() override {
        list.SetColumns({TreeColumn{UiText(std::wstring(L"Name")), 1, true, 160},
                         TreeColumn{UiText(std::wstring(L"Size")), 76}});
        list.SetSource(&source);
        list.bounds = RectF{0, 0, 600, 400};
        list.Arrange();
    }

    test::FixedTextEngine engine;
    FlatSource source{1000000};
    TreeList list;
};

TEST_F(TreeListLarge, AMillionRowsPaintOnlyWhatShowsAndTheScrollSettles) {
    source.cellTexts = 0;
    RecordingRenderContext ctx;
    list.Paint(ctx);
    EXPECT_LE(source.cellTexts, 2 * 11);  // 368 DIPs of body: 11 rows at most, two columns
    EXPECT_EQ(list.Bar()->range, 36000000.0);

    // The smooth scroll reaches its target and stops, far down a long list.
    test::CountingHost host;
    list.host = &host;
    FlatSource shorter(200000);
    list.SetSource(&shorter);
    list.Arrange();
    list.OnBarScroll(list.MaxScroll() - 1000);
    double now = 1000;
    SetAnimationClock([&] { return now; });
    ASSERT_TRUE(list.OnWheel({}, -10));
    int steps = 0;
    while (list.Animate(now += 15) && steps < 10000) ++steps;
    SetAnimationClock({});
    EXPECT_LT(steps, 200);
    EXPECT_EQ(list.ScrollPosition(), list.ScrollTarget());
    EXPECT_EQ(list.ScrollPosition(), list.MaxScroll());
    list.host = nullptr;
}

// What a frame of a long list costs under wine is its number of draw calls: the check boxes
// and icons that repeat down the rows go out in one call per kind, the texts one per cell, and
// no row pushes a clip or a layer of its own.
TEST_F(TreeListLarge, AFrameDrawsTheRepeatedGlyphsOfAllRowsInOneCallEach) {
    list.OnBarScroll(500000.0 * TreeList::kRowHeight + 10);  // rows cut at the top and bottom
    const std::int64_t hot = 500003;
    list.OnMouseMove(MouseEvent{PointF{300, list.RowTop(hot) + 10}});
    RecordingRenderContext ctx;
    list.Paint(ctx);

    const Theme& theme = Theme::Get();
    const auto calls = ctx.Calls();
    const auto texts = ctx.Find(DrawCall::Op::Text);
    const std::size_t rows = (texts.size() - 2) / 2;  // two header texts, two cells per row
    EXPECT_EQ(rows, 11u);                             // 368 DIPs of body, cut at both ends
    auto batchesOf = [&](DrawCall::Op op, const std::function<bool(const DrawCall&)>& match) {
        std::set<int> batches;
        std::size_t n = 0;
        for (const DrawCall& c : calls) {
            if (c.op != op || !match(c)) continue;
            batches.insert(c.batch);
            ++n;
        }
        return std::pair{batches, n};
    };
    const ColorF restingFill = theme.Color(ColorId::ControlFill);
    const auto [fillBatches, fills] = batchesOf(DrawCall::Op::FillRect, [&](const DrawCall& c) {
        return c.rect.width == 18 && c.color == restingFill;
    });
    EXPECT_EQ(fills, rows - 1);  // the hot row's box is lighter, drawn on its own
    EXPECT_EQ(fillBatches.size(), 1u);
    EXPECT_NE(*fillBatches.begin(), 0);
    const auto [borderBatches, borders] = batchesOf(DrawCall::Op::StrokeRect, [](const DrawCall& c) { return c.rect.width == 18; });
    EXPECT_EQ(borders, rows);
    EXPECT_EQ(borderBatches.size(), 2u);  // the resting boxes' batch and the hot one alone
    const auto [iconBatches, icons] = batchesOf(DrawCall::Op::Icon, [](const DrawCall& c) { return c.icon == IconId::Image; });
    EXPECT_EQ(icons, rows);
    EXPECT_EQ(iconBatches.size(), 1u);
    EXPECT_NE(*iconBatches.begin(), 0);
    EXPECT_EQ(ctx.Find(DrawCall::Op::PushClip).size(), 1u);
    EXPECT_TRUE(ctx.Find(DrawCall::Op::PushOpacity).empty());

    // Each row's icon sits in its own row, left of that row's name.
    std::set<int> rowsWithIcon;
    for (const DrawCall& icon : ctx.Find([](const DrawCall& c) { return c.icon == IconId::Image; })) {
        const auto name = std::find_if(texts.begin(), texts.end(), [&](const DrawCall& t) {
            return t.text.starts_with(L"file") && std::abs(t.rect.y + t.rect.height / 2 - (icon.rect.y + 8)) < 0.01f;
        });
        ASSERT_NE(name, texts.end()) << icon.rect.y;
        EXPECT_LT(icon.rect.Right(), name->rect.x);
        rowsWithIcon.insert(static_cast<int>(name - texts.begin()));
    }
    EXPECT_EQ(rowsWithIcon.size(), rows);
}


// Where the backend keeps pictures, the list keeps its rows in a surface and draws only what a
// step changed; the screen must be the same as a list drawing every row, step after step.
TEST(TreeListSurface, EachFrameEqualsAFullRepaintAndDrawsOnlyWhatChanged) {
    test::FixedTextEngine engine;
    struct Edited : FlatSource {
        using FlatSource::FlatSource;
        std::wstring CellText(std::uint64_t node, std::uint64_t column) override {
            const auto it = edits.find(node);
            return it != edits.end() && column == 0 ? it->second : FlatSource::CellText(node, column);
        }
        std::map<std::uint64_t, std::wstring> edits;
    } source(1000000);
    TreeList kept;
    TreeList drawn;
    const ThemeMode mode = Theme::Get().Mode();
    for (TreeList* list : {&kept, &drawn}) {
        list->SetColumns({TreeColumn{UiText(std::wstring(L"Name")), 1, true, 160},
                          TreeColumn{UiText(std::wstring(L"Size")), 76, false, 56, 2}});
        list->SetSource(&source);
        list->bounds = RectF{0, 0, 600, 400};
        list->Arrange();
    }
    const float body = 400 - TreeList::kHeaderHeight;  // 368: 11 rows, the last cut
    const std::vector<test::KeptRowsStep<TreeList>> steps{
        {"first frame", [](TreeList&) {}, 11},
        {"three rows down", [](TreeList& l) { l.OnBarScroll(l.ScrollPosition() + 3 * TreeList::kRowHeight); }, 4},
        {"ten DIPs down, rows cut at both ends", [](TreeList& l) { l.OnBarScroll(l.ScrollPosition() + 10); }, 2},
        {"fifty DIPs up", [](TreeList& l) { l.OnBarScroll(l.ScrollPosition() - 50); }, 3},
        {"hover", [](TreeList& l) { l.OnMouseMove(MouseEvent{PointF{300, l.RowTop(5) + 10}}); }, 1},
        {"select", [](TreeList& l) { l.OnMouseDown(MouseEvent{PointF{300, l.RowTop(7) + 10}}); l.OnMouseUp(MouseEvent{PointF{300, l.RowTop(7) + 10}}); }, 2},
        {"a name changes without a refresh", [&](TreeList&) { source.edits[8 + 1] = L"renamed.jpg"; }, 1},
        {"dark theme", [](TreeList&) { Theme::Get().SetMode(ThemeMode::Dark); }, 12},
        {"a jump past a screen", [](TreeList& l) { l.OnBarScroll(500000.0 * TreeList::kRowHeight + 7); }, 12},
        {"a scroll of a whole body", [&](TreeList& l) { l.OnBarScroll(l.ScrollPosition() + body); }, 12},
        {"rows removed: the list ends above the bottom",
         [&](TreeList& l) {
             source.count = 5;
             l.Refresh();
         },
         11},
        {"light again", [](TreeList&) { Theme::Get().SetMode(ThemeMode::Light); }, 11},
    };
    test::ExpectKeptRowsShowWhatDrawingShows(kept, drawn, steps, 600, 400);
    Theme::Get().SetMode(mode);
}

}  // namespace
}  // namespace velmora::ui

