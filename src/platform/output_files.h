#pragma once
// What the recovery writer needs beyond the protected-file calls (platform/protected_fs.h): to
// hold a chosen target folder open (links followed, as the user chose it), to give a written file
// its dates, and to ask the free space of a volume. Every function answers a Win32 error code.
#include <cstdint>
#include <string_view>

#include "platform/native_handle.h"

namespace velmora::platform {

// Opens an existing folder for reading its attributes, following links and junctions on the way
// and at the last step, sharing read and write (and delete after a sharing violation). The
// caller checks with QueryHandleFacts that a folder was opened.
[[nodiscard]] std::uint32_t OpenFolderFollowingLinks(std::wstring_view path, NativeHandle& folder);

// Sets the creation and last-write times (FILETIME; 0 leaves that time alone) of an open file.
// POSIX file systems keep no settable creation time: only the last-write time is set there.
[[nodiscard]] std::uint32_t SetHandleFileTimes(NativeHandle file, std::uint64_t created, std::uint64_t modified);

// The bytes available to the calling user on the volume of an existing folder
// (GetDiskFreeSpaceExW; statvfs f_bavail * f_frsize).
[[nodiscard]] std::uint32_t FreeBytesAvailable(std::wstring_view folder, std::uint64_t& bytes);

}  // namespace velmora::platform
