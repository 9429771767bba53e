#pragma once
// The gallery's tree sources and its icon sheet: 40 folders of 5000 made-up photos computed from
// their ids (only the check marks and one shared row order are stored), the three preview files
// as a list, and a widget that draws every icon at three sizes.
#include <cstdint>
#include <vector>

#include "ui/gallery/gallery_samples.h"
#include "ui/widget.h"
#include "ui/widgets/tree_data_source.h"

namespace velmora::ui::gallery {

class GalleryTreeSource final : public TreeDataSource {
public:
    static constexpr std::uint64_t kGroups = 40;
    static constexpr std::uint64_t kRows = 5000;

    GalleryTreeSource();

    std::uint64_t ChildCount(std::uint64_t node) override;
    std::uint64_t ChildAt(std::uint64_t node, std::uint64_t index) override;
    std::wstring CellText(std::uint64_t node, std::uint64_t column) override;
    IconId Icon(std::uint64_t node) override;
    RiskLevel Risk(std::uint64_t node) override;
    bool HasRisk(std::uint64_t /*node*/) override { return true; }
    TextStyle CellStyle(std::uint64_t node, std::uint64_t column) override;
    ColorId CellColor(std::uint64_t node, std::uint64_t column) override;
    bool IsCheckable(std::uint64_t node) override;
    bool IsChecked(std::uint64_t node) override;
    void SetChecked(std::uint64_t node, bool checked) override;
    bool Totals(std::uint64_t, std::uint64_t&, std::uint64_t&) override { return false; }
    std::wstring Tooltip(std::uint64_t /*node*/) override { return {}; }

    // The size in bytes that a row with this row number shows (the sort key of the Size column).
    [[nodiscard]] static std::uint64_t RowSize(std::uint64_t rowNumber);
    // Reorders the row order shared by every folder by size.
    void SortBySize(bool ascending);

    std::vector<std::uint8_t> checks;  // kGroups * kRows flags, folder by folder
    std::vector<std::uint32_t> order;  // kRows row numbers

private:
    // Folder 1..40 and row 1..5000 of an id (row 0 for a folder); false for ids outside the tree.
    [[nodiscard]] static bool Split(std::uint64_t node, std::uint64_t& group, std::uint64_t& row);
};

class PreviewFilesSource final : public TreeDataSource {
public:
    explicit PreviewFilesSource(std::vector<MemoryPreviewSource*> files) : files_(std::move(files)) {}

    std::uint64_t ChildCount(std::uint64_t node) override { return node == 0 ? files_.size() : 0; }
    std::uint64_t ChildAt(std::uint64_t /*node*/, std::uint64_t index) override { return index + 1; }
    std::wstring CellText(std::uint64_t node, std::uint64_t column) override;
    IconId Icon(std::uint64_t node) override;
    RiskLevel Risk(std::uint64_t /*node*/) override { return RiskLevel::None; }
    bool HasRisk(std::uint64_t /*node*/) override { return true; }
    TextStyle CellStyle(std::uint64_t, std::uint64_t) override { return TextStyle::Body; }
    ColorId CellColor(std::uint64_t /*node*/, std::uint64_t column) override {
        return column == 0 ? ColorId::TextPrimary : ColorId::TextSecondary;
    }
    bool IsCheckable(std::uint64_t /*node*/) override { return true; }
    bool IsChecked(std::uint64_t /*node*/) override { return false; }
    void SetChecked(std::uint64_t, bool) override {}
    bool Totals(std::uint64_t, std::uint64_t&, std::uint64_t&) override { return false; }
    std::wstring Tooltip(std::uint64_t /*node*/) override { return {}; }

    // Null for an id that names no file.
    [[nodiscard]] MemoryPreviewSource* File(std::uint64_t node) const;

private:
    std::vector<MemoryPreviewSource*> files_;
};

// Every icon of the set, three times: at 16, 20 and 24 DIPs in 34-DIP cells.
class IconGrid final : public Widget {
public:
    SizeF Measure(float availableWidth) override;
    void Paint(RenderContext& ctx) override;
};

}  // namespace velmora::ui::gallery
