/*
 * Tests a hex view that reads its bytes through a source interface, from an empty source up to one
 * of 2^64 - 1 bytes. Pattern sources compute their bytes on request, which makes huge sizes
 * possible without storage, and count reads so that the view's own buffering can be checked. The
 * fixture paints into a recording context and looks at the texts and rectangles drawn, or sends
 * keys, wheel turns and mouse events directly to the view. The last test runs the same steps on
 * two views and compares their pictures.
 */
#include "ui/widgets/hex_view.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "support/ui/counting_host.h"
#include "support/ui/fixed_text_engine.h"
#include "support/ui/kept_rows_steps.h"
#include "support/ui/recording_render_context.h"
#include "ui/theme.h"
#include "ui/widgets/scroll_view.h"

namespace velmora::ui {
namespace {

using test::DrawCall;
using test::RecordingRenderContext;

// The largest size a 64-bit count can hold. Its last byte is at 2^64 - 2, so careless sums on
// offsets or rows wrap around here.
constexpr std::uint64_t kLargestSize = std::numeric_limits<std::uint64_t>::max();

// A source of any size whose byte k is k mod 251; it delivers at most `available` bytes from
// the start and counts its reads.
class PatternSource : public HexDataSource {
public:
    // Everything can be read until a test lowers `available`, which leaves the reported size as it
    // was.
    explicit PatternSource(std::uint64_t size) : size(size), available(size) {}
    std::uint64_t Size() override { return size; }
    std::uint64_t Read(std::uint64_t offset, void* buffer, std::uint64_t length) override {
        // Counted before the arguments are looked at, so a request that delivers nothing counts
        // too.
        ++reads;
        if (buffer == nullptr || offset >= size) return 0;
        // Subtracting from the size cannot wrap, since the offset is below it here; offset +
        // length could.
        const std::uint64_t n = std::min(length, size - offset);
        auto* out = static_cast<std::uint8_t*>(buffer);
        std::uint64_t valid = 0;
        // Stops at the first byte that is not available and returns the number before it; the rest
        // of the buffer is left untouched. As 251 is no multiple of 16, the pattern shifts from
        // row to row: the row at 256 starts with 5, not 0.
        for (; valid < n && offset + valid < available; ++valid) out[valid] = static_cast<std::uint8_t>((offset + valid) % 251);
        return valid;
    }
    std::uint64_t size;
    std::uint64_t available;
    int reads = 0;
};

class HexViewTest : public ::testing::Test {
protected:
    void SetUp() override {
        view.host = &host;
        Place(600, 300);
    }
    // Arrange has to follow a change of bounds, since bytes per row and visible rows depend on the
    // size.
    void Place(float w, float h) {
        view.bounds = RectF{0, 0, w, h};
        view.Arrange();
    }
    bool Key(int key, bool ctrl = false) { return view.OnKeyDown(KeyEvent{key, ctrl, false, false}); }
    // Each call is a full paint and may therefore read from the source, which matters where reads
    // are counted.
    std::vector<std::wstring> Texts() {
        RecordingRenderContext ctx;
        view.Paint(ctx);
        std::vector<std::wstring> texts;
        for (const DrawCall& c : ctx.Find(DrawCall::Op::Text)) texts.push_back(c.text);
        return texts;
    }
    // Matches a whole drawn text, unlike AnyContains, which also finds a part of a longer run.
    bool Shows(const std::wstring& text) {
        const auto texts = Texts();
        return std::find(texts.begin(), texts.end(), text) != texts.end();
    }
    static bool AnyContains(const std::vector<std::wstring>& texts, const std::wstring& part) {
        return std::any_of(texts.begin(), texts.end(), [&](const std::wstring& t) { return t.find(part) != std::wstring::npos; });
    }
    // The middle of byte `index` of visible row `row`, in the hex column.
    PointF CellPoint(std::uint32_t index, float row) {
        // A cell is two digits wide, so one character width from its left edge is its middle. The
        // 2 is the gap between the header and the first row.
        return PointF{view.CellX(index) + view.CharWidth(), view.HeaderHeight() + 2 + (row + 0.5f) * view.RowHeight()};
    }

    test::FixedTextEngine text;
    test::CountingHost host;
    HexView view;
};

TEST_F(HexViewTest, KeysMoveTheCursorOverSeventeenBytes) {
    // One full row and a second one holding byte 16 alone, so most columns have nothing below
    // them.
    std::vector<std::uint8_t> bytes(17);
    MemoryHexSource source(bytes);
    view.SetSource(&source);
    ASSERT_EQ(view.BytesPerRow(), 16u);
    EXPECT_EQ(view.TotalRows(), 2u);
    struct Case {
        std::uint64_t from;
        int key;
        bool ctrl;
        std::uint64_t to;
    };
    // Down from 1 would reach 17, which does not exist, so the cursor stays. Page Down is less
    // strict: from 3 the same column in the second row would be 19, and the cursor goes to the
    // last byte, 16. Page Up from the first row stays where it is.
    const Case cases[] = {
        {0, keys::Down, false, 16}, {1, keys::Down, false, 1},   {16, keys::End, false, 16},  {3, keys::End, false, 15},
        {16, keys::Up, false, 0},   {5, keys::Up, false, 5},     {0, keys::Left, false, 0},   {16, keys::Right, false, 16},
        {7, keys::Home, false, 0},  {16, keys::Home, false, 16}, {5, keys::End, true, 16},    {16, keys::Home, true, 0},
        {3, keys::PageDown, false, 16}, {16, keys::PageUp, false, 0}, {15, keys::PageUp, false, 15},
    };
    std::vector<std::uint64_t> selected;
    view.onSelect = [&](std::uint64_t offset) { selected.push_back(offset); };
    for (const Case& c : cases) {
        view.SelectOffset(c.from);
        // Drops what SelectOffset itself may have reported, leaving only the key's effect.
        selected.clear();
        // The key counts as handled even when the cursor has nowhere to go.
        EXPECT_TRUE(Key(c.key, c.ctrl));
        EXPECT_EQ(view.CursorOffset(), c.to) << "from " << c.from << " key " << c.key;
        EXPECT_EQ(selected.size(), c.from != c.to ? 1u : 0u);
    }
    EXPECT_FALSE(Key('A'));
    // An offset past the end means the last byte; with an empty source below it means 0.
    view.SelectOffset(1000);
    EXPECT_EQ(view.CursorOffset(), 16u);

    MemoryHexSource empty({});
    view.SetSource(&empty);
    EXPECT_FALSE(Key(keys::Down));
    view.SelectOffset(5);
    EXPECT_EQ(view.CursorOffset(), 0u);
    EXPECT_TRUE(Shows(L"No data"));
}

TEST_F(HexViewTest, SelectingAFarOffsetPutsItsRowAThirdDown) {
    PatternSource source(16 * 1000);
    view.SetSource(&source);
    const std::uint64_t visible = view.VisibleRows();
    view.SelectOffset(16 * 500 + 3);
    // The division rounds down: with 10 visible rows the top would be 497. Row 500 is far enough
    // from both ends for the scroll limits not to interfere.
    EXPECT_EQ(view.TopRow(), 500 - visible / 3);
    EXPECT_EQ(view.CursorOffset(), 16u * 500 + 3);
}

TEST_F(HexViewTest, HugeSourcesScrollThroughTheScaledBar) {
    PatternSource tera(std::uint64_t{1} << 40);
    view.SetSource(&tera);
    // A float holds whole numbers exactly only up to 2^24, and there are 2^36 rows here, so the
    // bar runs over a fixed range instead of counting rows.
    EXPECT_EQ(view.Bar()->range, static_cast<float>(HexView::kScaledBarRange));
    EXPECT_GE(view.Bar()->page, 1.0f);
    // The largest position of the bar must lead to the very last row, whatever the scaling rounds
    // away.
    view.OnBarScroll(view.Bar()->range - view.Bar()->page);  // the thumb dragged to the end
    const std::uint64_t lastRow = (std::uint64_t{1} << 36) - 1;
    EXPECT_EQ(view.TopRow() + view.VisibleRows() - 1, lastRow);
    // The last row starts at 2^40 - 16, ten hex digits, padded to twelve.
    EXPECT_TRUE(Shows(L"00FFFFFFFFF0"));
    EXPECT_TRUE(view.OnWheel({}, 1));
    // The wheel still moves by three single rows, not by a step of the scaled bar.
    EXPECT_EQ(view.TopRow() + view.VisibleRows() - 1, lastRow - 3);

    // 2^64 - 1 bytes: 2^60 rows (rounding up by adding bytesPerRow - 1 would wrap to none).
    PatternSource all(kLargestSize);
    view.SetSource(&all);
    EXPECT_EQ(view.TotalRows(), std::uint64_t{1} << 60);
    EXPECT_EQ(view.OffsetDigits(), 16);
    EXPECT_TRUE(Shows(L"0000000000000000"));
    EXPECT_TRUE(Key(keys::End, true));
    EXPECT_EQ(view.CursorOffset(), kLargestSize - 1);
    // The last row starts at 2^64 - 16 and is one byte short of full.
    EXPECT_TRUE(Shows(L"FFFFFFFFFFFFFFF0"));
    // The band below the last row: row x 16 would wrap to byte 0 of the file.
    const float below = view.HeaderHeight() + 2 + static_cast<float>(view.VisibleRows()) * view.RowHeight() + 1;
    // The click below needs a strip under the last full row; should the sizes ever leave none, the
    // test stops here.
    ASSERT_LT(below, view.bounds.height);
    view.OnMouseDown(MouseEvent{PointF{view.CellX(2) + 2, below}});
    EXPECT_EQ(view.CursorOffset(), kLargestSize - 1);
    // Offsets past 2^63 still have a tooltip.
    view.OnMouseMove(MouseEvent{CellPoint(3, static_cast<float>(view.VisibleRows() - 1))});
    // rfind from position 0 only matches at the start, so this compares the beginning of the
    // tooltip.
    EXPECT_EQ(view.TooltipText().rfind(L"Offset 0xFFFFFFFFFFFFFFF3", 0), 0u) << view.TooltipText().size();
    // base + size - 1 saturates instead of wrapping back to 8 digits.
    view.SetBaseOffset(0x100);
    // Wrapped, 0x100 + 2^64 - 2 would come out as 0xFE.
    EXPECT_EQ(view.OffsetDigits(), 16);
    view.SetBaseOffset(0);

    PatternSource wide(std::uint64_t{1} << 36);
    view.SetSource(&wide);
    // The last offset has nine hex digits, which is more than eight, so the column widens to
    // twelve.
    EXPECT_EQ(view.OffsetDigits(), 12);
}

TEST_F(HexViewTest, MissingBytesShowUntilReloadAndARepaintReadsNothing) {
    PatternSource source(4096);
    // Row 0 is complete and row 1 has its first four bytes, 10 to 13; the remaining ones are drawn
    // as question marks.
    source.available = 20;
    view.SetSource(&source);
    auto texts = Texts();
    EXPECT_EQ(source.reads, 1);
    EXPECT_TRUE(AnyContains(texts, L"01 02 03 04 05 06 07  08 09 0A 0B 0C 0D 0E 0F"));
    EXPECT_TRUE(AnyContains(texts, L"10 11 12 13"));
    EXPECT_TRUE(AnyContains(texts, L"?? ??  ?? ??"));
    Texts();
    EXPECT_EQ(source.reads, 1);  // nothing scrolled, nothing read
    view.OnWheel({}, -1);        // three rows: still inside the four rows read ahead
    Texts();
    EXPECT_EQ(source.reads, 1);
    // Six rows down in all, past the four read ahead, so the next paint has to read again.
    view.OnWheel({}, -1);
    Texts();
    EXPECT_EQ(source.reads, 2);

    source.available = source.size;
    // The view goes on drawing the bytes it holds, so a change in the source shows only after a
    // reload.
    view.Reload();
    texts = Texts();
    EXPECT_FALSE(AnyContains(texts, L"??"));

    // A source that shrank: cursor and rows come back inside it.
    view.SelectOffset(4000);
    source.size = 10;
    view.Reload();
    // Ten bytes are left: the cursor moves to the last one, and the single row fits at the top.
    EXPECT_EQ(view.CursorOffset(), 9u);
    EXPECT_EQ(view.TopRow(), 0u);
    EXPECT_TRUE(Shows(L"00000000"));
}

TEST_F(HexViewTest, NarrowViewsShowEightBytesAndBringTheCursorRowUp) {
    PatternSource source(4096);
    view.SetSource(&source);
    view.SelectOffset(16 * 40 + 5);
    Place(400, 300);
    EXPECT_EQ(view.BytesPerRow(), 8u);
    // Byte 645 is in row 645 / 8 = 80 once rows hold eight bytes, and that row becomes the top
    // one.
    EXPECT_EQ(view.TopRow(), (16u * 40 + 5) / 8);
    // This is the column header: the top row starts at byte 640, whose value is 640 mod 251 = 138,
    // so no data row there begins with 00.
    EXPECT_TRUE(Shows(L"00 01 02 03 04 05 06 07 "));
}

TEST_F(HexViewTest, CompareCopyAndHighlightsColourTheirBytes) {
    std::vector<std::uint8_t> bytes(32, 0x41);
    std::vector<std::uint8_t> copy = bytes;
    copy[2] = 0x42;
    MemoryHexSource source(bytes);
    PatternSource other(32);
    other.available = 0;
    MemoryHexSource second(copy);
    view.SetSource(&source);
    view.SetCompareSource(&second);
    // The second range lies inside the first. The earlier one wins, as the tooltip for byte 5
    // shows below.
    view.SetHighlights({HexHighlight{4, 8, ColorId::Chart1, L"Field A"}, HexHighlight{5, 1, ColorId::Chart2, L"hidden"}});
    RecordingRenderContext ctx;
    view.Paint(ctx);
    const Theme& theme = Theme::Get();
    // The height picks out the bands behind single bytes from the other rectangles painted.
    const auto fills = ctx.Find([&](const DrawCall& c) {
        return c.op == DrawCall::Op::FillRect && c.rect.height == view.RowHeight() - 2;
    });
    // Each byte adds two fills, the one in the hex column first, so byte 4 is at index 2, byte 7
    // at 8 and byte 11 at 16.
    ASSERT_EQ(fills.size(), 2u * 9);  // byte 2 differs, bytes 4..11 highlighted
    ColorF danger = theme.Color(ColorId::Danger);
    danger.a = 0.16f;
    EXPECT_EQ(fills[0].color, danger);
    EXPECT_EQ(fills[0].rect.x, view.CellX(2) - 0.25f * view.CharWidth());
    // One band across 4..7, broken at the middle gap, joined again across 8..11.
    EXPECT_EQ(fills[2].rect.width, 3 * view.CharWidth());   // byte 4
    // Two digits and a quarter character on either side make 2.5. A band that joins the next byte
    // is 3 wide, up to where that one begins.
    EXPECT_EQ(fills[8].rect.width, 2.5f * view.CharWidth());  // byte 7
    EXPECT_EQ(fills[16].rect.width, 2.5f * view.CharWidth());  // byte 11, the range's end
    // Bytes that agree are drawn in longer runs, so a text of just these two digits is the
    // differing byte.
    const auto red = ctx.Find([&](const DrawCall& c) { return c.op == DrawCall::Op::Text && c.text == L"41"; });
    ASSERT_EQ(red.size(), 1u);
    EXPECT_EQ(red[0].color, theme.Color(ColorId::Danger));

    view.OnMouseMove(MouseEvent{CellPoint(5, 0)});
    EXPECT_EQ(view.TooltipText(), L"Offset 0x5 (5)\nField A");
    view.OnMouseMove(MouseEvent{CellPoint(2, 0)});
    EXPECT_EQ(view.TooltipText(), L"Offset 0x2 (2)\nThis copy: 0x41, other copy: 0x42");
    view.OnMouseLeave();
    EXPECT_EQ(view.TooltipText(), L"");

    // Unreadable in the copy counts as differing.
    view.SetCompareSource(&other);
    RecordingRenderContext unreadable;
    view.Paint(unreadable);
    // Two red texts for each of the two rows: neighbouring differing bytes are drawn together, not
    // one by one.
    EXPECT_EQ(unreadable.Find([&](const DrawCall& c) { return c.op == DrawCall::Op::Text && c.color == theme.Color(ColorId::Danger); }).size(), 4u);
}

TEST_F(HexViewTest, HalfNotchesCarryTheirRemainder) {
    PatternSource source(16 * 1000);
    view.SetSource(&source);
    view.SelectOffset(16 * 500);
    const std::uint64_t top = view.TopRow();
    // Half a notch is 1.5 rows: one row is scrolled and 0.5 kept. The next half makes 2, so the
    // two together give the three rows of a full notch.
    EXPECT_TRUE(view.OnWheel({}, 0.5f));
    EXPECT_EQ(view.TopRow(), top - 1);
    EXPECT_TRUE(view.OnWheel({}, 0.5f));
    EXPECT_EQ(view.TopRow(), top - 3);
    EXPECT_EQ(view.CursorOffset(), 16u * 500);
    view.SelectOffset(0);
    EXPECT_FALSE(view.OnWheel({}, 1));  // at the top: the turn goes to an enclosing view
}

// Where the backend keeps pictures the view keeps its rows and draws only the rows a step
// changed; the screen must be the same as a view drawing every row, step after step, on a small
// source and on the largest one (its rows renumbered for the surface far from the start).
TEST(HexViewSurface, EachFrameEqualsAFullRepaintAndDrawsOnlyWhatChanged) {
    test::FixedTextEngine engine;
    // The theme is shared by the whole process and the steps below switch it, so the mode is put
    // back at the end.
    const ThemeMode mode = Theme::Get().Mode();
    for (const std::uint64_t size : {std::uint64_t{100000}, kLargestSize}) {
        SCOPED_TRACE(size);
        PatternSource source(size);
        test::CountingHost host;
        HexView kept;
        HexView drawn;
        // Both views get the same source, host and bounds, so a difference in the picture can only
        // come from keeping rows.
        for (HexView* view : {&kept, &drawn}) {
            view->host = &host;
            view->SetSource(&source);
            view->bounds = RectF{0, 0, 600, 300};
            view->Arrange();
        }
        const auto rows = static_cast<std::int64_t>(kept.VisibleRows());
        // The steps build on each other, so their order matters: the cursor, scroll position,
        // focus and theme carry over. The number is how many rows may be drawn, and rows + 1
        // stands for a full repaint. A cursor move within a row costs 1, a move to the next row 2,
        // for the row it leaves and the one it enters.
        const std::vector<test::KeptRowsStep<HexView>> steps{
            {"first frame", [](HexView&) {}, rows + 1},
            {"the cursor a byte right", [](HexView& v) { v.OnKeyDown(KeyEvent{keys::Right, false, false, false}); }, 1},
            {"the cursor a row down", [](HexView& v) { v.OnKeyDown(KeyEvent{keys::Down, false, false, false}); }, 2},
            {"a wheel notch down", [](HexView& v) { v.OnWheel(PointF{100, 100}, -1); }, 4},
            {"a wheel notch up", [](HexView& v) { v.OnWheel(PointF{100, 100}, 1); }, 4},
            {"focused", [](HexView& v) { v.focused = true; }, 1},
            {"a highlight", [](HexView& v) { v.SetHighlights({HexHighlight{20, 40, ColorId::Accent, L""}}); }, 4},
            {"dark theme", [](HexView&) { Theme::Get().SetMode(ThemeMode::Dark); }, rows + 1},
            {"a jump to the last byte", [](HexView& v) { v.SelectOffset(kLargestSize); }, rows + 1},
            {"a page up", [](HexView& v) { v.OnKeyDown(KeyEvent{keys::PageUp, false, false, false}); }, rows + 1},
            {"light again", [](HexView&) { Theme::Get().SetMode(ThemeMode::Light); }, rows + 1},
            {"a jump to the start", [](HexView& v) { v.OnKeyDown(KeyEvent{keys::Home, true, false, false}); }, rows + 1},
        };
        test::ExpectKeptRowsShowWhatDrawingShows(kept, drawn, steps, 600, 300);
    }
    Theme::Get().SetMode(mode);
}

}  // namespace
}  // namespace velmora::ui
