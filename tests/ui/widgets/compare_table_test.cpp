/*
 * Checks how a comparison table divides its width, reports selection, carries state across new
 * rows and picks the rows that get a tooltip. The column test asks a bare table for its widths;
 * the other two put one in a window and build pointer positions from its bounds and header height,
 * in steps of 32 per row. Each test creates a fixed text engine first, whose constant glyph width
 * lets the expected widths be worked out by hand.
 */
#include "ui/widgets/compare_table.h"

#include <gtest/gtest.h>

#include "support/ui/fixed_text_engine.h"
#include "support/ui/test_window.h"
#include "ui/builders.h"
#include "ui/widgets/stack.h"

namespace velmora::ui {
namespace {

std::vector<CompareRow> Rows(int count) {
    std::vector<CompareRow> rows;
    for (int i = 0; i < count; ++i) rows.push_back(CompareRow{L"Field", L"0x0800", L"0x0800", i == 1});
    return rows;
}

TEST(CompareTableTest, ColumnLimits) {
    test::FixedTextEngine text;
    CompareTable table;
    table.SetHeaders(std::wstring(L"Field"), std::wstring(L"Boot sector"), std::wstring(L"Backup"));
    table.SetRows({CompareRow{L"Bytes per sector", L"512", L"512", false}});
    // Field: "Bytes per sector" 16 x 7 = 112, so F = 139; values: max(72, 0.6 x 66 = 39.6) + 24 = 96.
    const CompareTable::Columns wide = table.ColumnsFor(1000);
    EXPECT_EQ(wide.field, 139);
    EXPECT_EQ(wide.value, (1000 - 139) / 2.0f);
    const CompareTable::Columns narrow = table.ColumnsFor(200);  // 139 x 200 / 331 = 84: kept at 30 %..60 %
    // 331 is the natural total, 139 + 2 x 96. Below it the field column shrinks in proportion, and
    // 84 of 200 lies between the limits of 60 and 120.
    EXPECT_NEAR(narrow.field, 139.0f * 200 / 331, 1e-3);
    table.SetRows({CompareRow{L"A field name of forty characters or so..", L"1", L"2", false}});
    EXPECT_FLOAT_EQ(table.ColumnsFor(100).field, 60);  // F = 307 of 499 would be 61.5 %: at most 60 %
    table.SetRows({CompareRow{L"F", L"1", L"2", false}});
    EXPECT_FLOAT_EQ(table.ColumnsFor(100).field, 30);  // F = 57 of 249 would be 23 %: at least 30 %
    // With no width to fit into, the table asks for 520, and for the height of its header and one
    // row.
    EXPECT_EQ(table.Measure(kUnbounded), (SizeF{520, 32 + 32}));

    // Without rows a key has nothing to move, so it is left unhandled, and the height is the
    // header alone.
    CompareTable empty;
    EXPECT_FALSE(empty.IsFocusable());
    EXPECT_FALSE(empty.OnKeyDown(KeyEvent{keys::Down}));
    EXPECT_EQ(empty.Measure(400).height, 32);
}

TEST(CompareTableTest, SelectionKeysAndShrinkingRows) {
    test::FixedTextEngine text;
    test::TestWindow window;
    auto root = std::make_unique<VStack>();
    CompareTable* table = Add<CompareTable>(root.get());
    table->SetRows(Rows(5));
    window.SetRoot(std::move(root));
    std::vector<int> picked;
    table->onSelect = [&](int i) { picked.push_back(i); };
    const float firstRow = table->bounds.y + table->HeaderHeight();
    window.Click({100, firstRow + 3 * 32 + 5});
    window.Key(keys::End);
    window.Key(keys::Down);  // already the last: nothing
    window.Key(keys::Home);
    window.Click({100, table->bounds.y + 5});  // the header: nothing
    EXPECT_EQ(picked, (std::vector<int>{3, 4, 0}));

    window.Move({100, firstRow + 2 * 32 + 5});
    EXPECT_EQ(table->HoverRow(), 2);
    // Setting the selection or the rows from code does not call onSelect: the count of picks is
    // still 3 at the end.
    table->SetSelected(4);
    table->SetRows(Rows(3));  // the selected row is gone; the hover always goes
    EXPECT_EQ(table->Selected(), -1);
    EXPECT_EQ(table->HoverRow(), -1);
    table->SetSelected(1);
    table->SetRows(Rows(2));
    // Index 1 still exists among two rows, so the selection survives; 4 did not among three.
    EXPECT_EQ(table->Selected(), 1);
    EXPECT_EQ(picked.size(), 3u);
}

TEST(CompareTableTest, TooltipOnlyForCutRows) {
    test::FixedTextEngine text;
    test::TestWindow window({520, 600});
    auto root = std::make_unique<VStack>();
    CompareTable* table = Add<CompareTable>(root.get());
    table->SetHeaders(std::wstring(L"Field"), std::wstring(L"Primary"), std::wstring(L"Backup"));
    table->SetRows({CompareRow{L"OEM", L"NTFS", L"NTFS", false},
                    CompareRow{L"Label", L"A label much too long for its column", L"short", true}});
    window.SetRoot(std::move(root));  // 520 wide: the long value is cut
    const float firstRow = table->bounds.y + table->HeaderHeight();
    window.Move({50, firstRow + 5});
    EXPECT_EQ(table->TooltipText(), L"");
    // The pointer is near the left edge, not over the cut value: one cut cell gives the whole row
    // a tooltip, with the short value included.
    window.Move({50, firstRow + 32 + 5});
    EXPECT_EQ(table->TooltipText(), L"Label\nPrimary: A label much too long for its column\nBackup: short");
}

}  // namespace
}  // namespace velmora::ui
