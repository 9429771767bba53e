#pragma once
// The program's own folders and files: exactly where expected, never reached through a link, and
// below the protected root (the machine-wide work folder) owned and writable only by trusted
// principals (SYSTEM and Administrators on Windows, root on POSIX).
//
// Saving a file: CreateProtectedFile on "<name>.tmp" (kGenericWrite | kDelete, kOpenAlways), write,
// FlushHandle, RenameByHandle onto "<name>"; DeleteByHandle removes a temporary file. No second path
// lookup happens between the checks and the use.
//
// Failures leave the reason in the thread's last error (LastProtectedError): 5 (access denied)
// for a path, link or type mismatch, 1307 (invalid owner) for untrusted security, else the OS error.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/unique_handle.h"
#include "platform/access_rights.h"

namespace velmora::core {

// Records the protected root (its long form); an empty path clears it.
void SetProtectedRoot(const std::wstring& path);
// The root itself, its long form, or any path below it (case rule of SamePathText).
[[nodiscard]] bool IsInsideProtectedRoot(const std::wstring& path);

// Owner and access rules of an open file or folder: on Windows owner Administrators or SYSTEM and
// no write-type right for anyone else; on POSIX owner root and no group or other write bit.
[[nodiscard]] bool HasTrustedSecurity(const UniqueHandle& handle);
// A real directory (no link or junction) whose final path is its own long path; inside the
// protected root also with trusted security.
[[nodiscard]] bool IsSecureDirectory(const std::wstring& path);
// Creates one folder level (the parent must exist) or accepts an existing one; inside the
// protected root with the protected descriptor (POSIX: mode 0700), an existing one being taken over.
[[nodiscard]] bool CreateProtectedDirectory(const std::wstring& path);

// Opens or creates `file` inside the folder `folder` after the checks above; access, share and
// disposition are CreateFileW values (platform/access_rights.h). An invalid handle on failure.
// A file this call created and then refused is removed again when `access` includes kDelete.
[[nodiscard]] UniqueHandle CreateProtectedFile(const std::wstring& file, const std::wstring& folder,
                                               std::uint32_t access, std::uint32_t share,
                                               std::uint32_t disposition);
// Renames the file behind the handle to `newPath`, replacing an existing file of that name. The
// handle must come from CreateProtectedFile with kDelete access.
[[nodiscard]] bool RenameByHandle(UniqueHandle& handle, const std::wstring& newPath);
// Deletes the file behind the handle (Windows: when its last handle closes; POSIX: at once).
[[nodiscard]] bool DeleteByHandle(UniqueHandle& handle);

// Plain I/O on a handle from CreateProtectedFile; 0 or a Win32 error.
[[nodiscard]] std::uint32_t WriteHandle(const UniqueHandle& handle, std::string_view bytes);
[[nodiscard]] std::uint32_t FlushHandle(const UniqueHandle& handle);
[[nodiscard]] std::uint32_t ReadWholeHandle(const UniqueHandle& handle, std::uint64_t limit, std::string& bytes);

// The last error left by the functions of this header on the calling thread (0 after success).
[[nodiscard]] std::uint32_t LastProtectedError();

}  // namespace velmora::core
