// Reading file records through $MFT's runs, and joining the extension records an attribute list
// names.
#include <algorithm>
#include <limits>
#include <unordered_set>

#include "engine/fs/ntfs/attribute_iterator.h"
#include "engine/fs/ntfs/attribute_list.h"
#include "engine/fs/ntfs/ntfs_volume.h"
#include "engine/fs/ntfs/run_reader.h"

namespace velmora::engine::fs::ntfs {
namespace {

constexpr std::uint64_t kMaxAttributeListBytes = 0x400000;
constexpr std::size_t kMaxListedRecords = 1024;
constexpr std::size_t kRecentRecords = 8;
// Counted over all streams of one record; above this, LoadedRecord drops the other records it
// keeps.
constexpr std::size_t kRecentRecordRuns = 0x10000;
// Records are read for their entries in runs of neighbours (a folder's files one after the
// other, by several threads at once): they are read 64 KiB at a time, and the last few such
// windows kept.
constexpr std::uint64_t kRecordWindowBytes = 0x10000;
// At 64 KiB each, the windows hold at most 1 MiB per volume.
constexpr std::size_t kRecordWindows = 16;

}  // namespace

// The smaller of what the device holds and what the boot sector claims: an image cut to 800
// clusters of a 1000-cluster volume gives 800.
std::uint64_t NtfsVolume::StoredClusters() const {
    return std::min(device_->Size() / boot_.clusterSize, boot_.clusterCount);
}

RecordParseOptions NtfsVolume::ParseOptions(bool decodeRuns, bool keepResident) const {
    return {boot_.clusterSize, boot_.clusterCount, decodeRuns, keepResident, StoredClusters()};
}

// offset counts bytes within $MFT's data, not on the device; mftRuns_ does the translation.
io::ReadResult NtfsVolume::ReadMft(std::uint64_t offset, std::uint8_t* out, std::uint64_t length) const {
    return ReadThroughRuns(*device_, mftRuns_, boot_.clusterSize, offset, out, length);
}

// Record 5 of 1024 bytes is read at byte 5120 of $MFT. A number out of range gives an empty
// buffer. A failed read does not stop the fixups; its status is kept in readStatus, while the
// callers here judge by fixup.
NtfsVolume::RecordBytes NtfsVolume::ReadRecordBytes(std::uint64_t recordNumber) const {
    RecordBytes record;
    if (recordNumber > std::numeric_limits<std::uint32_t>::max()) return record;
    // A count of 0 means it is not known yet, as while $MFT's own attribute list is resolved
    // during opening.
    if (recordCount_ != 0 && recordNumber >= recordCount_) return record;
    const std::uint64_t size = boot_.fileRecordSize;
    record.bytes.resize(size);
    record.readStatus = ReadMft(recordNumber * size, record.bytes.data(), size).status;
    record.fixup = ApplyFixups(record.bytes.data(), size);
    return record;
}

// False means that out is untouched and the caller has to read the record itself. Record 100 of
// 1024 bytes starts at 102,400, which is window 1 at position 36,864.
bool NtfsVolume::CopyFromWindow(std::uint64_t offset, std::uint8_t* out, std::uint64_t length) const {
    const std::uint64_t window = offset / kRecordWindowBytes;
    const std::uint64_t mftBytes = std::uint64_t{recordCount_} * boot_.fileRecordSize;
    // A record that straddles two windows or ends past the counted records cannot be served from
    // one window.
    if (recordCount_ == 0 || window != (offset + length - 1) / kRecordWindowBytes || offset + length > mftBytes) {
        return false;
    }
    const auto copy = [&](const std::vector<std::uint8_t>& bytes) {
        const std::uint64_t at = offset - window * kRecordWindowBytes;
        std::copy_n(bytes.data() + at, length, out);
    };
    {
        std::lock_guard lock(recordWindowMutex_);
        for (auto it = recordWindows_.begin(); it != recordWindows_.end(); ++it) {
            if (it->first != window) continue;
            copy(*it->second);
            // A hit moves to the back, so the front is the window unused for longest and the one
            // evicted below. The copy comes first because the rotation changes what the iterator
            // refers to.
            if (it + 1 != recordWindows_.end()) std::rotate(it, it + 1, recordWindows_.end());
            return true;
        }
    }
    // Read outside the lock; only a clean read is kept, anything else reads the record alone.
    const std::uint64_t start = window * kRecordWindowBytes;
    // The last window is shorter: with 100 KiB of records, window 1 holds 36 KiB.
    auto bytes = std::make_shared<std::vector<std::uint8_t>>(std::min(kRecordWindowBytes, mftBytes - start));
    const io::ReadResult read = ReadMft(start, bytes->data(), bytes->size());
    // Falling back to single records confines a bad sector to the records it touches instead of
    // all those in the window.
    if (read.status != 0 || read.zeroFilledSectors != 0) return false;
    copy(*bytes);
    // Threads that miss the same window together may each store it; a lookup stops at the first
    // match.
    std::lock_guard lock(recordWindowMutex_);
    if (recordWindows_.size() >= kRecordWindows) recordWindows_.erase(recordWindows_.begin());
    recordWindows_.emplace_back(window, std::move(bytes));
    return true;
}

// Windows hold the bytes as stored on disk. Fixups rewrite their input, so they are applied to
// this call's own copy and never to the shared window.
NtfsVolume::RecordBytes NtfsVolume::ReadRecordNear(std::uint64_t recordNumber) const {
    const std::uint64_t size = boot_.fileRecordSize;
    if (recordCount_ == 0 || recordNumber >= recordCount_) return ReadRecordBytes(recordNumber);
    RecordBytes record;
    record.bytes.resize(size);
    if (!CopyFromWindow(recordNumber * size, record.bytes.data(), size)) return ReadRecordBytes(recordNumber);
    record.fixup = ApplyFixups(record.bytes.data(), size);
    return record;
}

// Loads base records only; an extension record is refused, as its attributes belong to the record
// it names.
bool NtfsVolume::LoadRecord(std::uint32_t recordNumber, MftRecord& record) const {
    const RecordBytes bytes = ReadRecordNear(recordNumber);
    if (!IsUsableFixupStatus(bytes.fixup)) return false;
    const RecordParseOptions options = ParseOptions(true, true);
    const ByteView view(bytes.bytes.data(), bytes.bytes.size());
    if (!ParseBaseMftRecord(view, options, record) || record.header.baseReference != 0) return false;
    // Number and torn flag must be set before the list is resolved: extensions are matched against
    // the number, and both are carried into the joined record.
    record.recordNumber = recordNumber;
    record.torn = bytes.fixup == FixupStatus::kTorn;
    if (record.hasAttributeList) ResolveAttributeList(record, view, options, nullptr);
    return true;
}

// Loading happens outside the lock, so a slow read does not hold up other lookups. Callers share
// ownership, so a record stays valid after it is evicted. A hit does not reorder the list: the
// record loaded earliest goes first.
std::shared_ptr<const MftRecord> NtfsVolume::LoadedRecord(std::uint32_t recordNumber) const {
    {
        std::lock_guard lock(recordCacheMutex_);
        for (const auto& record : recentRecords_)
            if (record->recordNumber == recordNumber) return record;
    }
    auto loaded = std::make_shared<MftRecord>();
    if (!LoadRecord(recordNumber, *loaded)) return nullptr;
    std::size_t runs = 0;
    for (const DataStream& stream : loaded->streams) runs += stream.runs.size();
    std::lock_guard lock(recordCacheMutex_);
    // A few records, or one with many runs: what the calls on one entry need.
    if (runs > kRecentRecordRuns) {
        recentRecords_.clear();
    } else if (recentRecords_.size() >= kRecentRecords) {
        recentRecords_.erase(recentRecords_.begin());
    }
    recentRecords_.push_back(loaded);
    return loaded;
}

// True means only that the list was resident or its size acceptable. The status of the read is
// dropped, and ParseAttributeList works with whatever bytes arrived.
bool NtfsVolume::ReadAttributeListBytes(const MftRecord& record, std::vector<std::uint8_t>& bytes) const {
    if (record.attributeListResident) {
        bytes = record.attributeListBytes;
        return true;
    }
    if (record.attributeListSize > kMaxAttributeListBytes) return false;
    // Only the runs up to the first that goes backwards, runs past the largest usable VCN or
    // leaves the volume.
    const std::uint64_t maxVcn = std::numeric_limits<std::uint64_t>::max() / boot_.clusterSize - 1;
    std::vector<DataRun> runs;
    std::uint64_t expected = 0;
    for (const DataRun& run : record.attributeListRuns) {
        // A gap between runs is accepted, only a step back is not. A run of length 0 wraps to the
        // largest value in length - 1 and so ends the loop too.
        if (run.vcn < expected || run.vcn > maxVcn || run.length - 1 > maxVcn - run.vcn) break;
        // Sparse runs have no place on the volume, so only the others are checked against the
        // cluster count.
        if (!run.sparse && (run.lcn >= boot_.clusterCount || run.length > boot_.clusterCount - run.lcn)) break;
        runs.push_back(run);
        expected = run.vcn + run.length;
    }
    bytes.resize(static_cast<std::size_t>(record.attributeListSize));
    (void)ReadThroughRuns(*device_, runs, boot_.clusterSize, 0, bytes.data(), bytes.size());
    return true;
}

// Reads the list, collects the extension records that truly belong to this one, and parses them
// together with the base as one record. The result replaces record only at the end, so on an early
// return it keeps the streams its base gave. A null budget means no limit; otherwise the bytes to
// be read are deducted from it.
void NtfsVolume::ResolveAttributeList(MftRecord& record, ByteView baseBytes, const RecordParseOptions& options,
                                      std::uint64_t* budget) const {
    auto giveUp = [&] {
        record.attributeListUnresolved = true;
        record.attributeListSkipped = true;
        // Emptying the budget makes later calls that share it give up as well, unless their list
        // is empty.
        if (budget != nullptr) *budget = 0;
    };
    const std::uint64_t listSize = record.attributeListResident ? record.attributeListBytes.size()
                                                                : record.attributeListSize;
    if (budget != nullptr) {
        if (*budget < listSize) return giveUp();
        *budget -= listSize;
    }
    std::vector<std::uint8_t> listBytes;
    if (!ReadAttributeListBytes(record, listBytes)) return giveUp();
    const AttributeList list = ParseAttributeList(listBytes.data(), listBytes.size());
    bool broken = list.broken;
    const std::vector<std::uint64_t> listed = ListedRecords(list, record.recordNumber, kMaxListedRecords, broken);
    if (budget != nullptr) {
        // Charged before the reads: 10 listed records of 1024 bytes need 10,240 bytes of budget,
        // or none of them is read.
        const std::uint64_t cost = listed.size() * std::uint64_t{boot_.fileRecordSize};
        if (*budget < cost) return giveUp();
        *budget -= cost;
    }

    // Extension records must name this record as their base, with its sequence number (one
    // behind when the record was freed, since freeing bumps it).
    std::vector<RecordBytes> accepted;
    std::unordered_set<std::uint64_t> rejected;
    for (const std::uint64_t number : listed) {
        RecordBytes extension = ReadRecordBytes(number);
        MftRecordHeader header;
        // For a base in use with sequence 7, only extensions naming 7 pass. If that base is free,
        // those naming 6 pass too.
        const bool ok = IsUsableFixupStatus(extension.fixup) &&
                        ParseRecordHeader(extension.bytes.data(), extension.bytes.size(), header) &&
                        ReferenceRecord(header.baseReference) == record.recordNumber &&
                        (ReferenceSequence(header.baseReference) == record.header.sequence ||
                         (!record.InUse() &&
                          ReferenceSequence(header.baseReference) == PreviousSequence(record.header.sequence)));
        if (ok) {
            accepted.push_back(std::move(extension));
        } else {
            rejected.insert(number);
        }
    }

    // The views point into baseBytes and accepted, so accepted must not change until the parse is
    // done.
    std::vector<ByteView> buffers{baseBytes};
    for (const auto& extension : accepted) buffers.emplace_back(extension.bytes.data(), extension.bytes.size());
    MftRecord joined;
    if (!ParseMftRecord(buffers, options, joined)) return;
    // The parse starts from a fresh record, so what the caller had set is carried over by hand.
    joined.recordNumber = record.recordNumber;
    joined.torn = record.torn;
    joined.attributeListUnresolved = !rejected.empty() || broken;
    // Streams whose pieces sat in records that are gone still have a name.
    for (const auto& entry : list.entries) {
        if (entry.type != AttributeType::kData || rejected.count(ReferenceRecord(entry.reference)) == 0) continue;
        // A stream already present from surviving pieces, or from an earlier entry of the same
        // name, gets no second placeholder.
        const bool known = std::any_of(joined.streams.begin(), joined.streams.end(),
                                       [&](const DataStream& s) { return s.name == entry.name; });
        if (known || joined.streams.size() >= kMaxStreams) continue;
        DataStream placeholder;
        placeholder.name = entry.name;
        joined.streams.push_back(std::move(placeholder));
    }
    // Placeholders were appended at the end, so the order by name has to be restored.
    std::sort(joined.streams.begin(), joined.streams.end(),
              [](const DataStream& a, const DataStream& b) { return a.name < b.name; });
    // Pointers into the old record's streams die here; a caller has to select its stream again, as
    // TryMftCopy does.
    record = std::move(joined);
}

}  // namespace velmora::engine::fs::ntfs
