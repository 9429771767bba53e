#pragma once
// The folder picker as the pages and their dialogs call it: the toolkit's folder dialog, unless a
// hook is installed (tests install a scripted one, since the system's dialog cannot be driven).
// UI thread only; the picker is modal and blocks until the user answers.
#include <functional>
#include <optional>
#include <string>

#include "ui/widget.h"

namespace velmora::shell {

struct FolderPickRequest {
    ui::NativeWindowHandle owner = nullptr;  // none when the dialog is in no window
    std::wstring initialFolder;              // may be empty
    const char* titleKey = "";               // a language key
};

using FolderPicker = std::function<std::optional<std::wstring>(const FolderPickRequest&)>;

// Replaces the hook; an empty function removes it.
void SetFolderPicker(FolderPicker picker);
// The chosen folder, or nothing when the user cancelled or there is no picker.
[[nodiscard]] std::optional<std::wstring> PickFolderForDialog(const FolderPickRequest& request);

}  // namespace velmora::shell
