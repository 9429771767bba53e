#pragma once
// The OS half of the protected folders and files (velmora::core, core/protected_files.h): opening
// without following links, the facts of an open handle, trusted ownership and access, protected
// creation, and renames and deletes that never look the path up again.
//   Windows: backup semantics and FILE_FLAG_OPEN_REPARSE_POINT; SYSTEM and Administrators; SDDL
//            descriptors; FILE_RENAME_INFO and FILE_DISPOSITION_INFO on the handle.
//   POSIX:   O_NOFOLLOW and openat below the opened folder; owner root and no group/other write
//            bit; mode 0700 folders and 0600 files; renameat and unlinkat on the folder descriptor.
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/native_handle.h"

namespace velmora::platform {

struct HandleFacts {
    bool directory = false;
    bool reparsePoint = false;  // a link or junction opened as itself
    std::uint32_t linkCount = 0;
    std::uint64_t lastWriteTime = 0;  // 100 ns units since 1601-01-01 UTC
};
[[nodiscard]] std::uint32_t QueryHandleFacts(NativeHandle handle, HandleFacts& facts);

// The path the handle really reaches (links resolved). Windows may answer in long-path form.
[[nodiscard]] std::uint32_t FinalPathOfHandle(NativeHandle handle, std::wstring& path);

// Opens an existing folder to inspect it, never following a link in its last step: read
// attributes (plus read control when readSecurity), share read and write, retried with share
// delete after a sharing violation. A link is refused (5) on POSIX and opened as itself on Windows.
[[nodiscard]] std::uint32_t OpenFolderForCheck(std::wstring_view path, bool readSecurity, NativeHandle& folder);

// Owner and access of an open file or folder are trusted (see core/protected_files.h).
[[nodiscard]] bool HasTrustedSecurity(NativeHandle handle);

// Creates one folder level; with protectedDescriptor the protected owner and access are set at
// creation. 0, 183 when the name is taken, else a Win32 error.
[[nodiscard]] std::uint32_t CreateFolder(std::wstring_view path, bool protectedDescriptor);

// Gives an existing real folder (not a link) the protected owner and access. 0 or a Win32 error.
[[nodiscard]] std::uint32_t TakeOverFolder(std::wstring_view path);

// Opens `filePath`, whose name inside the opened folder `folder` is `leafName`, with CreateFileW
// access, share and disposition values, never following a link at the last step. Truncating
// dispositions open without truncating: the caller cuts the file only after its checks.
// `created` tells whether the call made the file. 0 or a Win32 error.
[[nodiscard]] std::uint32_t OpenFileBelowFolder(NativeHandle folder, std::wstring_view filePath,
                                                std::wstring_view leafName, std::uint32_t access,
                                                std::uint32_t share, std::uint32_t disposition,
                                                bool protectedDescriptor, NativeHandle& file, bool& created);
// Whether OpenFileBelowFolder creates a file through the open folder itself (POSIX: openat on
// its descriptor), so that a file it made lies in that folder wherever the folder is; false
// where it creates by path (Windows), and each file must be checked where it landed.
[[nodiscard]] bool CreatesThroughOpenFolder();

// Renames the open file (named `leafName` in `folder` on POSIX) to `newPath`, replacing an
// existing entry. POSIX refuses (5) when the name no longer leads to the open file.
[[nodiscard]] std::uint32_t RenameOpenFile(NativeHandle file, NativeHandle folder, std::wstring_view leafName,
                                           std::wstring_view newPath);
// Deletes the open file (Windows: on its last close; POSIX: now, only while the name still
// leads to the open file).
[[nodiscard]] std::uint32_t DeleteOpenFile(NativeHandle file, NativeHandle folder, std::wstring_view leafName);

}  // namespace velmora::platform
