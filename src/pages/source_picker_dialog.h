#pragma once
// The dialog in which the user chooses what a page works on: a whole disk, one partition of a
// disk (a slice of it) or an image file. The disks load on the worker pool while the dialog is
// open; images the user adds are opened there too. The chosen device is read once on a worker
// before it is handed out, so that a disk pulled while the dialog was open is refused here, with
// its reason, rather than handed to a page that then reads nothing but failures. UI thread only,
// apart from the loads and that check; late results find the dialog gone and are dropped.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "engine/io/block_device.h"
#include "pages/disk_card_model.h"
#include "pages/disk_loader.h"
#include "pages/modal_layer.h"

namespace velmora::ui {
class Button;
class InfoBar;
class Label;
class VStack;
}  // namespace velmora::ui

namespace velmora::pages {

class SelectableRow;

class SourcePickerDialog : public ModalLayer {
public:
    using ChosenFn = std::function<void(std::shared_ptr<engine::io::BlockDevice>)>;

    struct PickerRow {
        SelectableRow* row = nullptr;
        std::uint64_t disk = 0;
        std::int32_t partition = -1;  // -1: the whole disk
    };

    // Without `preloaded` the disks are loaded on the worker pool at once.
    SourcePickerDialog(DiskLoaderFns loader, std::optional<DiskLoadResult> preloaded, ChosenFn onChosen);
    ~SourcePickerDialog() override;

    ui::Widget* InitialFocus() override;
    void OnLanguageChanged() override;

    // Marks a row as the selection; false for an index that is not (or no longer) there, for a
    // disk without a device, and while a choice is being checked.
    bool Select(std::int64_t disk, std::int32_t partition);
    // Installs a loaded disk list; images added meanwhile stay, after the disks. Clears the
    // selection.
    void ApplyLoadResult(DiskLoadResult result);
    // Opens the selected disk, partition or image, checks it on a worker and closes with it.
    void ChooseSelected();

    [[nodiscard]] bool Loading() const { return loading_; }
    [[nodiscard]] bool Checking() const { return checking_; }
    [[nodiscard]] std::int32_t SelectedDisk() const { return selectedDisk_; }
    [[nodiscard]] std::int32_t SelectedPartition() const { return selectedPartition_; }
    [[nodiscard]] const std::vector<DiskSnapshot>& Snapshots() const { return snapshots_; }
    [[nodiscard]] const std::vector<DiskCardModel>& Models() const { return models_; }
    [[nodiscard]] const std::vector<PickerRow>& Rows() const { return pickerRows_; }
    [[nodiscard]] ui::InfoBar* AdminBar() const { return adminBar_; }
    [[nodiscard]] ui::VStack* LoadingArea() const { return loadingArea_; }
    [[nodiscard]] ui::Label* EmptyLabel() const { return emptyLabel_; }
    [[nodiscard]] ui::Button* OpenImageButton() const { return openImageButton_; }
    [[nodiscard]] ui::Button* SelectButton() const { return selectButton_; }
    [[nodiscard]] ui::Button* CancelButton() const { return cancelButton_; }

protected:
    void OnClosed() override;

private:
    void Build();
    void StartLoading();
    void Rebuild();
    void AddDiskRows(std::size_t index);
    void OpenImage();
    void AddImage(DiskSnapshot snapshot);
    // `base`: the listed device the chosen one was made from (identity only, never read).
    void FinishChoice(std::uint64_t sequence, const engine::io::BlockDevice* base,
                      std::shared_ptr<engine::io::BlockDevice> device, std::uint32_t status);
    void MarkSelectedRow();
    void ShowError(const char* key, engine::Result reason);
    void UpdateSelectButton();

    DiskLoaderFns loader_;
    ChosenFn onChosen_;
    std::shared_ptr<engine::io::BlockDevice> chosen_;
    std::vector<DiskSnapshot> snapshots_;
    std::vector<DiskCardModel> models_;
    std::vector<PickerRow> pickerRows_;
    bool loading_ = false;
    bool accessDenied_ = false;
    bool checking_ = false;
    std::uint64_t checkSequence_ = 0;
    std::int32_t selectedDisk_ = -1;
    std::int32_t selectedPartition_ = -1;
    std::shared_ptr<bool> pickerAlive_;
    ui::InfoBar* adminBar_ = nullptr;
    ui::VStack* loadingArea_ = nullptr;
    ui::VStack* list_ = nullptr;
    ui::Label* emptyLabel_ = nullptr;
    ui::Button* openImageButton_ = nullptr;
    ui::Button* selectButton_ = nullptr;
    ui::Button* cancelButton_ = nullptr;
};

// Shows the source picker over the window of `host`, listing the machine's disks. The callback
// hears once (never when the window goes while the picker is open): the chosen device, or an
// empty pointer after Cancel or Escape, or at once when the picker cannot be shown.
void ShowSourcePicker(ui::WidgetHost& host, SourcePickerDialog::ChosenFn onChosen);
// The same over disks listed and opened by `loader` (tests and tools).
void ShowSourcePicker(ui::WidgetHost& host, DiskLoaderFns loader, SourcePickerDialog::ChosenFn onChosen);

}  // namespace velmora::pages
