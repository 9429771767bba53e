#pragma once
// The system's Open, Save and folder-choice dialogs: blocking calls on the UI thread that answer
// the chosen file-system path. The dialogs themselves belong to the platform backend (the
// common item dialogs on Windows), so that pages calling them are tested with a scripted one;
// without a backend every picker answers "not chosen".
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ui/text.h"
#include "ui/widget.h"

namespace velmora::ui {

// One entry of a dialog's type list: wildcard patterns separated by semicolons.
struct FileTypeFilter {
    UiText label;
    std::wstring pattern;
};

// ok is false for every outcome but a path: cancelled, failed, or an item without a file-system
// path. Callers do not tell these apart.
struct PickResult {
    std::wstring path;
    bool ok = false;
};

enum class PickerKind : std::uint8_t { Folder, OpenFile, SaveFile };

struct PickerRequest {
    PickerKind kind = PickerKind::OpenFile;
    NativeWindowHandle owner = nullptr;
    std::wstring initialFolder;  // ignored when empty or unusable
    UiText title;                // empty: the system's caption
    std::vector<FileTypeFilter> filters;
    std::wstring defaultName;    // save dialogs only
};

class PickerBackend {
public:
    virtual ~PickerBackend() = default;
    virtual PickResult Show(const PickerRequest& request) = 0;
};
// Installs the backend (not owned); null: no dialogs.
void SetPickerBackend(PickerBackend* backend);

PickResult PickFolder(NativeWindowHandle owner, std::wstring initialFolder, UiText title);
PickResult PickOpenFile(NativeWindowHandle owner, std::vector<FileTypeFilter> filters, std::wstring initialFolder,
                        UiText title);
PickResult PickSaveFile(NativeWindowHandle owner, std::wstring defaultName, std::vector<FileTypeFilter> filters,
                        std::wstring initialFolder, UiText title);

// {"ui.picker.all_files", "*.*"}
[[nodiscard]] FileTypeFilter AllFilesFilter();
// Disk images first, then all files.
[[nodiscard]] std::vector<FileTypeFilter> DiskImageFilters();
// The label as the dialog lists it: "Disk images (*.img;*.dd)".
[[nodiscard]] std::wstring FilterDisplayName(const FileTypeFilter& filter);
// The extension a save dialog adds to a name typed without one: the first pattern's, when it
// is a plain "*.ext" ("img" for "*.img;*.dd"; nothing for "*.*").
[[nodiscard]] std::wstring DefaultExtensionOf(std::wstring_view pattern);

}  // namespace velmora::ui
