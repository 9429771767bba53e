#include "shell/folder_picker.h"

#include <utility>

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
    if (!picker) return std::nullopt;
    return picker(request);
}

}  // namespace velmora::shell
