#pragma once
// The one dialog every disk write passes: it shows what will be written where (the target disk,
// the warnings, every area with its bytes before and after, the backup file) and, once the user
// has ticked the acknowledgement and pressed Write, asks the write gate for the confirmation of
// exactly this prepared plan. It never writes; without the gate's confirmation the caller's
// commit is refused. UI thread only.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/io/block_device.h"
#include "engine/safety/write_plan.h"
#include "pages/modal_layer.h"
#include "ui/widgets/stack.h"

namespace velmora::ui {
class Button;
class CheckBox;
class Label;
class Stack;
}  // namespace velmora::ui

namespace velmora::pages {

struct WriteTargetGeometry {
    std::uint64_t size = 0;        // bytes; 0 unknown
    std::uint32_t sectorSize = 0;  // bytes; 0 unknown
};

inline constexpr std::size_t kMaxWriteRowsShown = 64;

// Positions below the shorter length where the bytes differ, plus the difference of the lengths.
[[nodiscard]] std::uint64_t ChangedByteCount(const std::vector<std::uint8_t>& before,
                                             const std::vector<std::uint8_t>& after);
// The height of an area's byte comparison: 20 per row of 16 bytes and 28, at most 236.
[[nodiscard]] float ByteCompareHeight(std::uint64_t length);
// Items whose undo state says the area may have changed since the write being undone: changed
// (1), and cannot tell (2), since an area nobody can vouch for must be compared by hand too.
[[nodiscard]] bool MayHaveChangedSinceWrite(const engine::safety::PreparedWrite& write, std::size_t item);

// The label column of a key-value table: the widest translated key in the body style, rounded
// up, plus 2, within [minimum, maximum].
[[nodiscard]] float KeyColumnWidth(const std::vector<const char*>& keys, float minimum, float maximum);
// One row of such a table: the key in the secondary colour at the column's width, the value
// (a literal) beside it; both wrap. Answers the value's label.
ui::Label* AddKeyValueRow(ui::Stack* parent, ui::UiText key, std::wstring value, float keyWidth);

class WriteRow;

class WriteConfirmDialog : public ModalLayer {
public:
    using AnswerFn = std::function<void(bool)>;
    using ConfirmedFn = std::function<void(std::optional<engine::safety::WriteConfirmation>)>;

    WriteConfirmDialog(const engine::safety::PreparedWrite& write, const engine::io::SourceInfo& target,
                       WriteTargetGeometry geometry, AnswerFn onAnswer);
    ~WriteConfirmDialog() override;

    ui::Widget* InitialFocus() override;

    // Set before the dialog is shown (the launcher does).
    ConfirmedFn onConfirmed;

    [[nodiscard]] std::uint64_t PlanId() const { return planId_; }
    [[nodiscard]] ui::Button* ConfirmButton() const { return confirmButton_; }
    [[nodiscard]] ui::Button* CancelButton() const { return cancelButton_; }
    [[nodiscard]] ui::CheckBox* AcknowledgeBox() const { return acknowledgeBox_; }
    [[nodiscard]] const std::vector<WriteRow*>& Rows() const { return writeRows_; }
    // The target table's value labels, in row order, with the key of each row.
    [[nodiscard]] const std::vector<std::pair<std::string, ui::Label*>>& TargetRows() const { return targetRows_; }
    [[nodiscard]] const std::vector<ui::Widget*>& Warnings() const { return warnings_; }

protected:
    void OnClosed() override;

private:
    void Build(const engine::safety::PreparedWrite& write, const engine::io::SourceInfo& target,
               WriteTargetGeometry geometry);
    void BuildTarget(const engine::safety::PreparedWrite& write, const engine::io::SourceInfo& target,
                     WriteTargetGeometry geometry);
    void BuildChanges(const engine::safety::PreparedWrite& write, WriteTargetGeometry geometry);
    void BuildBackup(const engine::safety::PreparedWrite& write);

    AnswerFn onAnswer_;
    std::uint64_t planId_ = 0;
    ui::Button* confirmButton_ = nullptr;
    ui::Button* cancelButton_ = nullptr;
    ui::CheckBox* acknowledgeBox_ = nullptr;
    std::vector<WriteRow*> writeRows_;
    std::vector<std::pair<std::string, ui::Label*>> targetRows_;
    std::vector<ui::Widget*> warnings_;
    bool acknowledged_ = false;
    bool accepted_ = false;
};

// One written area: where it lies, how many bytes change, and its bytes after the write or as
// they are now, differing bytes marked. The undo state is that of an undo's item (0 for a
// plain write): 1 changed since the write being undone, 2 cannot tell.
class WriteRow : public ui::VStack {
public:
    WriteRow(std::uint64_t offset, std::vector<std::uint8_t> before, std::vector<std::uint8_t> after,
             std::uint32_t sectorSize, std::uint8_t undoState);

    void Paint(ui::RenderContext& ctx) override;
    void SetExpanded(bool expanded);
    [[nodiscard]] bool Expanded() const { return expanded_; }
    [[nodiscard]] const std::vector<ui::Label*>& InfoLines() const { return infoLines_; }
    [[nodiscard]] ui::Button* ToggleButton() const { return toggleButton_; }
    [[nodiscard]] ui::Widget* HexArea() const { return hexArea_; }
    // 0 after the write, 1 the current content.
    void ShowSide(int side);
    [[nodiscard]] int ShownSide() const { return side_; }

private:
    std::vector<std::uint8_t> before_;
    std::vector<std::uint8_t> after_;
    std::vector<ui::Label*> infoLines_;
    ui::Button* toggleButton_ = nullptr;
    ui::VStack* hexArea_ = nullptr;
    ui::Widget* compareView_ = nullptr;
    bool expanded_ = false;
    int side_ = 0;
};

// Shows the dialog for a write the gate prepared on `device`. The callback hears once: the
// gate's confirmation when the user accepted and the gate issued one, else nothing.
void ShowWriteConfirmation(ui::WidgetHost& host, const engine::safety::PreparedWrite& write,
                           const engine::io::BlockDevice& device, WriteConfirmDialog::ConfirmedFn onDone);

}  // namespace velmora::pages
