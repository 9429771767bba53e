/*
 * Creates, opens, checks, renames and deletes files and folders that only Administrators and
 * SYSTEM may change. New items get a fixed descriptor on request; existing ones are judged through
 * an open handle, where HasTrustedSecurity reads the descriptor and
 * core::IsTrustedSecurityDescriptor tests its owner and DACL entries. Opens do not follow a
 * reparse point at the end of the path, so the caller can query the handle and refuse a link.
 * Handles passed out belong to the caller.
 */
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <cstring>
#include <memory>
#include <vector>

#include "platform/access_rights.h"
#include "platform/protected_fs.h"
#include "platform/win32/long_path_win32.h"
#include "platform/win32/security_win32.h"
#include "platform/win32_errors.h"
#include "platform/win32/handle_win32.h"

namespace velmora::core {

// A null or malformed SID matches nothing, so a descriptor without an owner fails the owner check.
bool IsWellKnownSid(PSID sid, WELL_KNOWN_SID_TYPE type) {
    BYTE buffer[SECURITY_MAX_SID_SIZE];  // 68 bytes
    DWORD size = sizeof buffer;
    if (!::CreateWellKnownSid(type, nullptr, buffer, &size)) return false;
    return sid != nullptr && ::IsValidSid(sid) && ::EqualSid(sid, buffer);
}

bool IsAdminOrSystemSid(PSID sid) {
    return core::IsWellKnownSid(sid, WinBuiltinAdministratorsSid) || core::IsWellKnownSid(sid, WinLocalSystemSid);
}

}  // namespace velmora::core

namespace velmora::platform {
namespace {

using win32::H;
NativeHandle N(HANDLE handle) { return reinterpret_cast<NativeHandle>(handle); }

// FILE_WRITE_DATA, FILE_APPEND_DATA, FILE_WRITE_EA, FILE_DELETE_CHILD, FILE_WRITE_ATTRIBUTES,
// DELETE, WRITE_DAC, WRITE_OWNER, MAXIMUM_ALLOWED, GENERIC_ALL, GENERIC_WRITE.
constexpr DWORD kWriteTypeRights = 0x520D0156;

// Owner Administrators; P blocks entries inherited from the parent; full access goes to SYSTEM and
// Administrators alone. OICI passes both entries on to files and subfolders, which the file form
// below does not need.
constexpr wchar_t kFolderSddl[] = L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
constexpr wchar_t kFileSddl[] = L"O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)";

// velmora::core::FreeLocalMemory: the owner of memory the system handed out with LocalAlloc.
struct FreeLocalMemory {
    void operator()(void* memory) const { ::LocalFree(memory); }
};
using LocalDescriptor = std::unique_ptr<void, FreeLocalMemory>;

DWORD DescriptorFromSddl(const wchar_t* sddl, LocalDescriptor& descriptor) {
    PSECURITY_DESCRIPTOR raw = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &raw, nullptr)) {
        return ::GetLastError();
    }
    descriptor.reset(raw);
    return ERROR_SUCCESS;
}

}  // namespace

// One DACL entry under the trusted-principal rules (used by core::IsTrustedSecurityDescriptor).
bool AceIsTrusted(const ACE_HEADER* header);
bool AceIsTrusted(const ACE_HEADER* header) {
    switch (header->AceType) {
        case ACCESS_ALLOWED_ACE_TYPE:
        case ACCESS_ALLOWED_CALLBACK_ACE_TYPE: {
            // Both share the layout header, mask, SID.
            const auto* allowed = reinterpret_cast<const ACCESS_ALLOWED_ACE*>(header);
            // A read-only grant may go to anyone: FILE_GENERIC_READ, 0x120089, shares no bit with
            // the mask, while FILE_GENERIC_WRITE, 0x120116, does. The condition of a callback
            // entry and the inheritance flags are not looked at, so such an entry counts as if it
            // applied.
            if ((allowed->Mask & kWriteTypeRights) == 0) return true;
            return core::IsAdminOrSystemSid(const_cast<DWORD*>(&allowed->SidStart));
        }
        case ACCESS_DENIED_ACE_TYPE:
        case ACCESS_DENIED_OBJECT_ACE_TYPE:
        case ACCESS_DENIED_CALLBACK_ACE_TYPE:
        case ACCESS_DENIED_CALLBACK_OBJECT_ACE_TYPE:
            return true;
        default:
            // Object or compound allow entries, audit and alarm entries: not judged, refused.
            return false;
    }
}

namespace {

DWORD MapDisposition(std::uint32_t disposition) {
    // Truncation waits until the file has passed its checks (the caller cuts it then).
    if (disposition == access::kCreateAlways) return OPEN_ALWAYS;
    if (disposition == access::kTruncateExisting) return OPEN_EXISTING;
    // Goes to CreateFileW unchanged, so the other dispositions must already carry the Win32
    // numbers.
    return disposition;
}

}  // namespace

std::uint32_t QueryHandleFacts(NativeHandle handle, HandleFacts& facts) {
    facts = {};
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(H(handle), &info)) return ::GetLastError();
    facts.directory = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    facts.reparsePoint = (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    facts.linkCount = info.nNumberOfLinks;
    // The FILETIME halves joined into one count of 100 ns steps since 1601, UTC.
    facts.lastWriteTime =
        (static_cast<std::uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32) | info.ftLastWriteTime.dwLowDateTime;
    return win32err::kSuccess;
}

std::uint32_t FinalPathOfHandle(NativeHandle handle, std::wstring& path) {
    path.clear();
    // Asked with 1,024 characters first, then once more with the size the call reports.
    DWORD size = 1024;
    for (int attempt = 0; attempt < 2; ++attempt) {
        std::vector<wchar_t> buffer(size);
        const DWORD n = ::GetFinalPathNameByHandleW(H(handle), buffer.data(), size, 0);
        if (n == 0) return ::GetLastError();
        // On success the count leaves out the terminator and is below `size`; otherwise it is the
        // size needed. A path of 1,500 characters fails the first pass and fits the second; one
        // that outgrows the new buffer in between ends as kInsufficientBuffer.
        if (n < size) {
            path.assign(buffer.data(), n);
            return win32err::kSuccess;
        }
        size = n + 1;
    }
    return win32err::kInsufficientBuffer;
}

std::uint32_t OpenFolderForCheck(std::wstring_view path, bool readSecurity, NativeHandle& folder) {
    folder = EmptyNativeHandle();
    if (path.empty()) return win32err::kPathNotFound;
    const std::wstring native = win32::LongPathForm(path);
    const DWORD access = FILE_READ_ATTRIBUTES | (readSecurity ? READ_CONTROL : 0);
    // Backup semantics is what lets CreateFileW open a directory. A plain file opens here as well,
    // so the caller has to check facts.directory.
    const DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT;
    HANDLE h = ::CreateFileW(native.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, flags,
                             nullptr);
    // Only a sharing violation earns a second try, now also tolerating handles opened for
    // deletion; the error returned below is then that of the second try.
    if (h == INVALID_HANDLE_VALUE && ::GetLastError() == ERROR_SHARING_VIOLATION) {
        h = ::CreateFileW(native.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                          OPEN_EXISTING, flags, nullptr);
    }
    if (h == INVALID_HANDLE_VALUE) return ::GetLastError();
    folder = N(h);
    return win32err::kSuccess;
}

bool HasTrustedSecurity(NativeHandle handle) {
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR raw = nullptr;
    // Needs READ_CONTROL on the handle, which OpenFolderForCheck asks for only with readSecurity.
    // A descriptor that cannot be read counts as untrusted.
    if (::GetSecurityInfo(H(handle), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                          nullptr, &dacl, nullptr, &raw) != ERROR_SUCCESS) {
        return false;
    }
    const LocalDescriptor descriptor(raw);
    return core::IsTrustedSecurityDescriptor(raw);
}

// Without protectedDescriptor the null attributes let the folder inherit its security from the
// parent. A folder that already exists yields an error and keeps its security; TakeOverFolder is
// the call that replaces it.
std::uint32_t CreateFolder(std::wstring_view path, bool protectedDescriptor) {
    if (path.empty()) return win32err::kPathNotFound;
    LocalDescriptor descriptor;
    SECURITY_ATTRIBUTES attributes{};
    SECURITY_ATTRIBUTES* use = nullptr;
    if (protectedDescriptor) {
        const DWORD made = DescriptorFromSddl(kFolderSddl, descriptor);
        if (made != ERROR_SUCCESS) return made;
        attributes.nLength = sizeof attributes;
        attributes.lpSecurityDescriptor = descriptor.get();
        attributes.bInheritHandle = FALSE;
        use = &attributes;
    }
    if (::CreateDirectoryW(win32::LongPathForm(path).c_str(), use)) return win32err::kSuccess;
    return ::GetLastError();
}

// Gives an existing folder the same owner and DACL that CreateFolder sets. Checking and changing
// use one handle, so the folder that passed the check is the one that is changed, even if the path
// comes to name something else meanwhile.
std::uint32_t TakeOverFolder(std::wstring_view path) {
    LocalDescriptor descriptor;
    const DWORD made = DescriptorFromSddl(kFolderSddl, descriptor);
    if (made != ERROR_SUCCESS) return made;
    HANDLE h = ::CreateFileW(win32::LongPathForm(path).c_str(), WRITE_OWNER | WRITE_DAC | READ_CONTROL,
                             FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return ::GetLastError();
    const std::unique_ptr<void, decltype(&::CloseHandle)> holder(h, &::CloseHandle);
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(h, &info)) return ::GetLastError();
    // The directory bit must be set and the reparse bit clear: 0x10 passes, while a junction with
    // 0x410 and a plain file are refused.
    if ((info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != FILE_ATTRIBUTE_DIRECTORY) {
        return win32err::kAccessDenied;
    }
    PSID owner = nullptr;
    PACL dacl = nullptr;
    BOOL defaulted = FALSE;
    BOOL present = FALSE;
    if (!::GetSecurityDescriptorOwner(descriptor.get(), &owner, &defaulted) ||
        !::GetSecurityDescriptorDacl(descriptor.get(), &present, &dacl, &defaulted)) {
        return ::GetLastError();
    }
    // `owner` and `dacl` point into `descriptor`, which must live until this returns. The
    // PROTECTED flag stops inheritance from the parent, and the error is the return value itself,
    // not GetLastError.
    return ::SetSecurityInfo(h, SE_FILE_OBJECT,
                             OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION |
                                 PROTECTED_DACL_SECURITY_INFORMATION,
                             owner, nullptr, dacl, nullptr);
}

// Opens by the full path and ignores the unnamed parameters, in line with
// CreatesThroughOpenFolder. The protected descriptor takes effect only when this call creates the
// file: an existing one keeps its own, so with `created` false its security is still to be
// checked.
std::uint32_t OpenFileBelowFolder(NativeHandle, std::wstring_view filePath, std::wstring_view, std::uint32_t desired,
                                  std::uint32_t share, std::uint32_t disposition, bool protectedDescriptor,
                                  NativeHandle& file, bool& created) {
    file = EmptyNativeHandle();
    created = false;
    LocalDescriptor descriptor;
    SECURITY_ATTRIBUTES attributes{};
    SECURITY_ATTRIBUTES* use = nullptr;
    if (protectedDescriptor) {
        const DWORD made = DescriptorFromSddl(kFileSddl, descriptor);
        if (made != ERROR_SUCCESS) return made;
        attributes.nLength = sizeof attributes;
        attributes.lpSecurityDescriptor = descriptor.get();
        attributes.bInheritHandle = FALSE;
        use = &attributes;
    }
    const DWORD mapped = MapDisposition(disposition);
    HANDLE h = ::CreateFileW(win32::LongPathForm(filePath).c_str(), desired, share, use, mapped,
                             FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    // Wanted on success too: OPEN_ALWAYS leaves ERROR_ALREADY_EXISTS for a file that was there and
    // 0 for a new one, which is how `created` is decided. Another call in between could overwrite
    // it.
    const DWORD error = ::GetLastError();
    if (h == INVALID_HANDLE_VALUE) return error;
    created = mapped == CREATE_NEW || (mapped == OPEN_ALWAYS && error == ERROR_SUCCESS);
    file = N(h);
    return win32err::kSuccess;
}

bool CreatesThroughOpenFolder() { return false; }

namespace {

// How long a replace waits for another process to let go of the target: a virus scanner, a backup
// or indexing service or a viewer holds a file for moments, and a long run must not end for that.
constexpr DWORD kReplaceWaitMs = 2000;
// With the 2,000 ms limit, a target held throughout is tried 41 times, at 0, 50 and so on up to
// 2,000, with 40 sleeps between.
constexpr DWORD kReplaceStepMs = 50;

// Whether a failed replace met a target that someone holds open without sharing deletion, which
// passes. Access denied also answers a read-only or protected target, which waiting never mends:
// only a target that cannot be opened for deletion because of its sharing counts.
bool TargetHeldOpen(DWORD error, const std::wstring& target) {
    if (error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION) return true;
    if (error != ERROR_ACCESS_DENIED) return false;
    // The probe shares everything, so a sharing violation here comes from a handle that refuses
    // deletion.
    HANDLE probe = ::CreateFileW(target.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS,
                                 nullptr);
    if (probe == INVALID_HANDLE_VALUE) return ::GetLastError() == ERROR_SHARING_VIOLATION;
    ::CloseHandle(probe);
    return false;
}

}  // namespace

// Renames through the open handle, which must have DELETE access, and replaces an existing target.
std::uint32_t RenameOpenFile(NativeHandle file, NativeHandle, std::wstring_view, std::wstring_view newPath) {
    const std::wstring target = win32::LongPathForm(newPath);
    const std::size_t nameBytes = target.size() * sizeof(wchar_t);
    // The structure already holds one character, so adding the name bytes leaves room for a zero
    // at the end; FileNameLength counts bytes without it, 40 for 20 characters.
    std::vector<std::uint8_t> buffer(sizeof(FILE_RENAME_INFO) + nameBytes, 0);
    auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
    info->ReplaceIfExists = TRUE;
    info->RootDirectory = nullptr;
    info->FileNameLength = static_cast<DWORD>(nameBytes);
    std::memcpy(info->FileName, target.data(), nameBytes);
    bool seenHeld = false;
    for (DWORD waited = 0;; waited += kReplaceStepMs) {
        if (::SetFileInformationByHandle(H(file), FileRenameInfo, info, static_cast<DWORD>(buffer.size()))) {
            return win32err::kSuccess;
        }
        const DWORD error = ::GetLastError();
        if (waited >= kReplaceWaitMs) return error;
        // The holder may let go between the failed replace and the look at the target: once the
        // target was seen held, its access denied is that holder's until the wait ends.
        const bool held = TargetHeldOpen(error, target);
        if (!held && !(seenHeld && error == ERROR_ACCESS_DENIED)) return error;
        seenHeld = seenHeld || held;
        ::Sleep(kReplaceStepMs);
    }
}

// Only marks the file, through a handle that needs DELETE access; the file goes once the handles
// to it are closed.
std::uint32_t DeleteOpenFile(NativeHandle file, NativeHandle, std::wstring_view) {
    FILE_DISPOSITION_INFO info{};
    info.DeleteFile = TRUE;
    if (!::SetFileInformationByHandle(H(file), FileDispositionInfo, &info, sizeof info)) return ::GetLastError();
    return win32err::kSuccess;
}

}  // namespace velmora::platform

namespace velmora::core {

bool IsTrustedSecurityDescriptor(PSECURITY_DESCRIPTOR descriptor) {
    if (descriptor == nullptr || !::IsValidSecurityDescriptor(descriptor)) return false;
    PSID owner = nullptr;
    BOOL defaulted = FALSE;
    // The owner is tested as well as the entries, because an owner can normally rewrite the DACL
    // whatever it grants.
    if (!::GetSecurityDescriptorOwner(descriptor, &owner, &defaulted) || !IsAdminOrSystemSid(owner)) return false;
    PACL dacl = nullptr;
    BOOL present = FALSE;
    if (!::GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted)) return false;
    // A missing or null DACL grants everyone everything.
    if (!present || dacl == nullptr) return false;
    ACL_SIZE_INFORMATION sizes{};
    if (!::GetAclInformation(dacl, &sizes, sizeof sizes, AclSizeInformation)) return false;
    // Every entry must pass by itself: a deny entry does not make up for a write grant to someone
    // else. A DACL with no entries passes, as it grants nothing.
    for (DWORD i = 0; i < sizes.AceCount; ++i) {
        void* ace = nullptr;
        if (!::GetAce(dacl, i, &ace) || ace == nullptr) return false;
        if (!platform::AceIsTrusted(static_cast<const ACE_HEADER*>(ace))) return false;
    }
    return true;
}

}  // namespace velmora::core
