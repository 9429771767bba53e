/*
 * Shows one file or folder dialog for a PickerRequest and hands back the chosen path. Show enters
 * COM for the thread, creates a save dialog for SaveFile and an open dialog for the other kinds,
 * and ShowDialog configures it, runs it modally and reads the result. Failure and cancellation
 * both end in a default PickResult, so a caller cannot tell them apart.
 */
#include "ui/win32/pickers_win32.h"

#include <windows.h>
#include <shobjidl.h>
#include <wrl/client.h>

namespace velmora::ui::win32 {

using Microsoft::WRL::ComPtr;

namespace {

// FOS_ bits added to the dialog's own options.
constexpr FILEOPENDIALOGOPTIONS kFolderOptions = FOS_PICKFOLDERS | FOS_FORCEFILESYSTEM | FOS_PATHMUSTEXIST;
constexpr FILEOPENDIALOGOPTIONS kOpenOptions = FOS_FORCEFILESYSTEM | FOS_PATHMUSTEXIST | FOS_FILEMUSTEXIST;
constexpr FILEOPENDIALOGOPTIONS kSaveOptions =
    FOS_OVERWRITEPROMPT | FOS_FORCEFILESYSTEM | FOS_PATHMUSTEXIST | FOS_NOREADONLYRETURN;

// Works on the interface that open and save dialogs share. Each step that can fail before Show
// returns early, so no dialog appears with half of its options set.
PickResult ShowDialog(IFileDialog* dialog, const PickerRequest& request) {
    FILEOPENDIALOGOPTIONS options = 0;
    if (FAILED(dialog->GetOptions(&options))) return {};
    options |= request.kind == PickerKind::Folder   ? kFolderOptions
               : request.kind == PickerKind::OpenFile ? kOpenOptions
                                                      : kSaveOptions;
    if (FAILED(dialog->SetOptions(options))) return {};
    if (!request.title.key.empty() || !request.title.literal.empty()) {
        const std::wstring title = request.title.Resolve();
        dialog->SetTitle(title.c_str());
    }
    if (!request.initialFolder.empty()) {
        ComPtr<IShellItem> folder;
        if (SUCCEEDED(SHCreateItemFromParsingName(request.initialFolder.c_str(), nullptr, IID_PPV_ARGS(&folder)))) {
            dialog->SetFolder(folder.Get());  // every time, not only the first
        }
    }
    // The display strings live until the dialog has returned.
    std::vector<std::wstring> names;
    std::vector<COMDLG_FILTERSPEC> specs;
    if (request.kind != PickerKind::Folder && !request.filters.empty()) {
        // The specs hold raw pointers into names, so the strings are all in place before the
        // second loop takes the first pointer; a later reallocation would leave those pointers
        // dangling.
        names.reserve(request.filters.size());
        for (const FileTypeFilter& filter : request.filters) names.push_back(FilterDisplayName(filter));
        for (std::size_t i = 0; i < request.filters.size(); ++i) {
            specs.push_back(COMDLG_FILTERSPEC{names[i].c_str(), request.filters[i].pattern.c_str()});
        }
        dialog->SetFileTypes(static_cast<UINT>(specs.size()), specs.data());
        // The index counts from one, so this selects the first filter, the same one that supplies
        // the default extension below.
        dialog->SetFileTypeIndex(1);
    }
    std::wstring extension;
    if (request.kind == PickerKind::SaveFile) {
        if (!request.defaultName.empty()) dialog->SetFileName(request.defaultName.c_str());
        if (!request.filters.empty()) extension = DefaultExtensionOf(request.filters.front().pattern);
        if (!extension.empty()) dialog->SetDefaultExtension(extension.c_str());
    }
    // Cancel comes back as a failed HRESULT too, and takes this same exit.
    if (FAILED(dialog->Show(static_cast<HWND>(request.owner)))) return {};
    ComPtr<IShellItem> item;
    PWSTR path = nullptr;
    if (FAILED(dialog->GetResult(&item)) || FAILED(item->GetDisplayName(SIGDN_FILESYSPATH, &path)) || path == nullptr) {
        return {};
    }
    PickResult result{path, true};
    // GetDisplayName allocates the string and leaves the caller to free it.
    CoTaskMemFree(path);
    return result;
}

}  // namespace

PickResult CommonItemPickers::Show(const PickerRequest& request) {
    // S_FALSE, for a thread already in this mode, counts as success and needs its own
    // CoUninitialize. A thread in another mode gives a failure, which must not be balanced.
    const HRESULT init = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    PickResult result;
    {
        // The inner scope releases the dialog before CoUninitialize runs.
        ComPtr<IFileDialog> dialog;
        HRESULT created = E_FAIL;
        if (request.kind == PickerKind::SaveFile) {
            ComPtr<IFileSaveDialog> save;
            created = CoCreateInstance(CLSID_FileSaveDialog, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&save));
            dialog = save;
        } else {
            ComPtr<IFileOpenDialog> open;
            created = CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&open));
            dialog = open;
        }
        if (SUCCEEDED(created) && dialog) result = ShowDialog(dialog.Get(), request);
    }
    if (SUCCEEDED(init)) CoUninitialize();
    return result;
}

}  // namespace velmora::ui::win32
