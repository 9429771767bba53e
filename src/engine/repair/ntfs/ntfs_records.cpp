/*
 * Judges a boot-sector copy by following it to the records it points at. ReadNtfsBootCopy stops at
 * the first failing test and stores a reason, then has ReadMftRecord fetch records 0 and 1 and
 * compares where their data starts with the sector's own cluster fields. CheckMftRecord works on
 * bytes alone, so a record that was read elsewhere passes through the same tests. Results are
 * returned by value, and no state is kept between calls.
 */
#include "engine/repair/ntfs/ntfs_records.h"

#include "core/text.h"
#include "engine/fs/ntfs/attribute_iterator.h"
#include "engine/fs/ntfs/mapping_pairs.h"
#include "engine/fs/ntfs/record_header.h"
#include "engine/repair/repair_keys.h"

namespace velmora::engine::repair {
namespace {

namespace ntfs = fs::ntfs;

// Only the front run of the decoded list is used, so a badly fragmented MFT need not be decoded in
// full.
constexpr std::uint64_t kMaxFirstRuns = 4;

}  // namespace

bool HasNtfsOemId(const std::vector<std::uint8_t>& sector) {
    static constexpr std::uint8_t kOem[8] = {'N', 'T', 'F', 'S', ' ', ' ', ' ', ' '};
    // The comparison below reads up to byte 10, so short or failed reads must leave here.
    if (sector.size() < 512) return false;
    for (int i = 0; i < 8; ++i)
        if (sector[3 + i] != kOem[i]) return false;
    return true;
}

// An early return leaves `ok` false but keeps `raw` and `fixed` for the caller. The data fields
// are filled whether or not the name matches, so test `ok` before relying on them.
MftRecordCheck CheckMftRecord(std::vector<std::uint8_t> raw, std::uint32_t number, std::wstring_view name,
                              bool noDirectory) {
    MftRecordCheck check;
    // The copy has to come before the move, which empties the parameter.
    check.fixed = raw;
    check.raw = std::move(raw);
    std::vector<std::uint8_t>& fixed = check.fixed;
    if (fixed.empty() || ntfs::ApplyFixups(fixed.data(), fixed.size()) != ntfs::FixupStatus::kApplied) return check;
    ntfs::MftRecordHeader header;
    if (!ntfs::ParseRecordHeader(fixed.data(), fixed.size(), header)) return check;
    // A nonzero base reference marks an extension record, which only holds overflow attributes of
    // another file.
    if ((header.flags & ntfs::RecordFlag::kInUse) == 0 || header.baseReference != 0) return check;
    if (noDirectory && (header.flags & ntfs::RecordFlag::kDirectory) != 0) return check;
    if (header.hasRecordNumber && header.recordNumber != number) return check;

    bool named = false;
    bool dataSeen = false;
    ntfs::AttributeIterator walk(fixed.data(), fixed.size());
    ntfs::AttributeView a;
    while (walk.Next(a)) {
        // The name length in UTF-16 units is at byte 64 and the name starts at byte 66. "$MFT" has
        // 4 units and so needs 66 + 8 = 74 bytes; a length reaching past the value is not decoded.
        if (a.type == ntfs::AttributeType::kFileName && !a.nonResident && a.valueLength >= 66) {
            const std::uint32_t units = a.value[64];
            if (66 + 2 * units <= a.valueLength &&
                core::Utf16LeToWide(a.value + 66, units, false) == name)
                named = true;
        }
        if (a.type == ntfs::AttributeType::kData && a.nameLength == 0 && !dataSeen) {
            if (!a.nonResident) {
                dataSeen = true;
                check.dataSize = a.valueLength;
            } else if (a.startVcn == 0) {
                // Only the piece starting at VCN 0 describes the start of the data; a later piece
                // is passed over without setting `dataSeen`.
                dataSeen = true;
                check.dataSize = a.dataSize;
                std::vector<ntfs::DataRun> runs;
                (void)ntfs::DecodeMappingPairs(a.runList, a.runListLength, 0, runs, kMaxFirstRuns);
                // A sparse run has no place on disk, so its cluster number must not be taken as a
                // position.
                if (!runs.empty() && !runs.front().sparse) {
                    check.firstLcn = runs.front().lcn;
                    check.firstLength = runs.front().length;
                    check.hasRun = true;
                }
            }
        }
    }
    check.ok = named;
    return check;
}

MftRecordCheck ReadMftRecord(Analyser& analyser, std::uint64_t offset, std::uint32_t recordSize, std::uint32_t number,
                             std::wstring_view name, bool noDirectory) {
    // The size may come straight from an unproven boot sector, so it is bounded before it decides
    // how much is read.
    if (recordSize < kMinMftRecordSize || recordSize > kMaxMftRecordSize) return {};
    return CheckMftRecord(analyser.ReadBytes(offset, recordSize), number, name, noDirectory);
}

// On success `value` is the bare pointer from the walk over `record`, so keep that vector alive
// and unchanged while using it. On false both outputs are left untouched.
bool FindResidentAttribute(const std::vector<std::uint8_t>& record, std::uint32_t type, const std::uint8_t*& value,
                           std::uint32_t& length) {
    // The walk checks every attribute header against the used size before handing it out and
    // stops at the end marker, after 256 attributes or at the first malformed one.
    ntfs::AttributeIterator walk(record.data(), record.size());
    ntfs::AttributeView a;
    while (walk.Next(a)) {
        if (a.type == type && !a.nonResident) {
            value = a.value;
            length = a.valueLength;
            return true;
        }
    }
    return false;
}

NtfsBootCopy ReadNtfsBootCopy(Analyser& analyser, std::uint64_t offset) {
    NtfsBootCopy copy;
    copy.offset = offset;
    const std::uint32_t s = analyser.sectorSize;
    copy.bytes = analyser.ReadBytes(offset, s, &copy.readOk);
    if (!copy.readOk) {
        copy.reason = keys::kReasonReadError;
        return copy;
    }
    // This runs before parsing so that a blank sector is reported as empty and not as lacking a
    // signature.
    if (AllZero(copy.bytes.data(), std::min<std::size_t>(copy.bytes.size(), 512))) {
        copy.reason = keys::kReasonEmpty;
        return copy;
    }
    copy.parsed = ntfs::ParseNtfsBoot(copy.bytes.data(), copy.bytes.size(), copy.params);
    if (!copy.parsed) {
        copy.reason = HasNtfsOemId(copy.bytes) ? keys::kReasonFields : keys::kReasonSignature;
        return copy;
    }
    const ntfs::NtfsBootParams& p = copy.params;
    if (p.bytesPerSector != s) {
        copy.reason = keys::kReasonSectorSize;
        return copy;
    }
    // NTFS counts one sector less than its partition, whose last sector holds the backup boot
    // sector, so equality is refused too. With 2048 device sectors, 2047 passes and 2048 does not.
    if (p.totalSectors >= analyser.DeviceSize() / p.bytesPerSector) {
        copy.reason = keys::kReasonTooLarge;
        return copy;
    }
    // The copy is sound only where it really points: $MFT's own record lies at the MFT cluster
    // and starts its data there (or, torn there, its mirror copy names that cluster), and
    // $MFTMirr's data starts at the MFTMirr cluster. A copy whose MFT field was flipped to
    // another cluster would otherwise pass through the mirror, and a flipped MFTMirr field would
    // send a mirror repair over some other cluster.
    const std::uint64_t mftOffset = p.mftCluster * p.clusterSize;
    const std::uint64_t mirrOffset = p.mftMirrCluster * p.clusterSize;
    const std::uint32_t r = p.fileRecordSize;
    const MftRecordCheck mft = ReadMftRecord(analyser, mftOffset, r, 0, L"$MFT", false);
    const MftRecordCheck mirror = ReadMftRecord(analyser, mirrOffset, r, 0, L"$MFT", false);
    // The mirror is consulted only when the record at the MFT cluster is not ok. A good record
    // there that names another cluster settles the matter as false.
    const bool mftAtCluster = mft.ok ? mft.hasRun && mft.firstLcn == p.mftCluster
                                     : mirror.ok && mirror.hasRun && mirror.firstLcn == p.mftCluster;
    bool mirrorAtCluster = false;
    if (mftAtCluster) {
        // Record 1 follows record 0 directly: with 4096-byte clusters, MFT cluster 4 and 1024-byte
        // records, they lie at 16384 and 17408. The mirror's copy is tried only if this one fails
        // its checks, not if it names a different cluster.
        MftRecordCheck record1 = ReadMftRecord(analyser, mftOffset + r, r, 1, L"$MFTMirr", true);
        if (!record1.ok) record1 = ReadMftRecord(analyser, mirrOffset + r, r, 1, L"$MFTMirr", true);
        mirrorAtCluster = record1.ok && record1.hasRun && record1.firstLcn == p.mftMirrCluster;
    }
    copy.mftFound = mftAtCluster && mirrorAtCluster;
    if (!copy.mftFound) copy.reason = keys::kReasonMftNotFound;
    return copy;
}

}  // namespace velmora::engine::repair
