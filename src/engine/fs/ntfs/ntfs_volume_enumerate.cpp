// The enumeration: every file record in MFT order, named from its $FILE_NAME attributes and
// linked to its parent by parent reference and sequence number. Parents not read yet are
// resolved at the end from the same per-record facts.
#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "core/engine_log.h"
#include "engine/fs/deleted_claims.h"
#include "engine/fs/ntfs/ntfs_volume.h"
#include "engine/fs/ntfs/run_reader.h"
#include "platform/system.h"

namespace velmora::engine::fs::ntfs {
namespace {

constexpr std::uint64_t kChunkBytes = 1 << 20;
constexpr std::uint64_t kPiecesPerStep = 4;
// The caller's thread, which places and hands on every record, is the slower side: two threads
// parsing ahead keep it busy, more only cost memory and wake-ups.
constexpr unsigned kMaxParseThreads = 2;
constexpr std::size_t kBatchEntries = 4096;
constexpr std::uint64_t kMaxBudget = 0x4000000;  // 64 MiB of attribute lists and their records
constexpr std::uint64_t kBudgetRecordsPerRecord = 16;
constexpr std::size_t kDeferredPerCancelPoll = 1000;
constexpr std::size_t kMaxHeldDeleted = 262144;
constexpr std::uint32_t kRootRecord = 5;
constexpr std::uint32_t kFirstUserRecord = 16;
constexpr std::uint32_t kMaxUnreadableLines = 64;

constexpr std::uint32_t kAttributeDirectory = 0x10;
constexpr std::uint32_t kAttributeReparseAndCompressed = 0xC00;
constexpr std::uint32_t kEnumerateAttributeEncrypted = 0x4000;

// Per-record facts the parent checks need.
namespace TableBit {
inline constexpr std::uint8_t kParsed = 1;
inline constexpr std::uint8_t kInUse = 2;
inline constexpr std::uint8_t kDirectory = 4;
inline constexpr std::uint8_t kSystem = 8;
// A name of the record waits for its parent until the end, and children of such a directory
// wait for it: whether that parent is listed at all is known only then.
inline constexpr std::uint8_t kPending = 16;
inline constexpr std::uint8_t kListed = 32;  // some name was handed over while reading
// Set at the end: whether a pending directory is listed under any name.
inline constexpr std::uint8_t kFateKnown = 64;
inline constexpr std::uint8_t kDropped = 128;
}  // namespace TableBit

// A deleted stream's entry says only whether its size was held; its verdict is Assess's.
Recoverability HeldVerdict(const DataStream& stream) {
    return stream.sizeHeld ? Recoverability::Partial : Recoverability::Recoverable;
}

struct TableEntry {
    std::uint16_t sequence = 0;
    std::uint8_t bits = 0;

    [[nodiscard]] bool IsParsedDirectory() const {
        return (bits & (TableBit::kParsed | TableBit::kDirectory)) == (TableBit::kParsed | TableBit::kDirectory);
    }
};

// One listed name of a record and the folder it is in.
struct NameGroup {
    std::uint64_t parentReference = 0;
    const FileNameEntry* name = nullptr;
};

enum class ParentCheck { Placed, Orphan, UnderSystem };

// Whether a parent reference (record, sequence) still names the directory the table knows: the
// same sequence, or one behind for a directory freed since. A record reused for something else
// leaves the child an orphan; children of system directories ($Extend) are not listed.
ParentCheck CheckParent(const TableEntry& p, std::uint64_t parentRecord, std::uint16_t parentSequence, FileId& parent) {
    parent = kNoFileId;
    if (!p.IsParsedDirectory()) return ParentCheck::Orphan;
    if ((p.bits & TableBit::kSystem) != 0) return ParentCheck::UnderSystem;
    const bool sameSequence = parentSequence == p.sequence;
    const bool freedSince = (p.bits & TableBit::kInUse) == 0 && parentSequence == PreviousSequence(p.sequence);
    if (!sameSequence && !freedSince) return ParentCheck::Orphan;
    parent = MakeFileId(static_cast<std::uint32_t>(parentRecord), p.sequence, 0);
    return ParentCheck::Placed;
}

bool IsKnownNamespace(std::uint8_t nameSpace) { return nameSpace <= FileNamespace::kWin32AndDos; }

bool HasName(const std::vector<NameGroup>& groups, const FileNameEntry& name) {
    return std::any_of(groups.begin(), groups.end(), [&](const NameGroup& g) {
        return g.parentReference == name.parentReference && g.name->name == name.name;
    });
}

// Every name is an entry of its own (hard links may share a folder), except a DOS 8.3 alias:
// it only shadows the long name it was made for, so it names the file only when no long name
// exists at all.
void GroupNames(const std::vector<FileNameEntry>& names, std::vector<NameGroup>& groups) {
    groups.clear();
    for (const auto& name : names) {
        if (name.name.empty() || !IsKnownNamespace(name.nameSpace) || name.nameSpace == FileNamespace::kDos) continue;
        if (!HasName(groups, name)) groups.push_back({name.parentReference, &name});
    }
    if (!groups.empty()) return;
    for (const auto& name : names) {
        if (name.name.empty() || name.nameSpace != FileNamespace::kDos) continue;
        if (!HasName(groups, name)) groups.push_back({name.parentReference, &name});
    }
}

bool IsHiddenStream(const std::wstring& name) {
    return name == L"Zone.Identifier" || name == L"SmartScreen" || name == kWofStreamName;
}

}  // namespace

// An entry whose parent record comes later in the MFT, or whose parent waits itself.
struct NtfsVolume::DeferredEntry {
    FsEntry entry;
    std::uint64_t parentRecord = 0;
    std::uint16_t parentSequence = 0;
    std::uint32_t child = 0;
};

struct NtfsVolume::EnumerationState {
    IFsEntrySink& sink;
    const core::CancelToken& cancel;
    const FsProgressCallback& progress;
    std::shared_ptr<PagedClusterMap> map;
    std::vector<TableEntry> table;
    std::vector<FsEntry> batch;
    std::vector<DeferredEntry> deferred;
    // Deleted files wait until every record was read: only then is known which of them a later
    // file, deleted too, has written over.
    DeletedClaims claims;
    std::vector<FsEntry> heldDeleted;
    std::vector<NameGroup> groups;  // of the record at hand, kept for the next
    std::uint64_t budget = kMaxBudget;
    core::ProgressThrottle throttle;
    std::uint64_t unreadableRecords = 0;
    std::uint32_t unreadableLines = 0;

    void Emit(FsEntry entry) {
        if (entry.deleted != 0 && entry.isDirectory == 0) {
            heldDeleted.push_back(std::move(entry));
            return;
        }
        batch.push_back(std::move(entry));
        if (batch.size() >= kBatchEntries) Flush();
    }
    void Flush() {
        if (batch.empty()) return;
        // Copied by the sink, not moved: the names were made on the parsing threads, and are best
        // freed there (measured: moving them costs a thousand page faults more per 100,000).
        sink.OnEntries(batch);
        batch.clear();
    }
};

Result NtfsVolume::Enumerate(IFsEntrySink& sink, const core::CancelToken& cancel, const FsProgressCallback& progress) {
    try {
        EnumerationState state{.sink = sink, .cancel = cancel, .progress = progress, .map = ClusterMap()};
        if (state.map && state.map->Valid() && state.map->GetCounts().pagesUncounted != 0) {
            for (std::uint64_t page = 0; page < state.map->PageCount(); ++page) {
                if (cancel.IsCancelled()) return Result::Cancelled();
                (void)state.map->PageBits(page);
            }
        }
        if (state.map) UpdateFreeClusters(*state.map);
        state.table.reserve(std::min<std::uint32_t>(recordCount_, 0x100000));
        state.batch.reserve(kBatchEntries);

        const Result read = ReadMftChunks(state);
        if (!read.ok()) return read;
        const Result deferred = ResolveDeferred(state);
        if (!deferred.ok()) return deferred;
        ReleaseDeleted(state);
        state.Flush();
        if (state.unreadableRecords != 0)
            EngineLog(EngineLogLevel::Warn, L"ntfs: " + std::to_wstring(state.unreadableRecords) +
                                                L" MFT record(s) lie on unreadable sectors and were skipped");
        return Result::Ok();
    } catch (...) {
        return Result::Error(ErrorCode::internal);
    }
}

// One record after the part of its work that needs nothing but its own bytes.
struct NtfsVolume::ParsedRecord {
    std::uint8_t fixup = FixupStatus::kMalformed;
    bool parsed = false;  // a usable base record, parsed
    MftRecord record;
};

struct NtfsVolume::MftChunk {
    std::uint64_t first = 0;
    std::uint64_t count = 0;
    io::ReadResult read;
    std::vector<std::uint8_t> bytes;
    std::vector<ParsedRecord> records;
    bool failed = false;  // parsing threw (out of memory)
};

// Chunks read and parsed ahead by a few threads while the caller's thread hands them on in
// order: reading and parsing records is most of a listing's work, and needs nothing from the
// records before. Each chunk has a slot of its own in a small ring; a thread takes the next
// chunk and waits until its slot has been handed on.
class NtfsVolume::ChunkPipeline {
public:
    ChunkPipeline(const NtfsVolume& volume, std::uint64_t chunkCount, unsigned threads)
        : volume_(volume), chunkCount_(chunkCount), slots_(2 * std::size_t{threads}), ready_(slots_.size(), kNone) {
        try {
            for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { Work(); });
        } catch (...) {
            Stop();
            throw;
        }
    }
    ~ChunkPipeline() { Stop(); }
    ChunkPipeline(const ChunkPipeline&) = delete;
    ChunkPipeline& operator=(const ChunkPipeline&) = delete;

    MftChunk& Wait(std::uint64_t index) {
        std::unique_lock lock(mutex_);
        ++callerWaiting_;
        readyChanged_.wait(lock, [&] { return ready_[index % slots_.size()] == index; });
        --callerWaiting_;
        return slots_[index % slots_.size()];
    }
    // The chunk's slot may take the next chunk. Threads are woken only when one waits for it:
    // a wake-up costs more than handing on a small chunk.
    void Done(std::uint64_t index) {
        std::unique_lock lock(mutex_);
        handedOn_ = index + 1;
        const bool waiting = threadsWaiting_ != 0;
        lock.unlock();
        if (waiting) slotFreed_.notify_all();
    }

private:
    static constexpr std::uint64_t kNone = ~std::uint64_t{0};

    void Work() {
        std::unique_lock lock(mutex_);
        while (true) {
            const std::uint64_t index = next_;
            if (stopping_ || index >= chunkCount_) return;
            ++next_;
            ++threadsWaiting_;
            slotFreed_.wait(lock, [&] { return stopping_ || index < handedOn_ + slots_.size(); });
            --threadsWaiting_;
            if (stopping_) return;
            MftChunk& chunk = slots_[index % slots_.size()];
            lock.unlock();
            try {
                chunk.failed = false;
                volume_.ReadAndParseChunk(index * volume_.RecordsPerChunk(), chunk);
            } catch (...) {
                chunk.failed = true;
            }
            lock.lock();
            ready_[index % slots_.size()] = index;
            if (callerWaiting_ != 0) readyChanged_.notify_all();
        }
    }

    void Stop() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        slotFreed_.notify_all();
        for (std::thread& thread : threads_) thread.join();
        threads_.clear();
    }

    const NtfsVolume& volume_;
    const std::uint64_t chunkCount_;
    std::vector<MftChunk> slots_;
    std::mutex mutex_;
    std::condition_variable readyChanged_, slotFreed_;
    std::vector<std::uint64_t> ready_;  // per slot: the chunk it holds ready
    std::uint64_t next_ = 0;            // the next chunk a thread takes
    std::uint64_t handedOn_ = 0;        // chunks before this one are handed on
    std::size_t threadsWaiting_ = 0;    // for a slot
    std::size_t callerWaiting_ = 0;     // for a chunk
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

// Held deleted files are judged and progress is told at the same records whatever the split.
std::uint64_t NtfsVolume::RecordsPerStep() const { return std::max<std::uint64_t>(1, kChunkBytes / boot_.fileRecordSize); }

// Chunks parsed ahead are smaller: each slot of the ring is memory new to the process, and
// touching it costs about as much as parsing what it holds.
std::uint64_t NtfsVolume::RecordsPerChunk() const {
    if (split_.chunkRecords != 0) return split_.chunkRecords;
    return ParseThreads() <= 1 ? RecordsPerStep() : std::max<std::uint64_t>(1, RecordsPerStep() / kPiecesPerStep);
}

unsigned NtfsVolume::ParseThreads() const {
    return split_.threads != 0 ? split_.threads : std::clamp(std::thread::hardware_concurrency(), 1u, kMaxParseThreads);
}

void NtfsVolume::ReadAndParseChunk(std::uint64_t first, MftChunk& chunk) const {
    const std::uint64_t recordSize = boot_.fileRecordSize;
    chunk.first = first;
    chunk.count = std::min<std::uint64_t>(RecordsPerChunk(), recordCount_ - first);
    chunk.bytes.resize(static_cast<std::size_t>(RecordsPerChunk() * recordSize));
    chunk.read = ReadMft(first * recordSize, chunk.bytes.data(), chunk.count * recordSize);
    if (chunk.read.status != 0 && io::IsDeviceLostError(chunk.read.status)) return;
    if (chunk.records.size() < chunk.count) chunk.records.resize(static_cast<std::size_t>(chunk.count));
    for (std::uint64_t i = 0; i < chunk.count; ++i) ParseRecord(chunk.bytes.data() + i * recordSize, chunk.records[i]);
}

// Runs are decoded for every record: deleted files get verdicts against the allocation, live ones
// are judged by whether their runs name every cluster they serve.
void NtfsVolume::ParseRecord(std::uint8_t* bytes, ParsedRecord& out) const {
    const std::uint64_t recordSize = boot_.fileRecordSize;
    out.parsed = false;
    out.fixup = ApplyFixups(bytes, recordSize);
    MftRecordHeader header;
    if (!IsUsableFixupStatus(out.fixup) || !ParseRecordHeader(bytes, recordSize, header) || header.baseReference != 0)
        return;
    out.parsed = ParseBaseMftRecord(ByteView(bytes, recordSize), ParseOptions(true, false), out.record);
}

Result NtfsVolume::ReadMftChunks(EnumerationState& state) {
    const std::uint64_t perChunk = RecordsPerChunk();
    const std::uint64_t chunkCount = recordCount_ / perChunk + (recordCount_ % perChunk != 0 ? 1 : 0);
    const unsigned threads = ParseThreads();
    if (threads <= 1 || chunkCount <= 1) {
        MftChunk chunk;
        for (std::uint64_t index = 0; index < chunkCount; ++index) {
            if (state.cancel.IsCancelled()) return Result::Cancelled();
            ReadAndParseChunk(index * perChunk, chunk);
            const Result processed = ProcessChunk(state, chunk);
            if (!processed.ok()) return processed;
        }
        return Result::Ok();
    }
    ChunkPipeline pipeline(*this, chunkCount, static_cast<unsigned>(std::min<std::uint64_t>(threads, chunkCount)));
    for (std::uint64_t index = 0; index < chunkCount; ++index) {
        if (state.cancel.IsCancelled()) return Result::Cancelled();
        MftChunk& chunk = pipeline.Wait(index);
        if (chunk.failed) return Result::Error(ErrorCode::internal);
        const Result processed = ProcessChunk(state, chunk);
        pipeline.Done(index);
        if (!processed.ok()) return processed;
    }
    return Result::Ok();
}

Result NtfsVolume::ProcessChunk(EnumerationState& state, MftChunk& chunk) {
    const std::uint64_t recordSize = boot_.fileRecordSize;
    const std::uint64_t first = chunk.first;
    const std::uint64_t count = chunk.count;
    if (chunk.read.status != 0 && io::IsDeviceLostError(chunk.read.status)) {
        ReleaseDeleted(state);
        state.Flush();
        return Result::Error(ErrorCode::device_removed, chunk.read.status);
    }
    if (chunk.read.zeroFilledSectors != 0)
        ReportUnreadableRecords(state, static_cast<std::uint32_t>(first), static_cast<std::uint32_t>(count));
    for (std::uint64_t i = 0; i < count; ++i)
        ProcessRecord(state, static_cast<std::uint32_t>(first + i), chunk.bytes.data() + i * recordSize,
                      chunk.records[i]);
    const std::uint64_t done = first + count;
    if (first / RecordsPerStep() == done / RecordsPerStep() && done != recordCount_) return Result::Ok();
    // Memory stays bounded on a volume of countless deleted files: those held so far are
    // judged among themselves.
    if (state.heldDeleted.size() >= kMaxHeldDeleted) ReleaseDeleted(state);

    if (state.progress && (state.throttle.Due(platform::TickCount64()) || done == recordCount_)) {
        core::Progress report;
        report.fraction = recordCount_ == 0 ? 1.0 : double(done) / double(recordCount_);
        report.itemsDone = done;
        state.progress(report);
    }
    return Result::Ok();
}

// Records on sectors the device could not read come back as zeros and would vanish without a
// word: name them in the log (a few lines, then only the total at the end).
void NtfsVolume::ReportUnreadableRecords(EnumerationState& state, std::uint32_t first, std::uint32_t count) {
    const std::vector<ByteRange> bad = device_->BadRanges();
    const std::uint64_t recordSize = boot_.fileRecordSize;
    std::uint32_t runStart = 0, runLength = 0;
    auto closeRun = [&] {
        if (runLength == 0) return;
        state.unreadableRecords += runLength;
        if (state.unreadableLines++ < kMaxUnreadableLines)
            EngineLog(EngineLogLevel::Warn, L"ntfs: MFT records " + std::to_wstring(runStart) + L"-" +
                                                std::to_wstring(runStart + runLength - 1) +
                                                L" lie on unreadable sectors; skipped or read in part");
        runLength = 0;
    };
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint32_t w = first + i;
        if (!TouchesRanges(mftRuns_, boot_.clusterSize, std::uint64_t{w} * recordSize, recordSize, bad)) {
            closeRun();
            continue;
        }
        if (runLength == 0) runStart = w;
        ++runLength;
    }
    closeRun();
}

// The rest of a record's work, in MFT order: its parent is judged by the records before it, and
// attribute lists are paid from a budget that runs through the MFT.
void NtfsVolume::ProcessRecord(EnumerationState& state, std::uint32_t w, std::uint8_t* bytes, ParsedRecord& parsed) {
    const std::uint64_t recordSize = boot_.fileRecordSize;
    state.budget = std::min(kMaxBudget, state.budget + kBudgetRecordsPerRecord * recordSize);
    state.table.push_back({});
    if (!parsed.parsed) return;
    MftRecord& record = parsed.record;
    const bool inUse = record.InUse();
    const RecordParseOptions options = ParseOptions(true, false);
    const ByteView view(bytes, recordSize);
    record.recordNumber = w;
    record.torn = parsed.fixup == FixupStatus::kTorn;
    if (record.hasAttributeList) ResolveAttributeList(record, view, options, &state.budget);

    const bool isDirectory = record.IsDirectory();
    const bool system = w < kFirstUserRecord && w != kRootRecord;
    const std::uint16_t sequence = record.header.sequence;
    state.table[w] = {sequence, static_cast<std::uint8_t>(TableBit::kParsed | (inUse ? TableBit::kInUse : 0) |
                                                          (isDirectory ? TableBit::kDirectory : 0) |
                                                          (system ? TableBit::kSystem : 0))};
    if (system || w == kRootRecord) return;

    std::vector<NameGroup>& groups = state.groups;
    GroupNames(record.names, groups);
    const DataStream* data = isDirectory ? nullptr : SelectDataStream(record, 0);
    if (groups.empty() && !isDirectory && data == nullptr) return;

    FsEntry base;
    base.id = MakeFileId(w, sequence, 0);
    base.isDirectory = isDirectory;
    base.deleted = !inUse;
    base.size = data != nullptr ? data->dataSize : 0;
    if (data != nullptr) base.verdict = inUse ? LiveVerdict(record, *data) : HeldVerdict(*data);
    if (record.hasStandardInformation) {
        base.modified = record.modified;
        base.created = record.created;
        base.accessed = record.accessed;
        base.attributes = record.fileAttributes;
    } else if (!groups.empty()) {
        base.modified = groups.front().name->modified;
        base.created = groups.front().name->created;
        base.accessed = groups.front().name->accessed;
    }
    if (isDirectory) base.attributes |= kAttributeDirectory;
    if (!isDirectory && IsWofCompressed(record)) {
        base.attributes |= kAttributeReparseAndCompressed;
        base.hints |= FsEntryHint::kRawCompressed;
    }
    if (!isDirectory && ((base.attributes & kEnumerateAttributeEncrypted) != 0 || (data != nullptr && data->Encrypted())))
        base.hints |= FsEntryHint::kEncrypted;
    const std::uint64_t age = std::max(base.modified, base.created);
    if (base.deleted && !isDirectory) {
        StoreVerdict(base.id, data ? VerdictOf(*data, state.map.get()) : Recoverability::Unknown);
        if (data != nullptr) ClaimStream(state, base.id, *data, age);
    }

    // Alternate streams, each an entry of its own named "file:stream".
    struct StreamEntry {
        FsEntry entry;
        std::wstring suffix;
    };
    std::vector<StreamEntry> streams;
    if (!isDirectory) {
        for (std::size_t i = 0; i < record.streams.size(); ++i) {
            const DataStream& s = record.streams[i];
            if (s.name.empty() || IsHiddenStream(s.name)) continue;
            StreamEntry stream{base, L":" + s.name};
            stream.entry.id = MakeFileId(w, sequence, StreamIndexOf(record, i));
            stream.entry.size = s.dataSize;
            stream.entry.verdict = inUse ? LiveVerdict(record, s) : HeldVerdict(s);
            stream.entry.attributes &= ~kAttributeReparseAndCompressed;
            stream.entry.hints = s.Encrypted() ? FsEntryHint::kStream | FsEntryHint::kEncrypted : FsEntryHint::kStream;
            if (base.deleted) {
                StoreVerdict(stream.entry.id, VerdictOf(s, state.map.get()));
                ClaimStream(state, stream.entry.id, s, age);
            }
            streams.push_back(std::move(stream));
        }
    }

    if (groups.empty()) {
        const std::wstring name = L"mft_record_" + std::to_wstring(w);
        for (auto& s : streams) {
            s.entry.name = name + s.suffix;
            s.entry.parent = kNoFileId;
            state.Emit(std::move(s.entry));
        }
        base.name = name;
        base.parent = kNoFileId;
        state.Emit(std::move(base));
        return;
    }

    for (std::size_t g = 0; g < groups.size(); ++g) {
        const std::uint64_t parentRecord = ReferenceRecord(groups[g].parentReference);
        const std::uint16_t parentSequence = ReferenceSequence(groups[g].parentReference);
        FileId parent = kNoFileId;
        bool defer = parentRecord >= w;
        if (parentRecord == kRootRecord) {
            parent = RootId();
            defer = false;
        } else if (parentRecord < w) {
            const TableEntry& p = state.table[parentRecord];
            const ParentCheck check = CheckParent(p, parentRecord, parentSequence, parent);
            // Under $Extend and the like: this record is system too and names nothing more.
            if (check == ParentCheck::UnderSystem) {
                state.table[w].bits |= TableBit::kSystem;
                return;
            }
            defer = check == ParentCheck::Placed && (p.bits & TableBit::kPending) != 0;
        }
        state.table[w].bits |= defer ? TableBit::kPending : TableBit::kListed;
        const auto handOver = [&](FsEntry&& entry) {
            if (defer) {
                state.deferred.push_back({std::move(entry), parentRecord, parentSequence, w});
            } else {
                entry.parent = parent;
                state.Emit(std::move(entry));
            }
        };
        const std::wstring& name = groups[g].name->name;
        FsEntry entry = base;
        entry.name = name;
        handOver(std::move(entry));
        if (g == 0) {
            for (const auto& s : streams) {
                FsEntry stream = s.entry;
                stream.name = name + s.suffix;
                handOver(std::move(stream));
            }
        }
    }
}

// The clusters a deleted stream's runs name, as far as its verdict counts them.
void NtfsVolume::ClaimStream(EnumerationState& state, FileId id, const DataStream& stream, std::uint64_t age) const {
    if (stream.resident || !stream.valid) return;
    const std::uint64_t cluster = boot_.clusterSize;
    const std::uint64_t size = stream.Compressed() ? stream.allocatedSize : stream.dataSize;
    const std::uint64_t clusters = size / cluster + (size % cluster != 0 ? 1 : 0);
    for (const DataRun& run : stream.runs) {
        if (run.vcn >= clusters) break;
        if (!run.sparse) state.claims.Claim(id, age, run.lcn, std::min(clusters - run.vcn, run.length));
    }
}

// Judges what the held deleted files claim against each other, then hands them over.
void NtfsVolume::ReleaseDeleted(EnumerationState& state) {
    for (const auto& [id, outcome] : state.claims.Judge()) {
        std::lock_guard lock(verdictMutex_);
        if (const auto found = verdicts_.find(id); found != verdicts_.end())
            found->second = LowerVerdict(found->second, outcome);
    }
    for (FsEntry& entry : state.heldDeleted) {
        state.batch.push_back(std::move(entry));
        if (state.batch.size() >= kBatchEntries) state.Flush();
    }
    state.heldDeleted.clear();
}

// Deferred entries are placed once every record is known. A directory that waited for a parent
// under $Extend is not listed; the entries that waited for it become orphans rather than keep a
// parent that never arrives.
class NtfsVolume::DeferredResolver {
public:
    explicit DeferredResolver(EnumerationState& state) : state_(state), table_(state.table) {
        for (std::size_t i = 0; i < state.deferred.size(); ++i) {
            const std::uint32_t child = state.deferred[i].child;
            if (i == 0 || state.deferred[i - 1].child != child) ranges_[child] = {i, i};
            ranges_[child].second = i + 1;
        }
    }

    // The parent an entry gets; false when it is not listed at all.
    bool Place(const DeferredEntry& item, FileId& parent) {
        parent = kNoFileId;
        if (item.parentRecord == item.child || item.parentRecord >= table_.size()) return true;
        TableEntry& p = table_[item.parentRecord];
        const ParentCheck check = CheckParent(p, item.parentRecord, item.parentSequence, parent);
        if (check == ParentCheck::UnderSystem) return false;
        if (check == ParentCheck::Placed && (p.bits & TableBit::kPending) != 0) {
            ResolveFate(static_cast<std::uint32_t>(item.parentRecord));
            if ((p.bits & TableBit::kDropped) != 0) parent = kNoFileId;
        }
        return true;
    }

private:
    // A pending directory is not listed when none of its names was handed over while reading and
    // every deferred one lies under a system directory. Which depends on table bits alone, so
    // no chain of pending parents needs walking.
    void ResolveFate(std::uint32_t record) {
        TableEntry& entry = table_[record];
        if ((entry.bits & TableBit::kFateKnown) != 0) return;
        bool dropped = (entry.bits & TableBit::kListed) == 0;
        if (const auto range = ranges_.find(record); range != ranges_.end()) {
            for (std::size_t i = range->second.first; i < range->second.second && dropped; ++i) {
                const DeferredEntry& item = state_.deferred[i];
                FileId ignored = kNoFileId;
                dropped = item.parentRecord != item.child && item.parentRecord < table_.size() &&
                          CheckParent(table_[item.parentRecord], item.parentRecord, item.parentSequence, ignored) ==
                              ParentCheck::UnderSystem;
            }
        }
        entry.bits |= TableBit::kFateKnown | (dropped ? TableBit::kDropped : 0);
    }

    EnumerationState& state_;
    std::vector<TableEntry>& table_;
    std::unordered_map<std::uint32_t, std::pair<std::size_t, std::size_t>> ranges_;
};

Result NtfsVolume::ResolveDeferred(EnumerationState& state) {
    DeferredResolver resolver(state);
    for (std::size_t i = 0; i < state.deferred.size(); ++i) {
        if (i % kDeferredPerCancelPoll == 0 && state.cancel.IsCancelled()) return Result::Cancelled();
        DeferredEntry& item = state.deferred[i];
        FileId parent = kNoFileId;
        if (!resolver.Place(item, parent)) continue;
        item.entry.parent = parent;
        state.Emit(std::move(item.entry));
    }
    return Result::Ok();
}

}  // namespace velmora::engine::fs::ntfs
