/*
 * Shows what a prepared write will change and turns the user's answer into a confirmation from the
 * write gate. Build fills the dialog from top to bottom: warnings, target, changed areas, backup
 * path, acknowledgement and buttons. Each area is a WriteRow that owns copies of its old and new
 * bytes and can unfold a hex view of them. The confirm button works only while the box is ticked,
 * and closing by any other way counts as a refusal. OnClosed then reports the answer and, if it
 * was accepted, asks WriteGate for the confirmation by plan id.
 */
#include "pages/write_confirm_dialog.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <utility>

#include "core/language_manager.h"
#include "core/locale_format.h"
#include "core/text.h"
#include "engine/safety/write_gate.h"
#include "ui/builders.h"
#include "ui/formatters.h"
#include "ui/render_context.h"
#include "ui/widgets/button.h"
#include "ui/widgets/info_bar.h"
#include "ui/widgets/label.h"
#include "ui/widgets/scroll_view.h"
#include "ui/widgets/segmented.h"

namespace velmora::pages {
namespace {

using engine::safety::PreparedWrite;

constexpr float kWritePanelWidth = 720;
constexpr float kWriteFooterButtonMinWidth = 96;
constexpr float kKeyColumnMin = 140;
constexpr float kKeyColumnMax = 300;
constexpr float kByteRowHeight = 20;
constexpr std::uint64_t kBytesPerRow = 16;

std::wstring Dash() { return L"\u2014"; }

std::wstring Tf(const char* key, std::initializer_list<std::wstring_view> args) {
    return core::FormatText(app::Tr(key), args);
}

// The rows of 16 bytes of one side of an area, each byte that differs from the other side in the
// warning colour; only the rows inside the scroll view's window are drawn.
class ByteCompareView : public ui::Widget {
public:
    // `base` is the offset of the first byte shown. The two vectors are held by pointer and not
    // copied, so they must outlive the view; WriteRow owns both.
    ByteCompareView(std::uint64_t base, const std::vector<std::uint8_t>* shown, const std::vector<std::uint8_t>* other)
        : base_(base), shown_(shown), other_(other) {}

    void Show(const std::vector<std::uint8_t>* shown, const std::vector<std::uint8_t>* other) {
        shown_ = shown;
        other_ = other;
        // The two sides can differ in length and so in rows, which makes a new measurement
        // necessary as well as a repaint.
        RequestLayout();
        Invalidate();
    }

    ui::SizeF Measure(float availableWidth) override {
        // Rounds up, so 17 bytes take 2 rows and an empty side takes none.
        const std::uint64_t rows = (shown_->size() + kBytesPerRow - 1) / kBytesPerRow;
        // The 8 is a margin of 4 above and below the rows, which Paint allows for; 2 rows measure
        // 48.
        return ui::SizeF{availableWidth, static_cast<float>(rows) * kByteRowHeight + 8};
    }

    void Paint(ui::RenderContext& ctx) override {
        const ui::Theme& theme = ui::Theme::Get();
        ui::RectF window = bounds;
        if (parent != nullptr) window = parent->bounds;  // the scroll view
        // The strip to draw is the overlap of the scroll view's window with this view, whose top
        // moves above the window as it scrolls.
        const float top = std::max(window.y, bounds.y);
        const float bottom = std::min(window.y + window.height, bounds.y + bounds.height);
        if (bottom <= top) return;
        const std::uint64_t rows = (shown_->size() + kBytesPerRow - 1) / kBytesPerRow;
        // With no rows, the rows - 1 used below for the last offset would wrap round to a huge
        // number.
        if (rows == 0) return;
        // Scrolled down by 100, this gives (100 - 4) / 20 = 4.8 and starts at row 4, which is
        // still partly visible. The lower limit of 0 covers the top margin, where the value is
        // negative and could not be converted to an unsigned one.
        const auto first = static_cast<std::uint64_t>(std::max(0.0f, (top - bounds.y - 4) / kByteRowHeight));
        ui::TextSpec spec;
        spec.style = ui::TextStyle::Monospace;
        // As wide as the longest offset of the area, and a gap.
        const std::wstring lastOffset = ui::FormatOffset(base_ + (rows - 1) * kBytesPerRow, true, 8);
        const float offsetWidth = std::ceil(ui::MeasureText(lastOffset, spec, ui::kUnbounded).width) + 16;
        const float cell = 24;
        for (std::uint64_t row = first; row < rows; ++row) {
            const float y = bounds.y + 4 + static_cast<float>(row) * kByteRowHeight;
            if (y > bottom) break;
            const std::uint64_t at = row * kBytesPerRow;
            ctx.Text(ui::FormatOffset(base_ + at, true, 8), ui::RectF{bounds.x + 8, y, offsetWidth, kByteRowHeight},
                     spec, theme.Color(ui::ColorId::TextSecondary));
            for (std::uint64_t i = 0; i < kBytesPerRow && at + i < shown_->size(); ++i) {
                const std::uint8_t b = (*shown_)[at + i];
                // A byte with no counterpart on the other side counts as different, the same rule
                // as in ChangedByteCount.
                const bool differs = at + i >= other_->size() || (*other_)[at + i] != b;
                static constexpr wchar_t kDigits[] = L"0123456789ABCDEF";
                // The high half comes first: 0xA7 gives 10 and 7, drawn as A7.
                const wchar_t text[2] = {kDigits[b >> 4], kDigits[b & 15]};
                // The array has no terminating zero, so the length must be given.
                ctx.Text(std::wstring_view(text, 2),
                         ui::RectF{bounds.x + 8 + offsetWidth + static_cast<float>(i) * cell, y, cell, kByteRowHeight},
                         spec, theme.Color(differs ? ui::ColorId::Warning : ui::ColorId::TextPrimary));
            }
        }
    }

private:
    std::uint64_t base_;
    const std::vector<std::uint8_t>* shown_;
    const std::vector<std::uint8_t>* other_;
};

}  // namespace

// Measures the translated texts of all the keys and returns one width for the column, so that the
// values line up. A widest text of 180.3 gives 181 + 2 = 183, which is then held between the two
// limits; `minimum` must not exceed `maximum`. Longer keys wrap in AddKeyValueRow.
float KeyColumnWidth(const std::vector<const char*>& keys, float minimum, float maximum) {
    float widest = 0;
    ui::TextSpec spec;
    spec.style = ui::TextStyle::Body;
    for (const char* key : keys) widest = std::max(widest, ui::MeasureText(app::Tr(key), spec, ui::kUnbounded).width);
    return std::clamp(std::ceil(widest) + 2, minimum, maximum);
}

// Adds a key in a column of fixed width with its value in the remaining space, both wrapping. The
// label returned is the value's, for callers that need to reach it later.
ui::Label* AddKeyValueRow(ui::Stack* parent, ui::UiText key, std::wstring value, float keyWidth) {
    auto* row = ui::Add<ui::HStack>(parent);
    row->SetSpacing(12);
    row->crossAlign = ui::CrossAlign::Start;
    auto* name = ui::Add<ui::Label>(row, std::move(key), ui::TextStyle::Body, ui::ColorId::TextSecondary,
                                    ui::ChildLayout::Fixed(keyWidth));
    name->SetWrap();
    auto* shown = ui::Add<ui::Label>(row, ui::UiText(std::move(value)), ui::TextStyle::Body, ui::ColorId::TextPrimary,
                                     ui::ChildLayout::Flex(1));
    shown->SetWrap();
    return shown;
}

namespace {

ui::Label* AddSectionTitle(ui::Stack* section, const char* key) {
    return ui::Add<ui::Label>(section, key, ui::TextStyle::Subtitle, ui::ColorId::TextPrimary);
}

}  // namespace

// Compares the common length byte by byte and counts the whole surplus of the longer side as
// changed. With 4 bytes before, 6 after and one difference among the first 4, the result is 1 + 2
// = 3.
std::uint64_t ChangedByteCount(const std::vector<std::uint8_t>& before, const std::vector<std::uint8_t>& after) {
    const std::size_t common = std::min(before.size(), after.size());
    std::uint64_t n = 0;
    for (std::size_t i = 0; i < common; ++i) n += before[i] != after[i] ? 1 : 0;
    return n + (std::max(before.size(), after.size()) - common);
}

// Height of the hex view's scroll area for `length` bytes. 64 bytes make 4 rows and 108; from 11
// rows on, which would need 248, the height stays at 236 and the rest is scrolled.
float ByteCompareHeight(std::uint64_t length) {
    const std::uint64_t rows = (length + kBytesPerRow - 1) / kBytesPerRow;
    // Saturates long before a float would lose the comparison.
    const float height = static_cast<float>(std::min<std::uint64_t>(rows, 1000)) * kByteRowHeight + 28;
    return std::min(height, 236.0f);
}

// True for an area known to have changed since the earlier write and also for one where this
// cannot be told. An item without a recorded state gives false.
bool MayHaveChangedSinceWrite(const PreparedWrite& write, std::size_t item) {
    if (item >= write.undoStates.size()) return false;
    const std::uint8_t state = write.undoStates[item];
    return state == engine::safety::kUndoChangedSinceWrite || state == engine::safety::kUndoCannotTell;
}

// Builds the summary lines of one area and, hidden below them, the hex view. The bytes are taken
// over into the row because the view points at them for as long as it is shown.
WriteRow::WriteRow(std::uint64_t offset, std::vector<std::uint8_t> before, std::vector<std::uint8_t> after,
                   std::uint32_t sectorSize, std::uint8_t undoState)
    : before_(std::move(before)), after_(std::move(after)) {
    SetPadding(12, 8, 12, 8);
    SetSpacing(8);
    auto* head = ui::Add<ui::HStack>(this);
    head->SetSpacing(12);
    auto* info = ui::Add<ui::VStack>(head, ui::ChildLayout::Flex(1));
    info->SetSpacing(2);

    std::wstring sectorText;
    // Sector numbers need a known sector size and at least one byte: the division would fail on 0,
    // and an empty area has no last sector.
    if (sectorSize != 0 && !after_.empty()) {
        // 1024 bytes at offset 2048 with sectors of 512 give a count of 2 and a first sector of 4,
        // shown as the range 4 to 5.
        const std::uint64_t n = (after_.size() + sectorSize - 1) / sectorSize;
        const std::uint64_t first = offset / sectorSize;
        sectorText = n == 1 ? Tf("shell.write.sector_one", {app::FormatCount(first)})
                            : Tf("shell.write.sector_range", {app::FormatCount(first), app::FormatCount(first + n - 1)});
    }
    const std::wstring offsetText =
        Tf("shell.write.offset", {app::FormatCount(offset), ui::FormatOffset(offset, true, 8)});
    // The sectors lead when they are known; otherwise the offset takes their place here and is
    // left out of the second line.
    auto* line1 = ui::Add<ui::Label>(info, ui::UiText(sectorText.empty() ? offsetText : sectorText),
                                     ui::TextStyle::BodyStrong, ui::ColorId::TextPrimary);
    line1->SetWrap();
    std::wstring second = sectorText.empty() ? std::wstring() : offsetText + L" \u00B7 ";
    second += ui::FormatSizeAndBytes(after_.size());
    second += L" \u00B7 ";
    second += Tf("shell.write.changed_bytes", {app::FormatCount(ChangedByteCount(before_, after_))});
    auto* line2 = ui::Add<ui::Label>(info, ui::UiText(std::move(second)), ui::TextStyle::Caption,
                                     ui::ColorId::TextSecondary);
    line2->SetWrap();
    infoLines_ = {line1, line2};
    // The same two states that MayHaveChangedSinceWrite counts for the dialog's warning; any other
    // state adds no line.
    if (undoState == engine::safety::kUndoChangedSinceWrite || undoState == engine::safety::kUndoCannotTell) {
        auto* line3 = ui::Add<ui::Label>(info,
                                         undoState == engine::safety::kUndoChangedSinceWrite
                                             ? "shell.write.undo.row_changed"
                                             : "shell.write.undo.row_unknown",
                                         ui::TextStyle::Caption, ui::ColorId::Warning);
        line3->SetWrap();
        infoLines_.push_back(line3);
    }

    toggleButton_ = ui::Add<ui::Button>(head, "shell.write.show_bytes", ui::ButtonStyle::Subtle, ui::IconId::ChevronDown);
    toggleButton_->onClick = [this] { SetExpanded(!expanded_); };

    hexArea_ = ui::Add<ui::VStack>(this);
    hexArea_->SetSpacing(8);
    hexArea_->SetVisible(false);
    auto* viewSwitch =
        ui::Add<ui::Segmented>(hexArea_, std::vector<ui::UiText>{"shell.write.view_after", "shell.write.view_before"}, 0,
                               ui::ChildLayout::Aligned(ui::CrossAlign::Start));
    viewSwitch->onChange = [this](int index) { ShowSide(index == 1 ? 1 : 0); };
    // The height is fixed from the new bytes; if the old ones need more rows, they are reached by
    // scrolling.
    auto* scroll = ui::Add<ui::ScrollView>(hexArea_, ui::ChildLayout::Fixed(ByteCompareHeight(after_.size())));
    // The view receives the addresses of this row's own members, starting with the new bytes as
    // the side shown.
    compareView_ = scroll->SetContent<ByteCompareView>(offset, &after_, &before_);
}

void WriteRow::ShowSide(int side) {
    side_ = side == 1 ? 1 : 0;
    // The constructor stores a ByteCompareView here, which is what the unchecked cast relies on.
    auto* view = static_cast<ByteCompareView*>(compareView_);
    if (side_ == 1) {
        view->Show(&before_, &after_);
    } else {
        view->Show(&after_, &before_);
    }
}

void WriteRow::Paint(ui::RenderContext& ctx) {
    const ui::Theme& theme = ui::Theme::Get();
    ctx.FillRect(bounds, theme.Color(ui::ColorId::ControlFill), 8);
    ctx.StrokeRect(bounds, theme.Color(ui::ColorId::ControlBorder), 1, 8);
}

// Keeps the area, the button's text and its chevron in step with the state; the new layout is
// needed because the row's height changes.
void WriteRow::SetExpanded(bool expanded) {
    expanded_ = expanded;
    hexArea_->SetVisible(expanded);
    toggleButton_->SetText(expanded ? "shell.write.hide_bytes" : "shell.write.show_bytes");
    toggleButton_->icon = expanded ? ui::IconId::ChevronUp : ui::IconId::ChevronDown;
    RequestLayout();
}

// Only the plan id is kept from `write` for later use; the rest is turned into widgets and copies
// by Build, so the dialog does not depend on the plan object afterwards.
WriteConfirmDialog::WriteConfirmDialog(const PreparedWrite& write, const engine::io::SourceInfo& target,
                                       WriteTargetGeometry geometry, AnswerFn onAnswer)
    : onAnswer_(std::move(onAnswer)), planId_(write.planId) {
    maxPanelWidth = kWritePanelWidth;
    Build(write, target, geometry);
}

WriteConfirmDialog::~WriteConfirmDialog() = default;

// Starting on Cancel means that confirming takes a deliberate move away from it.
ui::Widget* WriteConfirmDialog::InitialFocus() { return cancelButton_; }

void WriteConfirmDialog::Build(const PreparedWrite& write, const engine::io::SourceInfo& target,
                               WriteTargetGeometry geometry) {
    // The purpose is a translation key here; a write without one gets the general title.
    AddDialogTitle(Header(), write.purpose.empty() ? std::string("shell.write.title") : write.purpose,
                   ui::IconId::WarningTriangle, ui::ColorId::Danger);
    std::uint64_t total = 0;
    // Adds up the bytes to be written, including those that equal the old content.
    for (const auto& item : write.items) total += item.bytes.size();
    auto* summary = ui::Add<ui::Label>(
        Header(), ui::UiText(Tf("shell.write.summary", {app::FormatCount(write.items.size()), app::FormatSize(total)})),
        ui::TextStyle::Body, ui::ColorId::TextSecondary);
    summary->SetWrap();

    if (write.systemDisk) {
        warnings_.push_back(ui::Add<ui::InfoBar>(Body(), ui::InfoKind::Error, "shell.write.system.title",
                                                 "shell.write.system.message"));
    }
    // A non-empty basePurpose marks this write as the undo of an earlier one; only then are the
    // undo notice and the count of doubtful areas shown.
    if (!write.basePurpose.empty()) {
        const std::wstring when = write.baseCreated != 0 ? app::FormatFileTime(write.baseCreated) : Dash();
        warnings_.push_back(ui::Add<ui::InfoBar>(Body(), ui::InfoKind::Info, "shell.write.undo.title",
                                                 ui::UiText(Tf("shell.write.undo.message",
                                                               {app::Tr(write.basePurpose), when}))));
        std::uint64_t mayHaveChanged = 0;
        // Runs over all items, so areas beyond the rows displayed are part of the count too.
        for (std::size_t i = 0; i < write.items.size(); ++i) mayHaveChanged += MayHaveChangedSinceWrite(write, i) ? 1 : 0;
        if (mayHaveChanged > 0) {
            warnings_.push_back(ui::Add<ui::InfoBar>(
                Body(), ui::InfoKind::Warning, "shell.write.undo.changed.title",
                ui::UiText(Tf("shell.write.undo.changed.message", {app::FormatCount(mayHaveChanged)}))));
        }
    }
    BuildTarget(write, target, geometry);
    BuildChanges(write, geometry);
    BuildBackup(write);

    acknowledgeBox_ = ui::Add<ui::CheckBox>(Body(), "shell.write.acknowledge");
    // The handler uses confirmButton_, which is created further down; it is read when the box is
    // changed, not when the handler is set.
    acknowledgeBox_->onChange = [this](ui::CheckState state) {
        // Unticking the box takes the permission back and disables the button again.
        acknowledged_ = state == ui::CheckState::Checked;
        confirmButton_->SetEnabled(acknowledged_);
        Invalidate();
    };

    Footer()->AddStretch(1);
    cancelButton_ = ui::Add<ui::Button>(Footer(), "common.cancel", ui::ButtonStyle::Secondary);
    cancelButton_->minWidth = kWriteFooterButtonMinWidth;
    cancelButton_->onClick = [this] {
        accepted_ = false;
        Close();
    };
    confirmButton_ = ui::Add<ui::Button>(Footer(), "shell.write.confirm", ui::ButtonStyle::Danger);
    confirmButton_->minWidth = kWriteFooterButtonMinWidth;
    confirmButton_->SetEnabled(false);
    confirmButton_->onClick = [this] {
        // The acknowledgement is checked again at the moment of the click, and a second click
        // after closing has no effect.
        if (!acknowledged_ || !confirmButton_->IsEnabledInTree() || Closed()) return;
        accepted_ = true;
        Close();
    };
}

void WriteConfirmDialog::BuildTarget(const PreparedWrite& write, const engine::io::SourceInfo& target,
                                     WriteTargetGeometry geometry) {
    auto* section = ui::Add<ui::VStack>(Body());
    section->SetSpacing(4);
    AddSectionTitle(section, "shell.write.target");
    // Listing all the keys that may appear keeps one column width even when some rows are left
    // out.
    const float w = KeyColumnWidth({"shell.write.target.name", "shell.write.target.model", "shell.write.target.serial",
                                    "shell.write.target.size", "shell.write.target.location",
                                    "shell.write.target.volumes"},
                                   kKeyColumnMin, kKeyColumnMax);
    auto add = [&](const char* key, std::wstring value) {
        targetRows_.emplace_back(key, AddKeyValueRow(section, key, std::move(value), w));
    };
    // The first text that is not empty wins: display name, then model, then path.
    std::wstring name = !target.displayName.empty() ? target.displayName
                        : !target.model.empty()     ? target.model
                                                    : target.path;
    add("shell.write.target.name", name);
    // Left out when the model already serves as the name.
    if (!target.model.empty() && target.model != name) add("shell.write.target.model", target.model);
    add("shell.write.target.serial", target.serial.empty() ? Dash() : target.serial);
    // A size of 0 is treated as unknown and gets no row, whereas a missing serial number is shown
    // as a dash.
    if (geometry.size != 0) add("shell.write.target.size", ui::FormatSizeAndBytes(geometry.size));
    // The parent's path is preferred, so for a slice the text names the device it lies on,
    // followed by its absolute offset there.
    std::wstring location = !target.parentPath.empty() ? target.parentPath : !target.path.empty() ? target.path : Dash();
    if (target.kind == engine::io::SourceKind::Slice) {
        location = Tf("shell.write.target.slice", {location, ui::FormatOffset(target.absoluteOffset, false, 0)});
    }
    add("shell.write.target.location", std::move(location));
    if (!write.volumes.empty()) {
        std::wstring joined;
        // One volume per line; the break goes before each entry but the first, so none is left at
        // the end.
        for (const auto& v : write.volumes) {
            if (!joined.empty()) joined += L'\n';
            joined += v;
        }
        add("shell.write.target.volumes", std::move(joined));
    }
}

void WriteConfirmDialog::BuildChanges(const PreparedWrite& write, WriteTargetGeometry geometry) {
    auto* section = ui::Add<ui::VStack>(Body());
    section->SetSpacing(8);
    AddSectionTitle(section, "shell.write.changes");
    // Limits the number of row widgets for a large plan; the label after the loop says how many
    // areas are not listed.
    const std::size_t shown = std::min(write.items.size(), kMaxWriteRowsShown);
    for (std::size_t i = 0; i < shown; ++i) {
        const auto& item = write.items[i];
        // Without recorded old content the area is compared with nothing, so all its bytes count
        // and are coloured as changed.
        std::vector<std::uint8_t> old = i < write.oldContents.size() ? write.oldContents[i] : std::vector<std::uint8_t>{};
        const std::uint8_t state = i < write.undoStates.size() ? write.undoStates[i] : engine::safety::kUndoUnchangedSinceWrite;
        // The recorded state is passed on only for an undo; for an ordinary write the row is told
        // that nothing changed and shows no warning.
        writeRows_.push_back(ui::Add<WriteRow>(section, item.offset, std::move(old), item.bytes, geometry.sectorSize,
                                               write.basePurpose.empty() ? engine::safety::kUndoUnchangedSinceWrite : state));
    }
    if (write.items.size() > kMaxWriteRowsShown) {
        ui::Add<ui::Label>(section,
                           ui::UiText(Tf("shell.write.more", {app::FormatCount(write.items.size() - kMaxWriteRowsShown)})),
                           ui::TextStyle::Caption, ui::ColorId::TextSecondary);
    }
}

void WriteConfirmDialog::BuildBackup(const PreparedWrite& write) {
    auto* section = ui::Add<ui::VStack>(Body());
    section->SetSpacing(4);
    AddSectionTitle(section, "shell.write.backup");
    ui::Add<ui::Label>(section, "shell.write.backup.hint", ui::TextStyle::Body, ui::ColorId::TextSecondary)->SetWrap();
    ui::Add<ui::Label>(section, ui::UiText(write.backupPath.empty() ? Dash() : write.backupPath), ui::TextStyle::Monospace,
                       ui::ColorId::TextPrimary)
        ->SetWrap();
}

void WriteConfirmDialog::OnClosed() {
    // Each callback is moved out and cleared before it is called, so it cannot run twice. The
    // plain answer goes out first, then the confirmation.
    AnswerFn answer = std::move(onAnswer_);
    onAnswer_ = nullptr;
    if (answer) answer(accepted_);
    ConfirmedFn confirmed = std::move(onConfirmed);
    onConfirmed = nullptr;
    if (!confirmed) return;
    // The gate is not asked at all for a refused write.
    if (!accepted_) {
        confirmed(std::nullopt);
        return;
    }
    const engine::safety::WriteConfirmation confirmation = engine::safety::WriteGate::Confirm(planId_);
    // A plan id of 0 means that the gate gave no confirmation, so the caller hears the same as
    // after a refusal.
    if (confirmation.planId == 0) {
        confirmed(std::nullopt);
    } else {
        confirmed(confirmation);
    }
}

void ShowWriteConfirmation(ui::WidgetHost& host, const PreparedWrite& write, const engine::io::BlockDevice& device,
                           WriteConfirmDialog::ConfirmedFn onDone) {
    // Size and sector size are read from the device once, here, and handed over as plain values;
    // the dialog itself keeps no reference to the device.
    const WriteTargetGeometry geometry{device.Size(), device.SectorSize()};
    // Shared between the dialog and this function, which still has to answer if the dialog,
    // already moved away, cannot be shown.
    auto shared = std::make_shared<WriteConfirmDialog::ConfirmedFn>(std::move(onDone));
    auto dialog = std::make_unique<WriteConfirmDialog>(write, device.Info(), geometry, nullptr);
    dialog->onConfirmed = [shared](std::optional<engine::safety::WriteConfirmation> confirmation) {
        if (*shared) (*shared)(std::move(confirmation));
    };
    // When the dialog cannot be shown the caller is told at once, as if the write had been
    // refused.
    if (!ShowModal(host, std::move(dialog)) && *shared) (*shared)(std::nullopt);
}

}  // namespace velmora::pages
