/*
 * Turns each picker call into a PickerRequest and passes it to the one installed backend, whose
 * answer goes back to the caller. The backend pointer is shared by all calls and not owned, so it
 * must stay valid until it is replaced or set to null. The remaining functions build the file type
 * filters and read names and extensions out of them.
 */
#include "ui/widgets/pickers.h"

namespace velmora::ui {

namespace {

PickerBackend* g_pickerBackend = nullptr;

PickResult Show(PickerRequest request) {
    if (g_pickerBackend == nullptr) return {};
    PickResult result = g_pickerBackend->Show(request);
    // Drops whatever path came with a failure, so a path is present only together with ok.
    if (!result.ok) result.path.clear();
    return result;
}

}  // namespace

void SetPickerBackend(PickerBackend* backend) { g_pickerBackend = backend; }

PickResult PickFolder(NativeWindowHandle owner, std::wstring initialFolder, UiText title) {
    return Show(PickerRequest{PickerKind::Folder, owner, std::move(initialFolder), std::move(title), {}, {}});
}

PickResult PickOpenFile(NativeWindowHandle owner, std::vector<FileTypeFilter> filters, std::wstring initialFolder,
                        UiText title) {
    return Show(PickerRequest{PickerKind::OpenFile, owner, std::move(initialFolder), std::move(title),
                              std::move(filters), {}});
}

PickResult PickSaveFile(NativeWindowHandle owner, std::wstring defaultName, std::vector<FileTypeFilter> filters,
                        std::wstring initialFolder, UiText title) {
    return Show(PickerRequest{PickerKind::SaveFile, owner, std::move(initialFolder), std::move(title),
                              std::move(filters), std::move(defaultName)});
}

FileTypeFilter AllFilesFilter() { return FileTypeFilter{UiText("ui.picker.all_files"), L"*.*"}; }

std::vector<FileTypeFilter> DiskImageFilters() {
    return {FileTypeFilter{UiText("ui.picker.disk_images"), L"*.img;*.dd;*.raw;*.bin;*.ima;*.vhd"}, AllFilesFilter()};
}

std::wstring FilterDisplayName(const FileTypeFilter& filter) {
    return filter.label.Resolve() + L" (" + filter.pattern + L")";
}

// Cuts from after the first "*." to the next semicolon, or to the end if there is none. "*.tar.gz"
// gives "tar.gz"; a remaining wildcard, as in "*.*", gives nothing.
std::wstring DefaultExtensionOf(std::wstring_view pattern) {
    if (pattern.size() < 2) return {};
    const std::size_t star = pattern.find(L"*.");
    if (star == std::wstring_view::npos) return {};
    std::wstring_view rest = pattern.substr(star + 2);
    rest = rest.substr(0, rest.find(L';'));
    if (rest.empty() || rest.find_first_of(L"*?") != std::wstring_view::npos) return {};
    return std::wstring(rest);
}

}  // namespace velmora::ui
