#include "engine/fs/ntfs/mft_record.h"

#include <algorithm>
#include <limits>

#include "core/text.h"
#include "engine/fs/ntfs/attribute_iterator.h"

namespace velmora::engine::fs::ntfs {
namespace {

constexpr std::uint32_t kMinStandardInformation = 36;
constexpr std::uint32_t kMinFileName = 66;

// The run list of one non-resident attribute, before the pieces of a stream are merged.
struct RunPiece {
    std::uint64_t startVcn = 0;
    std::uint64_t lastVcn = 0;
    std::vector<DataRun> runs;
    bool decodedWell = false;
};

struct StreamUnderConstruction {
    DataStream stream;
    std::vector<RunPiece> pieces;
    std::uint64_t runsKept = 0;  // over all pieces, after joining neighbours
};

// Runs a stream keeps at most, whatever its pieces say: a file holds no more clusters than the
// volume, and each run takes at least one (neighbours that continue each other are joined, so
// sparse runs never follow each other).
std::uint64_t StreamRunLimit(const RecordParseOptions& options) {
    return std::min<std::uint64_t>(kMaxStreamRuns, 2 * options.clusterCount + 2);
}

// Whether `run` continues `last`: both sparse, or contiguous on the volume.
bool Continues(const DataRun& last, const DataRun& run) {
    return last.vcn + last.length == run.vcn && last.sparse == run.sparse &&
           (run.sparse || last.lcn + last.length == run.lcn);
}

// Appends `run`, joined to the last run when it continues it.
void AppendJoined(std::vector<DataRun>& runs, const DataRun& run) {
    if (!runs.empty() && Continues(runs.back(), run)) {
        runs.back().length += run.length;
        return;
    }
    runs.push_back(run);
}

// What becomes of a run while runs are kept: kept, dropped, or the end of what is kept.
enum class RunFate { kKeep, kDrop, kStop };

// Keeps, in place and in order, the runs `fate` keeps, joined where they continue each other, up
// to the first it stops at. In place: every stream's runs pass through here while listing, and a
// second list per stream costs as much as decoding a short run list.
template <typename Fate>
void CompactRuns(std::vector<DataRun>& runs, Fate&& fate) {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < runs.size(); ++i) {
        DataRun run = runs[i];
        const RunFate verdict = fate(run);
        if (verdict == RunFate::kStop) break;
        if (verdict == RunFate::kDrop) continue;
        if (kept != 0 && Continues(runs[kept - 1], run)) {
            runs[kept - 1].length += run.length;
        } else {
            runs[kept++] = run;
        }
    }
    runs.resize(kept);
}

void JoinNeighbours(std::vector<DataRun>& runs) {
    CompactRuns(runs, [](DataRun&) { return RunFate::kKeep; });
}

std::wstring NameOf(const std::uint8_t* units, std::size_t count) {
    return count == 0 ? std::wstring() : core::Utf16LeToWide(units, count, false);
}

void ReadStandardInformation(const AttributeView& a, MftRecord& record) {
    if (record.hasStandardInformation || a.nonResident || a.valueLength < kMinStandardInformation) return;
    const ByteView value(a.value, a.valueLength);
    record.created = value.LoadU64Le(0);
    record.modified = value.LoadU64Le(8);
    record.mftChanged = value.LoadU64Le(16);
    record.accessed = value.LoadU64Le(24);
    record.fileAttributes = value.LoadU32Le(32);
    record.hasStandardInformation = true;
}

void ReadAttributeList(const AttributeView& a, MftRecord& record) {
    if (record.hasAttributeList) return;
    record.hasAttributeList = true;
    if (!a.nonResident) {
        record.attributeListResident = true;
        record.attributeListBytes.assign(a.value, a.value + a.valueLength);
        record.attributeListSize = a.valueLength;
    } else if (a.startVcn == 0) {
        record.attributeListSize = a.dataSize;
        (void)DecodeMappingPairs(a.runList, a.runListLength, 0, record.attributeListRuns, kMaxAttributeListRuns);
    }
}

void ReadFileName(const AttributeView& a, MftRecord& record) {
    if (record.names.size() >= kMaxNames || a.nonResident || a.valueLength < kMinFileName) return;
    const ByteView value(a.value, a.valueLength);
    const std::uint8_t nameLength = value.LoadU8(64);
    if (a.valueLength < kMinFileName + 2u * nameLength) return;
    FileNameEntry entry;
    entry.parentReference = value.LoadU64Le(0);
    entry.created = value.LoadU64Le(8);
    entry.modified = value.LoadU64Le(16);
    entry.accessed = value.LoadU64Le(32);
    entry.nameSpace = value.LoadU8(65);
    entry.name = NameOf(a.value + kMinFileName, nameLength);
    record.names.push_back(std::move(entry));
}

void ReadData(const AttributeView& a, const RecordParseOptions& options, std::vector<StreamUnderConstruction>& streams) {
    const std::wstring name = NameOf(a.name, a.nameLength);
    auto found = std::find_if(streams.begin(), streams.end(),
                              [&](const StreamUnderConstruction& s) { return s.stream.name == name; });
    if (found == streams.end()) {
        if (streams.size() >= kMaxStreams) return;
        streams.push_back({});
        streams.back().stream.name = name;
        found = streams.end() - 1;
    }
    DataStream& stream = found->stream;
    if (!a.nonResident) {
        if (stream.resident || !found->pieces.empty()) return;
        stream.resident = true;
        stream.valid = true;
        stream.flags = a.flags;
        stream.dataSize = stream.allocatedSize = stream.initializedSize = a.valueLength;
        if (options.keepResidentData) stream.residentBytes.assign(a.value, a.value + a.valueLength);
        return;
    }
    if (stream.resident) return;
    if (a.startVcn == 0 && !stream.valid) {
        stream.valid = true;
        stream.flags = a.flags;
        stream.compressionUnitExponent = a.compressionUnitExponent;
        stream.allocatedSize = a.allocatedSize;
        stream.dataSize = a.dataSize;
        stream.initializedSize = std::min(a.dataSize, a.initializedSize);
    }
    stream.flags |= a.flags & AttributeFlag::kEncrypted;
    RunPiece piece{a.startVcn, a.lastVcn, {}, false};
    const std::uint64_t limit = StreamRunLimit(options);
    if (options.decodeRuns && found->runsKept < limit) {
        piece.decodedWell = DecodeMappingPairs(a.runList, a.runListLength, a.startVcn, piece.runs, kMaxDataPieceRuns);
        // A crafted list of countless tiny sparse runs costs memory only for what it means.
        JoinNeighbours(piece.runs);
        if (piece.runs.size() > limit - found->runsKept) {
            piece.runs.resize(static_cast<std::size_t>(limit - found->runsKept));
            piece.decodedWell = false;
        }
        found->runsKept += piece.runs.size();
    }
    found->pieces.push_back(std::move(piece));
}

// A non-resident stream gives at most the clusters its attribute allocates, and a stream that
// stores every cluster no more than the volume holds: a data size beyond either (one damaged byte
// of it can claim gigabytes) is held to what can be given, and said to be. A sparse or compressed
// stream may rightly be larger than its volume (its runs give zeros for what is not stored).
void HoldSize(DataStream& stream, const RecordParseOptions& options) {
    if (stream.resident || !stream.valid) return;
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t limit = stream.allocatedSize;
    const bool storesEveryCluster = (stream.flags & (AttributeFlag::kSparse | AttributeFlag::kCompressed)) == 0;
    if (storesEveryCluster && options.clusterSize != 0 && options.clusterCount != 0) {
        const std::uint64_t cluster = options.clusterSize;
        limit = std::min(limit, options.clusterCount > kMax / cluster ? kMax : options.clusterCount * cluster);
    }
    if (stream.dataSize <= limit) return;
    stream.dataSize = limit;
    stream.initializedSize = std::min(stream.initializedSize, limit);
    stream.sizeHeld = true;
}

// Joins the pieces in VCN order. Overlapping runs are dropped, runs are cut to their piece's
// stated end and to the clusters the stream's sizes cover, and the clusters of runs that do not
// lie on the volume, or on the device where the volume is larger than it, are dropped but keep
// their place, so the data after them stays where it belongs: a run that starts off the volume
// goes, one that reaches past its end keeps what lies on it.
void MergePieces(std::vector<RunPiece>& pieces, const DataStream& stream, const RecordParseOptions& options,
                 std::vector<DataRun>& out) {
    std::stable_sort(pieces.begin(), pieces.end(),
                     [](const RunPiece& a, const RunPiece& b) { return a.startVcn < b.startVcn; });
    const std::uint64_t cluster = options.clusterSize == 0 ? 1 : options.clusterSize;
    const std::uint64_t maxVcn = std::numeric_limits<std::uint64_t>::max() / cluster - 1;
    // Runs past the clusters the sizes cover hold nothing the stream serves or is judged by.
    std::uint64_t sizeEnd = std::numeric_limits<std::uint64_t>::max();
    if (stream.valid) {
        const std::uint64_t size = std::max(stream.allocatedSize, stream.dataSize);
        sizeEnd = size / cluster + (size % cluster != 0 ? 1 : 0);
    }
    const std::uint64_t onVolume = std::min(options.clusterCount, options.storedClusters);
    std::uint64_t expected = 0;
    for (RunPiece& piece : pieces) {
        const bool openEnded = piece.lastVcn == std::numeric_limits<std::uint64_t>::max();
        const std::uint64_t pieceEnd = std::min(openEnded ? piece.lastVcn : piece.lastVcn + 1, sizeEnd);
        const auto fate = [&](DataRun& run) {
            if (run.vcn < expected) return RunFate::kDrop;
            if (run.vcn >= pieceEnd) return RunFate::kStop;
            run.length = std::min(run.length, pieceEnd - run.vcn);
            if (run.vcn > maxVcn || run.length - 1 > maxVcn - run.vcn) return RunFate::kStop;  // past 64-bit offsets
            expected = run.vcn + run.length;
            if (run.sparse) return RunFate::kKeep;
            if (run.lcn >= onVolume) return RunFate::kDrop;
            run.length = std::min(run.length, onVolume - run.lcn);
            return RunFate::kKeep;
        };
        // A stream of one piece (no attribute list, nearly every file) keeps its own list.
        if (pieces.size() == 1 && out.empty()) {
            CompactRuns(piece.runs, fate);
            out = std::move(piece.runs);
            return;
        }
        for (DataRun run : piece.runs) {
            const RunFate verdict = fate(run);
            if (verdict == RunFate::kStop) break;
            if (verdict == RunFate::kKeep) AppendJoined(out, run);
        }
    }
}

}  // namespace

bool DataStream::Encrypted() const { return (flags & AttributeFlag::kEncrypted) != 0; }

bool DataStream::Compressed() const {
    return (flags & AttributeFlag::kCompressed) != 0 && compressionUnitExponent != 0;
}

namespace {

bool ParseRecordBuffers(const ByteView* buffers, std::size_t count, const RecordParseOptions& options,
                        MftRecord& record) {
    record = {};
    if (count == 0 || !ParseRecordHeader(buffers[0].data, buffers[0].length, record.header)) return false;
    std::vector<StreamUnderConstruction> streams;
    for (std::size_t i = 0; i < count; ++i) {
        AttributeIterator walk(buffers[i].data, buffers[i].length);
        AttributeView a;
        while (walk.Next(a)) {
            switch (a.type) {
                case AttributeType::kStandardInformation: ReadStandardInformation(a, record); break;
                case AttributeType::kAttributeList:
                    if (i == 0) ReadAttributeList(a, record);
                    break;
                case AttributeType::kFileName: ReadFileName(a, record); break;
                case AttributeType::kData: ReadData(a, options, streams); break;
                case AttributeType::kIndexRoot: record.hasIndexRoot = true; break;
                case AttributeType::kReparsePoint:
                    if (!a.nonResident && a.valueLength >= 4) record.reparseTag = ByteView(a.value, 4).LoadU32Le(0);
                    break;
                default: break;
            }
        }
    }
    record.streams.reserve(streams.size());
    for (auto& s : streams) {
        HoldSize(s.stream, options);
        if (!s.stream.resident && options.decodeRuns) MergePieces(s.pieces, s.stream, options, s.stream.runs);
        record.streams.push_back(std::move(s.stream));
    }
    std::sort(record.streams.begin(), record.streams.end(),
              [](const DataStream& a, const DataStream& b) { return a.name < b.name; });
    return true;
}

}  // namespace

bool ParseMftRecord(const std::vector<ByteView>& buffers, const RecordParseOptions& options, MftRecord& record) {
    return ParseRecordBuffers(buffers.data(), buffers.size(), options, record);
}

bool ParseBaseMftRecord(ByteView base, const RecordParseOptions& options, MftRecord& record) {
    return ParseRecordBuffers(&base, 1, options, record);
}

const DataStream* SelectDataStream(const MftRecord& record, std::uint16_t index) {
    const auto& streams = record.streams;
    const bool firstUnnamed = !streams.empty() && streams.front().name.empty();
    if (index == 0) {
        if (record.reparseTag == kWofReparseTag) {
            for (const auto& s : streams)
                if (s.name == kWofStreamName) return &s;
        }
        return firstUnnamed ? &streams.front() : nullptr;
    }
    const std::size_t position = firstUnnamed ? index : index - 1u;
    return position < streams.size() ? &streams[position] : nullptr;
}

bool IsWofCompressed(const MftRecord& record) {
    if (record.reparseTag != kWofReparseTag) return false;
    return std::any_of(record.streams.begin(), record.streams.end(),
                       [](const DataStream& s) { return s.name == kWofStreamName; });
}

std::uint16_t StreamIndexOf(const MftRecord& record, std::size_t position) {
    const bool firstUnnamed = !record.streams.empty() && record.streams.front().name.empty();
    return static_cast<std::uint16_t>(firstUnnamed ? position : position + 1);
}

}  // namespace velmora::engine::fs::ntfs
