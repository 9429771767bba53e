#pragma once
// The settings page's care of what the program keeps besides its settings: the write backups
// (listed, summed up and deleted with every safety check again at deletion time), the saved
// sessions of finished scans, and the logs folder. The file work runs on pool workers; the page
// only shows what these functions return.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/safety/backups_list.h"

namespace velmora::shell {

using engine::safety::BackupInfo;

// The write gate's backups folder, and the data folder's own "backups" when the data folder is
// not the work folder (empty otherwise): backups kept in either are listed and deleted.
struct BackupFolders {
    std::wstring primary;
    std::wstring second;
};
[[nodiscard]] BackupFolders CurrentBackupFolders();

// Every sound backup of the primary folder, then those of the second one.
[[nodiscard]] std::vector<BackupInfo> ListWriteBackups(const BackupFolders& folders);

struct BackupDeletion {
    std::uint32_t deleted = 0;
    std::uint32_t failed = 0;

    bool operator==(const BackupDeletion&) const = default;
};

// A backup may be deleted only when it is a "*.vxbak" file (7 characters at least, no separator
// or colon in the name) lying directly in `folder` (long-path prefixes and trailing separators
// ignored, compared by the platform's path rule).
[[nodiscard]] bool IsWriteBackupIn(std::wstring_view path, std::wstring_view folder);

// Deletes each requested backup that the fresh listing of `folder` still holds and that lies in
// it, opened there without following links; one operations-log line per deleted file. Anything
// else counts as failed and stays.
[[nodiscard]] BackupDeletion DeleteWriteBackups(const std::vector<BackupInfo>& requested, const std::wstring& folder,
                                                const std::vector<BackupInfo>& listed);

// The deletion the page confirmed: the shown entries, each checked against a fresh listing of
// the folder it lies in.
[[nodiscard]] BackupDeletion DeleteShownBackups(const std::vector<BackupInfo>& shown, const BackupFolders& folders);

// Deletes the saved sessions of finished scans below the work folder ("sessions"); the count.
[[nodiscard]] std::uint32_t ClearFinishedSessions(const std::wstring& workFolder);

// What the backups line of the page shows: a language key while there is nothing to count, else
// a literal text; and whether the delete button may be pressed.
struct BackupsSummary {
    std::string key;    // "common.loading", "shell.settings.backups.none", or empty
    std::wstring text;  // the count and total size when `key` is empty
    bool deleteEnabled = false;
};
[[nodiscard]] BackupsSummary SummariseBackups(const std::vector<BackupInfo>& backups, bool loaded, bool busy);

// The toast after a deletion: its text, and kind 2 (warning) when any failed, else 1 (success).
struct DeletionToast {
    std::wstring text;
    int kind = 1;
};
[[nodiscard]] DeletionToast BackupsDeletedToast(const BackupDeletion& outcome);
[[nodiscard]] std::wstring SessionsClearedText(std::uint32_t count);
// The confirmation's message with the number of backups.
[[nodiscard]] std::wstring ConfirmDeleteBackupsText(std::size_t count);

// Opens the logs folder in the file manager; false when it cannot (the page then shows the
// "shell.settings.logs.failed" toast).
[[nodiscard]] bool OpenLogsFolder();

}  // namespace velmora::shell
