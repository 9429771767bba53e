// The enumeration: every file record in MFT order, named from its $FILE_NAME attributes and
// linked to its parent by parent reference and sequence number. Parents not read yet are
// resolved at the end from the same per-record facts.
#include <algorithm>
#include <string>

#include "core/engine_log.h"
#include "engine/fs/ntfs/ntfs_volume.h"
#include "engine/fs/ntfs/run_reader.h"
#include "platform/system.h"

namespace velmora::engine::fs::ntfs {
namespace {

constexpr std::uint64_t kChunkBytes = 1 << 20;
constexpr std::size_t kBatchEntries = 4096;
constexpr std::uint64_t kMaxBudget = 0x4000000;  // 64 MiB of attribute lists and their records
constexpr std::uint64_t kBudgetRecordsPerRecord = 16;
constexpr std::size_t kDeferredPerCancelPoll = 1000;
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
}  // namespace TableBit

struct TableEntry {
    std::uint16_t sequence = 0;
    std::uint8_t bits = 0;

    [[nodiscard]] bool IsParsedDirectory() const {
        return (bits & (TableBit::kParsed | TableBit::kDirectory)) == (TableBit::kParsed | TableBit::kDirectory);
    }
};

// One parent per group of names: the first name of the best namespace (Win32 over POSIX over DOS).
struct NameGroup {
    std::uint64_t parentReference = 0;
    int rank = 0;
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

int RankOf(std::uint8_t nameSpace) {
    switch (nameSpace) {
        case FileNamespace::kWin32:
        case FileNamespace::kWin32AndDos: return 3;
        case FileNamespace::kPosix: return 2;
        case FileNamespace::kDos: return 1;
        default: return 0;
    }
}

std::vector<NameGroup> GroupNames(const std::vector<FileNameEntry>& names) {
    std::vector<NameGroup> groups;
    bool anyLong = false;
    for (const auto& name : names) {
        const int rank = RankOf(name.nameSpace);
        if (name.name.empty() || rank == 0) continue;
        anyLong = anyLong || rank > 1;
        auto it = std::find_if(groups.begin(), groups.end(),
                               [&](const NameGroup& g) { return g.parentReference == name.parentReference; });
        if (it == groups.end()) {
            groups.push_back({name.parentReference, rank, &name});
        } else if (rank > it->rank) {
            it->rank = rank;
            it->name = &name;
        }
    }
    // A DOS 8.3 alias is not a name of its own when a long name exists.
    if (anyLong) std::erase_if(groups, [](const NameGroup& g) { return g.rank == 1; });
    return groups;
}

bool IsHiddenStream(const std::wstring& name) {
    return name == L"Zone.Identifier" || name == L"SmartScreen" || name == kWofStreamName;
}

}  // namespace

// An entry whose parent record comes later in the MFT.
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
    std::uint64_t budget = kMaxBudget;
    core::ProgressThrottle throttle;
    std::uint64_t unreadableRecords = 0;
    std::uint32_t unreadableLines = 0;

    void Emit(FsEntry entry) {
        batch.push_back(std::move(entry));
        if (batch.size() >= kBatchEntries) Flush();
    }
    void Flush() {
        if (batch.empty()) return;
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
        for (std::size_t i = 0; i < state.deferred.size(); ++i) {
            if (i % kDeferredPerCancelPoll == 0 && cancel.IsCancelled()) return Result::Cancelled();
            ResolveDeferred(state, state.deferred[i]);
        }
        state.Flush();
        if (state.unreadableRecords != 0)
            EngineLog(EngineLogLevel::Warn, L"ntfs: " + std::to_wstring(state.unreadableRecords) +
                                                L" MFT record(s) lie on unreadable sectors and were skipped");
        return Result::Ok();
    } catch (...) {
        return Result::Error(ErrorCode::internal);
    }
}

Result NtfsVolume::ReadMftChunks(EnumerationState& state) {
    const std::uint64_t recordSize = boot_.fileRecordSize;
    const std::uint64_t perChunk = std::max<std::uint64_t>(1, kChunkBytes / recordSize);
    std::vector<std::uint8_t> chunk(static_cast<std::size_t>(perChunk * recordSize));
    for (std::uint64_t first = 0; first < recordCount_; first += perChunk) {
        if (state.cancel.IsCancelled()) return Result::Cancelled();
        const std::uint64_t count = std::min<std::uint64_t>(perChunk, recordCount_ - first);
        const io::ReadResult read = ReadMft(first * recordSize, chunk.data(), count * recordSize);
        if (read.status != 0 && io::IsDeviceLostError(read.status)) {
            state.Flush();
            return Result::Error(ErrorCode::device_removed, read.status);
        }
        if (read.zeroFilledSectors != 0)
            ReportUnreadableRecords(state, static_cast<std::uint32_t>(first), static_cast<std::uint32_t>(count));
        for (std::uint64_t i = 0; i < count; ++i)
            ProcessRecord(state, static_cast<std::uint32_t>(first + i), chunk.data() + i * recordSize);

        const std::uint64_t done = first + count;
        if (state.progress && (state.throttle.Due(platform::TickCount64()) || done == recordCount_)) {
            core::Progress report;
            report.fraction = recordCount_ == 0 ? 1.0 : double(done) / double(recordCount_);
            report.itemsDone = done;
            state.progress(report);
        }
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

void NtfsVolume::ProcessRecord(EnumerationState& state, std::uint32_t w, std::uint8_t* bytes) {
    const std::uint64_t recordSize = boot_.fileRecordSize;
    state.budget = std::min(kMaxBudget, state.budget + kBudgetRecordsPerRecord * recordSize);
    state.table.push_back({});
    const std::uint8_t fixup = ApplyFixups(bytes, recordSize);
    MftRecordHeader header;
    if (!IsUsableFixupStatus(fixup) || !ParseRecordHeader(bytes, recordSize, header) || header.baseReference != 0)
        return;
    const bool inUse = (header.flags & RecordFlag::kInUse) != 0;
    // Live files need no runs here; deleted ones get verdicts, which need them.
    const RecordParseOptions options = ParseOptions(!inUse, false);
    const ByteView view(bytes, recordSize);
    MftRecord record;
    if (!ParseMftRecord({view}, options, record)) return;
    record.recordNumber = w;
    record.torn = fixup == FixupStatus::kTorn;
    if (record.hasAttributeList) ResolveAttributeList(record, view, options, &state.budget);

    const bool isDirectory = record.IsDirectory();
    const bool system = w < kFirstUserRecord && w != kRootRecord;
    const std::uint16_t sequence = record.header.sequence;
    state.table[w] = {sequence, static_cast<std::uint8_t>(TableBit::kParsed | (inUse ? TableBit::kInUse : 0) |
                                                          (isDirectory ? TableBit::kDirectory : 0) |
                                                          (system ? TableBit::kSystem : 0))};
    if (system || w == kRootRecord) return;

    const std::vector<NameGroup> groups = GroupNames(record.names);
    const DataStream* data = isDirectory ? nullptr : SelectDataStream(record, 0);
    if (groups.empty() && !isDirectory && data == nullptr) return;

    FsEntry base;
    base.id = MakeFileId(w, sequence, 0);
    base.isDirectory = isDirectory;
    base.deleted = !inUse;
    base.size = data != nullptr ? data->dataSize : 0;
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
    if (base.deleted && !isDirectory) StoreVerdict(base.id, data ? VerdictOf(*data, state.map.get()) : Recoverability::Unknown);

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
            stream.entry.attributes &= ~kAttributeReparseAndCompressed;
            stream.entry.hints = s.Encrypted() ? FsEntryHint::kStream | FsEntryHint::kEncrypted : FsEntryHint::kStream;
            if (base.deleted) StoreVerdict(stream.entry.id, VerdictOf(s, state.map.get()));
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
        std::vector<FsEntry> entries;
        entries.push_back(base);
        entries.back().name = groups[g].name->name;
        if (g == 0)
            for (const auto& s : streams) {
                entries.push_back(s.entry);
                entries.back().name = groups[g].name->name + s.suffix;
            }
        const std::uint64_t parentRecord = ReferenceRecord(groups[g].parentReference);
        const std::uint16_t parentSequence = ReferenceSequence(groups[g].parentReference);
        FileId parent = kNoFileId;
        if (parentRecord == kRootRecord) {
            parent = RootId();
        } else if (parentRecord < w) {
            // Under $Extend and the like: this record is system too and names nothing more.
            if (CheckParent(state.table[parentRecord], parentRecord, parentSequence, parent) == ParentCheck::UnderSystem) {
                state.table[w].bits |= TableBit::kSystem;
                return;
            }
        } else {
            for (auto& entry : entries)
                state.deferred.push_back({std::move(entry), parentRecord, parentSequence, w});
            continue;
        }
        for (auto& entry : entries) {
            entry.parent = parent;
            state.Emit(std::move(entry));
        }
    }
}

void NtfsVolume::ResolveDeferred(EnumerationState& state, DeferredEntry& item) {
    FileId parent = kNoFileId;
    if (item.parentRecord != item.child && item.parentRecord < state.table.size() &&
        CheckParent(state.table[item.parentRecord], item.parentRecord, item.parentSequence, parent) ==
            ParentCheck::UnderSystem)
        return;
    item.entry.parent = parent;
    state.Emit(std::move(item.entry));
}

}  // namespace velmora::engine::fs::ntfs
