/*
 * Lists, totals and deletes write backups, clears saved sessions and opens the logs folder,
 * without touching widgets or keeping state of its own. Backups are gathered from one or two
 * folders; for deletion the shown entries are split by folder again, and each must pass a fresh
 * listing, a check of its path and a protected open. The remaining functions turn the results into
 * the texts the page displays.
 */
#include "shell/settings_maintenance.h"

#include "core/app_paths.h"
#include "core/language_manager.h"
#include "core/locale_format.h"
#include "core/log.h"
#include "core/path.h"
#include "core/protected_files.h"
#include "engine/safety/safety_config.h"
#include "engine/session/session_store.h"
#include "platform/access_rights.h"

namespace velmora::shell {
namespace {

namespace acc = platform::access;

constexpr std::wstring_view kBackupExtension = L".vxbak";

// Folds only A to Z, so the result does not depend on the locale. A text shorter than the tail
// fails before the substr, whose start would otherwise wrap around.
bool EndsWithIgnoringAsciiCase(std::wstring_view text, std::wstring_view tail) {
    if (text.size() < tail.size()) return false;
    text = text.substr(text.size() - tail.size());
    for (std::size_t i = 0; i < tail.size(); ++i) {
        wchar_t a = text[i];
        wchar_t b = tail[i];
        if (a >= L'A' && a <= L'Z') a = static_cast<wchar_t>(a - L'A' + L'a');
        if (b >= L'A' && b <= L'Z') b = static_cast<wchar_t>(b - L'A' + L'a');
        if (a != b) return false;
    }
    return true;
}

// Trailing separators go because IsWriteBackupIn trims the file's parent the same way: `D:\` and
// the parent of `D:\a.vxbak` both become `D:`.
std::wstring PlainFolder(std::wstring_view folder) {
    std::wstring plain = core::StripLongPathPrefix(folder);
    while (!plain.empty() && core::IsPathSeparator(plain.back())) plain.pop_back();
    return plain;
}

bool Listed(const std::vector<BackupInfo>& listed, const std::wstring& path) {
    for (const BackupInfo& entry : listed) {
        if (core::SamePathText(entry.path, path)) return true;
    }
    return false;
}

}  // namespace

BackupFolders CurrentBackupFolders() {
    return {engine::safety::GetSafetyConfig().backupsFolder, app::DataRootBackupsFolder()};
}

// The two lists are joined without removing duplicates, so `second` must be empty or name a
// different folder, or its backups would be counted twice.
std::vector<BackupInfo> ListWriteBackups(const BackupFolders& folders) {
    std::vector<BackupInfo> backups = engine::safety::ListBackups(folders.primary, "");
    if (!folders.second.empty()) {
        std::vector<BackupInfo> more = engine::safety::ListBackups(folders.second, "");
        backups.insert(backups.end(), more.begin(), more.end());
    }
    return backups;
}

bool IsWriteBackupIn(std::wstring_view path, std::wstring_view folder) {
    if (path.empty() || folder.empty()) return false;
    const std::wstring plainPath = core::StripLongPathPrefix(path);
    // For `D:\b\a.vxbak` the scan stops at cut 5, leaving the name `a.vxbak` and, once trimmed,
    // the parent `D:\b`. A path without separators ends at cut 0 and fails for its empty parent.
    std::size_t cut = plainPath.size();
    while (cut > 0 && !core::IsPathSeparator(plainPath[cut - 1])) --cut;
    const std::wstring_view name = std::wstring_view(plainPath).substr(cut);
    if (name.size() < kBackupExtension.size() + 1 || !EndsWithIgnoringAsciiCase(name, kBackupExtension)) return false;
    // The colon matters because on NTFS `x:y.vxbak` names a stream of the file `x`, not a file of
    // its own.
    if (name.find_first_of(L"\\/:") != std::wstring_view::npos) return false;
    // The folder part as written, without the separators before the name.
    std::wstring parent = plainPath.substr(0, cut);
    while (!parent.empty() && core::IsPathSeparator(parent.back())) parent.pop_back();
    return !parent.empty() && core::SamePathText(parent, PlainFolder(folder));
}

BackupDeletion DeleteWriteBackups(const std::vector<BackupInfo>& requested, const std::wstring& folder,
                                  const std::vector<BackupInfo>& listed) {
    BackupDeletion outcome;
    for (const BackupInfo& entry : requested) {
        if (!Listed(listed, entry.path) || !IsWriteBackupIn(entry.path, folder)) {
            ++outcome.failed;
            continue;
        }
        // The deletion goes through the handle opened here, so the file that passed the protected
        // open is the one removed, even if the path has since come to mean another.
        core::UniqueHandle file = core::CreateProtectedFile(entry.path, folder, acc::kGenericRead | acc::kDelete,
                                                            acc::kShareRead, acc::kOpenExisting);
        if (!file.IsValid() || !core::DeleteByHandle(file)) {
            ++outcome.failed;
            continue;
        }
        ++outcome.deleted;
        app::LogOperation(L"settings: deleted write backup " + entry.path);
    }
    return outcome;
}

// Entries lying in neither folder go to the first group, where the path check rejects them and
// counts them as failed; so deleted plus failed equals the number shown.
BackupDeletion DeleteShownBackups(const std::vector<BackupInfo>& shown, const BackupFolders& folders) {
    std::vector<BackupInfo> first;
    std::vector<BackupInfo> second;
    for (const BackupInfo& entry : shown) {
        (!folders.second.empty() && IsWriteBackupIn(entry.path, folders.second) ? second : first).push_back(entry);
    }
    BackupDeletion outcome =
        DeleteWriteBackups(first, folders.primary, engine::safety::ListBackups(folders.primary, ""));
    if (!second.empty()) {
        const BackupDeletion more =
            DeleteWriteBackups(second, folders.second, engine::safety::ListBackups(folders.second, ""));
        outcome.deleted += more.deleted;
        outcome.failed += more.failed;
    }
    return outcome;
}

std::uint32_t ClearFinishedSessions(const std::wstring& workFolder) {
    const std::wstring folder = workFolder.empty() ? std::wstring() : core::JoinPath(workFolder, app::kSessionsFolderName);
    return engine::session::SessionStore(folder).Prune(0);
}

BackupsSummary SummariseBackups(const std::vector<BackupInfo>& backups, bool loaded, bool busy) {
    BackupsSummary summary;
    summary.deleteEnabled = loaded && !backups.empty() && !busy;
    if (!loaded) {
        summary.key = "common.loading";
    } else if (backups.empty()) {
        summary.key = "shell.settings.backups.none";
    } else {
        std::uint64_t total = 0;
        // Two backups of 1536 and 16896 bytes give a count of 2 and a total of 18432 bytes.
        for (const BackupInfo& entry : backups) total += entry.itemBytes;
        summary.text = app::TrFormat("shell.settings.backups.count", {app::FormatCount(backups.size()),
                                                                       app::FormatSize(total)});
    }
    return summary;
}

// The text counts only deletions and failures show through the kind alone: three requests with one
// failure report 2, as a warning.
DeletionToast BackupsDeletedToast(const BackupDeletion& outcome) {
    return {app::TrFormat("shell.settings.backups.deleted", {app::FormatCount(outcome.deleted)}),
            outcome.failed != 0 ? 2 : 1};
}

std::wstring SessionsClearedText(std::uint32_t count) {
    return app::TrFormat("shell.settings.sessions.cleared", {app::FormatCount(count)});
}

std::wstring ConfirmDeleteBackupsText(std::size_t count) {
    return app::TrFormat("shell.settings.backups.confirm.message", {app::FormatCount(count)});
}

bool OpenLogsFolder() {
    const std::wstring& logs = app::AppPaths::Get().logsFolder;
    return !logs.empty() && core::ShellOpen(logs);
}

}  // namespace velmora::shell
