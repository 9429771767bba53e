/*
 * Turns a typed target into the real folder, the image path and the map path, answers questions
 * about files through open handles, and creates or discards a run's image file. A target is first
 * judged as text, then made a full path and judged again, and only then is its folder opened. The
 * resolved paths go to OutputFile::Create, which checks the file it made with the same handle
 * questions ProbeFile uses or the folder test. The imaging run sets `keep` once it has written to
 * or resized the file, and DiscardIfUnused deletes only a created file without that mark.
 */
#include "engine/image/output_paths.h"

#include "core/path.h"
#include "core/protected_files.h"
#include "core/text.h"
#include "engine/recover/recover_writer.h"
#include "platform/access_rights.h"
#include "platform/image_files.h"
#include "platform/local_path.h"
#include "platform/output_files.h"
#include "platform/protected_fs.h"
#include "platform/win32_errors.h"

namespace velmora::engine::image {
namespace {

namespace err = platform::win32err;
namespace acc = platform::access;

constexpr std::size_t kMaxFullPathChars = 32767;

bool IsSlash(wchar_t c) { return c == L'\\' || c == L'/'; }

// `text` starts with `prefix`, where a backslash of the prefix also matches a slash and letters
// match in either case.
bool StartsWithPathText(std::wstring_view text, std::wstring_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        const wchar_t a = text[i];
        const wchar_t b = prefix[i];
        // Setting bit 0x20 maps 'U' (0x55) to 'u' (0x75), so "unc\" matches "UNC\"; '.' and '?' in
        // the prefixes have that bit already and keep their value.
        if (b == L'\\' ? !IsSlash(a) : (a | 0x20) != (b | 0x20)) return false;
    }
    return true;
}

bool IsDriveLetter(wchar_t c) { return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z'); }

bool IsDrivePath(std::wstring_view rest) {
    // The separator is required: "C:\x" is a drive path, while "C:x" depends on the drive's
    // current folder and is not.
    return rest.size() >= 3 && IsDriveLetter(rest[0]) && rest[1] == L':' && IsSlash(rest[2]);
}

// A name Windows would silently shorten ("." and ".." are folders, not names).
bool EndsWithDotOrBlank(std::wstring_view name) {
    if (name.empty() || name == L"." || name == L"..") return false;
    return name.back() == L'.' || name.back() == L' ';
}

// A file name Windows would silently change or read as a stream.
bool IsUnusableFileName(std::wstring_view name) {
    if (name.empty() || name == L"." || name == L"..") return true;
    if (name.find(L':') != std::wstring_view::npos) return true;
    return EndsWithDotOrBlank(name);
}

}  // namespace

bool IsDevicePath(std::wstring_view path) {
    if (StartsWithPathText(path, L"\\\\.\\") || StartsWithPathText(path, L"\\??\\")) return true;
    if (!StartsWithPathText(path, L"\\\\?\\")) return false;
    // Drops the four characters of "\\?\": "\\?\C:\x" leaves "C:\x" and is no device path, while
    // "\\?\Volume{...}\x" leaves neither accepted form and is one.
    const std::wstring_view rest = path.substr(4);
    return !StartsWithPathText(rest, L"UNC\\") && !IsDrivePath(rest);
}

// `paths` is filled only after the last check, so a refusal leaves it as the caller passed it. An
// `error` of 0 with kBadPath means the text itself was refused.
std::uint8_t ResolveImagePaths(const std::wstring& target, ImagePaths& paths, std::uint32_t& error) {
    error = 0;
    const std::wstring_view trimmed = core::TrimWide(target);
    if (trimmed.empty()) return ResolveCode::kBadPath;
    if (IsDevicePath(trimmed)) return ResolveCode::kBadPath;
    const std::wstring plain = core::StripLongPathPrefix(platform::ToNativeSeparators(trimmed));
    // The full-path call drops a trailing dot or blank on Windows: the name is judged as typed
    // too, lest "disk." quietly become "disk".
    if (EndsWithDotOrBlank(core::FileNamePart(plain))) return ResolveCode::kBadPath;
    const std::wstring full = platform::FullPathName(plain);
    if (full.empty()) {
        error = err::kInvalidName;
        return ResolveCode::kBadPath;
    }
    if (full.size() > kMaxFullPathChars) {
        error = err::kFilenameExcedRange;
        return ResolveCode::kBadPath;
    }
    // Judged again because making a full path can turn a harmless-looking name into a device path,
    // as Windows does with "NUL". A trailing separator leaves no file name to create.
    if (IsDevicePath(full) || core::IsPathSeparator(full.back())) return ResolveCode::kBadPath;
    const std::wstring_view name = core::FileNamePart(full);
    const std::wstring folderPart = core::ParentPath(full);
    if (IsUnusableFileName(name) || folderPart.empty()) return ResolveCode::kBadPath;

    // The folder is followed through links and junctions: the image goes where it really lies.
    platform::NativeHandle raw = platform::EmptyNativeHandle();
    const std::uint32_t opened = platform::OpenFolderFollowingLinks(folderPart, raw);
    core::UniqueHandle folder(raw);
    if (opened != err::kSuccess) {
        error = opened;
        return ResolveCode::kBadFolder;
    }
    platform::HandleFacts facts;
    // A query that fails is reported with the same error as an object that is not a folder.
    if (platform::QueryHandleFacts(folder.Get(), facts) != err::kSuccess || !facts.directory) {
        error = err::kDirectory;
        return ResolveCode::kBadFolder;
    }
    std::wstring finalFolder = recover::PlainPathOfHandle(folder);
    // Without a final path the folder keeps its unfollowed spelling, and that is the text
    // IsInFolder later compares with.
    if (finalFolder.empty()) finalFolder = folderPart;
    paths.folder = core::TrimTrailingSeparators(std::move(finalFolder));
    paths.imagePath = core::JoinPath(paths.folder, name);
    paths.mapPath = paths.imagePath + kMapSuffix;
    return ResolveCode::kResolved;
}

bool GetFileIdentity(const core::UniqueHandle& file, FileIdentity& identity) {
    identity = {};
    return platform::QueryFileId(file.Get(), identity.volumeSerial, identity.fileId.data()) == err::kSuccess;
}

bool IsPlainDiskFile(const core::UniqueHandle& file, std::uint64_t* size) {
    platform::HandleFacts facts;
    if (!file.IsValid() || platform::QueryHandleFacts(file.Get(), facts) != err::kSuccess) return false;
    // A second hard link would let the same bytes be reached, and changed, under another name.
    if (facts.directory || facts.reparsePoint || facts.linkCount != 1) return false;
    if (!platform::IsDiskFileHandle(file.Get())) return false;
    if (size != nullptr && platform::NativeHandleSize(file.Get(), *size) != err::kSuccess) return false;
    return true;
}

bool IsInFolder(const core::UniqueHandle& file, const std::wstring& folder) {
    const std::wstring finalPath = recover::PlainPathOfHandle(file);
    // A file whose final path cannot be learned counts as outside the folder. Only the direct
    // parent is compared, so a file in a subfolder does not match.
    if (finalPath.empty()) return false;
    return core::SamePathText(core::ParentPath(finalPath), core::TrimTrailingSeparators(folder));
}

FileProbe ProbeFile(const std::wstring& path) {
    FileProbe probe;
    platform::NativeHandle raw = platform::EmptyNativeHandle();
    const std::uint32_t opened = platform::OpenNoFollow(path, platform::NoFollowAccess::Attributes, raw);
    core::UniqueHandle file(raw);
    if (opened != err::kSuccess) {
        // Only the two "not found" errors prove the path is free. After access denied, for
        // example, the probe says exists but not plain.
        probe.exists = opened != err::kFileNotFound && opened != err::kPathNotFound;
        return probe;
    }
    probe.exists = true;
    std::uint64_t size = 0;
    if (!IsPlainDiskFile(file, &size)) return probe;
    probe.plain = true;
    probe.size = size;
    FileIdentity identity;
    // A plain file can still lack an identity, so volumeSerial and fileId mean something only when
    // identityValid is set.
    probe.identityValid = GetFileIdentity(file, identity);
    probe.volumeSerial = identity.volumeSerial;
    probe.fileId = identity.fileId;
    return probe;
}

Result WriteErrorResult(std::uint32_t error) {
    switch (error) {
        // WriteImage comes here with success when a write moved no bytes; that must still end as
        // an error with a nonzero detail.
        case err::kSuccess: return Result::Error(ErrorCode::write_error, err::kWriteFault);
        case err::kAccessDenied:
        case err::kWriteProtect: return Result::Error(ErrorCode::access_denied, error);
        case err::kHandleDiskFull:
        case err::kDiskFull: return Result::Error(ErrorCode::out_of_space, error);
        case err::kFileTooLarge: return Result::Error(ErrorCode::too_large, error);
        default: return Result::Error(ErrorCode::write_error, error);
    }
}

Result OutputFile::Create(const ImagePaths& paths) {
    // Delete access is asked for now because DiscardIfUnused deletes through this same handle.
    // Sharing only reads keeps others from opening the file for writing while the run holds it.
    handle = core::CreateProtectedFile(paths.imagePath, paths.folder,
                                       acc::kGenericRead | acc::kGenericWrite | acc::kDelete, acc::kShareRead,
                                       acc::kCreateNew);
    if (!handle.IsValid()) {
        const std::uint32_t error = core::LastProtectedError();
        created = false;
        if (error == err::kSuccess) return Result::Error(ErrorCode::write_error, err::kWriteFault);
        // Both codes for an existing file become kFileExists, so a caller has one detail to test.
        if (error == err::kFileExists || error == err::kAlreadyExists) {
            return Result::Error(ErrorCode::write_error, err::kFileExists);
        }
        return WriteErrorResult(error);
    }
    // Both flags are set before the checks below: DiscardIfUnused needs created true and keep
    // false to remove a file that fails them.
    created = true;
    keep = false;
    if (!IsPlainDiskFile(handle) || !IsInFolder(handle, paths.folder)) {
        DiscardIfUnused();
        return Result::Error(ErrorCode::access_denied, err::kAccessDenied);
    }
    return Result::Ok();
}

void OutputFile::DiscardIfUnused() {
    // Deleting comes before the reset because it works through the open handle. Its result is
    // dropped, so a file that cannot be deleted stays behind, closed.
    if (created && !keep && handle.IsValid()) (void)core::DeleteByHandle(handle);
    handle.Reset();
}

}  // namespace velmora::engine::image
