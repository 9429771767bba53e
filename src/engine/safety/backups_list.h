#pragma once
// The backups of earlier writes, as listed for undo, and the rules that let a backup be undone.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::engine::safety {

struct BackupInfo {
    std::wstring path;
    std::string sourceId;
    std::string purpose;  // "engine.safety.undo" for an undo
    std::uint64_t created = 0;  // FILETIME, UTC
    std::uint32_t itemCount = 0;
    std::uint64_t itemBytes = 0;
};

// The sound backups directly in `folder`, newest first (equal times: path descending); only
// those of source id `filter` when it is not empty. Files that are damaged anywhere, untrusted,
// or not named "*.vxbak" are left out. Never throws: any failure gives what was found so far
// or nothing.
[[nodiscard]] std::vector<BackupInfo> ListBackups(const std::wstring& folder, std::string_view filter);

// The id without its "#ss<digits>" sector-size tags: a sector-size view's id becomes its disk's.
[[nodiscard]] std::string StripSectorSizeTag(std::string_view id);

// The identity of the whole disk a source id names ("disk:" model "|" serial "|" size): without
// its sector-size tags and without the "@offset+length" of each slice on it. Empty for anything
// but a disk.
[[nodiscard]] std::string WholeDiskId(std::string_view id);

}  // namespace velmora::engine::safety
