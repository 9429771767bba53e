#pragma once
// The write-safety layer's own result details (they ride in Result::detail beside Win32 errors,
// which never reach these values), the mapping of Win32 errors to its codes, and the language key
// that explains a result to the user.
#include <cstdint>

#include "core/engine_result.h"

namespace velmora::engine::safety {

inline constexpr std::uint32_t kDetailSystemDiskTable = 0x20D50001;
inline constexpr std::uint32_t kDetailReinterpreted = 0x20D50002;
inline constexpr std::uint32_t kDetailUntrustedBackup = 0x20D50003;
inline constexpr std::uint32_t kDetailUndoOutsidePurpose = 0x20D50004;
inline constexpr std::uint32_t kDetailBackupOnTarget = 0x20D50005;
inline constexpr std::uint32_t kDetailCommitRestored = 0x20D50010;
inline constexpr std::uint32_t kDetailCommitPartial = 0x20D50011;

// Win32 error -> code: 2, 3 not_found; 5 access_denied; 21, 55, 433, 1112, 1167 device_removed;
// 32, 33 locked; 39, 112 out_of_space; anything else the fallback.
[[nodiscard]] ErrorCode SafetyErrorCode(std::uint32_t win32Error, ErrorCode fallback);
// {SafetyErrorCode(error, fallback), error}.
[[nodiscard]] Result SafetyError(std::uint32_t win32Error, ErrorCode fallback);

// The commit's answer when a range no longer held what Prepare captured, found before its first
// write ({locked, 0}): the disk changed since the write was prepared, and nothing was written.
[[nodiscard]] constexpr bool ChangedSincePrepare(const Result& result) {
    return result.code == ErrorCode::locked && result.detail == 0;
}

// "engine.safety.*" for the layer's own details and for a disk changed since Prepare, else
// ErrorKey of the code.
[[nodiscard]] const char* SafetyResultKey(const Result& result);

}  // namespace velmora::engine::safety
