/*
 * Rebuilds a lost NTFS boot sector from what the MFT says about itself. SearchMft looks for FILE
 * records, first in the scanned start of the device and then around its middle, and passes each
 * hit to ProbeMftAt, which works out the record size, cluster size and both MFT locations. A guess
 * confirmed by the other copy of record 0 ends the search; the first unconfirmed one is kept as a
 * fallback. RebuildNtfsBoot turns the guess into a sector for the start and the end of the device
 * and offers it if the volume mounts.
 */
#include "engine/repair/ntfs/ntfs_rebuild.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <unordered_set>

#include "engine/base/byte_view.h"
#include "engine/repair/patch_plan.h"
#include "engine/repair/repair_keys.h"
#include "engine/repair/start_guard.h"
#include "engine/repair/trial_mount.h"
#include "platform/sha256.h"

namespace velmora::engine::repair {
namespace {

// A multiple of 512, so the 512-byte steps of the scan stay aligned from one piece to the next.
constexpr std::uint64_t kScanPiece = 1 << 20;
constexpr std::uint32_t kMaxClusterSize = 2u << 20;
constexpr std::uint32_t kBootFileBytes = 8192;  // $Boot: the boot sector and its code
constexpr std::uint32_t kIndexRoot = 0x90;
constexpr std::uint32_t kDefaultIndexRecordSize = 4096;
// Equals 84, the end of the boot fields; the template code below is kept from the same byte on.
constexpr std::uint32_t kNtfsCodeOffset = 0x54;

bool IsPowerOfTwoIn(std::uint64_t value, std::uint64_t low, std::uint64_t high) {
    return value >= low && value <= high && std::has_single_bit(value);
}

// One way to read a hit, as the MFT itself or as its mirror. The score runs from 0 to 3 and
// decides between the two.
struct Reading {
    std::uint32_t clusterSize = 0;
    std::uint64_t other = 0;  // where the other copy of record 0 lies
    bool consistent = false;
    int score = 0;
};

// The scan and the search around the middle can reach the same place, and so can two cluster
// sizes: 8192 is 2 * 4096 and 4 * 2048. Remembering offsets avoids probing one twice.
class ProbeSet {
public:
    // True the first time an offset is seen.
    bool First(std::uint64_t offset) { return probed_.insert(offset).second; }

private:
    std::unordered_set<std::uint64_t> probed_;
};

bool ProbeOnce(Analyser& analyser, ProbeSet& probed, std::uint64_t offset, NtfsGuess& guess,
               std::vector<std::uint64_t>& sources) {
    return probed.First(offset) && ProbeMftAt(analyser, offset, guess, sources);
}

// The first non-zero serial of a copy that was read and carries the NTFS name.
bool SerialOf(const NtfsBootCopy& copy, std::uint64_t& serial) {
    if (!copy.readOk || !HasNtfsOemId(copy.bytes)) return false;
    serial = ByteView(copy.bytes.data(), copy.bytes.size()).LoadU64Le(72);
    return serial != 0;
}

}  // namespace

// Sizes of a cluster or more become a cluster count, smaller ones a negated exponent. With
// 4096-byte clusters, 4096 gives 1 and 1024 gives -10, stored as 0xF6.
std::int8_t EncodeNtfsRecordSize(std::uint32_t size, std::uint32_t clusterSize) {
    if (clusterSize != 0 && size >= clusterSize) return static_cast<std::int8_t>(std::min<std::uint32_t>(size / clusterSize, 127));
    int n = 0;
    while (n < 31 && (std::uint64_t{1} << n) < size) ++n;
    return static_cast<std::int8_t>(-n);
}

// Returns true only for a confirmed guess. On false, guess and sources may still have been filled
// with an unconfirmed one, which SearchMft falls back on.
bool ProbeMftAt(Analyser& analyser, std::uint64_t offset, NtfsGuess& guess, std::vector<std::uint64_t>& sources) {
    const std::uint64_t size = analyser.DeviceSize();
    if (!InsideDevice(offset, 32, size)) return false;
    const std::vector<std::uint8_t> header = analyser.ReadBytes(offset, 32);
    // The allocated record size is the last field in these 32 bytes. It must be known before the
    // whole record can be read and checked.
    const std::uint32_t r = ByteView(header.data(), header.size()).LoadU32Le(28);
    if (!IsPowerOfTwoIn(r, kMinMftRecordSize, kMaxMftRecordSize)) return false;

    const MftRecordCheck mft = ReadMftRecord(analyser, offset, r, 0, L"$MFT", true);
    // Record 1 follows record 0 in the MFT and in the mirror alike, so this works before it is
    // known which of them was hit.
    const MftRecordCheck mirror = ReadMftRecord(analyser, offset + r, r, 1, L"$MFTMirr", true);
    if (!mft.ok || !mft.hasRun || !mirror.ok || !mirror.hasRun) return false;
    const std::uint64_t m = mft.firstLcn;
    const std::uint64_t rr = mirror.firstLcn;
    // Both cluster numbers serve as divisors below, so zero must be ruled out; equal numbers would
    // make the two readings the same.
    if (m == 0 || rr == 0 || m == rr || mft.dataSize % r != 0 || mirror.dataSize < 4ull * r) return false;

    std::vector<Reading> readings;
    // The hit's offset is its cluster number times the cluster size. At offset 3221225472 with the
    // MFT at cluster 786432 the quotient is 4096, which fits. Read as a mirror at cluster 2 it is
    // 1610612736, no power of two, so that reading is dropped.
    for (const bool placeIsMirror : {false, true}) {
        const std::uint64_t divisor = placeIsMirror ? rr : m;
        if (offset % divisor != 0) continue;
        const std::uint64_t c = offset / divisor;
        if (!IsPowerOfTwoIn(c, std::max<std::uint32_t>(analyser.sectorSize, 512), kMaxClusterSize)) continue;
        const std::uint64_t clusters = size / c;
        // Keeps the products m * c and rr * c within the device size, so they cannot overflow.
        if (m > clusters || rr > clusters) continue;
        if (!InsideDevice(m * c, r, size) || !InsideDevice(rr * c, r, size)) continue;

        Reading reading;
        reading.clusterSize = static_cast<std::uint32_t>(c);
        const MftRecordCheck boot = ReadMftRecord(analyser, m * c + 7ull * r, r, 7, L"$Boot", false);
        bool bootMatched = false;
        if (boot.ok && boot.hasRun) {
            // $Boot must start at cluster 0 and hold 8192 bytes: 2 clusters of 4096, or 1 of
            // 65536. A sound record that says otherwise rules the reading out, while an unreadable
            // one only costs a point.
            if (boot.firstLcn != 0 || boot.firstLength != (kBootFileBytes + c - 1) / c) continue;
            bootMatched = true;
        }
        reading.other = placeIsMirror ? m * c : rr * c;
        const MftRecordCheck other = ReadMftRecord(analyser, reading.other, r, 0, L"$MFT", true);
        reading.consistent = other.ok && other.hasRun && other.firstLcn == m;
        // Agreement with the other copy weighs more than a $Boot match, so it wins against that
        // alone.
        reading.score = (reading.consistent ? 2 : 0) + (bootMatched ? 1 : 0);
        readings.push_back(reading);
    }
    if (readings.empty()) return false;
    // With equal scores nothing tells the MFT from the mirror, and a wrong choice would give a
    // wrong cluster size.
    if (readings.size() == 2 && readings[0].score == readings[1].score) return false;
    const Reading& best =
        readings.size() == 1 || readings[0].score > readings[1].score ? readings[0] : readings[1];
    // An unconfirmed guess never replaces an earlier one; a confirmed guess does.
    if (!best.consistent && guess.recordSize != 0) return false;

    guess.clusterSize = best.clusterSize;
    guess.recordSize = r;
    guess.mftLcn = m;
    guess.mirrLcn = rr;
    guess.consistent = best.consistent;
    // These are the records the guess rests on; they are recorded once a rebuild is offered.
    sources.push_back(offset);
    sources.push_back(offset + r);
    if (best.consistent) sources.push_back(best.other);
    return best.consistent;
}

bool SearchMft(Analyser& analyser, std::uint64_t limit, NtfsGuess& guess, std::vector<std::uint64_t>& sources) {
    const std::uint64_t size = analyser.DeviceSize();
    ProbeSet probed;
    const std::uint64_t scan = std::min(limit, size);
    std::vector<std::uint8_t> piece;
    for (std::uint64_t at = 0; at < scan; at += kScanPiece) {
        if (analyser.Cancelled()) return false;
        const std::uint64_t length = std::min(kScanPiece, scan - at);
        piece.assign(length, 0);
        (void)analyser.device->Read(at, piece.data(), length);  // unread bytes stay zeros
        for (std::uint64_t i = 0; i + 4 <= length; i += 512) {
            if (std::memcmp(piece.data() + i, "FILE", 4) != 0 || at + i == 0) continue;
            if (ProbeOnce(analyser, probed, at + i, guess, sources)) return true;
        }
    }
    if (analyser.Cancelled()) return false;

    // An MFT beyond the scanned area may still be found through MFTMirr, which formatters often
    // put in the middle of the volume.
    const std::uint64_t s = analyser.sectorSize;
    // Offset of the last sector, which is kept for the backup and so does not count towards the
    // volume's clusters.
    const std::uint64_t last = size / s >= 2 ? (size / s - 1) * s : 0;
    for (std::uint64_t c = std::max<std::uint64_t>(s, 512); c <= kMaxClusterSize; c *= 2) {
        const std::uint64_t n = last / c;
        // Tries two clusters either side of the middle. On a 1 GiB device with 512-byte sectors
        // and 4096-byte clusters n is 262143, so i runs from 131069 to 131073. Up to n = 3 the
        // subtraction would wrap below zero, so the loop starts at 1.
        const std::uint64_t from = n <= 3 ? 1 : n / 2 - 2;
        for (std::uint64_t i = from; i <= n / 2 + 2; ++i) {
            const std::uint64_t offset = c * i;
            if (offset == 0 || !InsideDevice(offset, 512, size)) continue;
            std::uint8_t magic[4] = {};
            if (!analyser.ReadAt(offset, magic, 4) || std::memcmp(magic, "FILE", 4) != 0) continue;
            if (ProbeOnce(analyser, probed, offset, guess, sources)) return true;
        }
    }
    // True here means that only an unconfirmed guess was found.
    return guess.recordSize != 0;
}

void RebuildNtfsBoot(Analyser& analyser, const NtfsBootCopy& primary, const NtfsBootCopy& backup, std::uint64_t limit) {
    if (OtherVolumeAtStart(analyser, RebuildFamily::Ntfs)) return;
    NtfsGuess guess;
    std::vector<std::uint64_t> sources;
    if (!SearchMft(analyser, limit, guess, sources) || analyser.Cancelled()) return;

    const std::uint32_t s = analyser.sectorSize;
    const std::uint64_t sectors = analyser.DeviceSize() / s;
    if (sectors < 2 || guess.clusterSize % s != 0) return;
    const std::uint64_t totalSectors = sectors - 1;  // the last sector keeps the backup
    const std::uint32_t sectorsPerCluster = guess.clusterSize / s;
    const std::uint64_t clusters = totalSectors / sectorsPerCluster;
    // A cluster number beyond the volume that the device can hold shows that the guess does not
    // fit this device.
    if (guess.mftLcn >= clusters || guess.mirrLcn >= clusters) return;
    const std::uint64_t mftOffset = guess.mftLcn * guess.clusterSize;
    const std::uint32_t r = guess.recordSize;

    const MftRecordCheck bitmap = ReadMftRecord(analyser, mftOffset + 6ull * r, r, 6, L"$Bitmap", false);
    bool sizeUncertain = false;
    if (bitmap.ok) {
        // Caps the bit count at the largest value instead of letting the multiplication overflow.
        const std::uint64_t bits = bitmap.dataSize > ~std::uint64_t{0} / 8 ? ~std::uint64_t{0} : bitmap.dataSize * 8;
        // $Bitmap has one bit per cluster plus some padding. For 1000 clusters 1024 bits are
        // accepted, while 2048 suggest that the volume had another size. The first test also keeps
        // the subtraction from wrapping.
        sizeUncertain = bits < clusters || bits - clusters >= 128;
    }

    std::uint32_t indexRecordSize = kDefaultIndexRecordSize;
    const MftRecordCheck root = ReadMftRecord(analyser, mftOffset + 5ull * r, r, 5, L".", false);
    const std::uint8_t* value = nullptr;
    std::uint32_t valueLength = 0;
    // Bytes 8 to 11 of the root directory's index root state the index record size. If they cannot
    // be read or are implausible, the default stays.
    if (root.ok && FindResidentAttribute(root.fixed, kIndexRoot, value, valueLength) && valueLength >= 12) {
        const std::uint32_t stated = ByteView(value, valueLength).LoadU32Le(8);
        if (IsPowerOfTwoIn(stated, 512, 65536)) indexRecordSize = stated;
    }

    const NtfsBootCopy& templ = primary.readOk ? primary : backup;
    std::vector<std::uint8_t> sector(std::max<std::uint32_t>(512, s), 0);
    // The old boot code is kept only if the sector starts with the NTFS jump, which lands at 2 +
    // 0x52 = 84, and there is something other than zeros from there to the signature.
    const bool keepCode = templ.bytes.size() >= 512 && templ.bytes[0] == 0xEB && templ.bytes[1] == 0x52 &&
                          templ.bytes[2] == 0x90 && !AllZero(templ.bytes.data() + 84, 510 - 84);
    if (keepCode) {
        std::copy_n(templ.bytes.begin(), std::min(templ.bytes.size(), sector.size()), sector.begin());
        // Clears the old fields, so that nothing from the damaged sector stays in one that is not
        // written below.
        std::fill(sector.begin() + 3, sector.begin() + 84, 0);
    } else {
        WriteBootStub(sector.data(), kNtfsCodeOffset);
        analyser.AddNote(keys::kNoteBootCodeStub);
    }

    std::uint8_t* b = sector.data();
    std::memcpy(b + 3, "NTFS    ", 8);
    StoreU16Le(b + 11, static_cast<std::uint16_t>(s));
    if (sectorsPerCluster <= 128) {
        b[13] = static_cast<std::uint8_t>(sectorsPerCluster);
    } else {
        // More than 128 sectors use the shift form: 256 has the exponent 8 and is stored as 256 -
        // 8 = 248.
        b[13] = static_cast<std::uint8_t>(256 - std::bit_width(std::bit_ceil(sectorsPerCluster) - 1));
    }
    b[21] = 0xF8;
    StoreU16Le(b + 24, 63);
    StoreU16Le(b + 26, 255);
    // Taken from the template, because the new sector's own fields have just been cleared.
    StoreU32Le(b + 28, HasNtfsOemId(templ.bytes) ? ByteView(templ.bytes.data(), templ.bytes.size()).LoadU32Le(28) : 0);
    StoreU32Le(b + 36, 0x00800080);
    StoreU64Le(b + 40, totalSectors);
    StoreU64Le(b + 48, guess.mftLcn);
    StoreU64Le(b + 56, guess.mirrLcn);
    b[64] = static_cast<std::uint8_t>(EncodeNtfsRecordSize(r, guess.clusterSize));
    b[68] = static_cast<std::uint8_t>(EncodeNtfsRecordSize(indexRecordSize, guess.clusterSize));
    b[510] = 0x55;
    b[511] = 0xAA;

    std::uint64_t serial = 0;
    // The primary's serial is preferred, then the backup's; only when neither has one does the
    // volume get a new identity. A random zero is refused, since SerialOf treats zero as no
    // serial.
    if (!SerialOf(primary, serial) && !SerialOf(backup, serial)) {
        analyser.AddNote(keys::kNoteNewSerial);
        if (!platform::RandomBytes(&serial, sizeof(serial)) || serial == 0) return;
    }
    StoreU64Le(b + 72, serial);

    const std::vector<std::uint8_t> hinted = ApplyHiddenSectorsHint(sector, analyser);
    // The sector right after the volume, which is the device's last. Both places get identical
    // bytes in either plan, with and without the hidden-sectors hint.
    const std::uint64_t backupPlace = totalSectors * s;
    safety::WritePlan plan =
        MakeWritePlan(analyser, keys::kPurposeNtfsRebuild, {{0, &hinted}, {backupPlace, &hinted}});
    safety::WritePlan planAsIs =
        MakeWritePlan(analyser, keys::kPurposeNtfsRebuild, {{0, &sector}, {backupPlace, &sector}});
    if (plan.items.empty()) return;
    if (!OfferIfMounts(analyser, RepairAction::rebuild, kTrialNtfs, std::move(plan), std::move(planAsIs), {})) return;

    // Reached only when the rebuild was offered, so the snapshots and the two warnings below
    // belong to a real action.
    for (const std::uint64_t source : sources) {
        bool ok = false;
        std::vector<std::uint8_t> bytes = analyser.ReadBytes(source, r, &ok);
        if (ok) analyser.RecordSnapshot(source, bytes);
    }
    if (!guess.consistent) analyser.AddNote(keys::kNoteRebuildSingleCopy);
    if (sizeUncertain) analyser.AddNote(keys::kNoteRebuildSizeUncertain);
}

}  // namespace velmora::engine::repair
