#pragma once
// A classic hex dump of a HexDataSource: offset, hex and text columns, 16 bytes a row (8 when
// narrow), one cursor byte, optional coloured ranges and a second copy whose differing bytes are
// marked. It reads only what it paints into one small window per source, so a repaint without
// scrolling reads nothing, and it scrolls sources of any size up to 2^64 - 1 bytes: beyond
// 4,194,304 rows the scroll bar works on a scaled range. It never edits bytes. UI thread only.
// Its rows are kept between frames where the backend keeps pictures (RowSurface): under wine
// every glyph drawn costs tens of microseconds, and a row holds some seventy.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "ui/row_surface.h"
#include "ui/theme.h"
#include "ui/widget.h"
#include "ui/widgets/hex_data_source.h"

namespace velmora::ui {

class ScrollBar;

struct HexHighlight {
    std::uint64_t offset = 0;  // relative to the source, like the cursor
    std::uint64_t length = 0;
    ColorId color = ColorId::Accent;
    std::wstring label;  // tooltip of the bytes inside; may be empty
};

class HexView : public Widget, private RowPainter {
public:
    static constexpr std::uint64_t kScaledBarRange = 4194304;

    HexView();
    ~HexView() override;

    // Every setter of a source resets cursor, scroll and hover (the same source again too).
    void SetSource(HexDataSource* source);
    // Null when there is no second copy.
    void SetCompareSource(HexDataSource* source);
    // On overlap the first range that contains a byte wins.
    void SetHighlights(std::vector<HexHighlight> highlights);
    [[nodiscard]] const std::vector<HexHighlight>& Highlights() const { return highlights_; }
    // Added to every offset shown (the absolute position of the first byte).
    void SetBaseOffset(std::uint64_t base);
    // After the source's bytes or size changed: drops the byte windows; cursor and scroll stay
    // where they were, moved inside the new size.
    void Reload();
    // Selects min(offset, last byte); a row outside the view comes a third of the way down.
    void SelectOffset(std::uint64_t offset);

    // Called with the new cursor when the user moves it.
    std::function<void(std::uint64_t)> onSelect;

    // The scroll bar's requested position (bar units).
    void OnBarScroll(double value);
    [[nodiscard]] ScrollBar* Bar() const { return bar_; }

    [[nodiscard]] std::uint64_t CursorOffset() const { return cursor_; }
    [[nodiscard]] std::uint64_t TopRow() const { return topRow_; }
    [[nodiscard]] std::uint32_t BytesPerRow() const { return bytesPerRow_; }
    [[nodiscard]] std::uint64_t VisibleRows() const;
    [[nodiscard]] std::uint64_t TotalRows() const;
    [[nodiscard]] int OffsetDigits() const { return offsetDigits_; }
    [[nodiscard]] float CharWidth() const { return charWidth_; }
    [[nodiscard]] float RowHeight() const { return rowHeight_; }
    [[nodiscard]] float HeaderHeight() const { return headerHeight_; }
    [[nodiscard]] float HexX() const { return hexX_; }
    [[nodiscard]] float TextX() const { return textX_; }
    // The left edge of byte i's hex cell in a row.
    [[nodiscard]] float CellX(std::uint32_t index) const;

    SizeF Measure(float availableWidth) override;
    void Arrange() override;
    bool IsFocusable() override;
    void Paint(RenderContext& ctx) override;
    bool ClipsChildren() override { return true; }
    bool OnMouseDown(const MouseEvent& event) override;
    bool OnMouseMove(const MouseEvent& event) override;
    bool OnWheel(PointF position, float notches) override;
    void OnMouseLeave() override;
    bool OnKeyDown(const KeyEvent& event) override;
    std::wstring TooltipText() override;
    void OnLanguageChanged() override;
    [[nodiscard]] const RowSurface& Surface() const { return surface_; }

private:
    struct ByteWindow {
        std::uint64_t offset = 0;
        std::vector<std::uint8_t> bytes;
        std::uint64_t valid = 0;
        bool filled = false;
    };
    // A byte value, or -1 when it is not available.
    using ByteValue = int;

    [[nodiscard]] std::uint64_t SourceSize() const;
    [[nodiscard]] std::uint64_t MaxTop() const;
    void UpdateMetrics();
    void UpdateScrollBar();
    void SetTopRow(std::uint64_t row);
    void MoveCursor(std::uint64_t offset);
    // The byte under a point, when there is one.
    [[nodiscard]] bool HitTestByte(PointF point, std::uint64_t& offset) const;
    void FillWindow(ByteWindow& window, HexDataSource* source, std::uint64_t offset, std::uint64_t count);
    void RefreshWindows();
    [[nodiscard]] static ByteValue ValueAt(const ByteWindow& window, std::uint64_t offset);
    [[nodiscard]] const HexHighlight* HighlightAt(std::uint64_t offset) const;
    void PaintHeader(RenderContext& ctx);
    void PaintRow(RenderContext& ctx, std::uint64_t row, float top);
    void Repaint();
    // The kept rows are numbered from surfaceBase_ (a row of the source), so that the surface's
    // 64-bit signed rows and double scroll stay small whatever the source's size.
    [[nodiscard]] float RowTop(std::int64_t row) const override;
    void PaintRows(RenderContext& ctx, std::int64_t from, std::int64_t to) override;
    void PaintKeptRows(RenderContext& ctx, const RectF& rowsArea);
    static void EmptyWindow(ByteWindow& window);

    HexDataSource* source_ = nullptr;
    HexDataSource* compare_ = nullptr;
    std::vector<HexHighlight> highlights_;
    std::uint64_t baseOffset_ = 0;
    std::uint32_t bytesPerRow_ = 16;
    std::uint64_t cursor_ = 0;
    std::uint64_t topRow_ = 0;
    // Offsets run to 2^64 - 2, so "no byte under the pointer" is a flag of its own.
    std::uint64_t hover_ = 0;
    bool hasHover_ = false;
    float wheelRemainder_ = 0;
    float charWidth_ = 7;
    float rowHeight_ = 20;
    float headerHeight_ = 24;
    float offsetX_ = 0;
    float hexX_ = 0;
    float textX_ = 0;
    int offsetDigits_ = 8;
    ByteWindow mainWindow_;
    ByteWindow compareWindow_;
    ScrollBar* bar_ = nullptr;
    RowSurface surface_;
    std::uint64_t surfaceBase_ = 0;
};

}  // namespace velmora::ui
