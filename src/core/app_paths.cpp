/*
 * Derives the program's folder layout from three input paths, creates the folders on disk and
 * keeps the result in one process-wide record. SystemAppPathInputs gathers the inputs, and
 * InitAppPaths turns them into a complete AppPaths that it stores in a single move at its end. The
 * settings and backup path helpers read that record, so they return empty strings until
 * InitAppPaths has run. A folder that cannot be created is not reported; its path is recorded all
 * the same.
 */
#include "core/app_paths.h"

#include "core/path.h"
#include "core/protected_files.h"
#include "platform/folders.h"
#include "platform/win32_errors.h"

namespace velmora::app {
namespace {

// The writable reference stays private to this file; AppPaths::Get hands out the same object as
// const.
AppPaths& Record() {
    static AppPaths paths;
    return paths;
}

// The folder with every link above it resolved: the operating system may place a profile or a
// data folder behind a link (/home leading to /var/home, a redirected profile), and the program's
// own files are later checked against the path their handles really reach. Resolved once here;
// the folder's own last step stays as it is, so a link planted in its place is still refused.
std::wstring ResolveAncestors(const std::wstring& folder) {
    if (folder.empty()) return folder;
    const std::wstring parent = core::ParentPath(folder);
    // An empty or unchanged parent means there is nothing above the folder to resolve.
    if (parent.empty() || core::SamePathText(parent, folder)) return folder;
    std::wstring resolved;
    if (platform::ResolveFinalPath(parent, resolved) != platform::win32err::kSuccess || resolved.empty()) {
        return folder;
    }
    return core::JoinPath(resolved, std::wstring(core::FileNamePart(folder)));
}

}  // namespace

const AppPaths& AppPaths::Get() { return Record(); }

// A path made of separators alone comes back empty, which ExecutableFolder has to allow for.
std::wstring TrimTrailingSlashes(std::wstring path) {
    while (!path.empty() && core::IsPathSeparator(path.back())) path.pop_back();
    return path;
}

std::wstring ExecutableFolder() {
    const std::wstring path = core::StripLongPathPrefix(platform::ExecutablePath());
    std::size_t last = std::wstring::npos;
    // i is one past the index tested, so the unsigned counter ends at 0 without wrapping. For
    // "/opt/app" the loop stops with last = 4 and the folder is "/opt".
    for (std::size_t i = path.size(); i > 0; --i) {
        if (core::IsPathSeparator(path[i - 1])) {
            last = i - 1;
            break;
        }
    }
    if (last == std::wstring::npos) return {};
    std::wstring folder = TrimTrailingSlashes(path.substr(0, last));
    // The executable in "/" on POSIX: the root itself, not the empty string.
    if (folder.empty() && last == 0) folder = path.substr(0, 1);
    return folder;
}

bool DirectoryExists(const std::wstring& path) {
    const platform::PathAttributes attributes = platform::QueryPathAttributes(path);
    return attributes.exists && attributes.directory;
}

bool CreateDirectories(const std::wstring& path) {
    if (path.empty()) return false;
    if (DirectoryExists(path)) return true;
    const std::wstring parent = core::ParentPath(path);
    // The recursion ends at an existing folder, an empty parent or a parent equal to the path. Its
    // result is dropped because the MakeDirectory call below decides the outcome.
    if (!parent.empty() && parent != path && !DirectoryExists(parent)) (void)CreateDirectories(parent);
    const std::uint32_t made = platform::MakeDirectory(path);
    if (made == platform::win32err::kSuccess) return true;
    // The name can appear between the check above and this call, or belong to a file; only a
    // directory counts as success.
    if (made == platform::win32err::kAlreadyExists) return DirectoryExists(path);
    return false;
}

void EnsureWorkFolders(const std::wstring& workRoot) {
    if (workRoot.empty()) return;
    const std::wstring sessions = core::JoinPath(workRoot, kSessionsFolderName);
    const std::wstring backups = core::JoinPath(workRoot, kBackupsFolderName);
    if (core::IsInsideProtectedRoot(workRoot)) {
        // Without a protected root nothing is made below it; there is no fallback to ordinary
        // folders.
        if (!core::CreateProtectedDirectory(workRoot)) return;
        (void)core::CreateProtectedDirectory(sessions);
        (void)core::CreateProtectedDirectory(backups);
        return;
    }
    (void)CreateDirectories(sessions);
    (void)CreateDirectories(backups);
}

void InitAppPaths(const std::wstring& exeFolder, const std::wstring& localAppData, const std::wstring& machineRoot) {
    AppPaths paths;
    paths.exeFolder = TrimTrailingSlashes(core::StripLongPathPrefix(exeFolder));
    if (!paths.exeFolder.empty()) {
        // Only a file switches portable mode on; its content is not read.
        const platform::PathAttributes marker =
            platform::QueryPathAttributes(core::JoinPath(paths.exeFolder, L"portable.ini"));
        paths.portable = marker.exists && !marker.directory;
    }
    const std::wstring local = TrimTrailingSlashes(localAppData);
    paths.dataRoot = (paths.portable || local.empty()) ? paths.exeFolder : core::JoinPath(local, L"Velmora");
    (void)CreateDirectories(paths.dataRoot);
    // Runs after the creation above, because a parent that was missing can only be resolved once
    // it exists. The logs folder is then built on the resolved path.
    paths.dataRoot = ResolveAncestors(paths.dataRoot);
    paths.logsFolder = paths.dataRoot.empty() ? std::wstring() : core::JoinPath(paths.dataRoot, L"logs");
    (void)CreateDirectories(paths.logsFolder);
    std::wstring machine = TrimTrailingSlashes(machineRoot);
    // Resolved before the protected root is recorded, so that root and workRoot hold the same
    // text.
    if (!machine.empty()) machine = ResolveAncestors(machine);
    // Must come before EnsureWorkFolders, which asks IsInsideProtectedRoot which kind of folder to
    // create.
    core::SetProtectedRoot(machine);
    paths.workRoot = machine.empty() ? paths.dataRoot : machine;
    EnsureWorkFolders(paths.workRoot);
    Record() = std::move(paths);
}

AppPathInputs SystemAppPathInputs() {
    AppPathInputs inputs;
    inputs.exeFolder = ExecutableFolder();
    inputs.localAppData = TrimTrailingSlashes(platform::LocalAppDataFolder());
    // Without elevation machineRoot stays empty, and InitAppPaths then uses the data root as the
    // work root.
    if (IsProcessElevated()) {
        const std::wstring machine = TrimTrailingSlashes(platform::MachineDataFolder());
        if (!machine.empty()) inputs.machineRoot = core::JoinPath(machine, L"Velmora");
    }
    return inputs;
}

std::wstring SettingsFilePath() {
    const std::wstring& root = AppPaths::Get().dataRoot;
    return root.empty() ? std::wstring() : core::JoinPath(root, L"settings.ini");
}

std::wstring SettingsTempPath() {
    const std::wstring file = SettingsFilePath();
    // The empty check keeps a missing data root from yielding a bare ".tmp" relative path.
    return file.empty() ? std::wstring() : file + L".tmp";
}

std::wstring DataRootBackupsFolder() {
    const AppPaths& paths = AppPaths::Get();
    if (paths.dataRoot.empty() || core::SamePathText(paths.dataRoot, paths.workRoot)) return {};
    return core::JoinPath(paths.dataRoot, kBackupsFolderName);
}

bool IsProcessElevated() { return platform::IsProcessElevated(); }

}  // namespace velmora::app
