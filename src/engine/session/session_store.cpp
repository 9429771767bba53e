/*
 * Keeps one session file per source id in a folder and saves, loads, peeks at and prunes them. A
 * save writes a temporary file beside the target and renames it into place only once it is
 * complete and flushed, so a failed save leaves the previous session as it was. File names come
 * from a hash of the id, so Load and Peek also compare the id stored in the header. Load accepts a
 * file only after header, index section and trailer all agree, while Peek and Prune rely on the
 * header alone.
 */
#include "engine/session/session_store.h"

#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "core/checksums.h"
#include "core/path.h"
#include "core/protected_files.h"
#include "engine/base/byte_append.h"
#include "engine/base/byte_view.h"
#include "platform/access_rights.h"
#include "platform/folders.h"
#include "platform/native_handle.h"
#include "platform/protected_fs.h"
#include "platform/win32_errors.h"

namespace velmora::engine::session {
namespace {

namespace err = platform::win32err;
namespace acc = platform::access;

// FILETIME counts 100 ns steps: 24 * 60 * 60 seconds * 10,000,000.
constexpr std::uint64_t kTicksPerDay = 864000000000ull;
constexpr std::uint32_t kHandleDiskFull = 39;  // ERROR_HANDLE_DISK_FULL

// One lock for every store in the process: two saves of the same source would use the same
// temporary file.
std::mutex& SaveMutex() {
    static std::mutex mutex;
    return mutex;
}

// The Win32 error is kept beside the code. A save stopped by its callback arrives as a write fault
// and so becomes write_error.
Result SaveFailure(std::uint32_t error) {
    if (error == err::kAccessDenied) return Result::Error(ErrorCode::access_denied, error);
    if (error == err::kDiskFull || error == kHandleDiskFull) return Result::Error(ErrorCode::out_of_space, error);
    return Result::Error(ErrorCode::write_error, error);
}

std::vector<std::uint8_t> Preamble(std::uint32_t headerBytes) {
    std::vector<std::uint8_t> out(kSessionMagic, kSessionMagic + 8);
    AppendU32Le(out, kSessionVersion);
    AppendU32Le(out, headerBytes);
    return out;
}

// A session held open for a moment elsewhere (a save replacing it, an indexer or a virus scanner
// reading it) is not a missing one: a sharing violation is tried again for up to a second before
// it is reported, or the offer to continue a scan would silently not appear.
constexpr int kSharingRetries = 40;
// The pause falls between attempts, so 40 attempts wait 39 * 25 = 975 ms at most. This blocks the
// calling thread.
constexpr std::chrono::milliseconds kSharingPause{25};

core::UniqueHandle OpenSession(const std::wstring& path, const std::wstring& folder, std::uint32_t access,
                               std::uint32_t& error) {
    for (int attempt = 0;; ++attempt) {
        core::UniqueHandle file = core::CreateProtectedFile(path, folder, access, acc::kShareRead, acc::kOpenExisting);
        error = file.IsValid() ? 0 : core::LastProtectedError();
        // Only a sharing violation is tried again; success and every other error return from the
        // first attempt.
        if (error != err::kSharingViolation || attempt + 1 >= kSharingRetries) return file;
        std::this_thread::sleep_for(kSharingPause);
    }
}

// Ignores the case of ASCII letters. A name ending in ".vxs.tmp" does not match, so Prune passes
// over temporary files.
bool EndsWithVxs(std::wstring_view name) {
    if (name.size() < 4) return false;
    std::wstring tail(name.substr(name.size() - 4));
    for (wchar_t& c : tail) {
        if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
    }
    return tail == L".vxs";
}

// Makes the folder and the missing folders above it, each with the protected owner and access
// when it lies inside the protected root. At most kMaxMissingLevels levels are made; 0 or 183
// (the folder exists), else the error of the level that could not be made.
constexpr std::size_t kMaxMissingLevels = 32;

bool LevelMissing(std::uint32_t error) { return error == err::kFileNotFound || error == err::kPathNotFound; }

// Climbs until a level can be made or exists, then comes back down. For C:\a\b\c with only C:\a
// present, c fails as missing, b is made, and the way down makes c.
std::uint32_t MakeFolder(const std::wstring& folder) {
    const auto make = [](const std::wstring& level) {
        return platform::CreateFolder(level, core::IsInsideProtectedRoot(level));
    };
    std::vector<std::wstring> levels{folder};
    std::uint32_t made = make(folder);
    while (LevelMissing(made) && levels.size() < kMaxMissingLevels) {
        std::wstring parent = core::ParentPath(levels.back());
        // At the top of the path there is no further parent; the missing error then stands and is
        // returned below.
        if (parent.empty() || parent == levels.back()) break;
        made = make(parent);
        levels.push_back(std::move(parent));
    }
    if (levels.size() == 1 || (made != err::kSuccess && made != err::kAlreadyExists)) return made;
    // The last level in the list was just made or found, so the way down starts at the one before
    // it.
    for (std::size_t i = levels.size() - 1; i-- > 0;) {
        // A level that exists by now, perhaps made by another process in between, is as good as
        // one made here.
        made = make(levels[i]);
        if (made != err::kSuccess && made != err::kAlreadyExists) return made;
    }
    return made;
}

// Reads the trailer after the section: magic, section length and CRC must match what was read.
bool TrailerMatches(SessionFileReader& reader) {
    std::uint8_t trailer[kTrailerBytes];
    if (!reader.Read(trailer, sizeof trailer) || std::memcmp(trailer, kTrailerMagic, 8) != 0) return false;
    const ByteView view(trailer, sizeof trailer);
    // Compares with the reader's running CRC, so that must be stopped before the trailer is read,
    // or these 20 bytes would be counted in.
    return view.LoadU64Le(8) == reader.CrcBytes() && view.LoadU32Le(16) == reader.Crc();
}

}  // namespace

namespace internal {

// Everything that can be refused without touching the disk is checked first: the paths, the id's
// length and the encoded size. From the opening of the temporary file on, each failure ends in
// deleting it, and the session at `path` is replaced only by the rename.
Result SaveSessionVersion(const std::wstring& path, const std::wstring& folder, const SessionHeader& header,
                          const index::FileIndex& index, const ContinueFn& keepGoing) {
    if (folder.empty() || path.empty()) return Result::Error(ErrorCode::not_found, err::kPathNotFound);
    // A longer id would be stored cut, and the file could then never be matched to its source
    // again: not loaded, not pruned.
    if (header.sourceId.size() > kMaxSourceIdBytes) return Result::Error(ErrorCode::too_large);
    const std::vector<std::uint8_t> encoded = EncodeSessionHeader(header);
    if (encoded.size() > kMaxHeaderBytes) return Result::Error(ErrorCode::too_large);

    const std::uint32_t made = MakeFolder(folder);
    if (made != err::kSuccess && made != err::kAlreadyExists) return Result::Error(ErrorCode::write_error, made);
    if (!core::IsSecureDirectory(folder)) return Result::Error(ErrorCode::access_denied, err::kAccessDenied);

    std::lock_guard serialised(SaveMutex());
    // Opened without sharing, so nobody else can open it half written. A temporary file left by an
    // interrupted save is taken over, and the delete right serves both the rename and the removal
    // by handle.
    core::UniqueHandle file =
        core::CreateProtectedFile(path + L".tmp", folder, acc::kGenericWrite | acc::kDelete, 0, acc::kOpenAlways);
    if (!file.IsValid()) return SaveFailure(core::LastProtectedError());

    SessionFileWriter writer(file, keepGoing);
    // Opening an existing file keeps its contents. Without this, the tail of a longer leftover
    // would follow the new trailer, and Load refuses anything after it.
    std::uint32_t error = platform::SetNativeHandleSize(file.Get(), 0);
    bool sectionWritten = false;
    if (error == 0) {
        const std::vector<std::uint8_t> preamble = Preamble(static_cast<std::uint32_t>(encoded.size()));
        std::vector<std::uint8_t> check;
        AppendU32Le(check, core::Crc32(encoded.data(), encoded.size()));
        if (writer.Write(preamble.data(), preamble.size()) && writer.Write(encoded.data(), encoded.size()) &&
            writer.Write(check.data(), check.size())) {
            // The header has its own CRC, so the running one starts here and covers the section
            // alone.
            writer.StartCrc();
            sectionWritten = index.WriteSection(
                [&writer](const void* data, std::uint64_t length) { return writer.Write(data, length); });
            // Stopped before the trailer, which stores the length and CRC gathered up to this
            // point.
            writer.StopCrc();
            if (sectionWritten) {
                std::vector<std::uint8_t> trailer(kTrailerMagic, kTrailerMagic + 8);
                AppendU64Le(trailer, writer.CrcBytes());
                AppendU32Le(trailer, writer.Crc());
                // The result can be dropped because the writer keeps its first error, which is
                // read just below.
                static_cast<void>(writer.Write(trailer.data(), trailer.size()));
            }
        }
        error = writer.Error();
        if (error == 0 && sectionWritten) {
            // Flushed before the rename, so that the final name is not given to contents that have
            // yet to reach the disk.
            error = core::FlushHandle(file);
            if (error == 0 && !core::RenameByHandle(file, path)) {
                error = core::LastProtectedError();
                // A failed rename must not leave error at 0, or the next test would report
                // success.
                if (error == 0) error = err::kWriteFault;
            }
            if (error == 0) return Result::Ok();
        }
    }
    static_cast<void>(core::DeleteByHandle(file));
    // No error here means that the index gave up on its section without a failed write.
    if (error == 0) return Result::Error(ErrorCode::write_error, err::kWriteFault);
    return SaveFailure(error);
}

}  // namespace internal

SessionStore::SessionStore(std::wstring folder) : folder_(core::TrimTrailingSeparators(std::move(folder))) {}

// An empty folder means there is no store: Save and Load then report not_found, Peek finds nothing
// and Prune deletes nothing.
std::wstring SessionStore::PathFor(const std::string& sourceId) const {
    if (folder_.empty()) return {};
    return core::JoinPath(folder_, SessionFileName(sourceId));
}

Result SessionStore::Save(const SessionHeader& header, const index::FileIndex& index) const {
    try {
        // The empty callback means this save is never asked whether to go on.
        return internal::SaveSessionVersion(PathFor(header.sourceId), folder_, header, index, {});
    } catch (...) {
        return Result::Error(ErrorCode::internal);
    }
}

// `header` is replaced only on success. The index is filled before its CRC can be checked, so it
// is cleared when the trailer disagrees or an exception ends the load; its earlier contents are
// not brought back.
Result SessionStore::Load(const std::string& sourceId, SessionHeader& header, index::FileIndex& index) const {
    try {
        if (folder_.empty()) return Result::Error(ErrorCode::not_found, err::kPathNotFound);
        std::uint32_t error = 0;
        const core::UniqueHandle file = OpenSession(PathFor(sourceId), folder_, acc::kGenericRead, error);
        if (!file.IsValid()) {
            const bool missing = error == err::kFileNotFound || error == err::kPathNotFound;
            // A sharing violation that outlasted the retries is reported as access_denied too, not
            // as a missing session.
            return Result::Error(missing ? ErrorCode::not_found : ErrorCode::access_denied, error);
        }
        SessionFileReader reader(file);
        SessionHeader read;
        if (!ReadSessionPreamble(reader, read)) return Result::Error(ErrorCode::corrupt);
        // The file is intact but belongs to another id with the same hash, so this source has no
        // session.
        if (read.sourceId != sourceId) return Result::Error(ErrorCode::not_found);
        reader.StartCrc();
        if (!index.ReadSection([&reader](void* buffer, std::uint64_t length) { return reader.Read(buffer, length); })) {
            return Result::Error(ErrorCode::corrupt);
        }
        reader.StopCrc();
        std::uint8_t extra = 0;
        // The extra read is expected to fail: one more byte after the trailer means that the file
        // is not what a save wrote.
        if (!TrailerMatches(reader) || reader.Read(&extra, 1)) {
            index.Clear();
            return Result::Error(ErrorCode::corrupt);
        }
        header = std::move(read);
        return Result::Ok();
    } catch (...) {
        index.Clear();
        return Result::Error(ErrorCode::internal);
    }
}

// Checks the preamble and header only, so a session shown here can still turn out corrupt when
// loaded.
std::optional<SessionHeader> SessionStore::Peek(const std::string& sourceId) const {
    try {
        if (folder_.empty()) return std::nullopt;
        std::uint32_t error = 0;
        const core::UniqueHandle file = OpenSession(PathFor(sourceId), folder_, acc::kGenericRead, error);
        if (!file.IsValid()) return std::nullopt;
        SessionFileReader reader(file);
        SessionHeader header;
        if (!ReadSessionPreamble(reader, header) || header.sourceId != sourceId) return std::nullopt;
        return header;
    } catch (...) {
        return std::nullopt;
    }
}

std::uint32_t SessionStore::Prune(unsigned days) const {
    if (folder_.empty()) return 0;
    const std::uint64_t now = platform::CurrentFileTime();
    const std::uint64_t age = days;
    // The comparison in whole days keeps the subtraction from wrapping below 0. With 30 days, the
    // cutoff lies 30 * 864,000,000,000 ticks before now, and a file saved exactly then is kept.
    const std::uint64_t cutoff = age > now / kTicksPerDay ? 0 : now - age * kTicksPerDay;
    std::vector<platform::DirectoryEntry> listed;
    if (platform::ListDirectory(folder_, listed) != err::kSuccess) return 0;
    std::uint32_t deleted = 0;
    for (const platform::DirectoryEntry& entry : listed) {
        if (entry.directory || entry.reparsePoint || !EndsWithVxs(entry.name)) continue;
        const std::wstring path = core::JoinPath(folder_, entry.name);
        std::uint32_t error = 0;
        // One handle serves reading and deleting, so the file deleted is the very one whose header
        // was checked. A file that cannot be opened is left for a later run.
        core::UniqueHandle file = OpenSession(path, folder_, acc::kGenericRead | acc::kDelete, error);
        if (!file.IsValid()) continue;
        SessionFileReader reader(file);
        SessionHeader header;
        // Damaged and old-format files are never deleted; nor are files not named after their id.
        if (!ReadSessionPreamble(reader, header) || !core::SamePathText(PathFor(header.sourceId), path)) continue;
        const std::uint64_t saved = header.saveTime != 0 ? header.saveTime : header.startTime;
        // An unfinished scan is kept however old it is, so that it can still be continued.
        if (!header.finished || static_cast<std::int64_t>(saved) >= static_cast<std::int64_t>(cutoff)) continue;
        if (core::DeleteByHandle(file)) ++deleted;
    }
    return deleted;
}

}  // namespace velmora::engine::session
