#include "shell/folder_picker.h"

#include <utility>

#include "ui/widgets/pickers.h"

namespace velmora::shell {
namespace {

FolderPicker& InstalledFolderPicker() {
    static FolderPicker picker;
    return picker;
}

}  // namespace

void SetFolderPicker(FolderPicker picker) { InstalledFolderPicker() = std::move(picker); }

std::optional<std::wstring> PickFolderForDialog(const FolderPickRequest& request) {
    // A copy: the picker may replace the hook while it runs.
    const FolderPicker picker = InstalledFolderPicker();
    if (picker) return picker(request);
    const ui::PickResult picked = ui::PickFolder(request.owner, request.initialFolder, ui::UiText(request.titleKey));
    if (!picked.ok) return std::nullopt;
    return picked.path;
}

}  // namespace velmora::shell
