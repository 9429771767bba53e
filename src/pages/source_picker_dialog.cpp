/*
 * Runs the choice of a disk, partition or image as a chain of worker tasks whose results come back
 * to the UI thread. Snapshots, models and rows share one disk index, so each change to the list of
 * snapshots is followed by Rebuild, which makes the other two anew. A choice goes from Select
 * through ChooseSelected to a probing read on a worker, and FinishChoice then either closes the
 * dialog or disables the disk. PostToPicker drops results for a destroyed dialog, and
 * checkSequence_ drops a check that a reloaded list has overtaken. OnClosed reports the outcome to
 * the caller.
 */
#include "pages/source_picker_dialog.h"

#include <algorithm>
#include <utility>

#include "core/language_manager.h"
#include "core/locale_format.h"
#include "core/task_runner.h"
#include "core/ui_dispatcher.h"
#include "pages/page_widgets.h"
#include "shell/icon_view.h"
#include "ui/builders.h"
#include "ui/dialog_types.h"
#include "ui/widgets/button.h"
#include "ui/widgets/info_bar.h"
#include "ui/widgets/label.h"
#include "ui/widgets/pickers.h"
#include "ui/widgets/stack.h"

namespace velmora::pages {
namespace source_picker_dialog {

using ui::Add;
using ui::ChildLayout;
using ui::ColorId;
using ui::IconId;
using ui::TextStyle;

constexpr float kPickerPanelWidth = 620;
constexpr float kPickerButtonMinWidth = 96;

ColorId PickerTagColour(DiskTag tag) {
    switch (tag) {
        case DiskTag::System: return ColorId::Accent;
        case DiskTag::ReadOnly: return ColorId::Warning;
        case DiskTag::UnfinishedScan: return ColorId::Success;
        default: return ColorId::Info;
    }
}

// Queues `work` for the UI thread; it runs only while the dialog lives.
template <class Work>
void PostToPicker(const std::weak_ptr<bool>& alive, Work work) {
    // The flag is tested when the work runs, not when it is posted, because the dialog can be
    // destroyed in between. Holding it weakly keeps a queued task from prolonging its life.
    app::PostToUiThread([alive, work = std::move(work)]() mutable {
        const std::shared_ptr<bool> flag = alive.lock();
        if (flag && *flag) work();
    });
}

// The first sector of the chosen device, read once: the status of that read. A device of no
// bytes has nothing to read and counts as readable.
std::uint32_t ProbeStatus(engine::io::BlockDevice& device) {
    const std::uint64_t size = device.Size();
    if (size == 0) return 0;
    // At least 512 bytes and at least one sector, but not past the end: a sector size of 4096
    // reads 4096 bytes, an unreported size of 0 reads 512, and a device of 100 bytes reads 100.
    const std::uint64_t length = std::min<std::uint64_t>(std::max<std::uint32_t>(device.SectorSize(), 512), size);
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(length));
    return device.ReadTolerant(0, buffer.data(), length).status;
}

}  // namespace source_picker_dialog

using namespace source_picker_dialog;

SourcePickerDialog::SourcePickerDialog(DiskLoaderFns loader, std::optional<DiskLoadResult> preloaded, ChosenFn onChosen)
    : loader_(std::move(loader)), onChosen_(std::move(onChosen)), pickerAlive_(std::make_shared<bool>(true)) {
    maxPanelWidth = kPickerPanelWidth;
    Build();
    if (preloaded) {
        ApplyLoadResult(std::move(*preloaded));
    } else {
        // Set before Rebuild, so that the progress row shows and the empty list is not taken for a
        // machine without disks.
        loading_ = true;
        Rebuild();
        StartLoading();
    }
}

SourcePickerDialog::~SourcePickerDialog() {
    *pickerAlive_ = false;
    // With the flag false and its owner gone, work still queued by PostToPicker finds nothing to
    // run on.
    pickerAlive_.reset();
}

ui::Widget* SourcePickerDialog::InitialFocus() { return cancelButton_; }

void SourcePickerDialog::Build() {
    AddDialogTitle(Header(), "shell.picker.title", IconId::Drive, ColorId::Accent);
    Add<ui::Label>(Header(), "shell.picker.subtitle", TextStyle::Body, ColorId::TextSecondary)->SetWrap();

    adminBar_ = Add<ui::InfoBar>(Body(), ui::InfoKind::Warning, ui::UiText("home.admin.title"),
                                 ui::UiText("home.admin.message"));
    adminBar_->SetVisible(false);
    loadingArea_ = Add<ui::VStack>(Body());
    auto* loadingRow = Add<ui::HStack>(loadingArea_);
    loadingRow->SetSpacing(12);
    Add<ui::ProgressRing>(loadingRow, 20.0f)->indeterminate = true;
    Add<ui::Label>(loadingRow, "home.disks.loading", TextStyle::Body, ColorId::TextSecondary);
    list_ = Add<ui::VStack>(Body());
    list_->SetSpacing(2);
    emptyLabel_ = Add<ui::Label>(Body(), "home.disks.empty", TextStyle::Body, ColorId::TextSecondary);
    emptyLabel_->SetWrap();
    emptyLabel_->SetVisible(false);

    openImageButton_ = Add<ui::Button>(Footer(), "home.open_image", ui::ButtonStyle::Secondary, IconId::Disc);
    openImageButton_->onClick = [this] {
        // The file dialog is modal: let the click be dispatched first.
        PostToPicker(pickerAlive_, [this] { OpenImage(); });
    };
    Footer()->AddStretch(1);
    cancelButton_ = Add<ui::Button>(Footer(), "common.cancel", ui::ButtonStyle::Secondary);
    cancelButton_->minWidth = kPickerButtonMinWidth;
    cancelButton_->onClick = [this] {
        // An empty chosen_ is what OnClosed hands out as a cancelled choice.
        chosen_.reset();
        Close();
    };
    selectButton_ = Add<ui::Button>(Footer(), "shell.picker.select", ui::ButtonStyle::Primary);
    selectButton_->minWidth = kPickerButtonMinWidth;
    selectButton_->onClick = [this] { ChooseSelected(); };
    selectButton_->SetEnabled(false);
}

void SourcePickerDialog::StartLoading() {
    std::weak_ptr<bool> weak = pickerAlive_;
    // The worker uses its own copy of the loader; `this` is carried along but touched only inside
    // the work posted back to the UI thread.
    app::TaskRunner::Instance().Post([this, weak, loader = loader_] {
        auto result = std::make_shared<DiskLoadResult>(LoadAllDisks(loader));
        // Applied also after Close: the hidden dialog is rebuilt and goes with its removal.
        PostToPicker(weak, [this, result] { ApplyLoadResult(std::move(*result)); });
    });
}

void SourcePickerDialog::ApplyLoadResult(DiskLoadResult result) {
    loading_ = false;
    accessDenied_ = result.accessDenied;
    std::vector<DiskSnapshot> images;
    // Images are set aside before the list is replaced, then put after the disks. Two images that
    // stood at 0 and 1 end up at 3 and 4 when three disks arrive, so a selection kept by index
    // would point at something else.
    for (DiskSnapshot& snapshot : snapshots_) {
        if (snapshot.isImage) images.push_back(std::move(snapshot));
    }
    snapshots_ = std::move(result.disks);
    for (DiskSnapshot& image : images) snapshots_.push_back(std::move(image));
    selectedDisk_ = -1;
    selectedPartition_ = -1;
    // A check of the old selection no longer decides anything.
    ++checkSequence_;
    checking_ = false;
    Rebuild();
}

// Makes the models and rows anew from snapshots_. The row pointers are dropped before
// ClearChildren removes the widgets they refer to. The selection indices are left alone and new
// rows start unmarked, so a caller that keeps or sets a selection has to mark it afterwards.
void SourcePickerDialog::Rebuild() {
    models_.clear();
    pickerRows_.clear();
    list_->ClearChildren();
    loadingArea_->SetVisible(loading_);
    adminBar_->SetVisible(accessDenied_);
    emptyLabel_->SetVisible(!loading_ && snapshots_.empty());
    for (std::size_t j = 0; j < snapshots_.size(); ++j) AddDiskRows(j);
    UpdateSelectButton();
    RequestLayout();
}

// Adds the row of one disk or image and one row for each of its partitions. It must be called in
// index order, because the model is appended and has to land at the same index as its snapshot.
void SourcePickerDialog::AddDiskRows(std::size_t index) {
    const DiskSnapshot& snapshot = snapshots_[index];
    models_.push_back(MakeDiskCardModel(snapshot));
    const DiskCardModel& model = models_.back();
    // Without a device the disk is still listed, with the reason in its subtitle, but its own row
    // and its partition rows are disabled.
    const bool openable = snapshot.device != nullptr;
    const auto disk = static_cast<std::int64_t>(index);

    auto* row = Add<SelectableRow>(list_);
    row->SetSpacing(12);
    row->crossAlign = ui::CrossAlign::Start;
    Add<IconView>(row, model.icon, 24.0f, ColorId::Accent);
    auto* texts = Add<ui::VStack>(row, ChildLayout::Flex(1));
    texts->SetSpacing(2);
    Add<ui::Label>(texts, ui::UiText(model.title), TextStyle::BodyStrong, ColorId::TextPrimary)->SetWrap();
    std::wstring subtitle = model.subtitle;
    if (!openable) {
        const std::wstring reason = app::Tr(engine::ErrorKey(snapshot.openResult.code));
        subtitle += L"\n" + app::TrFormat("home.disk.open_failed", {reason});
    }
    Add<ui::Label>(texts, ui::UiText(std::move(subtitle)), TextStyle::Caption, ColorId::TextSecondary)->SetWrap();
    for (DiskTag tag : model.tags) {
        if (tag == DiskTag::NoAccess) continue;
        Add<Tag>(row, ui::UiText(TagText(tag)), PickerTagColour(tag));
    }
    row->SetEnabled(openable);
    // The handlers hold indices, not pointers to the snapshot; they stay right because a change to
    // the list replaces the rows too.
    row->onClick = [this, disk] { Select(disk, -1); };
    row->onActivate = [this, disk] {
        // Choosing depends on the selection having succeeded, otherwise activating a refused row
        // would choose whatever was selected before.
        if (Select(disk, -1)) ChooseSelected();
    };
    pickerRows_.push_back(PickerRow{row, index, -1});

    for (std::size_t i = 0; i < model.rows.size(); ++i) {
        const PartitionRow& partition = model.rows[i];
        // The position in model.rows is the partition's identity here: Select checks it against
        // the same list, and ChooseSelected passes it on to OpenPartitionSlice.
        const auto part = static_cast<std::int32_t>(i);
        auto* partRow = Add<SelectableRow>(list_);
        partRow->SetPadding(48, 4, 12, 4);
        partRow->SetSpacing(12);
        Add<IconView>(partRow, IconId::PieChart, 16.0f, ColorId::TextSecondary);
        Add<ui::Label>(partRow, ui::UiText(partition.name), TextStyle::Body, ColorId::TextPrimary, ChildLayout::Flex(1));
        // A label equal to the name would only show the same text twice.
        if (!partition.label.empty() && partition.label != partition.name) {
            Add<ui::Label>(partRow, ui::UiText(partition.label), TextStyle::Caption, ColorId::TextSecondary);
        }
        Add<ui::Label>(partRow, ui::UiText(app::FormatSize(partition.length)), TextStyle::Body, ColorId::TextSecondary);
        partRow->SetEnabled(openable);
        partRow->onClick = [this, disk, part] { Select(disk, part); };
        partRow->onActivate = [this, disk, part] {
            if (Select(disk, part)) ChooseSelected();
        };
        pickerRows_.push_back(PickerRow{partRow, index, part});
    }
}

bool SourcePickerDialog::Select(std::int64_t disk, std::int32_t partition) {
    if (checking_ || disk < 0 || static_cast<std::uint64_t>(disk) >= snapshots_.size()) return false;
    const auto index = static_cast<std::size_t>(disk);
    if (!snapshots_[index].device) return false;
    // A partition index counts only against the model of its own disk; a negative one means the
    // whole disk and skips this test.
    if (partition >= 0 && (index >= models_.size() || static_cast<std::size_t>(partition) >= models_[index].rows.size())) {
        return false;
    }
    selectedDisk_ = static_cast<std::int32_t>(disk);
    // Any negative value is stored as -1, since MarkSelectedRow compares it with the -1 that
    // whole-disk rows carry.
    selectedPartition_ = partition < 0 ? -1 : partition;
    MarkSelectedRow();
    UpdateSelectButton();
    return true;
}

// Brings the marks into line with the selected disk and partition. With no disk selected no row
// matches, so old marks are cleared; only rows whose mark changes are repainted.
void SourcePickerDialog::MarkSelectedRow() {
    for (PickerRow& entry : pickerRows_) {
        const bool marked = selectedDisk_ >= 0 && entry.disk == static_cast<std::uint64_t>(selectedDisk_) &&
                            entry.partition == selectedPartition_;
        if (entry.row->selected != marked) {
            entry.row->selected = marked;
            entry.row->Invalidate();
        }
    }
}

void SourcePickerDialog::UpdateSelectButton() {
    const bool usable = selectedDisk_ >= 0 && !checking_;
    if (selectButton_->enabled != usable) {
        selectButton_->SetEnabled(usable);
        selectButton_->Invalidate();
    }
}

// Starts the check of the selected source. The partition slice is opened here on the UI thread,
// the probing read runs on a worker, and FinishChoice gets the result back on the UI thread.
// Without a usable selection, or when no device comes back, nothing happens and the dialog stays
// open.
void SourcePickerDialog::ChooseSelected() {
    if (Closed() || checking_ || selectedDisk_ < 0 || static_cast<std::size_t>(selectedDisk_) >= snapshots_.size() ||
        static_cast<std::size_t>(selectedDisk_) >= models_.size()) {
        return;
    }
    const auto index = static_cast<std::size_t>(selectedDisk_);
    std::shared_ptr<engine::io::BlockDevice> device =
        OpenPartitionSlice(snapshots_[index], models_[index], selectedPartition_);
    if (!device) return;
    // Until FinishChoice or a new disk list clears this, Select refuses and a second choice
    // returns early.
    checking_ = true;
    UpdateSelectButton();
    // The number ties the answer to this check; ApplyLoadResult raises the counter to make a
    // running check stale.
    const std::uint64_t sequence = ++checkSequence_;
    std::weak_ptr<bool> weak = pickerAlive_;
    // The device being probed may be a slice, so the listed device is noted separately to find its
    // entry again after a failure.
    const engine::io::BlockDevice* base = snapshots_[index].device.get();
    // The task owns a reference to the device, which keeps it alive for the read even if the list
    // is replaced meanwhile.
    app::TaskRunner::Instance().Post([this, weak, sequence, base, device = std::move(device)]() mutable {
        const std::uint32_t status = ProbeStatus(*device);
        PostToPicker(weak, [this, sequence, base, device = std::move(device), status]() mutable {
            FinishChoice(sequence, base, std::move(device), status);
        });
    });
}

void SourcePickerDialog::FinishChoice(std::uint64_t sequence, const engine::io::BlockDevice* base,
                                      std::shared_ptr<engine::io::BlockDevice> device, std::uint32_t status) {
    // A stale answer must leave checking_ alone, as it may belong to a newer check. If check 1 is
    // running when a list arrives, the counter becomes 2 and the next choice is check 3; the late
    // answer of 1 is then ignored.
    if (sequence != checkSequence_ || Closed()) return;
    checking_ = false;
    if (!engine::io::IsFatalReadStatus(status)) {
        chosen_ = std::move(device);
        Close();
        return;
    }
    // The disk went away (or refuses to be read) since it was listed: it stays listed, disabled,
    // with the reason, and the dialog stays open for another choice.
    const engine::Result reason = engine::io::ResultFromWin32(status);
    for (DiskSnapshot& snapshot : snapshots_) {
        // Matching the listed device means that a failed read of one partition disables the whole
        // disk it belongs to.
        if (snapshot.device.get() != base) continue;
        snapshot.device.reset();
        snapshot.openResult = reason;
    }
    selectedDisk_ = -1;
    selectedPartition_ = -1;
    Rebuild();
    ShowError("home.disk.open_failed", reason);
}

// Shows a toast whose text behind `key` takes the translated reason as its one argument. Without a
// host there is nowhere to show it, and the error is dropped.
void SourcePickerDialog::ShowError(const char* key, engine::Result reason) {
    ui::WidgetHost* host = Host();
    if (host == nullptr) return;
    host->ShowToast(app::TrFormat(key, {app::Tr(engine::ErrorKey(reason.code))}),
                    static_cast<int>(ui::ToastKind::Error));
}

void SourcePickerDialog::OpenImage() {
    if (Closed()) return;
    ui::WidgetHost* host = Host();
    // Taken before the picker opens, because afterwards the member itself may no longer exist.
    std::weak_ptr<bool> weak = pickerAlive_;
    const ui::PickResult picked =
        ui::PickOpenFile(host != nullptr ? host->NativeHandle() : nullptr, ui::DiskImageFilters(), std::wstring(),
                         ui::UiText());
    // The picker is modal: the window, and this dialog with it, may have gone meanwhile.
    const std::shared_ptr<bool> flag = weak.lock();
    // The flag comes first in this test: Closed() reads the dialog and may be called only once the
    // flag shows that it still lives.
    if (!flag || !*flag || Closed() || !picked.ok || picked.path.empty()) return;
    app::TaskRunner::Instance().Post([this, weak, loader = loader_, path = picked.path] {
        auto snapshot = std::make_shared<DiskSnapshot>(MakeImageSnapshot(path, loader));
        PostToPicker(weak, [this, snapshot] {
            // Unlike a disk list, an image that arrives after the dialog closed is discarded.
            if (!Closed()) AddImage(std::move(*snapshot));
        });
    });
}

void SourcePickerDialog::AddImage(DiskSnapshot snapshot) {
    // An image that cannot be opened gets no row, just a message with the reason.
    if (!snapshot.device) {
        ShowError("home.image.failed", snapshot.openResult);
        return;
    }
    // The same file opened again is the row it already has, as on the home page.
    const std::string& id = snapshot.device->Info().id;
    for (std::size_t i = 0; i < snapshots_.size(); ++i) {
        // Entries without a device are passed over, so an image that failed its check can be
        // opened again and gets a new row.
        if (snapshots_[i].isImage && snapshots_[i].device && snapshots_[i].device->Info().id == id) {
            Select(static_cast<std::int64_t>(i), -1);
            return;
        }
    }
    snapshots_.push_back(std::move(snapshot));
    // The rows must exist before Select, which marks the new one among them.
    Rebuild();
    Select(static_cast<std::int64_t>(snapshots_.size()) - 1, -1);
}

void SourcePickerDialog::OnLanguageChanged() {
    // The rows hold texts translated when they were made; the selection stays.
    Rebuild();
    // The new rows carry no mark, so it is restored from the stored indices.
    MarkSelectedRow();
    Widget::OnLanguageChanged();
}

void SourcePickerDialog::OnClosed() {
    // Moved out and cleared before the call, so the callback runs at most once even if it leads
    // back here.
    ChosenFn done = std::move(onChosen_);
    onChosen_ = nullptr;
    if (done) done(chosen_);
}

void ShowSourcePicker(ui::WidgetHost& host, SourcePickerDialog::ChosenFn onChosen) {
    ShowSourcePicker(host, DefaultDiskLoader(), std::move(onChosen));
}

void ShowSourcePicker(ui::WidgetHost& host, DiskLoaderFns loader, SourcePickerDialog::ChosenFn onChosen) {
    // Shared because the dialog takes one way to the callback with it, while this function still
    // needs another if the dialog cannot be shown.
    auto shared = std::make_shared<SourcePickerDialog::ChosenFn>(std::move(onChosen));
    auto dialog = std::make_unique<SourcePickerDialog>(
        std::move(loader), std::nullopt, [shared](std::shared_ptr<engine::io::BlockDevice> device) {
            if (*shared) (*shared)(std::move(device));
        });
    if (!ShowModal(host, std::move(dialog)) && *shared) (*shared)(nullptr);
}

}  // namespace velmora::pages
