/*
 * Computes the gallery's tree contents from node ids and draws its icon sheet. A photo tree id
 * holds the folder in its upper 32 bits and the row in its lower 32; Split takes it apart and
 * ChildAt puts it together through the shared order. Sorting changes that order alone, so names
 * and check marks stay with their photo. The file list borrows its files, which must outlive it.
 * IconGrid's Measure and Paint repeat one layout calculation and have to agree.
 */
#include "ui/gallery/gallery_sources.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>

#include "core/language_manager.h"
#include "core/locale_format.h"
#include "ui/render_context.h"
#include "ui/theme.h"

namespace velmora::ui::gallery {

namespace {

// Risk of folder g (0-based) at position g mod 6: low, medium, none, high, low, locked.
constexpr std::array<RiskLevel, 6> kFolderRisks = {RiskLevel::Low,  RiskLevel::Medium, RiskLevel::None,
                                                   RiskLevel::High, RiskLevel::Low,    RiskLevel::Locked};
constexpr float kIconCell = 34;
// Paint turns 1 to 55 into IconId values, so an icon with a higher value is not drawn until this
// count grows.
constexpr int kIconCount = 55;

}  // namespace

GalleryTreeSource::GalleryTreeSource() : checks(kGroups * kRows, 0), order(kRows) {
    // The folders whose risk table entry is "low" start checked: 13 folders, 65,000 photos.
    for (std::uint64_t g = 0; g < kGroups; ++g) {
        if (kFolderRisks[g % 6] != RiskLevel::Low) continue;
        std::fill_n(checks.begin() + static_cast<std::ptrdiff_t>(g * kRows), kRows, std::uint8_t{1});
    }
    for (std::uint32_t r = 0; r < kRows; ++r) order[r] = r;
}

// Row 7 of folder 3 has the id (3 << 32) + 7. The root, 0, yields folder 0 and is refused, so
// ChildCount and ChildAt handle it first. The outputs are written even when the result is false.
bool GalleryTreeSource::Split(std::uint64_t node, std::uint64_t& group, std::uint64_t& row) {
    group = node >> 32;
    row = node & 0xFFFFFFFFULL;
    return group >= 1 && group <= kGroups && row <= kRows;
}

// Sizes run from 1 KiB to 4 MiB in scattered order: rows 0, 1 and 2 get 1, 2482 and 867 KiB. As
// 2481 is odd, the first 4096 rows all differ; then sizes repeat, row 4096 matching row 0.
std::uint64_t GalleryTreeSource::RowSize(std::uint64_t rowNumber) { return ((rowNumber * 2481) % 4096) * 1024 + 1024; }

void GalleryTreeSource::SortBySize(bool ascending) {
    // Rows of equal size, such as 0 and 4096, keep the order they had before the call. Descending
    // swaps the operands because negating the comparison would put equal rows before each other,
    // which the sort does not allow.
    std::stable_sort(order.begin(), order.end(), [ascending](std::uint32_t a, std::uint32_t b) {
        return ascending ? RowSize(a) < RowSize(b) : RowSize(b) < RowSize(a);
    });
}

std::uint64_t GalleryTreeSource::ChildCount(std::uint64_t node) {
    if (node == 0) return kGroups;
    std::uint64_t g = 0;
    std::uint64_t r = 0;
    return Split(node, g, r) && r == 0 ? kRows : 0;
}

std::uint64_t GalleryTreeSource::ChildAt(std::uint64_t node, std::uint64_t index) {
    if (node == 0) return index < kGroups ? (index + 1) << 32 : 0;
    std::uint64_t g = 0;
    std::uint64_t r = 0;
    if (!Split(node, g, r) || r != 0 || index >= kRows) return 0;
    // index is the place in the list and order[index] the photo shown there; 1 is added because
    // row 0 means the folder itself.
    return (g << 32) + order[index] + 1;
}

std::wstring GalleryTreeSource::CellText(std::uint64_t node, std::uint64_t column) {
    std::uint64_t g = 0;
    std::uint64_t r = 0;
    if (!Split(node, g, r)) return {};
    if (r == 0) {
        if (column == 0) return app::TrFormat("ui.gallery.tree.group", {std::to_wstring(g + 100)});
        if (column == 2) return app::FormatCount(kRows);
        // Made up from the folder number, not summed from the rows: one to seven times 2500 MiB,
        // so folder 8 shows the same size as folder 1.
        if (column == 3) return app::FormatSize(((g - 1) % 7 + 1) * 2621440000ULL);
        return {};
    }
    // Rows 1 to 5000 become numbers 1000 to 5999, four digits throughout without padding.
    if (column == 0) return L"E:\\DCIM\\" + std::to_wstring(g + 100) + L"CANON\\IMG_" + std::to_wstring(r + 999) + L".JPG";
    if (column == 2) return L"1";
    if (column == 3) return app::FormatSize(RowSize(r - 1));
    return {};
}

IconId GalleryTreeSource::Icon(std::uint64_t node) {
    return (node & 0xFFFFFFFFULL) == 0 ? IconId::Folder : IconId::Image;
}

RiskLevel GalleryTreeSource::Risk(std::uint64_t node) {
    std::uint64_t g = 0;
    std::uint64_t r = 0;
    if (!Split(node, g, r)) return RiskLevel::None;
    // A photo takes its folder's risk, so IsCheckable refuses the rows of a locked folder along
    // with it: folders 6, 12 and so on up to 36.
    return kFolderRisks[(g - 1) % 6];
}

TextStyle GalleryTreeSource::CellStyle(std::uint64_t node, std::uint64_t column) {
    return (node & 0xFFFFFFFFULL) == 0 && column == 0 ? TextStyle::BodyStrong : TextStyle::Body;
}

ColorId GalleryTreeSource::CellColor(std::uint64_t node, std::uint64_t column) {
    if ((node & 0xFFFFFFFFULL) == 0 || column == 0) return ColorId::TextPrimary;
    return ColorId::TextSecondary;
}

bool GalleryTreeSource::IsCheckable(std::uint64_t node) { return Risk(node) != RiskLevel::Locked; }

bool GalleryTreeSource::IsChecked(std::uint64_t node) {
    std::uint64_t g = 0;
    std::uint64_t r = 0;
    // Folders have no flag of their own and report false here, whatever their photos hold.
    if (!Split(node, g, r) || r == 0) return false;
    return checks[(g - 1) * kRows + (r - 1)] != 0;
}

void GalleryTreeSource::SetChecked(std::uint64_t node, bool checked) {
    std::uint64_t g = 0;
    std::uint64_t r = 0;
    if (!Split(node, g, r) || r == 0) return;
    // Row 1 of folder 2 is flag 5000, the first after folder 1's block.
    checks[(g - 1) * kRows + (r - 1)] = checked ? 1 : 0;
}

MemoryPreviewSource* PreviewFilesSource::File(std::uint64_t node) const {
    // Ids are the list position plus 1, as ChildAt hands them out, because 0 is the root.
    return node >= 1 && node <= files_.size() ? files_[node - 1] : nullptr;
}

std::wstring PreviewFilesSource::CellText(std::uint64_t node, std::uint64_t column) {
    MemoryPreviewSource* file = File(node);
    if (file == nullptr) return {};
    return column == 0 ? file->Name() : app::FormatSize(file->Size());
}

IconId PreviewFilesSource::Icon(std::uint64_t node) {
    MemoryPreviewSource* file = File(node);
    if (file == nullptr) return IconId::File;
    // Judged from the name alone; no content is read or passed.
    switch (PreviewPane::GuessMode(file->Name(), nullptr, 0)) {
        case PreviewMode::Image: return IconId::Image;
        case PreviewMode::Text: return IconId::Document;
        default: return IconId::Database;
    }
}

SizeF IconGrid::Measure(float availableWidth) {
    // Widths from 1e29 up are taken as unlimited and replaced by 600.
    const float width = availableWidth >= 1e29f ? 600.0f : availableWidth;
    const int cols = std::max(1, static_cast<int>(width / kIconCell));
    const int rows = (cols + kIconCount - 1) / cols;
    // At 600 wide, 17 columns need 4 rows, so the height is 4 * 34 * 3 + 16 = 424. The 16 is the
    // two gaps of 8 between the three size blocks in Paint.
    return SizeF{width, static_cast<float>(rows) * kIconCell * 3 + 16};
}

void IconGrid::Paint(RenderContext& ctx) {
    // At least one column, so that very narrow bounds do not lead to a division by zero.
    const int cols = std::max(1, static_cast<int>(bounds.width / kIconCell));
    const float block = static_cast<float>((cols + kIconCount - 1) / cols) * kIconCell + 8;
    const Theme& theme = Theme::Get();
    static constexpr std::array<float, 3> kSizes = {16, 20, 24};
    for (std::size_t k = 0; k < kSizes.size(); ++k) {
        const float s = kSizes[k];
        // Centres each size in its cell: 9, 7 and 5 on each side for 16, 20 and 24.
        const float inset = (kIconCell - s) / 2;
        for (int j = 0; j < kIconCount; ++j) {
            const float x = bounds.x + static_cast<float>(j % cols) * kIconCell + inset;
            const float y = bounds.y + static_cast<float>(k) * block + static_cast<float>(j / cols) * kIconCell + inset;
            const ColorId color = j % 9 == 0 ? ColorId::Accent : ColorId::TextPrimary;
            ctx.Icon(static_cast<IconId>(j + 1), RectF{x, y, s, s}, theme.Color(color));
        }
    }
}

}  // namespace velmora::ui::gallery
