#pragma once
// Small widgets that the home page and the dialogs share: a text pill (Tag), a clickable and
// selectable row of the source picker (SelectableRow), and the card of one disk (DiskCard) with
// its partition bar, tags, health advice and TRIM note. UI thread only.
#include <functional>
#include <string>

#include "pages/disk_card_model.h"
#include "pages/disk_loader.h"
#include "shell/icon_view.h"
#include "ui/text.h"
#include "ui/theme.h"
#include "ui/widgets/partition_bar.h"
#include "ui/widgets/stack.h"

namespace velmora::ui {
class Button;
}

namespace velmora::pages {

class Tag : public ui::Widget {
public:
    Tag(ui::UiText text, ui::ColorId colour) : text(std::move(text)), colour(colour) {}
    ui::SizeF Measure(float availableWidth) override;
    void Paint(ui::RenderContext& ctx) override;

    ui::UiText text;
    ui::ColorId colour;
};

class SelectableRow : public ui::HStack {
public:
    SelectableRow();
    bool IsFocusable() override { return IsEnabledInTree(); }
    void Paint(ui::RenderContext& ctx) override;
    bool OnMouseDown(const ui::MouseEvent& event) override;
    bool OnDoubleClick(const ui::MouseEvent& event) override;
    void OnMouseEnter() override { Invalidate(); }
    void OnMouseLeave() override { Invalidate(); }
    bool OnKeyDown(const ui::KeyEvent& event) override;

    std::function<void()> onClick;
    std::function<void()> onActivate;
    bool selected = false;
};

class DiskCard : public ui::Card {
public:
    DiskCard(const DiskSnapshot& snapshot, const DiskCardModel& model);

    std::function<void(int row)> onSelectPartition;  // a row index, or -1 for the whole disk
    std::function<void()> onImageFirst;
    DiskCardModel model;
    ui::PartitionBar* bar = nullptr;
    ui::Button* imageFirstButton = nullptr;

private:
    // `opens`: the disk could be opened, so that imaging it can be offered.
    void AddDriveNotes(const engine::io::DiskInfo& info, bool opens);
};

// The text of a health advice: the translated reasons joined, or the level's word without any.
[[nodiscard]] std::wstring HealthReasonsText(const engine::io::DiskInfo& info);
// Whether the card says that TRIM may already have erased deleted data.
[[nodiscard]] bool ShowsTrimNote(const engine::io::DiskInfo& info);

}  // namespace velmora::pages
