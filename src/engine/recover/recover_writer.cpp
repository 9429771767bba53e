#include "engine/recover/recover_writer.h"

#include <algorithm>
#include <utility>

#include "core/path.h"
#include "core/text.h"
#include "engine/recover/recovered_names.h"
#include "platform/access_rights.h"
#include "platform/output_files.h"
#include "platform/protected_fs.h"
#include "platform/system.h"
#include "platform/win32_errors.h"

namespace velmora::engine::recover {
namespace {

namespace err = platform::win32err;

constexpr std::size_t kBufferBytes = 4 * 1024 * 1024;
constexpr std::size_t kChainLimit = 65536;
constexpr int kFolderNameTries = 1000;
constexpr int kCreateTries = 16;
constexpr std::uint32_t kHandleDiskFull = 39;  // ERROR_HANDLE_DISK_FULL

bool IsDeviceGone(std::uint32_t status) {
    return status == err::kNotReady || status == err::kDevNotExist || status == err::kNoSuchDevice ||
           status == err::kDeviceNotConnected;
}

bool IsDiskFull(std::uint32_t status) { return status == err::kDiskFull || status == kHandleDiskFull; }

std::uint32_t AddCount(std::uint32_t a, std::uint32_t b) { return a > 0xFFFFFFFFu - b ? 0xFFFFFFFFu : a + b; }

void Fail(RecoverItem& item, RecoverStatus status, ErrorCode code, std::uint32_t detail) {
    item.status = status;
    item.result = Result::Error(code, detail);
}

// Marks a written file for deletion through its own handle (never by name).
void Discard(const core::UniqueHandle& file, const KnownFolder& folder, const std::wstring& path) {
    static_cast<void>(
        platform::DeleteOpenFile(file.Get(), folder.handle.Get(), core::FileNamePart(path)));
}

}  // namespace

std::wstring PlainPathOfHandle(const core::UniqueHandle& handle) {
    std::wstring path;
    if (platform::FinalPathOfHandle(handle.Get(), path) != err::kSuccess) return {};
    return core::StripLongPathPrefix(path);
}

const wchar_t* CategoryFolderText(std::uint8_t category) {
    static const wchar_t* const kNames[] = {L"Images",    L"Camera RAW", L"Documents",  L"Audio",
                                            L"Video",     L"Archives",   L"Databases",  L"Executables",
                                            L"Other",     L"Mail",       L"Disk images"};
    return category < std::size(kNames) ? kNames[category] : L"Other";
}

RecoverWriter::RecoverWriter(const index::FileIndex& index, const RecoverOptions& options,
                             const core::CancelToken* cancel, const core::ProgressCallback& progress,
                             const CarvedFormatFn& carvedFormats, std::wstring fullTarget, KnownFolder target,
                             std::uint64_t expectedBytes)
    : index_(index), options_(options), cancel_(cancel), progress_(progress), carvedFormats_(carvedFormats),
      fullTarget_(std::move(fullTarget)), finalTarget_(target.finalPath), expectedBytes_(expectedBytes),
      buffer_(kBufferBytes) {
    known_.emplace(fullTarget_, std::move(target));
}

const KnownFolder* RecoverWriter::Known(const std::wstring& folder) const {
    const auto found = known_.find(folder);
    return found == known_.end() ? nullptr : &found->second;
}

std::wstring RecoverWriter::MakeSubfolder(const std::wstring& parent, const std::wstring& name) {
    const std::wstring safe = SanitizeNameComponent(name);
    const KnownFolder* parentFolder = Known(parent);
    if (parentFolder == nullptr) return {};
    const std::wstring parentFinal = parentFolder->finalPath;
    for (int n = 1; n <= kFolderNameTries; ++n) {
        const std::wstring path = core::JoinPath(parent, n == 1 ? safe : NumberedName(safe, n));
        if (path.size() > kPathLimit || !IsInsideFolder(fullTarget_, path)) return {};
        if (known_.count(path) != 0) return path;
        const std::uint32_t made = platform::CreateFolder(path, false);
        if (made != err::kSuccess && made != err::kAlreadyExists) {
            lastError_ = made;
            return {};
        }
        // Opened as itself: a link, junction or file that has the name is never entered.
        platform::NativeHandle raw = platform::EmptyNativeHandle();
        const std::uint32_t opened = platform::OpenFolderForCheck(path, false, raw);
        core::UniqueHandle handle(raw);
        platform::HandleFacts facts;
        const bool plainFolder = opened == err::kSuccess &&
                                 platform::QueryHandleFacts(handle.Get(), facts) == err::kSuccess && facts.directory &&
                                 !facts.reparsePoint;
        if (!plainFolder) {
            if (made == err::kSuccess) {
                lastError_ = opened != err::kSuccess ? opened : err::kAccessDenied;
                return {};
            }
            continue;
        }
        std::wstring finalPath = PlainPathOfHandle(handle);
        if (finalPath.empty() || !core::SamePathText(core::ParentPath(finalPath), parentFinal)) {
            lastError_ = err::kAccessDenied;
            return {};
        }
        known_.emplace(path, KnownFolder{std::move(handle), std::move(finalPath)});
        return path;
    }
    return {};
}

std::wstring RecoverWriter::OutputFolderOf(std::uint32_t folder) {
    if (!options_.keepFolderStructure || folder == index::kTopEntry) return fullTarget_;
    std::vector<std::uint32_t> chain;
    std::wstring base = fullTarget_;
    std::uint32_t at = folder;
    while (true) {
        if (at == index::kNoEntry) break;
        if (const auto cached = folderCache_.find(at); cached != folderCache_.end()) {
            base = cached->second;
            break;
        }
        if (chain.size() >= kChainLimit) return {};
        chain.push_back(at);
        at = index_.Entry(at).parent;
        if (at == index::kTopEntry) break;
    }
    for (auto level = chain.rbegin(); level != chain.rend(); ++level) {
        std::wstring made = MakeSubfolder(base, index_.Entry(*level).name);
        if (made.empty()) return {};
        folderCache_[*level] = made;
        base = std::move(made);
    }
    return base;
}

std::wstring RecoverWriter::CategoryFolderName(std::uint16_t formatId, std::uint8_t categoryHint) {
    if (!options_.keepFolderStructure) return fullTarget_;
    const std::uint32_t key = static_cast<std::uint32_t>(categoryHint) << 16 | formatId;
    if (const auto cached = categoryCache_.find(key); cached != categoryCache_.end()) return cached->second;
    std::optional<CarvedFormat> format;
    if (carvedFormats_ && formatId != 0) format = carvedFormats_(formatId);
    // A category hint set by carving wins over the format's own category.
    std::uint8_t category = categoryHint != 0 ? static_cast<std::uint8_t>(categoryHint - 1) : std::uint8_t{8};
    if (categoryHint == 0 && format) category = format->category;
    std::wstring formatName = format && !format->name.empty() ? platform::Utf8ToWide(format->name) : L"unknown";
    const std::wstring categoryFolder = MakeSubfolder(fullTarget_, CategoryFolderText(category));
    if (categoryFolder.empty()) return {};
    std::wstring folder = MakeSubfolder(categoryFolder, formatName);
    if (!folder.empty()) categoryCache_[key] = folder;
    return folder;
}

bool RecoverWriter::LandedInside(const core::UniqueHandle& file, const KnownFolder& folder) const {
    const std::wstring fileFinal = PlainPathOfHandle(file);
    std::wstring targetFinal = finalTarget_;
    if (targetFinal.empty()) return false;
    if (!core::IsPathSeparator(targetFinal.back())) targetFinal += core::PreferredSeparator();
    if (fileFinal.size() <= targetFinal.size() || !core::PathTextStartsWith(fileFinal, targetFinal)) return false;
    return folder.finalPath.empty() || core::SamePathText(core::ParentPath(fileFinal), folder.finalPath);
}

core::UniqueHandle RecoverWriter::CreateOutput(const index::EntryInfo& entry, const std::wstring& folder,
                                               const KnownFolder& known, std::wstring& path, RecoverItem& item,
                                               RecoverReport& report, bool& goOn) {
    namespace acc = platform::access;
    for (int attempt = 0; attempt < kCreateTries; ++attempt) {
        path = BuildOutputPath(folder, L"", entry.name);
        if (path.empty() || !IsInsideFolder(fullTarget_, path)) {
            Fail(item, RecoverStatus::Failed, ErrorCode::write_error, err::kFilenameExcedRange);
            return {};
        }
        platform::NativeHandle raw = platform::EmptyNativeHandle();
        bool created = false;
        const std::uint32_t status =
            platform::OpenFileBelowFolder(known.handle.Get(), path, core::FileNamePart(path), acc::kGenericWrite | acc::kDelete,
                                          0, acc::kCreateNew, false, raw, created);
        if (status == err::kSuccess) return core::UniqueHandle(raw);
        // The name was taken since it was chosen: choose again.
        if (status == err::kFileExists || status == err::kAlreadyExists) continue;
        if (status == err::kDiskFull) {
            report.result = Result::Error(ErrorCode::out_of_space, status);
            goOn = false;
            Fail(item, RecoverStatus::Failed, ErrorCode::out_of_space, status);
            return {};
        }
        Fail(item, RecoverStatus::Failed, ErrorCode::write_error, status);
        return {};
    }
    Fail(item, RecoverStatus::Failed, ErrorCode::write_error, err::kFileExists);
    return {};
}

void RecoverWriter::WriteFile(const index::EntryInfo& entry, RecoverItem& item, RecoverReport& report, bool& goOn) {
    index::IEntryOpener* opener = index_.Opener(entry.openerId);
    std::unique_ptr<ByteSource> source = opener != nullptr ? opener->Open(entry.key) : nullptr;
    if (!source) return Fail(item, RecoverStatus::Failed, ErrorCode::not_found, 0);

    lastError_ = 0;
    const std::wstring folder = entry.state == index::EntryState::kCarved
                                    ? CategoryFolderName(entry.formatId, entry.categoryHint)
                                    : OutputFolderOf(entry.parent);
    const KnownFolder* known = folder.empty() ? nullptr : Known(folder);
    if (known == nullptr) return Fail(item, RecoverStatus::Failed, ErrorCode::write_error, lastError_);

    std::wstring path;
    const core::UniqueHandle file = CreateOutput(entry, folder, *known, path, item, report, goOn);
    if (!file.IsValid()) return;
    if (!LandedInside(file, *known)) {
        Discard(file, *known, path);
        return Fail(item, RecoverStatus::Failed, ErrorCode::access_denied, err::kAccessDenied);
    }

    const std::uint64_t size = source->Size();
    std::uint64_t done = 0;
    bool delivered = false;
    bool undelivered = false;
    while (done < size) {
        if (Cancelled()) {
            Discard(file, *known, path);
            Fail(item, RecoverStatus::Cancelled, ErrorCode::cancelled, 0);
            report.result = Result::Cancelled();
            goOn = false;
            return;
        }
        const std::uint64_t n = std::min<std::uint64_t>(size - done, buffer_.size());
        const ReadResult read = source->ReadAt(done, buffer_.data(), n);
        item.zeroFilled = AddCount(item.zeroFilled, read.zeroFilledSectors);
        if (read.status != 0 && read.status != io::kStatusEndOfData && read.zeroFilledSectors == 0) {
            Discard(file, *known, path);
            return Fail(item, RecoverStatus::Failed,
                        IsDeviceGone(read.status) ? ErrorCode::device_removed : ErrorCode::read_error, read.status);
        }
        // The end of the data reached inside the entry's size: those bytes were never delivered.
        // Whether any of the block was is told by its first byte alone.
        if (read.status == io::kStatusEndOfData) {
            undelivered = true;
            std::uint8_t first = 0;
            if (!delivered && source->ReadAt(done, &first, 1).status != io::kStatusEndOfData) delivered = true;
        } else {
            delivered = true;
        }
        const std::uint32_t written = platform::WriteNativeHandle(file.Get(), buffer_.data(), n);
        if (written != err::kSuccess) {
            Discard(file, *known, path);
            if (IsDiskFull(written)) {
                report.result = Result::Error(ErrorCode::out_of_space, written);
                goOn = false;
                return Fail(item, RecoverStatus::Failed, ErrorCode::out_of_space, written);
            }
            return Fail(item, RecoverStatus::Failed, ErrorCode::write_error, written);
        }
        bytesDone_ += n;
        done += n;
        ReportProgress(false, entry.name);
    }
    if (undelivered && !delivered) {
        Discard(file, *known, path);
        return Fail(item, RecoverStatus::Failed, ErrorCode::read_error, io::kStatusEndOfData);
    }
    if (options_.keepFileDates && (entry.modified != 0 || entry.created != 0)) {
        static_cast<void>(platform::SetHandleFileTimes(file.Get(), entry.created, entry.modified));
    }
    item.bytes = size;
    item.outputPath = path;
    item.status = item.zeroFilled != 0 || undelivered ? RecoverStatus::RecoveredWithGaps : RecoverStatus::Recovered;
    item.result = Result::Ok();
}

bool RecoverWriter::RecoverOne(const index::EntryInfo& entry, RecoverReport& report) {
    RecoverItem item;
    item.entry = entry.index;
    if (entry.size == 0 && options_.skipEmptyFiles) {
        item.status = RecoverStatus::Skipped;
        ++report.skipped;
        report.items.push_back(std::move(item));
        return true;
    }
    bool goOn = true;
    WriteFile(entry, item, report, goOn);
    if (item.status == RecoverStatus::Recovered || item.status == RecoverStatus::RecoveredWithGaps) ++report.recovered;
    if (item.status == RecoverStatus::Failed) ++report.failed;
    ++filesDone_;
    report.bytesWritten += item.bytes;
    report.zeroFilled += item.zeroFilled;
    report.items.push_back(std::move(item));
    ReportProgress(true, entry.name);
    return goOn;
}

void RecoverWriter::ReportProgress(bool forced, const std::wstring& label) {
    if (!progress_) return;
    const std::uint64_t now = platform::TickCount64();
    if (!forced && reported_ && now - lastReport_ < core::kProgressIntervalMs) return;
    reported_ = true;
    lastReport_ = now;
    core::Progress report;
    report.fraction = expectedBytes_ == 0
                          ? -1.0
                          : std::min(1.0, static_cast<double>(bytesDone_) / static_cast<double>(expectedBytes_));
    report.label = label;
    report.bytesDone = bytesDone_;
    report.itemsDone = filesDone_;
    progress_(report);
}

}  // namespace velmora::engine::recover
