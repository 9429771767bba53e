// The process-wide settings, their listeners, the start-up read and the atomic save.
#include <mutex>
#include <utility>

#include "core/app_paths.h"
#include "core/log.h"
#include "core/path.h"
#include "core/protected_files.h"
#include "core/settings.h"
#include "core/text.h"
#include "platform/access_rights.h"
#include "platform/file.h"
#include "platform/win32_errors.h"

namespace velmora::app {
namespace {

// Keeps one settings value for the whole process and moves it between memory, listeners and disk.
// An update swaps the value under its lock, then calls copies of the listeners with no lock held.
// Start-up reads the file whole, parses it and installs the result through that same update path.
// A save turns a snapshot into text, writes it to a temporary file and renames that over the
// settings file, one save at a time.
constexpr std::uint64_t kMaxSettingsFileBytes = 4 * 1024 * 1024;

// Locks are never nested: settings, listeners and save mutex are taken one after the other.
struct Store {
    std::mutex settingsMutex;
    SettingsData settings;
    std::mutex listenersMutex;
    std::vector<std::pair<int, SettingsListener>> listeners;
    int nextListenerId = 1;
    std::mutex saveMutex;
};

// Built on the first call; the language makes that initialisation thread-safe, so callers need no
// set-up order.
Store& TheStore() {
    static Store store;
    return store;
}

// Kept per thread, so a save on another thread cannot overwrite the error a caller is about to
// read.
thread_local std::uint32_t tLastSaveError = 0;

bool ReadWholeFile(const std::wstring& path, std::string& text) {
    platform::File file;
    if (platform::File::Open(path, platform::FileOpenOptions{}, file) != 0) return false;
    std::uint64_t size = 0;
    // The size is checked before the buffer is allocated: 4,194,304 bytes pass, 4,194,305 are
    // refused.
    if (file.GetSize(size) != 0 || size > kMaxSettingsFileBytes) return false;
    text.assign(static_cast<std::size_t>(size), '\0');
    std::uint64_t got = 0;
    // A short read counts as failure, so a truncated text is never parsed as if it were whole.
    if (file.ReadAt(0, text.data(), size, got) != 0 || got != size) return false;
    return true;
}

// Zero means success to the callers, so a failed step that left no error code is reported as a
// write fault instead.
std::uint32_t OrWriteFault(std::uint32_t error) { return error != 0 ? error : platform::win32err::kWriteFault; }

// Writes `text` into the open temporary file and moves it over the settings file; 0 or the error.
// On failure the temporary file is marked for deletion, which completes when the handle closes.
std::uint32_t WriteAndReplace(core::UniqueHandle& temp, const std::wstring& settingsPath, const std::string& text) {
    // The file may be left over from an earlier failed save: cut it before writing.
    std::uint32_t error = platform::SetNativeHandleSize(temp.Get(), 0);
    if (error == 0) error = core::WriteHandle(temp, text);
    // Flushed before the rename, so the settings name is not moved onto contents that are still
    // unwritten.
    if (error == 0) error = core::FlushHandle(temp);
    if (error == 0 && !core::RenameByHandle(temp, settingsPath)) error = core::LastProtectedError();
    if (error != 0) {
        error = OrWriteFault(error);
        (void)core::DeleteByHandle(temp);
    }
    return error;
}

}  // namespace

bool ReadSettingsFile(const std::wstring& path, SettingsData& settings) {
    std::string text;
    if (!ReadWholeFile(path, text)) return false;
    settings = ParseSettings(text);
    return true;
}

SettingsData GetSettings() {
    Store& store = TheStore();
    std::lock_guard lock(store.settingsMutex);
    return store.settings;
}

void UpdateSettings(const SettingsData& settings) {
    Store& store = TheStore();
    SettingsData before;
    {
        std::lock_guard lock(store.settingsMutex);
        // Reading the old value and storing the new one under one lock gives each of two racing
        // updates exactly the value it replaced.
        before = std::exchange(store.settings, settings);
    }
    // Called after the lock is released, since a listener that calls GetSettings would otherwise
    // block on this mutex. Equal values are announced too.
    NotifySettingsListeners(before, settings);
}

int SubscribeSettings(SettingsListener listener) {
    Store& store = TheStore();
    std::lock_guard lock(store.listenersMutex);
    const int id = store.nextListenerId++;
    store.listeners.emplace_back(id, std::move(listener));
    return id;
}

void UnsubscribeSettings(int id) {
    Store& store = TheStore();
    std::lock_guard lock(store.listenersMutex);
    // An unknown id removes nothing.
    std::erase_if(store.listeners, [id](const auto& entry) { return entry.first == id; });
}

void NotifySettingsListeners(const SettingsData& before, const SettingsData& after) {
    Store& store = TheStore();
    std::vector<SettingsListener> copies;
    {
        std::lock_guard lock(store.listenersMutex);
        // Working on copies lets a listener change the list during the loop. One removed meanwhile
        // still gets this call; one added waits for the next.
        copies.reserve(store.listeners.size());
        for (const auto& entry : store.listeners) copies.push_back(entry.second);
    }
    for (const SettingsListener& listener : copies) {
        // Calling an empty std::function would throw, so such entries are skipped.
        if (listener) listener(before, after);
    }
}

void LoadSettingsAtStartup() {
    const std::wstring path = SettingsFilePath();
    // Without a path nothing is installed and no listener is called.
    if (path.empty()) return;
    SettingsData settings;
    if (ReadSettingsFile(path, settings)) {
        Log(LogLevel::Info, L"Settings loaded from " + path);
    } else {
        Log(LogLevel::Info, L"Settings file not found or unreadable, using defaults: " + path);
    }
    // After a failed read this still holds the defaults, because ReadSettingsFile assigns only on
    // success.
    UpdateSettings(settings);
}

bool SaveSettings() { return SaveSettingsTo(SettingsFilePath(), SettingsTempPath()); }

bool SaveSettingsTo(const std::wstring& settingsPath, const std::wstring& tempPath) {
    if (settingsPath.empty() || tempPath.empty()) {
        tLastSaveError = platform::win32err::kPathNotFound;
        return false;
    }
    // The snapshot is taken before the save mutex: two saves each write the one they took.
    const std::string text = SerialiseSettings(GetSettings());
    std::uint32_t error = 0;
    {
        // Declared before the temporary handle, so the handle closes, completing any pending
        // deletion, before the next save may open the same file.
        std::lock_guard lock(TheStore().saveMutex);
        namespace acc = platform::access;
        // Delete access is what the rename and the clean-up by handle rely on. The temporary file
        // must lie in the settings file's own folder.
        core::UniqueHandle temp = core::CreateProtectedFile(tempPath, core::ParentPath(settingsPath),
                                                            acc::kGenericWrite | acc::kDelete, 0, acc::kOpenAlways);
        error = temp.IsValid() ? WriteAndReplace(temp, settingsPath, text) : OrWriteFault(core::LastProtectedError());
    }
    if (error == 0) {
        tLastSaveError = 0;
        return true;
    }
    Log(LogLevel::Error,
        core::FormatText(L"Saving settings failed (error {0}): {1}", {std::to_wstring(error), settingsPath}));
    tLastSaveError = error;
    return false;
}

std::uint32_t LastSettingsSaveError() { return tLastSaveError; }

}  // namespace velmora::app
