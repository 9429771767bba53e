#include "core/protected_files.h"

#include <mutex>

#include "core/log.h"
#include "core/logger.h"
#include "core/path.h"
#include "core/text.h"
#include "platform/folders.h"
#include "platform/protected_fs.h"
#include "platform/win32_errors.h"

namespace velmora::core {
namespace {

namespace err = platform::win32err;
namespace acc = platform::access;

std::mutex& RootMutex() {
    static std::mutex mutex;
    return mutex;
}
std::wstring& RootSlot() {
    static std::wstring root;
    return root;
}

thread_local std::uint32_t tLastError = 0;

bool Fail(std::uint32_t error) {
    tLastError = error;
    return false;
}
bool Succeed() {
    tLastError = 0;
    return true;
}

// A refused check breaks a save or a log silently unless it is said somewhere: one ERROR line
// naming the path (and where the handle really led). Not from inside the logger, whose own files
// are checked here while it holds its lock.
void ReportRefusal(const std::wstring& path, std::uint32_t error, const std::wstring& reached) {
    if (app::LoggerBusyOnThisThread()) return;
    std::wstring text = core::FormatText(L"Protected files: check failed for {0} (error {1})",
                                         {path, std::to_wstring(error)});
    if (!reached.empty() && !SamePathText(reached, LongPathName(path))) text += L"; it leads to " + reached;
    app::Log(app::LogLevel::Error, text);
}

std::wstring ProtectedRoot() {
    std::lock_guard lock(RootMutex());
    return RootSlot();
}

// The handle's final path in plain form; empty when the OS cannot tell.
std::wstring PlainFinalPath(platform::NativeHandle handle) {
    std::wstring path;
    if (platform::FinalPathOfHandle(handle, path) != err::kSuccess) return {};
    return StripLongPathPrefix(path);
}

// The opened folder is a real directory reached by its own long path; inside the root it also
// has trusted security. 0, 5 (path or type) or 1307 (security).
std::uint32_t CheckOpenedFolder(const UniqueHandle& folder, const std::wstring& path, bool inside) {
    platform::HandleFacts facts;
    if (platform::QueryHandleFacts(folder.Get(), facts) != err::kSuccess) return err::kAccessDenied;
    if (!facts.directory || facts.reparsePoint) return err::kAccessDenied;
    if (!SamePathText(PlainFinalPath(folder.Get()), LongPathName(path))) return err::kAccessDenied;
    if (inside && !platform::HasTrustedSecurity(folder.Get())) return err::kInvalidOwner;
    return err::kSuccess;
}

std::uint32_t OpenFolder(const std::wstring& path, bool inside, UniqueHandle& folder) {
    platform::NativeHandle raw = platform::EmptyNativeHandle();
    const std::uint32_t opened = platform::OpenFolderForCheck(path, inside, raw);
    folder.Reset(raw);
    if (opened != err::kSuccess) return opened;
    return folder.IsValid() ? err::kSuccess : err::kInvalidHandle;
}

// The file sits directly in the expected folder by its text, so that POSIX can open it by its
// name relative to the opened folder (Windows checks the same through the final path).
bool NamesFileInFolder(const std::wstring& file, const std::wstring& folder) {
    const std::wstring plainFile = StripLongPathPrefix(file);
    if (FileNamePart(plainFile).empty()) return false;
    return SamePathText(TrimTrailingSeparators(ParentPath(plainFile)),
                        TrimTrailingSeparators(StripLongPathPrefix(folder)));
}

// Step 8 of the open: a plain file, one link, in the expected folder, trusted when inside.
// 0, 5 (path, type or links) or 1307 (security only).
std::uint32_t CheckOpenedFile(const UniqueHandle& file, const std::wstring& folder, bool inside) {
    platform::HandleFacts facts;
    if (platform::QueryHandleFacts(file.Get(), facts) != err::kSuccess) return err::kAccessDenied;
    if (facts.directory || facts.reparsePoint || facts.linkCount != 1) return err::kAccessDenied;
    if (!SamePathText(ParentPath(PlainFinalPath(file.Get())), LongPathName(folder))) return err::kAccessDenied;
    if (inside && !platform::HasTrustedSecurity(file.Get())) return err::kInvalidOwner;
    return err::kSuccess;
}

}  // namespace

std::uint32_t LastProtectedError() { return tLastError; }

void SetProtectedRoot(const std::wstring& path) {
    std::wstring value = path.empty() ? std::wstring() : LongPathName(path);
    std::lock_guard lock(RootMutex());
    RootSlot() = std::move(value);
}

bool IsInsideProtectedRoot(const std::wstring& path) {
    const std::wstring root = ProtectedRoot();
    if (root.empty() || path.empty()) return false;
    const std::wstring plain = TrimTrailingSeparators(StripLongPathPrefix(path));
    if (SamePathText(plain, root)) return true;
    const std::wstring longForm = LongPathName(plain);
    if (SamePathText(longForm, root)) return true;
    std::wstring prefix = root;
    if (!IsPathSeparator(prefix.back())) prefix.push_back(PreferredSeparator());
    return PathTextStartsWith(longForm, prefix) || PathTextStartsWith(plain, prefix);
}

bool HasTrustedSecurity(const UniqueHandle& handle) {
    return handle.IsValid() && platform::HasTrustedSecurity(handle.Get());
}

bool IsSecureDirectory(const std::wstring& path) {
    if (path.empty()) return Fail(err::kPathNotFound);
    const bool inside = IsInsideProtectedRoot(path);
    UniqueHandle folder;
    const std::uint32_t opened = OpenFolder(path, inside, folder);
    if (opened != err::kSuccess) return Fail(opened);
    const std::uint32_t checked = CheckOpenedFolder(folder, path, inside);
    if (checked != err::kSuccess) return Fail(checked);
    return Succeed();
}

bool CreateProtectedDirectory(const std::wstring& path) {
    if (path.empty()) return Fail(err::kPathNotFound);
    const bool inside = IsInsideProtectedRoot(path);
    if (IsSecureDirectory(path)) return Succeed();
    const auto checked = [&] {
        if (IsSecureDirectory(path)) return Succeed();
        const std::uint32_t refused = LastProtectedError();
        std::wstring reached;
        (void)platform::ResolveFinalPath(path, reached);
        ReportRefusal(path, refused, reached);
        return Fail(refused);
    };
    const std::uint32_t created = platform::CreateFolder(path, inside);
    if (created == err::kSuccess) return checked();
    if (created != err::kAlreadyExists) return Fail(created);
    if (!inside) return checked();
    // An existing folder inside the root that failed the check is taken over: re-owned and given
    // the protected access (a link or junction is refused by the take-over itself).
    const std::uint32_t taken = platform::TakeOverFolder(path);
    if (taken != err::kSuccess) {
        ReportRefusal(path, taken, {});
        return Fail(taken);
    }
    return checked();
}

UniqueHandle CreateProtectedFile(const std::wstring& file, const std::wstring& folder, std::uint32_t access,
                                 std::uint32_t share, std::uint32_t disposition) {
    const bool inside = IsInsideProtectedRoot(folder);
    UniqueHandle folderHandle;
    const std::uint32_t opened = OpenFolder(folder, inside, folderHandle);
    if (opened != err::kSuccess) {
        // Opening an existing file in a folder that was never made (no session saved yet) only
        // finds nothing: the caller hears "not found", as for a missing file, and nothing is logged.
        const bool missing = opened == err::kFileNotFound || opened == err::kPathNotFound;
        if (missing && disposition == acc::kOpenExisting) {
            Fail(opened);
            return {};
        }
        // The folder is where the program keeps its own files: missing or refused (a link in its
        // place is refused by the open itself on POSIX), the save or log fails and is said so.
        std::wstring reached;
        (void)platform::ResolveFinalPath(folder, reached);
        ReportRefusal(folder, opened, reached);
        Fail(opened);
        return {};
    }
    const std::uint32_t folderCheck = CheckOpenedFolder(folderHandle, folder, inside);
    if (folderCheck != err::kSuccess) {
        ReportRefusal(folder, folderCheck, PlainFinalPath(folderHandle.Get()));
        Fail(folderCheck);
        return {};
    }
    if (!NamesFileInFolder(file, folder)) {
        ReportRefusal(file, err::kAccessDenied, {});
        Fail(err::kAccessDenied);
        return {};
    }
    const std::wstring leaf(FileNamePart(StripLongPathPrefix(file)));
    // Only files that do not exist yet get the protected descriptor; an existing file keeps its own
    // and is judged by the checks below.
    const bool protectNew = inside && disposition != acc::kOpenExisting;
    platform::NativeHandle raw = platform::EmptyNativeHandle();
    bool created = false;
    const std::uint32_t openedFile = platform::OpenFileBelowFolder(
        folderHandle.Get(), StripLongPathPrefix(file), leaf, access | (inside ? acc::kReadControl : 0u), share,
        disposition, protectNew, raw, created);
    UniqueHandle handle(raw);
    if (openedFile != err::kSuccess || !handle.IsValid()) {
        // A file that is merely missing is the caller's business (reading a session that is not
        // there); a refused one (a link or a foreign object in its place) is reported.
        if (openedFile == err::kAccessDenied || openedFile == err::kInvalidOwner) {
            ReportRefusal(file, openedFile, {});
        }
        Fail(openedFile != err::kSuccess ? openedFile : err::kInvalidHandle);
        return {};
    }
    handle.SetAnchor(std::move(folderHandle), leaf);
    const std::uint32_t fileCheck = CheckOpenedFile(handle, folder, inside);
    if (fileCheck != err::kSuccess) {
        ReportRefusal(file, fileCheck, PlainFinalPath(handle.Get()));
        if (created && (access & acc::kDelete) != 0) (void)DeleteByHandle(handle);
        Fail(fileCheck);
        return {};
    }
    // Truncating dispositions were opened without truncation so that a hard link or a foreign
    // file is refused before a single byte of it is lost; the cut happens only now.
    if (!created && (disposition == acc::kCreateAlways || disposition == acc::kTruncateExisting)) {
        const std::uint32_t cut = platform::SetNativeHandleSize(handle.Get(), 0);
        if (cut != err::kSuccess) {
            Fail(cut);
            return {};
        }
    }
    Succeed();
    return handle;
}

bool RenameByHandle(UniqueHandle& handle, const std::wstring& newPath) {
    if (!handle.IsValid() || newPath.empty()) return Fail(err::kInvalidHandle);
    const UniqueHandle* folder = handle.AnchorFolder();
    const std::uint32_t renamed =
        platform::RenameOpenFile(handle.Get(), folder != nullptr ? folder->Get() : platform::EmptyNativeHandle(),
                                 handle.AnchorName(), StripLongPathPrefix(newPath));
    if (renamed != err::kSuccess) return Fail(renamed);
    // A later rename or delete acts on the new name (only meaningful in the same folder).
    handle.SetAnchorName(std::wstring(FileNamePart(StripLongPathPrefix(newPath))));
    return Succeed();
}

bool DeleteByHandle(UniqueHandle& handle) {
    if (!handle.IsValid()) return Fail(err::kInvalidHandle);
    const UniqueHandle* folder = handle.AnchorFolder();
    const std::uint32_t deleted = platform::DeleteOpenFile(
        handle.Get(), folder != nullptr ? folder->Get() : platform::EmptyNativeHandle(), handle.AnchorName());
    if (deleted != err::kSuccess) return Fail(deleted);
    return Succeed();
}

std::uint32_t WriteHandle(const UniqueHandle& handle, std::string_view bytes) {
    return platform::WriteNativeHandle(handle.Get(), bytes.data(), bytes.size());
}

std::uint32_t FlushHandle(const UniqueHandle& handle) { return platform::FlushNativeHandle(handle.Get()); }

std::uint32_t ReadWholeHandle(const UniqueHandle& handle, std::uint64_t limit, std::string& bytes) {
    bytes.clear();
    std::uint64_t size = 0;
    const std::uint32_t sized = platform::NativeHandleSize(handle.Get(), size);
    if (sized != err::kSuccess) return sized;
    if (size > limit) return err::kFileTooLarge;
    bytes.resize(static_cast<std::size_t>(size));
    std::uint64_t got = 0;
    const std::uint32_t read = platform::ReadNativeHandleAt(handle.Get(), 0, bytes.data(), size, got);
    bytes.resize(static_cast<std::size_t>(got));
    return read;
}

}  // namespace velmora::core
