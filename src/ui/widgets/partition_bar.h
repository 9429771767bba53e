#pragma once
// Bars that draw quantities of a disk: how much of a capacity is used, and a disk's layout as a
// row of blocks (partitions and unallocated gaps) sized by their lengths with a minimum width.
// The numbers come from disks and tables and are not trusted: ranges are clipped to the disk,
// sums saturate and widths come from double proportions, so a corrupt entry draws oddly but
// never wraps to a huge size or a negative width.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "ui/theme.h"
#include "ui/widget.h"

namespace velmora::ui {

class UsageBar : public Widget {
public:
    SizeF Measure(float availableWidth) override;
    void Paint(RenderContext& ctx) override;
    std::wstring TooltipText() override;

    // The used part never exceeds the total, the reclaimable part never the used one.
    [[nodiscard]] std::uint64_t UsedClamped() const;
    [[nodiscard]] std::uint64_t ReclaimableClamped() const;
    [[nodiscard]] std::wstring UsedText() const;
    [[nodiscard]] std::wstring FreeText() const;

    std::uint64_t total = 0;  // bytes; the owner sets these and invalidates
    std::uint64_t used = 0;
    std::uint64_t reclaimable = 0;
    bool showLabels = false;  // the owner requests a layout after changing it
};

struct PartitionSegment {
    std::uint64_t start = 0;   // first unit (callers use sectors)
    std::uint64_t length = 0;  // units
    ColorId color = ColorId::Chart1;
    std::wstring label;
    std::wstring detail;   // the second line, a size
    std::wstring tooltip;  // empty: label and detail
    bool hatched = false;  // unallocated, drawn neutral
    bool selectable = false;
};

class PartitionBar : public Widget {
public:
    SizeF Measure(float availableWidth) override;
    void Arrange() override;
    bool IsFocusable() override;
    void Paint(RenderContext& ctx) override;
    bool OnMouseDown(const MouseEvent& event) override;
    bool OnMouseUp(const MouseEvent& event) override;
    bool OnMouseMove(const MouseEvent& event) override;
    void OnMouseLeave() override;
    bool OnKeyDown(const KeyEvent& event) override;
    CursorKind Cursor() override;
    std::wstring TooltipText() override;

    // Keeps a still valid selection; silent.
    void SetSegments(std::vector<PartitionSegment> segments);
    void SetBarHeight(float value);
    void SetSelected(int index);
    [[nodiscard]] const std::vector<PartitionSegment>& Segments() const { return segments_; }
    [[nodiscard]] const std::vector<RectF>& Blocks() const { return blocks_; }
    [[nodiscard]] int Selected() const { return selected_; }
    [[nodiscard]] int Hovered() const { return hovered_; }
    [[nodiscard]] int IndexAt(PointF point) const;

    // The segments sorted by start (stable), clipped to the disk, with hatched gap blocks where
    // at least `minGap` units lie unused. Lengths in units; bytesPerUnit sizes the gap texts.
    static std::vector<PartitionSegment> FillGaps(std::uint64_t totalUnits, std::vector<PartitionSegment> segments,
                                                  std::uint64_t minGap, std::uint64_t bytesPerUnit);

    std::function<void(int)> onSelect;

private:
    void Select(int index);
    [[nodiscard]] int NextSelectable(int from, int step) const;

    std::vector<PartitionSegment> segments_;
    std::vector<RectF> blocks_;
    int selected_ = -1;
    int hovered_ = -1;
    int pressed_ = -1;
    float barHeight_ = 48;
};

}  // namespace velmora::ui
