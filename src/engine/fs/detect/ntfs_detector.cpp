// NTFS: the boot sector at the volume start, its backup in the sector after the counted ones,
// and a second look at MFT record 0 ($MFT) and record 3 ($Volume, for the label).
#include <vector>

#include "core/text.h"
#include "engine/base/byte_view.h"
#include "engine/fs/detect/detect_math.h"
#include "engine/fs/detect/detectors.h"
#include "engine/fs/detect/probe_text.h"

namespace velmora::engine::fs::detect {
namespace {

// Validates a boot sector, turns it into volume geometry and later confirms the find by reading
// file records. CheckNtfsBootSector feeds both probes and Refine; the probes differ in whether the
// sector is taken as the first or the last one of the volume. Refine reloads the geometry through
// the read callback, locates records from it and then sets the verdict and label. Records must
// pass ReadRecord, which undoes the fix-ups, before their attributes are searched.
struct NtfsBoot {
    std::uint32_t bytesPerSector = 0;
    std::uint64_t bytesPerCluster = 0;
    std::uint64_t totalSectors = 0;
    std::uint64_t volumeSize = 0;
    std::uint64_t mftCluster = 0;
    std::uint64_t mirrorCluster = 0;
    std::uint64_t recordSize = 0;
    std::uint64_t serial = 0;
    std::uint32_t hiddenSectors = 0;
};

// Boot-sector record and index sizes: a positive byte counts clusters, -31..-1 means 2^-value
// bytes; 0 (and anything else) gives 0.
std::uint64_t DecodeRecordSize(std::uint8_t raw, std::uint64_t bytesPerCluster) {
    // The byte is signed: 0xF6 is -10 and gives 2^10 = 1024 bytes, while 1 with 4096-byte clusters
    // gives 4096.
    const auto value = static_cast<std::int8_t>(raw);
    if (value > 0) return static_cast<std::uint64_t>(value) * bytesPerCluster;
    if (value >= -31 && value < 0) return std::uint64_t{1} << (-value);
    return 0;
}

bool ValidRecordSize(std::uint64_t size) { return size >= 256 && size <= 65536 && IsPowerOfTwo(size); }

// Checks that return are required for later arithmetic or identity; those without a return move
// the score only. The output is written at the very end, so a failed call leaves it untouched.
bool CheckNtfsBootSector(ByteView b, std::uint32_t hint, ProbeTally& t, NtfsBoot& out) {
    if (!t.Check(b.length >= 512)) return false;
    if (!t.Check(b.LoadU8(510) == 0x55 && b.LoadU8(511) == 0xAA)) return false;
    if (!t.Check(b.Matches(3, "NTFS    "))) return false;
    const std::uint32_t bps = b.LoadU16Le(11);
    if (!t.Check(bps == 512 || bps == 1024 || bps == 2048 || bps == 4096)) return false;
    const std::uint8_t rawSpc = b.LoadU8(13);
    std::uint64_t spc = 0;
    if (rawSpc >= 1 && rawSpc <= 128 && IsPowerOfTwo(rawSpc)) spc = rawSpc;
    else if (rawSpc >= 0xF0 && rawSpc <= 0xFD) spc = std::uint64_t{1} << (256 - rawSpc);
    if (!t.Check(spc != 0)) return false;
    const std::uint64_t bpc = bps * spc;
    if (!t.Check(bpc <= 0x200000)) return false;
    // These fields describe FAT structures and are zero on NTFS, which helps tell the two apart.
    if (!t.Check(b.LoadU16Le(14) == 0 && b.LoadU8(16) == 0 && b.LoadU16Le(17) == 0 && b.LoadU16Le(19) == 0 &&
                 b.LoadU16Le(22) == 0 && b.LoadU32Le(32) == 0)) {
        return false;
    }
    const std::uint64_t total = b.LoadU64Le(40);
    if (!t.Check(total != 0)) return false;
    std::uint64_t volumeSize = 0;
    // One sector is added for the backup boot sector. The all-ones test comes first because total
    // + 1 would wrap to 0. A total of 2047 with 512-byte sectors gives 1048576 bytes.
    if (!t.Check(total != ~std::uint64_t{0} && MulFits(total + 1, bps, volumeSize))) return false;
    const std::uint64_t mft = b.LoadU64Le(48);
    const std::uint64_t mirror = b.LoadU64Le(56);
    const std::uint64_t clusters = total / spc;
    // Both tables must start inside the volume, measured in whole clusters.
    if (!t.Check(mft < clusters && mirror < clusters)) return false;
    const std::uint64_t recordSize = DecodeRecordSize(b.LoadU8(64), bpc);
    if (!t.Check(ValidRecordSize(recordSize))) return false;
    t.Check(recordSize == 1024 || recordSize == 4096);
    t.Check(ValidRecordSize(DecodeRecordSize(b.LoadU8(68), bpc)));
    t.Check(b.LoadU8(21) == 0xF8);
    t.Check((b.LoadU8(0) == 0xEB && b.LoadU8(2) == 0x90) || b.LoadU8(0) == 0xE9);
    t.Check(mft != mirror);
    // The hint is the caller's sector size. A mismatch is tolerated because an image may have been
    // moved between devices with different sector sizes.
    t.Check(bps == hint);
    // The values are positional and must follow the field order of NtfsBoot; swapping fields of
    // the same width would still compile.
    out = {bps, bpc, total, volumeSize, mft, mirror, recordSize, b.LoadU64Le(72), b.LoadU32Le(28)};
    return true;
}

// An MFT record with its update-sequence fix-ups applied; false when the record does not hold.
bool ApplyFixups(std::vector<std::uint8_t>& record) {
    // The view shares the vector's storage, so the vector must not be resized while it is in use.
    const ByteView r(record.data(), record.size());
    if (!r.Matches(0, "FILE")) return false;
    const std::uint32_t count = r.LoadU16Le(6);
    const std::uint32_t arrayOffset = r.LoadU16Le(4);
    // The count includes the sequence number itself, so a 1024-byte record has 3 entries for its
    // two 512-byte blocks. The size test keeps each tail offset below inside the record.
    if (count <= 1 || record.size() < std::uint64_t{count - 1} * 512) return false;
    if (!r.Fits(arrayOffset, std::uint64_t{count} * 2)) return false;
    const std::uint16_t usn = r.LoadU16Le(arrayOffset);
    for (std::uint32_t i = 1; i < count; ++i) {
        const std::uint64_t tail = std::uint64_t{i} * 512 - 2;
        // Each 512-byte block ends in the sequence number, at 510 and 1022 in a 1024-byte record.
        // A different value there means a torn write. Earlier blocks are already patched by then,
        // so a record that failed must not be used.
        if (r.LoadU16Le(tail) != usn) return false;
        record[tail] = record[arrayOffset + 2 * i];
        record[tail + 1] = record[arrayOffset + 2 * i + 1];
    }
    return true;
}

// The value of the first resident attribute of `type` in a fixed-up MFT record.
bool FindResidentAttribute(ByteView record, std::uint32_t type, ByteView& value) {
    std::uint64_t at = record.LoadU16Le(20);
    // The step limit bounds the walk, and the minimum length of 16 below makes every step move
    // forward.
    for (int walked = 0; walked < 64; ++walked) {
        if (!record.Fits(at, 16)) return false;
        const std::uint32_t attrType = record.LoadU32Le(at);
        const std::uint64_t length = record.LoadU32Le(at + 4);
        if (attrType == 0xFFFFFFFFu || length < 16 || !record.Fits(at, length)) return false;
        const ByteView attr = record.Sub(at, length);
        // Byte 8 is zero for resident attributes. A non-resident one of the wanted type is passed
        // over and the walk goes on.
        if (attrType == type && attr.LoadU8(8) == 0) {
            const std::uint64_t valueOffset = attr.LoadU16Le(20);
            const std::uint64_t valueLength = attr.LoadU32Le(16);
            if (!attr.Fits(valueOffset, valueLength)) return false;
            // The value points into the record's buffer and becomes invalid once that buffer is
            // filled again.
            value = attr.Sub(valueOffset, valueLength);
            return true;
        }
        at += length;
    }
    return false;
}

bool ReadRecord(const ProbeReadFn& read, std::uint64_t offset, std::uint64_t size, std::vector<std::uint8_t>& out) {
    // Refilling resets the buffer, so one vector can serve several reads without keeping bytes
    // from the last one.
    out.assign(size, 0);
    return read(offset, out.data(), size) && ApplyFixups(out);
}

class Ntfs final : public Detector {
public:
    FsKind Kind() const override { return kFsNtfs; }
    std::uint32_t BytesNeeded() const override { return 0x200; }

    bool ProbeWithOptions(const std::uint8_t* data, std::uint64_t length, std::uint64_t position,
                          std::uint32_t sectorSize, FsProbe& out, ProbeOptions& options) const override {
        ProbeTally t;
        NtfsBoot boot;
        if (!CheckNtfsBootSector(ByteView(data, length), sectorSize, t, boot)) return false;
        // Where the volume says it starts, from its hidden-sector count. It may be out of date, so
        // a mismatch lowers the score but does not reject by itself.
        const std::uint64_t claimed = std::uint64_t{boot.bytesPerSector} * boot.hiddenSectors;
        // The backup boot sector sits after the counted sectors (the volume size covers it).
        if (IsCopyOfClaimedStart(position, claimed, boot.volumeSize - boot.bytesPerSector)) return false;
        t.Check(position == claimed);
        Fill(out, options, boot, position, position, false, ScoreOf(t.passes, 95, t.checks));
        return true;
    }

    bool ProbeBackupWithOptions(const std::uint8_t* data, std::uint64_t length, std::uint64_t position,
                                std::uint32_t sectorSize, FsProbe& out, ProbeOptions& options) const override {
        ProbeTally t;
        NtfsBoot boot;
        if (!CheckNtfsBootSector(ByteView(data, length), sectorSize, t, boot)) return false;
        const std::uint64_t claimed = std::uint64_t{boot.bytesPerSector} * boot.hiddenSectors;
        const std::uint64_t tail = boot.volumeSize - boot.bytesPerSector;
        // A position below the tail would make the start wrap. A sector lying exactly where its
        // own hidden-sector count puts the volume start is the main boot sector, not the backup.
        if (position < tail || position == claimed) return false;
        // The start worked out from the size should match the claimed one. With 2048 hidden
        // sectors of 512 bytes and a tail of 1048064, a backup at 2096640 gives 1048576 both ways.
        const std::uint32_t passes = t.passes + (claimed == position - tail ? 1 : 0);
        Fill(out, options, boot, position - tail, position, true, ScoreOf(passes, 95, t.checks + 1));
        return true;
    }

    void Refine(FsProbe& probe, ProbeOptions& options, const ProbeReadFn& read) const override {
        // Set first so that each early return below leaves the find doubtful; only a matching $MFT
        // record raises it.
        options.verdict = ProbeVerdict::Doubtful;
        std::vector<std::uint8_t> sector(512);
        NtfsBoot boot;
        bool found = false;
        if (read(probe.offset, sector.data(), 512)) found = Check(sector, probe.sectorSize, boot);
        if (!found) {
            if (probe.size < 1024) return;
            // The fallback reads the last sector of the probed range, where the backup boot sector
            // lies, and steps back by 512 when the sector size is unknown.
            const std::uint64_t step = probe.sectorSize != 0 ? probe.sectorSize : 512;
            std::uint64_t at = 0;
            if (probe.size < step || !AddFits(probe.offset, probe.size - step, at)) return;
            if (!read(at, sector.data(), 512) || !Check(sector, probe.sectorSize, boot)) return;
        }
        std::uint64_t mftOffset = 0;
        std::uint64_t mirrorOffset = 0;
        const bool mftPlaced = RecordOffset(probe.offset, boot, boot.mftCluster, 0, mftOffset);
        std::vector<std::uint8_t> record;
        if (mftPlaced && ReadRecord(read, mftOffset, boot.recordSize, record)) {
            ByteView name;
            // In the file-name attribute (0x30) byte 64 counts the characters and the name starts
            // at 66. Four UTF-16 characters end at 74, hence the length test, and the explicit 8
            // keeps the zero bytes in the literal.
            if (FindResidentAttribute(ByteView(record.data(), record.size()), 0x30, name) && name.length > 73 && name.LoadU8(64) == 4 && name.Matches(66, std::string_view("$\0M\0F\0T\0", 8))) {
                options.verdict = ProbeVerdict::Confirmed;
            }
        }
        // The label lives in $Volume (record 3): the MFT first, then its mirror.
        const bool mirrorPlaced = RecordOffset(probe.offset, boot, boot.mirrorCluster, 3, mirrorOffset);
        // This overwrites mftOffset, so it must come after record 0 has been read.
        const bool mftRecord3 = RecordOffset(probe.offset, boot, boot.mftCluster, 3, mftOffset);
        // The first copy with a resident name attribute (0x60) wins. When neither has one the
        // label stays as it was, and the verdict does not depend on it.
        for (const auto& [placed, at] : {std::pair{mftRecord3, mftOffset}, std::pair{mirrorPlaced, mirrorOffset}}) {
            if (!placed || !ReadRecord(read, at, boot.recordSize, record)) continue;
            ByteView value;
            if (!FindResidentAttribute(ByteView(record.data(), record.size()), 0x60, value)) continue;
            // At most 32 UTF-16 units are taken: 22 bytes give 11 characters, and an odd last byte
            // is dropped.
            const std::size_t units = value.length > 65 ? 32 : static_cast<std::size_t>(value.length / 2);
            probe.label = CleanLabel(core::Utf16LeToWide(value.data, units, false));
            break;
        }
    }

private:
    // The tally is thrown away because Refine needs just the geometry, so a wrong sector-size hint
    // makes no difference here.
    static bool Check(const std::vector<std::uint8_t>& sector, std::uint32_t hint, NtfsBoot& boot) {
        ProbeTally t;
        return CheckNtfsBootSector(ByteView(sector.data(), sector.size()), hint, t, boot);
    }

    // Device offset of MFT record `index` in the table starting at `cluster`.
    static bool RecordOffset(std::uint64_t volume, const NtfsBoot& boot, std::uint64_t cluster, std::uint64_t index,
                             std::uint64_t& out) {
        // Records are taken to lie one after another from the table's first cluster. With
        // 4096-byte clusters, cluster 786432 and 1024-byte records, record 3 is at 3221225472 +
        // 3072 from the volume start. The index times the record size needs no check, as callers
        // pass at most 3 and records are at most 65536 bytes.
        std::uint64_t table = 0;
        std::uint64_t at = 0;
        return MulFits(cluster, boot.bytesPerCluster, table) && AddFits(volume, table, at) &&
               AddFits(at, index * boot.recordSize, out);
    }

    static void Fill(FsProbe& out, ProbeOptions& options, const NtfsBoot& boot, std::uint64_t offset,
                     std::uint64_t evidence, bool viaBackup, std::uint8_t score) {
        // The cluster size was limited to 2 MiB, so narrowing it to 32 bits loses nothing.
        FillProbe(out, kFsNtfs, offset, boot.volumeSize, static_cast<std::uint32_t>(boot.bytesPerCluster), boot.serial,
                  viaBackup, score, boot.bytesPerSector);
        options.evidenceOffset = evidence;
        options.claimedStart = std::uint64_t{boot.bytesPerSector} * boot.hiddenSectors;
        options.confidence = 95;
        options.sizeKnown = 1;
    }
};

}  // namespace

IFsDetector& NtfsDetector() {
    static Ntfs detector;
    return detector;
}

}  // namespace velmora::engine::fs::detect
