// Opening an NTFS volume: the boot sector (primary, then the backups), then $MFT's own record at
// the $MFT cluster or its copy at the $MFTMirr cluster.
#include <algorithm>
#include <string>

#include "core/engine_log.h"
#include "core/text.h"
#include "engine/fs/ntfs/attribute_iterator.h"
#include "engine/fs/ntfs/ntfs_volume.h"

namespace velmora::engine::fs::ntfs {

// TryMftCopy fills this only when it succeeds, and LocateMft then moves it into mftRuns_ and
// recordCount_, so a copy that fails hands nothing over through it.
struct NtfsVolume::LocatedMft {
    std::vector<DataRun> runs;
    std::uint32_t recordCount = 0;
};

namespace {

constexpr std::uint64_t kBootBytes = 512;
// ReadRootAndLabel reads records 3 and 5, so an MFT that cannot reach record 5 is not worth
// opening.
constexpr std::uint64_t kMinRecords = 6;
constexpr std::size_t kMaxLabelUnits = 128;

// Other read errors give false here, and the callers go on to examine what the buffer holds.
bool DeviceLost(const io::ReadResult& read) { return read.status != 0 && io::IsDeviceLostError(read.status); }

// Clusters of $MFT's data that can be read in one stretch from VCN 0: runs that continue each
// other, are not sparse and begin on the device; a run past the device's end counts up to it.
std::uint64_t UsableClusters(const std::vector<DataRun>& runs, std::uint64_t deviceClusters) {
    // With runs at VCN 0 (100 clusters), 100 (50) and 200 (10), the gap after VCN 150 ends the
    // count at 150.
    std::uint64_t expected = 0;
    std::uint64_t usable = 0;
    for (const DataRun& run : runs) {
        if (run.sparse || run.vcn != expected || run.lcn >= deviceClusters) break;
        // The check above has shown lcn to be below deviceClusters, so the subtraction cannot
        // wrap. On a device of 1000 clusters, a run of 200 at LCN 900 adds 100.
        if (run.length > deviceClusters - run.lcn) return usable + (deviceClusters - run.lcn);
        usable += run.length;
        expected += run.length;
    }
    return usable;
}

}  // namespace

// Boot sectors are tried in order of trust: offset 0, the place the primary's own sector count
// gives, then the last sector of the device under several sector sizes. The first one that also
// leads to a usable $MFT record wins. Null is returned with the reason in result.
std::unique_ptr<NtfsVolume> NtfsVolume::Open(std::shared_ptr<io::BlockDevice> device, Result& result) {
    result = Result::Ok();
    if (!device) {
        result = Result::Error(ErrorCode::internal);
        return nullptr;
    }
    try {
        const std::uint64_t deviceSize = device->Size();
        std::unique_ptr<NtfsVolume> volume(new NtfsVolume(device));
        std::vector<std::uint64_t> tried;
        bool anyParsed = false;
        bool deviceLost = false;
        NtfsBootParams primary;
        bool primaryParsed = false;
        // Several guesses often land on the same offset, so each is tried once. After a lost
        // device, TryBootSector returns false before reading, which makes the remaining attempts
        // cheap.
        auto attempt = [&](std::uint64_t offset) {
            for (std::uint64_t t : tried)
                if (t == offset) return false;
            tried.push_back(offset);
            bool parsed = false;
            NtfsBootParams params;
            const bool opened = volume->TryBootSector(offset, parsed, params, deviceLost, result);
            anyParsed = anyParsed || parsed;
            // Kept even if the MFT could not be found from it, because its sector count still says
            // where the backup lies.
            if (offset == 0 && parsed) {
                primaryParsed = true;
                primary = params;
            }
            return opened;
        };

        std::uint64_t openedAt = 0;
        bool opened = attempt(0);
        // The division keeps the product below from wrapping. The backup follows the counted
        // sectors: 2047 sectors of 512 bytes put it at byte 1,048,064.
        if (!opened && primaryParsed && primary.totalSectors <= ~std::uint64_t{0} / primary.bytesPerSector) {
            openedAt = primary.totalSectors * primary.bytesPerSector;
            opened = attempt(openedAt);
        }
        const std::uint32_t sectorSizes[] = {device->SectorSize(), 512, 4096, 1024, 2048};
        for (std::uint32_t size : sectorSizes) {
            if (opened) break;
            // A zero size would divide by zero, and a size above the device's would make the
            // quotient 0, which wraps when 1 is taken away. Otherwise the last whole sector is
            // used: 1,049,000 bytes hold 2048 sectors of 512, so the offset is 2047 * 512 =
            // 1,048,064.
            if (size == 0 || size > deviceSize) continue;
            openedAt = std::uint64_t{size} * (deviceSize / size - 1);
            opened = attempt(openedAt);
        }
        if (!opened) {
            // For a lost device, result already carries device_removed and the read status.
            // Otherwise a boot sector that parsed means NTFS with no usable MFT, and none that
            // parsed means some other content.
            if (!deviceLost) result = Result::Error(anyParsed ? ErrorCode::corrupt : ErrorCode::unsupported);
            return nullptr;
        }
        volume->openedFromBackup_ = openedAt != 0;
        if (volume->openedFromBackup_)
            EngineLog(EngineLogLevel::Warn,
                      L"ntfs: primary boot sector unusable; opened from the backup at byte " + std::to_wstring(openedAt));
        if (volume->mftFromMirror_)
            EngineLog(EngineLogLevel::Warn, L"ntfs: $MFT record 0 unusable; its runs were taken from $MFTMirr");
        // Needs boot_, mftRuns_ and recordCount_, which the successful attempt has set. It reports
        // no failure: a volume without a readable label still opens.
        volume->ReadRootAndLabel();
        result = Result::Ok();
        return volume;
    } catch (...) {
        result = Result::Error(ErrorCode::internal);
        return nullptr;
    }
}

// parsed and the return value are separate answers: parsed can be true while the call fails, when
// the sector is NTFS but neither MFT copy is usable.
bool NtfsVolume::TryBootSector(std::uint64_t offset, bool& parsed, NtfsBootParams& params, bool& deviceLost,
                               Result& result) {
    parsed = false;
    const std::uint64_t deviceSize = device_->Size();
    // Comparing the remainder instead of offset + kBootBytes avoids overflow for offsets taken
    // from a damaged boot sector.
    if (deviceLost || offset > deviceSize || deviceSize - offset < kBootBytes) return false;
    std::uint8_t sector[kBootBytes];
    const io::ReadResult read = device_->Read(offset, sector, kBootBytes);
    if (DeviceLost(read)) {
        deviceLost = true;
        result = Result::Error(ErrorCode::device_removed, read.status);
        return false;
    }
    // A sector that could not be read is zeros here and simply is not NTFS, so a damaged probe
    // area never hides a volume of another kind.
    if (!ParseNtfsBoot(sector, kBootBytes, params)) return false;
    parsed = true;
    // Must precede LocateMft, since TryMftCopy and the run readers take the cluster and record
    // sizes from boot_.
    boot_ = params;
    return LocateMft(params, deviceLost, result);
}

bool NtfsVolume::LocateMft(const NtfsBootParams& boot, bool& deviceLost, Result& result) {
    LocatedMft found;
    for (const bool mirror : {false, true}) {
        const std::uint64_t cluster = mirror ? boot.mftMirrCluster : boot.mftCluster;
        if (TryMftCopy(cluster, deviceLost, result, found)) {
            mftRuns_ = std::move(found.runs);
            recordCount_ = found.recordCount;
            mftFromMirror_ = mirror;
            return true;
        }
        if (deviceLost) return false;
    }
    // TryMftCopy may have stored provisional runs while resolving an attribute list; they must not
    // outlive the failed boot sector.
    mftRuns_.clear();
    recordCount_ = 0;
    return false;
}

bool NtfsVolume::TryMftCopy(std::uint64_t cluster, bool& deviceLost, Result& result, LocatedMft& found) {
    const std::uint64_t deviceSize = device_->Size();
    const std::uint32_t recordSize = boot_.fileRecordSize;
    // Cluster numbers are below the cluster count, so the product stays below the volume size.
    const std::uint64_t offset = cluster * boot_.clusterSize;
    if (offset > deviceSize || deviceSize - offset < recordSize) return false;
    std::vector<std::uint8_t> bytes(recordSize);
    const io::ReadResult read = device_->Read(offset, bytes.data(), recordSize);
    if (DeviceLost(read)) {
        deviceLost = true;
        result = Result::Error(ErrorCode::device_removed, read.status);
        return false;
    }
    // Check values are not compared: a torn $MFT record still tells where the MFT lies.
    if (!IsUsableFixupStatus(ApplyFixups(bytes.data(), bytes.size()))) return false;
    MftRecordHeader header;
    // Record 0 has to be a base record in use; a nonzero base reference marks an extension of
    // another record.
    if (!ParseRecordHeader(bytes.data(), bytes.size(), header) || header.baseReference != 0 ||
        (header.flags & RecordFlag::kInUse) == 0)
        return false;

    const RecordParseOptions options = ParseOptions(true, false);
    MftRecord record;
    if (!ParseBaseMftRecord(ByteView(bytes.data(), bytes.size()), options, record)) return false;
    const DataStream* stream = SelectDataStream(record, 0);
    // Record numbers are turned into offsets from VCN 0, so the data must be non-resident and
    // begin there with real clusters.
    if (stream == nullptr || stream->resident || stream->runs.empty() || stream->runs.front().vcn != 0 ||
        stream->runs.front().sparse)
        return false;
    // A copy, because ResolveAttributeList may replace the whole record and leave stream pointing
    // at freed memory.
    DataStream data = *stream;
    if (record.hasAttributeList) {
        // $MFT's extension records are read through the runs known so far.
        mftRuns_ = data.runs;
        // Zero lifts the record count check in ReadRecordBytes, as the count is not known until
        // the runs are joined.
        recordCount_ = 0;
        ResolveAttributeList(record, ByteView(bytes.data(), bytes.size()), options, nullptr);
        const DataStream* resolved = SelectDataStream(record, 0);
        // If the joined stream is unusable, the runs from the base record alone stay in force.
        if (resolved != nullptr && !resolved->resident && resolved->valid && !resolved->runs.empty()) data = *resolved;
    }

    const std::uint64_t deviceClusters = deviceSize / boot_.clusterSize;
    const std::uint64_t usableBytes = UsableClusters(data.runs, deviceClusters) * boot_.clusterSize;
    // Records past the initialized size were never written. An initialized size of 0 is not taken
    // as a limit.
    const std::uint64_t stated = data.initializedSize != 0 && data.initializedSize < data.dataSize
                                     ? data.initializedSize
                                     : data.dataSize;
    // With 1,048,576 usable bytes, 800,000 stated and records of 1024 bytes, this gives 781 whole
    // records.
    const std::uint64_t records = std::min(usableBytes, stated) / recordSize;
    if (records < kMinRecords) return false;
    found.runs = std::move(data.runs);
    found.recordCount = static_cast<std::uint32_t>(std::min<std::uint64_t>(records, 0xFFFFFFFFu));
    return true;
}

// Each of the two reads may fail alone, leaving rootSequence_ or label_ as it was.
void NtfsVolume::ReadRootAndLabel() {
    const RecordBytes root = ReadRecordBytes(5);
    MftRecordHeader header;
    if (IsUsableFixupStatus(root.fixup) && ParseRecordHeader(root.bytes.data(), root.bytes.size(), header))
        rootSequence_ = header.sequence;

    const RecordBytes volume = ReadRecordBytes(3);
    if (!IsUsableFixupStatus(volume.fixup)) return;
    AttributeIterator walk(volume.bytes.data(), volume.bytes.size());
    AttributeView a;
    while (walk.Next(a)) {
        if (a.type != AttributeType::kVolumeName || a.nonResident) continue;
        // valueLength is in bytes, so half of it is the number of UTF-16 units, capped at
        // kMaxLabelUnits.
        label_ = core::Utf16LeToWide(a.value, std::min<std::size_t>(a.valueLength / 2, kMaxLabelUnits), true);
        return;
    }
}

std::unique_ptr<IFileSystem> OpenNtfsFileSystem(std::shared_ptr<io::BlockDevice> device, Result& result) {
    return NtfsVolume::Open(std::move(device), result);
}

}  // namespace velmora::engine::fs::ntfs
