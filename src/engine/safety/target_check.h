#pragma once
// Where recovered files and disk images may be written: never where they could overwrite what is
// being read. CheckTarget works out on which volumes and disks a folder or file path really lies
// and compares that with the root of the source (the disk, the volume or the image file read);
// QueryFreeSpace tells how much that place can take. Both may block on the platform (network
// shares), so callers run them on worker threads. No state; any thread.
#include <cstdint>
#include <string>

#include "engine/io/source_info.h"

namespace velmora::engine::safety {

namespace TargetCode {
inline constexpr std::uint8_t kOk = 0;
inline constexpr std::uint8_t kSameDisk = 1;
inline constexpr std::uint8_t kSameVolumeAsImage = 2;
inline constexpr std::uint8_t kInsideSource = 3;
inline constexpr std::uint8_t kNotFound = 4;
inline constexpr std::uint8_t kUnresolvable = 5;
}  // namespace TargetCode

struct TargetCheckResult {
    std::uint8_t code = TargetCode::kOk;
    std::uint32_t detail = 0;  // a Win32 error or 0

    [[nodiscard]] bool ok() const { return code == TargetCode::kOk; }
    bool operator==(const TargetCheckResult&) const = default;
};

// 0 the folder may receive data read from `source`; 1 it is on the source disk; 2 on the volume
// of the source image file; 3 on the source volume; 4 it does not exist (a missing last component
// is judged by its parent); 5 and above where it lies cannot be told. Never throws.
[[nodiscard]] TargetCheckResult CheckTarget(const io::SourceInfo& source, const std::wstring& target);

// True when `folder` lies on a network share of another machine (one leading back to this
// machine does not count) and CheckTarget clears it for `source`. Such a folder cannot lie on any
// disk of this machine even though no disk extents can be found for it. Never throws.
[[nodiscard]] bool IsRemoteFolderClearOf(const io::SourceInfo& source, const std::wstring& folder);

// "engine.target.ok", "engine.target.same_disk", ...; 5 and any other code "engine.target.unresolvable".
[[nodiscard]] const char* TargetCheckKey(std::uint8_t code);

// The bytes available to the caller on the volume of the path, or of its parent folder when the
// path is no existing folder. False (bytes 0) when neither can be found.
[[nodiscard]] bool QueryFreeSpace(const std::wstring& path, std::uint64_t& bytes);

}  // namespace velmora::engine::safety
