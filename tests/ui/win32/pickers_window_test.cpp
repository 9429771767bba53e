#include "ui/win32/pickers_win32.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "support/fixtures.h"

namespace velmora::ui::win32 {
namespace pickers_window_test {

constexpr int kFileNameEdit = 1152;  // the dialog's file-name field
constexpr int kTypeCombo = 1136;     // its list of file types

// The visible dialog window of a thread, or null.
HWND FindDialog(DWORD thread) {
    HWND found = nullptr;
    EnumThreadWindows(
        thread,
        [](HWND hwnd, LPARAM out) -> BOOL {
            wchar_t name[16] = {};
            GetClassNameW(hwnd, name, 16);
            if (wcscmp(name, L"#32770") != 0 || !IsWindowVisible(hwnd)) return TRUE;
            *reinterpret_cast<HWND*>(out) = hwnd;
            return FALSE;
        },
        reinterpret_cast<LPARAM>(&found));
    return found;
}

std::wstring DialogTextOf(HWND hwnd) {
    wchar_t text[512] = {};
    GetWindowTextW(hwnd, text, 512);
    return text;
}

// What the user sees and does in the dialog, from another thread, as a user would act.
struct DialogScript {
    std::wstring typed;       // written into the file-name field before OK; empty: Cancel
    std::wstring title;       // the dialog's caption, as seen
    std::wstring typeChoice;  // the file-type list's current text, as seen
};

// Whether the dialog has set up what the script reads and fills: the file-name field, and the
// file-type list's current text when the request names file types.
bool IsSetUp(HWND dialog, bool withTypes) {
    return GetDlgItem(dialog, kFileNameEdit) != nullptr &&
           (!withTypes || !DialogTextOf(GetDlgItem(dialog, kTypeCombo)).empty());
}

PickResult RunPicker(const PickerRequest& request, DialogScript& script) {
    const DWORD uiThread = GetCurrentThreadId();
    std::thread driver([uiThread, &script, withTypes = !request.filters.empty()] {
        // Ten minutes at most, for a dialog that never comes: a busy machine may take long to
        // show one, and the script acts once it is set up, never after a fixed pause.
        for (const ULONGLONG until = GetTickCount64() + 600000; GetTickCount64() < until;) {
            HWND dialog = FindDialog(uiThread);
            if (dialog == nullptr || !IsSetUp(dialog, withTypes)) {
                Sleep(25);
                continue;
            }
            script.title = DialogTextOf(dialog);
            script.typeChoice = DialogTextOf(GetDlgItem(dialog, kTypeCombo));
            if (script.typed.empty()) {
                PostMessageW(dialog, WM_COMMAND, IDCANCEL, 0);
            } else {
                SetWindowTextW(GetDlgItem(dialog, kFileNameEdit), script.typed.c_str());
                PostMessageW(dialog, WM_COMMAND, IDOK, 0);
            }
            return;
        }
    });
    CommonItemPickers pickers;
    PickResult result = pickers.Show(request);
    driver.join();
    return result;
}

class PickersUnderWine : public ::testing::Test {
protected:
    void SetUp() override {
        // Without a display no dialog ever shows, and the picker would wait for one for good (the
        // driver below gives up, the dialog's own loop does not): the test fails at once instead.
        HWND probe = CreateWindowExW(0, L"STATIC", L"", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
        ASSERT_NE(probe, nullptr) << "no window can be made here (no display?)";
        DestroyWindow(probe);
        wchar_t temp[MAX_PATH] = {};
        GetTempPathW(MAX_PATH, temp);
        folder = std::wstring(temp) + L"velmora-pickers-" + std::to_wstring(GetCurrentProcessId());
        CreateDirectoryW(folder.c_str(), nullptr);
        CreateDirectoryW((folder + L"\\target").c_str(), nullptr);
        HANDLE file = CreateFileW((folder + L"\\disk.vhd").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        ASSERT_NE(file, INVALID_HANDLE_VALUE);
        CloseHandle(file);
    }
    void TearDown() override {
        DeleteFileW((folder + L"\\disk.vhd").c_str());
        DeleteFileW((folder + L"\\backup.img").c_str());
        RemoveDirectoryW((folder + L"\\target").c_str());
        RemoveDirectoryW(folder.c_str());
    }
    std::wstring folder;
};

TEST_F(PickersUnderWine, CancelSaveWithADefaultExtensionOpenAndATypedFolder) {
    PickerRequest save;
    save.kind = PickerKind::SaveFile;
    save.title = UiText(std::wstring(L"Save the image"));
    save.initialFolder = folder;
    save.defaultName = L"disk.img";
    save.filters = {FileTypeFilter{UiText(std::wstring(L"Raw images")), L"*.img"}, AllFilesFilter()};

    DialogScript cancel;
    const PickResult cancelled = RunPicker(save, cancel);
    EXPECT_FALSE(cancelled.ok);
    EXPECT_TRUE(cancelled.path.empty());
    EXPECT_EQ(cancel.title, L"Save the image");
    EXPECT_EQ(cancel.typeChoice, L"Raw images (*.img)");

    DialogScript typed{L"backup"};
    const PickResult saved = RunPicker(save, typed);
    ASSERT_TRUE(saved.ok);
    EXPECT_EQ(saved.path, folder + L"\\backup.img");  // the extension came from the first filter

    PickerRequest open;
    open.kind = PickerKind::OpenFile;
    open.initialFolder = folder;
    open.filters = DiskImageFilters();
    open.title = UiText("ui.picker.disk_images");
    DialogScript chosen{L"disk.vhd"};
    const PickResult opened = RunPicker(open, chosen);
    ASSERT_TRUE(opened.ok);
    EXPECT_EQ(opened.path, folder + L"\\disk.vhd");
    EXPECT_EQ(chosen.title, L"Disk images");
    EXPECT_EQ(chosen.typeChoice, L"Disk images (*.img;*.dd;*.raw;*.bin;*.ima;*.vhd)");

    PickerRequest pickFolder;
    pickFolder.kind = PickerKind::Folder;
    pickFolder.initialFolder = folder;
    DialogScript target{L"target"};
    const PickResult picked = RunPicker(pickFolder, target);
    ASSERT_TRUE(picked.ok);
    EXPECT_EQ(picked.path, folder + L"\\target");
}

}  // namespace pickers_window_test
}  // namespace velmora::ui::win32
