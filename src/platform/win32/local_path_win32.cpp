/*
 * Decides whether a path or an open file lies on a local drive and whether a link stands on the
 * way to it, with the path helpers this needs. LocalRootLength finds where a local root ends;
 * WalkPathForLinks starts there and has LookAtComponent judge one longer prefix after another.
 * Both understand backslashes only, so a path with forward slashes goes through ToNativeSeparators
 * first. GetFileDetails starts from an open handle instead and passes the file's final path to
 * IsOnLocalDrive.
 */
#include <windows.h>

#include <cwctype>
#include <string>

#include "platform/folders.h"
#include "platform/local_path.h"
#include "platform/win32/long_path_win32.h"
#include "platform/win32_errors.h"

namespace velmora::platform {
namespace {

bool StartsWith(std::wstring_view text, std::wstring_view prefix) {
    return text.size() >= prefix.size() && text.substr(0, prefix.size()) == prefix;
}

bool HasDriveRoot(std::wstring_view path) {
    return path.size() >= 3 && path[1] == L':' && (path[2] == L'\\' || path[2] == L'/');
}

// Removable (2), fixed (3) and RAM disk (6) drives are local; network, optical and unknown are not.
bool IsLocalDriveType(UINT type) { return type == DRIVE_REMOVABLE || type == DRIVE_FIXED || type == DRIVE_RAMDISK; }

// The reparse tag verdict of one component; the handle is opened on the link itself.
PathWalk LookAtComponent(const std::wstring& prefix, bool& stop) {
    // stop tells the walk that nothing beyond this component can be examined; the verdict Plain
    // alone would let it go on.
    stop = false;
    HANDLE h = ::CreateFileW(win32::LongPathForm(prefix).c_str(), FILE_READ_ATTRIBUTES,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        stop = true;  // missing or unreadable: the open that follows reports it
        return PathWalk::Plain;
    }
    FILE_ATTRIBUTE_TAG_INFO tag{};
    const BOOL ok = ::GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag);
    ::CloseHandle(h);
    // A component whose tag cannot be read counts as a link, the stricter of the two answers.
    if (!ok) return PathWalk::LinkOnTheWay;
    if ((tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) return PathWalk::Plain;
    if (tag.ReparseTag == IO_REPARSE_TAG_MOUNT_POINT) {
        // A volume mounted on a folder is fine; a directory junction is a link.
        std::wstring mount = prefix;
        // "\\?\C:\mnt" is reduced to "C:\mnt", while a "\\?\Volume{" name keeps its prefix because
        // it has no shorter form.
        if (StartsWith(mount, L"\\\\?\\") && !StartsWith(mount, L"\\\\?\\Volume{")) mount = mount.substr(4);
        // The mount point call accepts only names that end in a backslash.
        mount += L'\\';
        wchar_t volume[260];
        // Volume mounts and junctions carry the same reparse tag. This call succeeds only for a
        // mounted volume, so a junction falls through to LinkOnTheWay.
        if (::GetVolumeNameForVolumeMountPointW(mount.c_str(), volume, 260)) return PathWalk::Plain;
    }
    return PathWalk::LinkOnTheWay;
}

}  // namespace


// Replaces character by character, so the length and all offsets into the path stay the same.
std::wstring ToNativeSeparators(std::wstring_view path) {
    std::wstring out(path);
    for (auto& c : out) {
        if (c == L'/') c = L'\\';
    }
    return out;
}

// Returns the length of the root with its separator, or 0 if there is no local root: "C:\x" gives
// 3 and "\\?\Volume{g}\x" gives 14. Network paths, relative paths and "\\?\C:\x" give 0.
std::size_t LocalRootLength(std::wstring_view path) {
    if (path.size() >= 11 && StartsWith(path, L"\\\\?\\Volume{")) {
        const std::size_t end = path.find(L"}\\");
        return end == std::wstring_view::npos ? 0 : end + 2;
    }
    if (path.size() >= 3 && path[1] == L':' && path[2] == L'\\') {
        const wchar_t letter = static_cast<wchar_t>(std::towupper(path[0]));
        return (letter >= L'A' && letter <= L'Z') ? 3 : 0;
    }
    return 0;
}

// Needs no separator after the colon, unlike LocalRootLength: "c:" and "c:x" both give 'C'. 0
// means that there is no drive letter.
wchar_t DriveLetterOf(std::wstring_view path) {
    if (path.size() < 2 || path[1] != L':') return 0;
    const wchar_t letter = static_cast<wchar_t>(std::towupper(path[0]));
    return (letter >= L'A' && letter <= L'Z') ? letter : 0;
}

std::wstring FullPathName(std::wstring_view path) {
    const std::wstring input(path);
    std::wstring buffer(260, L'\0');
    // Works on the text and the current directory; the path need not exist. It goes in without
    // LongPathForm, since the prefix would keep "." and ".." from being resolved.
    DWORD n = ::GetFullPathNameW(input.c_str(), static_cast<DWORD>(buffer.size()), buffer.data(), nullptr);
    if (n == 0) return {};
    // If the buffer is too small, n is the size needed with the terminator: a 300-character result
    // reports 301, and the second try gets 302.
    if (n >= buffer.size()) {
        buffer.assign(static_cast<std::size_t>(n) + 1, L'\0');
        n = ::GetFullPathNameW(input.c_str(), static_cast<DWORD>(buffer.size()), buffer.data(), nullptr);
        // The current directory can change between the two calls and lengthen the result, so the
        // second answer is checked as well.
        if (n == 0 || n >= buffer.size()) return {};
    }
    buffer.resize(n);
    return buffer;
}

bool IsOnLocalDrive(std::wstring_view path) {
    if (!HasDriveRoot(path)) return false;
    // GetDriveTypeW wants a root with a trailing backslash, so "D:/x" is asked about as "D:\".
    const wchar_t root[4] = {path[0], L':', L'\\', 0};
    return IsLocalDriveType(::GetDriveTypeW(root));
}

PathWalk WalkPathForLinks(std::wstring_view path) {
    const std::size_t root = LocalRootLength(path);
    // A path without a recognised local root cannot be walked and gets the same verdict as one
    // with a link.
    if (root == 0) return PathWalk::LinkOnTheWay;
    std::size_t next = root;
    while (next <= path.size()) {
        // For "C:\a\b" the walk starts at 3 and examines "C:\a", then "C:\a\b". The root itself is
        // examined only when the path is nothing but the root.
        std::size_t slash = path.find(L'\\', next);
        const bool last = slash == std::wstring_view::npos;
        const std::wstring prefix(last ? path : path.substr(0, slash));
        bool stop = false;
        const PathWalk verdict = LookAtComponent(prefix, stop);
        // The first link decides. A component that cannot be opened ends the walk with Plain, so
        // Plain does not prove that the path exists.
        if (verdict != PathWalk::Plain || stop || last) return verdict;
        next = slash + 1;
    }
    return PathWalk::Plain;
}

PathKind KindOfPath(std::wstring_view path) {
    const DWORD attributes = ::GetFileAttributesW(win32::LongPathForm(path).c_str());
    // Any failure counts as Missing, a denied access too.
    if (attributes == INVALID_FILE_ATTRIBUTES) return PathKind::Missing;
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return PathKind::Directory;
    if (attributes & FILE_ATTRIBUTE_DEVICE) return PathKind::Other;
    return PathKind::File;
}

std::uint32_t GetFileDetails(const File& file, FileDetails& out) {
    out = {};
    if (!file.IsOpen()) return win32err::kInvalidHandle;
    // The handle is borrowed from file, which must stay open during the call; it is not closed
    // here.
    HANDLE h = reinterpret_cast<HANDLE>(file.NativeHandle());
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(h, &info)) return ::GetLastError();
    out.lastWriteTime =
        (static_cast<std::uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32) | info.ftLastWriteTime.dwLowDateTime;
    out.isDirectory = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    out.isLink = (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    out.isRegular = !out.isDirectory && ::GetFileType(h) == FILE_TYPE_DISK;
    // Local: a drive-letter final path on a removable, fixed or RAM drive, or a file on a volume
    // without a drive letter that still has a volume GUID name.
    std::wstring final(1024, L'\0');
    DWORD n = ::GetFinalPathNameByHandleW(h, final.data(), 1024, 0);
    // A length of 1024 or more means that the path did not fit, and 0 that it has no such name;
    // both go to the volume GUID question below.
    if (n > 0 && n < 1024) {
        final.resize(n);
        // "\\?\C:\x" becomes "C:\x", which IsOnLocalDrive can read. A "\\?\UNC\" path keeps its
        // prefix, has no colon in second place and so counts as not local.
        if (StartsWith(final, L"\\\\?\\") && !StartsWith(final, L"\\\\?\\UNC\\")) final = final.substr(4);
        out.onLocalDrive = IsOnLocalDrive(final);
    } else {
        std::wstring guid(1024, L'\0');
        // Only whether such a name exists matters, so the text is never read.
        out.onLocalDrive = ::GetFinalPathNameByHandleW(h, guid.data(), 1024, VOLUME_NAME_GUID) != 0;
    }
    return win32err::kSuccess;
}

}  // namespace velmora::platform
