#pragma once
// The program's own folders, fixed once at start-up: the per-user data root (settings, logs; the
// executable's folder in portable mode) and the work root (sessions, backups; machine-wide and
// protected when the program runs elevated).
#include <string>

namespace velmora::app {

struct AppPaths {
    std::wstring exeFolder;   // folder of the running executable, plain, without trailing separators
    std::wstring dataRoot;    // exeFolder in portable mode or without a local data folder, else <local>/Velmora
    std::wstring logsFolder;  // dataRoot joined with "logs"
    std::wstring workRoot;    // the machine-wide root when given, else dataRoot
    bool portable = false;    // a file "portable.ini" lies beside the executable

    // The process-wide record: written once by InitAppPaths before other threads start, read
    // without a lock afterwards.
    [[nodiscard]] static const AppPaths& Get();
};

// The three inputs of InitAppPaths as this machine gives them: the executable folder; the local
// application-data folder (Windows: LocalAppData; POSIX: $XDG_DATA_HOME, else ~/.local/share);
// and, only when elevated, the machine-wide root (Windows: ProgramData\Velmora; POSIX:
// /var/lib/Velmora). Empty strings where a folder is not available.
struct AppPathInputs {
    std::wstring exeFolder;
    std::wstring localAppData;
    std::wstring machineRoot;
};
[[nodiscard]] AppPathInputs SystemAppPathInputs();

// Fills AppPaths, creates the folders and records the protected root (the machine-wide root).
void InitAppPaths(const std::wstring& exeFolder, const std::wstring& localAppData, const std::wstring& machineRoot);

[[nodiscard]] std::wstring ExecutableFolder();
[[nodiscard]] std::wstring TrimTrailingSlashes(std::wstring path);
[[nodiscard]] bool DirectoryExists(const std::wstring& path);
// True when the folder exists afterwards; missing parents are made first.
[[nodiscard]] bool CreateDirectories(const std::wstring& path);
// Makes "sessions" and "backups" below the work root (protected when inside the protected root).
void EnsureWorkFolders(const std::wstring& workRoot);
// dataRoot joined with "settings.ini" / that path followed by ".tmp"; empty without a data root.
[[nodiscard]] std::wstring SettingsFilePath();
[[nodiscard]] std::wstring SettingsTempPath();
// dataRoot joined with "backups" when the data root differs from the work root, else empty.
[[nodiscard]] std::wstring DataRootBackupsFolder();
// Windows: the token reports elevation; POSIX: the effective user is root.
[[nodiscard]] bool IsProcessElevated();

// Names of the folders below the work root.
inline constexpr wchar_t kSessionsFolderName[] = L"sessions";
inline constexpr wchar_t kBackupsFolderName[] = L"backups";

}  // namespace velmora::app
