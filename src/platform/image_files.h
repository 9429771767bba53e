#pragma once
// What the disk-imaging engine asks of the OS about its image and map files beyond the
// protected-file calls (platform/protected_fs.h): opening a path without following a link, what
// an open file is and which file it is, positioned writes, flushing only the data, and the
// file-system family of the volume that holds a folder.
//   Windows: CreateFileW with FILE_FLAG_OPEN_REPARSE_POINT, GetFileType, FileIdInfo with a
//            GetFileInformationByHandle fallback, positioned WriteFile, FlushFileBuffers,
//            GetVolumePathNameW and GetVolumeInformationW.
//   Linux:   O_PATH | O_NOFOLLOW (a regular file then reopened for reading through its
//            descriptor), st_dev and st_ino, pwrite, fdatasync, statfs and, for FUSE, the type
//            mountinfo gives the mount.
// Every function answers a Win32 error code (0 = success).
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/native_handle.h"

namespace velmora::platform {

enum class NoFollowAccess : std::uint8_t {
    Attributes,  // read attributes only, sharing read, write and delete; folders too
    Read,        // read data, sharing read only; POSIX reads only a regular file this way
};

// Opens an existing path without following a link at its last step (a link is opened as
// itself, or refused with 5 on POSIX, where O_NOFOLLOW cannot open it for reading). 2 or 3
// when nothing is there.
[[nodiscard]] std::uint32_t OpenNoFollow(std::wstring_view path, NoFollowAccess access, NativeHandle& out);

// A plain on-disk file by its type (GetFileType says disk; POSIX: a regular file). Folders
// opened with backup semantics also say disk on Windows: callers check the folder flag too.
[[nodiscard]] bool IsDiskFileHandle(NativeHandle handle);

// The volume's serial number and the file's id on it (Windows: the 128-bit id of FileIdInfo, or
// the 64-bit file index in the first 8 bytes; POSIX: st_dev, and st_ino in the first 8 bytes).
[[nodiscard]] std::uint32_t QueryFileId(NativeHandle handle, std::uint64_t& volumeSerial, std::uint8_t fileId[16]);

// One positioned write of at most 16 MiB; `written` tells how many bytes went out.
[[nodiscard]] std::uint32_t WriteNativeHandleAt(NativeHandle handle, std::uint64_t offset, const void* data,
                                                std::uint64_t length, std::uint64_t& written);

// Pushes a file's data (and the size that reaches it) to the disk: FlushFileBuffers, fdatasync.
[[nodiscard]] std::uint32_t FlushNativeHandleData(NativeHandle handle);

// The name of the file system of the volume that holds an existing folder, as Windows names it
// ("NTFS", "FAT32", "exFAT"); Linux answers "FAT" for the FAT family (the kernel's vfat and msdos,
// and FUSE servers of FAT) and the mount's type otherwise.
[[nodiscard]] std::uint32_t VolumeFileSystemName(std::wstring_view folder, std::wstring& name);

}  // namespace velmora::platform
