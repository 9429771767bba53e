#include "engine/recover/recover_writer.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <utility>

#include "core/path.h"
#include "core/text.h"
#include "engine/index/upper_case_table.h"
#include "engine/recover/recovered_names.h"
#include "platform/access_rights.h"
#include "platform/folders.h"
#include "platform/output_files.h"
#include "platform/protected_fs.h"
#include "platform/system.h"
#include "platform/win32_errors.h"

namespace velmora::engine::recover {
namespace {

namespace err = platform::win32err;

constexpr std::size_t kBufferBytes = 4 * 1024 * 1024;
// Files up to this size are copied by a few threads side by side: most files of a volume are
// small, and their cost is the calls around the bytes, which overlap well. Larger ones are
// copied by the run's own thread, one at a time, so that a full disk or a cancel stops the run
// at the file it meets.
constexpr std::uint64_t kSharedCopyBytes = 1024 * 1024;
// Where the target has said it has room for all the bytes, files of a few megabytes (libraries,
// fonts, archives) are copied side by side too: one at a time they took over half the time of
// writing some 480 files carved from an image of installed files. A target that fills up anyway
// then fails the files in flight, as for small ones.
constexpr std::uint64_t kThreadedFileBytesWithRoom = 8 * kSharedCopyBytes;
constexpr std::size_t kCopyThreads = 4;
constexpr std::size_t kChainLimit = 65536;
constexpr int kFolderNameTries = 1000;
constexpr std::uint32_t kHandleDiskFull = 39;  // ERROR_HANDLE_DISK_FULL

bool IsDeviceGone(std::uint32_t status) {
    return status == err::kNotReady || status == err::kDevNotExist || status == err::kNoSuchDevice ||
           status == err::kDeviceNotConnected;
}

// What a written file is: not whole where its reader said so, where its source served zeros in
// place of data it could not find (`madeUp`: the listing may not have known, or the session was
// stored before it could), or where fewer bytes were served than the index lists (a session
// stored before readers held sizes); perhaps short where the reader could not tell, else whole,
// with gaps where sectors could not be read. Carved files' kinds speak of bad sectors met while
// carving, which the read just counted again.
RecoverStatus WrittenStatus(const index::EntryInfo& entry, std::uint64_t written, bool gaps, bool madeUp) {
    const bool imported = entry.state != index::EntryState::kCarved;
    if ((imported && entry.kind >= index::EntryKind::kPartial) || madeUp || written < entry.size) {
        return RecoverStatus::RecoveredPartial;
    }
    if ((entry.hintFlags & index::EntryHint::kMayBeShort) != 0) return RecoverStatus::RecoveredMayBeShort;
    return gaps ? RecoverStatus::RecoveredWithGaps : RecoverStatus::Recovered;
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
                             std::uint64_t expectedBytes, bool roomForAll)
    : index_(index), options_(options), cancel_(cancel), progress_(progress), carvedFormats_(carvedFormats),
      fullTarget_(std::move(fullTarget)), finalTarget_(target.finalPath), expectedBytes_(expectedBytes),
      threadedFileBytes_(roomForAll ? kThreadedFileBytesWithRoom : kSharedCopyBytes), buffer_(kBufferBytes) {
    known_.emplace(fullTarget_, std::move(target));
}

KnownFolder* RecoverWriter::Known(const std::wstring& folder) {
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

bool RecoverWriter::StillInPlace(const KnownFolder& folder) const {
    const std::wstring now = PlainPathOfHandle(folder.handle);
    if (now.empty() || finalTarget_.empty() || !core::SamePathText(now, folder.finalPath)) return false;
    if (core::SamePathText(now, finalTarget_)) return true;
    std::wstring targetFinal = finalTarget_;
    if (!core::IsPathSeparator(targetFinal.back())) targetFinal += core::PreferredSeparator();
    return now.size() > targetFinal.size() && core::PathTextStartsWith(now, targetFinal);
}

bool RecoverWriter::LandedInside(const core::UniqueHandle& file, const KnownFolder& folder) const {
    const std::wstring fileFinal = PlainPathOfHandle(file);
    std::wstring targetFinal = finalTarget_;
    if (targetFinal.empty()) return false;
    if (!core::IsPathSeparator(targetFinal.back())) targetFinal += core::PreferredSeparator();
    if (fileFinal.size() <= targetFinal.size() || !core::PathTextStartsWith(fileFinal, targetFinal)) return false;
    return folder.finalPath.empty() || core::SamePathText(core::ParentPath(fileFinal), folder.finalPath);
}

// Names are planned on the run's thread in the order of the files, as if the folders held only
// what this run writes: a name planned once is not planned again in that folder, the next file
// with it gets the next number. Files are then made by the copying threads with those names; a
// name found taken on disk (a file from before) is numbered further there, past every planned one.
namespace {

std::uint64_t NameHash(const std::wstring& name) {
    const bool fold = platform::PathNamesIgnoreCase();
    std::uint64_t hash = 0xcbf29ce484222325ull;
    for (const wchar_t c : name) {
        std::uint32_t unit = static_cast<std::uint32_t>(c);
        if (fold && unit < 0x10000) unit = UpperCaseUnit(static_cast<char16_t>(unit));
        hash = (hash ^ unit) * 0x100000001b3ull;
    }
    return hash;
}

// The first number from `from` on whose variant of `safe` is not planned yet; it is planned now.
int PlanNumber(NamePlan& plan, const std::wstring& safe, int from) {
    std::lock_guard lock(plan.lock);
    for (int n = from; n <= kNumberingLimit; ++n) {
        if (plan.taken.insert(NameHash(NameVariant(safe, n))).second) return n;
    }
    return kNumberingLimit + 1;
}

}  // namespace

struct RecoverWriter::CopyJob {
    index::EntryInfo entry;
    std::wstring folder;  // the output folder's path
    KnownFolder* known = nullptr;
    NamePlan* plan = nullptr;
    std::wstring safe;  // the sanitised name
    int number = 1;     // the planned variant of it
    std::unique_ptr<ByteSource> source;
    // All of the file's bytes, read with its neighbours in one go (see CopyThreads::ReadNeighbours).
    const std::uint8_t* bytes = nullptr;
    core::UniqueHandle file;
    std::wstring path;
    RecoverItem item;
    std::size_t slot = 0;
};

void RecoverWriter::OpenSource(CopyJob& job) {
    index::IEntryOpener* opener = index_.Opener(job.entry.openerId);
    job.source = opener != nullptr ? opener->Open(job.entry.key) : nullptr;
}

// Opens the entry's data (unless open already) and makes its file under the planned name
// (numbered further where a file from before holds it), checked where it landed unless the
// folder's handle made it.
bool RecoverWriter::Create(CopyJob& job, bool& diskFull) {
    namespace acc = platform::access;
    if (!job.source) OpenSource(job);
    if (!job.source) {
        Fail(job.item, RecoverStatus::Failed, ErrorCode::not_found, 0);
        return false;
    }
    // The folder lies inside the target (checked when it was made or adopted) and a sanitised
    // name is one plain component, so the path does too. A taken name is found by the exclusive
    // create itself, which never follows a link: no look-up before it.
    while (job.number <= kNumberingLimit) {
        // The path of the planned name was made on the run's thread; a renumbered one here.
        if (job.path.empty()) job.path = core::JoinPath(job.folder, NameVariant(job.safe, job.number));
        if (job.path.size() > kPathLimit) break;
        const std::wstring_view leaf = core::FileNamePart(job.path);
        platform::NativeHandle raw = platform::EmptyNativeHandle();
        bool created = false;
        const std::uint32_t status = platform::OpenFileBelowFolder(job.known->handle.Get(), job.path, leaf,
                                                                   acc::kGenericWrite | acc::kDelete, 0,
                                                                   acc::kCreateNew, false, raw, created);
        if (status == err::kSuccess) {
            job.file = core::UniqueHandle(raw);
            if (!platform::CreatesThroughOpenFolder() && !LandedInside(job.file, *job.known)) {
                Discard(job.file, *job.known, job.path);
                Fail(job.item, RecoverStatus::Failed, ErrorCode::access_denied, err::kAccessDenied);
                return false;
            }
            return true;
        }
        if (status == err::kFileExists || status == err::kAlreadyExists) {
            job.number = PlanNumber(*job.plan, job.safe, job.number + 1);
            job.path.clear();
            continue;
        }
        if (IsDiskFull(status)) {
            diskFull = true;
            Fail(job.item, RecoverStatus::Failed, ErrorCode::out_of_space, status);
            return false;
        }
        Fail(job.item, RecoverStatus::Failed, ErrorCode::write_error, status);
        return false;
    }
    Fail(job.item, RecoverStatus::Failed, ErrorCode::write_error, err::kFilenameExcedRange);
    return false;
}

// A few threads that make and copy small files while the run's thread walks the selection and
// plans names. Files go over in batches: handing each over alone would cost more than copying it.
class RecoverWriter::CopyThreads {
public:
    using Batch = std::vector<std::unique_ptr<CopyJob>>;

    CopyThreads(RecoverWriter& writer, std::size_t count) : writer_(writer) {
        for (std::size_t i = 0; i < count; ++i) threads_.emplace_back([this] { Work(); });
    }
    ~CopyThreads() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        for (std::thread& thread : threads_) thread.join();
    }
    CopyThreads(const CopyThreads&) = delete;
    CopyThreads& operator=(const CopyThreads&) = delete;

    // Adds a job to the batch being gathered; a full batch is handed over, waiting while the
    // threads have enough to do and reporting progress meanwhile.
    void Add(std::unique_ptr<CopyJob> job, std::uint64_t bytes, const std::function<void()>& meanwhile) {
        gathering_.push_back(std::move(job));
        gatheredBytes_ += bytes;
        if (gathering_.size() >= kBatchJobs || gatheredBytes_ >= kSharedCopyBytes) Hand(meanwhile);
    }
    // Waits until every job added is done, reporting progress meanwhile.
    void WaitIdle(const std::function<void()>& meanwhile) {
        Hand(meanwhile);
        std::unique_lock lock(mutex_);
        while (!queue_.empty() || busy_ != 0) {
            idle_.wait_for(lock, std::chrono::milliseconds(core::kProgressIntervalMs));
            lock.unlock();
            meanwhile();
            lock.lock();
        }
    }
    [[nodiscard]] Batch TakeFinished() {
        std::lock_guard lock(mutex_);
        return std::exchange(finished_, {});
    }
    [[nodiscard]] bool DiskFull() const { return diskFull_.load(); }

private:
    static constexpr std::size_t kBatchJobs = 32;
    static constexpr std::size_t kQueuedBatches = 8;
    // Files further apart than this are read each by itself: the bytes between are read for nothing.
    static constexpr std::uint64_t kNeighbourGap = 64 * 1024;

    void Hand(const std::function<void()>& meanwhile) {
        if (gathering_.empty()) return;
        std::unique_lock lock(mutex_);
        while (queue_.size() >= kQueuedBatches) {
            room_.wait_for(lock, std::chrono::milliseconds(core::kProgressIntervalMs));
            lock.unlock();
            meanwhile();
            lock.lock();
        }
        queue_.push_back(std::exchange(gathering_, {}));
        gatheredBytes_ = 0;
        lock.unlock();
        wake_.notify_one();
    }

    // From batch[first] on, the files whose bytes are stored in one piece each, one after the
    // other on one device with small gaps between them, are read in one go into `span`: each
    // then only writes its part. A read that is not clean is dropped: each file then reads its
    // own bytes, and its gaps and errors are its own as before. Answers the job after the run.
    std::size_t ReadNeighbours(Batch& batch, std::size_t first, CopyBuffer& span) {
        io::BlockDevice* device = nullptr;
        std::uint64_t start = 0;
        std::uint64_t end = 0;
        std::size_t next = first;
        for (; next < batch.size(); ++next) {
            CopyJob& job = *batch[next];
            if (!job.source) writer_.OpenSource(job);
            io::BlockDevice* on = nullptr;
            std::uint64_t at = 0;
            if (!job.source || !job.source->StoredInOnePiece(on, at)) break;
            const std::uint64_t size = job.source->Size();
            if (next == first) {
                device = on;
                start = at;
            } else if (on != device || at < end || at - end > kNeighbourGap || at - start > span.size() ||
                       size > span.size() - (at - start)) {
                break;
            }
            end = at + size;
        }
        if (next - first < 2) return first + 1;
        const io::ReadResult read = device->ReadTolerant(start, span.data(), end - start);
        if (read.status != 0 || read.zeroFilledSectors != 0) return next;
        for (std::size_t i = first; i < next; ++i) {
            io::BlockDevice* on = nullptr;
            std::uint64_t at = 0;
            static_cast<void>(batch[i]->source->StoredInOnePiece(on, at));
            batch[i]->bytes = span.data() + (at - start);
        }
        return next;
    }

    void Work() {
        CopyBuffer buffer(static_cast<std::size_t>(kSharedCopyBytes));
        CopyBuffer span(static_cast<std::size_t>(kSharedCopyBytes));
        std::unique_lock lock(mutex_);
        while (true) {
            wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            if (queue_.empty()) return;
            Batch batch = std::move(queue_.front());
            queue_.pop_front();
            ++busy_;
            lock.unlock();
            room_.notify_one();
            std::size_t spanEnd = 0;  // the jobs before it were read with their neighbours (or tried)
            for (std::size_t i = 0; i < batch.size(); ++i) {
                auto& job = batch[i];
                bool diskFull = false;
                // After a full disk or a cancel nothing more is made.
                if (diskFull_.load()) {
                    Fail(job->item, RecoverStatus::Failed, ErrorCode::out_of_space, err::kDiskFull);
                } else if (writer_.Cancelled()) {
                    Fail(job->item, RecoverStatus::Cancelled, ErrorCode::cancelled, 0);
                } else {
                    if (i >= spanEnd) spanEnd = ReadNeighbours(batch, i, span);
                    if (writer_.Create(*job, diskFull)) writer_.Copy(*job, buffer, diskFull);
                }
                job->source.reset();
                job->bytes = nullptr;
                job->file = core::UniqueHandle();
                writer_.filesDone_.fetch_add(1, std::memory_order_relaxed);
                if (diskFull) diskFull_.store(true);
            }
            lock.lock();
            for (auto& job : batch) finished_.push_back(std::move(job));
            --busy_;
            if (queue_.empty() && busy_ == 0) idle_.notify_all();
        }
    }

    RecoverWriter& writer_;
    Batch gathering_;  // the run's thread only
    std::uint64_t gatheredBytes_ = 0;
    std::mutex mutex_;
    std::condition_variable wake_, room_, idle_;
    std::deque<Batch> queue_;
    Batch finished_;
    std::size_t busy_ = 0;
    bool stopping_ = false;
    std::atomic<bool> diskFull_{false};
    std::vector<std::thread> threads_;
};

RecoverWriter::~RecoverWriter() {
    // The threads go first: they use the folders, the plans and the counters.
    threads_.reset();
}

void RecoverWriter::Copy(CopyJob& job, CopyBuffer& buffer, bool& diskFull) {
    RecoverItem& item = job.item;
    ByteSource& source = *job.source;
    const KnownFolder& known = *job.known;
    const std::uint64_t size = source.Size();
    std::uint64_t done = 0;
    bool delivered = false;
    bool undelivered = false;
    // False with the file discarded and the item failed.
    const auto write = [&](const std::uint8_t* bytes, std::uint64_t n) {
        const std::uint32_t written = platform::WriteNativeHandle(job.file.Get(), bytes, n);
        if (written == err::kSuccess) {
            bytesDone_.fetch_add(n, std::memory_order_relaxed);
            done += n;
            return true;
        }
        Discard(job.file, known, job.path);
        if (IsDiskFull(written)) {
            diskFull = true;
            Fail(item, RecoverStatus::Failed, ErrorCode::out_of_space, written);
        } else {
            Fail(item, RecoverStatus::Failed, ErrorCode::write_error, written);
        }
        return false;
    };
    // Read with its neighbours, clean: all its bytes at hand.
    if (job.bytes != nullptr && size != 0) {
        if (!write(job.bytes, size)) return;
        delivered = true;
    }
    while (done < size) {
        if (Cancelled()) {
            Discard(job.file, known, job.path);
            return Fail(item, RecoverStatus::Cancelled, ErrorCode::cancelled, 0);
        }
        const std::uint64_t n = std::min<std::uint64_t>(size - done, buffer.size());
        // Stored bytes go from the source to the file inside the OS where it can; what it cannot
        // copy so (made bytes, known bad ranges, a failing read) is read and written below.
        if (kernelCopy_.load(std::memory_order_relaxed)) {
            std::uint64_t copied = 0;
            const std::uint32_t status = source.CopyOut(done, n, job.file.Get(), copied);
            if (status == io::kStatusCopyNotSupported) kernelCopy_.store(false, std::memory_order_relaxed);
            if (copied != 0) {
                delivered = true;
                bytesDone_.fetch_add(copied, std::memory_order_relaxed);
                done += copied;
                continue;
            }
        }
        const ReadResult read = source.ReadAt(done, buffer.data(), n);
        item.zeroFilled = AddCount(item.zeroFilled, read.zeroFilledSectors);
        if (read.status != 0 && read.status != io::kStatusEndOfData && read.zeroFilledSectors == 0) {
            Discard(job.file, known, job.path);
            return Fail(item, RecoverStatus::Failed,
                        IsDeviceGone(read.status) ? ErrorCode::device_removed : ErrorCode::read_error, read.status);
        }
        // The end of the data reached inside the entry's size: those bytes were never delivered.
        // Whether any of the block was is told by its first byte alone.
        if (read.status == io::kStatusEndOfData) {
            undelivered = true;
            std::uint8_t first = 0;
            if (!delivered && source.ReadAt(done, &first, 1).status != io::kStatusEndOfData) delivered = true;
        } else {
            delivered = true;
        }
        if (!write(buffer.data(), n)) return;
    }
    if (undelivered && !delivered) {
        Discard(job.file, known, job.path);
        return Fail(item, RecoverStatus::Failed, ErrorCode::read_error, io::kStatusEndOfData);
    }
    if (options_.keepFileDates && (job.entry.modified != 0 || job.entry.created != 0)) {
        static_cast<void>(platform::SetHandleFileTimes(job.file.Get(), job.entry.created, job.entry.modified));
    }
    item.bytes = size;
    item.outputPath = std::move(job.path);
    item.status = WrittenStatus(job.entry, size, item.zeroFilled != 0 || undelivered, source.MadeUpBytes() != 0);
    item.result = Result::Ok();
}

void RecoverWriter::Tally(RecoverItem item, std::size_t slot, RecoverReport& report) {
    if (IsRecovered(item.status)) ++report.recovered;
    if (item.status == RecoverStatus::Failed) ++report.failed;
    report.bytesWritten += item.bytes;
    report.zeroFilled += item.zeroFilled;
    if (item.status == RecoverStatus::Failed && item.result.code == ErrorCode::out_of_space && report.result.ok()) {
        report.result = item.result;
    }
    if (item.status == RecoverStatus::Cancelled && report.result.ok()) report.result = Result::Cancelled();
    report.items[slot] = std::move(item);
}

void RecoverWriter::CollectFinished(RecoverReport& report) {
    if (!threads_) return;
    for (auto& job : threads_->TakeFinished()) Tally(std::move(job->item), job->slot, report);
}

void RecoverWriter::Finish(RecoverReport& report) {
    if (!threads_) return;
    threads_->WaitIdle([this] { ReportProgress(false, lastLabel_); });
    CollectFinished(report);
    ReportProgress(true, lastLabel_);
}

// The output folder of the entry, its known folder and its name plan; false with the item
// failed when the folder cannot be made or is no longer in place.
bool RecoverWriter::PlaceJob(CopyJob& job) {
    const index::EntryInfo& entry = job.entry;
    const bool carved = entry.state == index::EntryState::kCarved;
    // A folder's files come one after the other: the folder of the last file is kept at hand.
    if (carved || entry.parent != lastParent_ || lastKnown_ == nullptr) {
        lastError_ = 0;
        lastFolder_ = carved ? CategoryFolderName(entry.formatId, entry.categoryHint) : OutputFolderOf(entry.parent);
        lastKnown_ = lastFolder_.empty() ? nullptr : Known(lastFolder_);
        lastParent_ = carved ? index::kNoEntry : entry.parent;
        if (lastKnown_ == nullptr) {
            lastParent_ = index::kNoEntry;
            Fail(job.item, RecoverStatus::Failed, ErrorCode::write_error, lastError_);
            return false;
        }
    }
    KnownFolder* known = lastKnown_;
    // Where files are made through the folder's open handle, every file made lands in it: the
    // folder is checked to be in place once for each run of files made in it one after the other.
    // Elsewhere each file is checked where it landed.
    if (platform::CreatesThroughOpenFolder() && inPlace_ != known) {
        inPlace_ = nullptr;
        if (!StillInPlace(*known)) {
            Fail(job.item, RecoverStatus::Failed, ErrorCode::access_denied, err::kAccessDenied);
            return false;
        }
        inPlace_ = known;
    }
    if (!known->names) known->names = std::make_unique<NamePlan>();
    job.folder = lastFolder_;
    job.known = known;
    job.plan = known->names.get();
    job.safe = SanitizeNameComponent(entry.name);
    job.number = PlanNumber(*job.plan, job.safe, 1);
    job.path = core::JoinPath(job.folder, NameVariant(job.safe, job.number));
    return true;
}

bool RecoverWriter::RecoverOne(const index::EntryInfo& entry, RecoverReport& report) {
    auto job = std::make_unique<CopyJob>();
    job->entry = entry;
    job->item.entry = entry.index;
    job->slot = report.items.size();
    report.items.emplace_back();
    lastLabel_ = entry.name;
    if (entry.size == 0 && options_.skipEmptyFiles) {
        job->item.status = RecoverStatus::Skipped;
        ++report.skipped;
        report.items[job->slot] = std::move(job->item);
        return true;
    }
    if (!PlaceJob(*job)) {
        filesDone_.fetch_add(1, std::memory_order_relaxed);
        Tally(std::move(job->item), job->slot, report);
        ReportProgress(true, entry.name);
        return true;
    }
    if (entry.size <= threadedFileBytes_) {
        if (!threads_) threads_ = std::make_unique<CopyThreads>(*this, kCopyThreads);
        threads_->Add(std::move(job), entry.size, [&] { ReportProgress(false, entry.name); });
        CollectFinished(report);
        ReportProgress(false, entry.name);
        return !threads_->DiskFull() && report.result.ok();
    }
    // A large file: made and copied here, after the small ones before it, so that a full disk or
    // a cancel stops the run at it.
    Finish(report);
    if (!report.result.ok()) {
        report.items.pop_back();
        return false;
    }
    bool diskFull = false;
    if (Create(*job, diskFull)) Copy(*job, buffer_, diskFull);
    job->source.reset();
    job->file = core::UniqueHandle();
    filesDone_.fetch_add(1, std::memory_order_relaxed);
    const bool cancelled = job->item.status == RecoverStatus::Cancelled;
    Tally(std::move(job->item), job->slot, report);
    ReportProgress(true, entry.name);
    return !diskFull && !cancelled;
}

void RecoverWriter::LeaveOut(const index::EntryInfo& entry, RecoverReport& report) {
    RecoverItem item;
    item.entry = entry.index;
    Fail(item, RecoverStatus::Failed, ErrorCode::out_of_space, err::kDiskFull);
    report.items.push_back(std::move(item));
    ++report.failed;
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
    report.bytesTotal = expectedBytes_;
    progress_(report);
}

}  // namespace velmora::engine::recover
