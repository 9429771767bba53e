#include "engine/safety/written_sources.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/path.h"
#include "core/protected_files.h"
#include "core/text.h"
#include "engine/safety/backup_file.h"
#include "engine/safety/backups_list.h"
#include "engine/safety/safety_config.h"
#include "engine/safety/target_access.h"
#include "platform/folders.h"

namespace velmora::engine::safety {
namespace {

using RootKey = std::pair<io::SourceKind, std::wstring>;

struct WrittenRoots {
    std::mutex mutex;
    std::map<RootKey, std::uint64_t> lastWrite;
    std::uint64_t everySource = 0;  // the last write past kMaxWrittenSources roots
};

WrittenRoots& WrittenRecord() {
    static WrittenRoots record;
    return record;
}

constexpr std::wstring_view kBackupExtension = L".vxbak";

bool IsBackupName(std::wstring_view name) {
    return name.size() >= kBackupExtension.size() &&
           core::ToLowerInvariant(name.substr(name.size() - kBackupExtension.size())) == kBackupExtension;
}

// The newest write to `source` the backups folder tells of: the time each backup of it was made
// (just before its write). Only the headers are read, of the newest kMaxBackupsRead files; what
// they hold is checked as any backup is, and a file that does not read as one tells nothing.
std::uint64_t LastBackedUpWriteTo(const io::SourceInfo& source) {
    const SourceRoot root = RootOf(source);
    // An image file's identity holds its time, which a write changes: its path tells it instead.
    const std::string disk = WholeDiskId(source.id);
    // A source of no disk or file was never written, in this run or before it.
    if (root.path.empty() && disk.empty()) return 0;
    const std::wstring folder = GetSafetyConfig().backupsFolder;
    if (folder.empty() || !core::IsSecureDirectory(folder)) return 0;
    std::vector<platform::DirectoryEntry> entries;
    if (platform::ListDirectory(folder, entries) != 0) return 0;
    std::erase_if(entries, [](const platform::DirectoryEntry& e) {
        return e.directory || e.reparsePoint || !IsBackupName(e.name);
    });
    std::sort(entries.begin(), entries.end(), [](const platform::DirectoryEntry& a, const platform::DirectoryEntry& b) {
        return a.lastWriteTime > b.lastWriteTime;
    });
    std::uint64_t last = 0;
    if (entries.size() > kMaxBackupsRead) {
        // Those left unread may name this source: the newest of them counts for every source.
        last = entries[kMaxBackupsRead].lastWriteTime;
        entries.resize(kMaxBackupsRead);
    }
    for (const platform::DirectoryEntry& entry : entries) {
        BackupRecord header;
        if (!ReadBackupHeader(core::JoinPath(folder, entry.name), header)) continue;
        const bool sameRoot = !root.path.empty() && header.rootKind == static_cast<std::uint8_t>(root.kind) &&
                              header.rootPath == root.path;
        const bool sameDisk = !disk.empty() && WholeDiskId(header.sourceId) == disk;
        if (sameRoot || sameDisk) last = std::max(last, header.created);
    }
    return last;
}

}  // namespace

void NoteSourceWritten(const io::SourceInfo& written) noexcept {
    try {
        const SourceRoot root = RootOf(written);
        if (root.path.empty()) return;
        const std::uint64_t now = platform::CurrentFileTime();
        WrittenRoots& record = WrittenRecord();
        std::lock_guard lock(record.mutex);
        RootKey key{root.kind, root.path};
        const auto found = record.lastWrite.find(key);
        if (found != record.lastWrite.end()) {
            found->second = std::max(found->second, now);
        } else if (record.lastWrite.size() < kMaxWrittenSources) {
            record.lastWrite.emplace(std::move(key), now);
        } else {
            record.everySource = std::max(record.everySource, now);
        }
    } catch (...) {
        // Without room to note it, the write counts for every source: nothing read before it is
        // taken for current.
        WrittenRoots& record = WrittenRecord();
        std::lock_guard lock(record.mutex);
        record.everySource = std::max(record.everySource, platform::CurrentFileTime());
    }
}

std::uint64_t LastWriteTo(const io::SourceInfo& source) noexcept {
    WrittenRoots& record = WrittenRecord();
    std::uint64_t last = 0;
    try {
        const SourceRoot root = RootOf(source);
        std::lock_guard lock(record.mutex);
        last = record.everySource;
        if (!root.path.empty()) {
            const auto found = record.lastWrite.find(RootKey{root.kind, root.path});
            if (found != record.lastWrite.end()) last = std::max(last, found->second);
        }
    } catch (...) {
        std::lock_guard lock(record.mutex);
        last = record.everySource;
    }
    try {
        last = std::max(last, LastBackedUpWriteTo(source));
    } catch (...) {
        // The backups cannot be read now (no memory for their list): this run's record stands.
    }
    return last;
}

}  // namespace velmora::engine::safety
