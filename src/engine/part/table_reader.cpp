/*
 * Sector 0 decides the scheme: a volume boot sector ends the run at once, an MBR without a
 * protective slot is read with its chains, and everything else is tried as GPT. Entries and issues
 * first gather in `work_` in the order they are found, and issues point at positions there. Check
 * judges that list, SortInto then moves it into `result_` by start and renumbers the issues, and
 * ProbeFileSystems adds its own issues by sorted position. These three steps can therefore not
 * change places.
 */
#include "engine/part/table_reader.h"

#include <algorithm>
#include <numeric>
#include <set>
#include <vector>

#include "core/text.h"
#include "engine/base/byte_view.h"
#include "engine/fs/detect/probe_registry.h"
#include "engine/part/disk_sectors.h"
#include "engine/part/entry_checks.h"
#include "engine/part/gpt_header.h"

namespace velmora::engine::part {

namespace {

// Records read for one extended partition. The count of followed links is tested before each read,
// so record 129 is not read and gives an issue instead.
constexpr int kMaxChainRecords = 128;
// Entries past this number stay in the list, but without file system and label. Skipped entries do
// not count.
constexpr int kMaxProbedEntries = 256;
// Upper bound of one probe window and so of the buffer, however much the registry asks for.
constexpr std::uint64_t kMaxProbeRead = 64ull << 20;
// The MBR type that announces a GPT. One slot of the four is enough to send the disk down the GPT
// path.
constexpr std::uint8_t kProtectiveType = 0xEE;

class TableReader {
public:
    TableReader(io::BlockDevice& device, PartitionTable& result) : device_(device), result_(result) {}

    void Run() {
        ss_ = device_.SectorSize();
        // Such a device leaves the result as it was constructed, without an issue.
        if (!IsValidSectorSize(ss_) || device_.Size() < ss_) return;
        size_ = device_.Size();
        total_ = SectorCount(device_, ss_);
        std::vector<std::uint8_t> sector0;
        const bool signature = ReadSectors(device_, 0, 1, ss_, sector0) && HasMbrSignature(sector0);
        // A volume boot sector ends in the same signature as an MBR. Without this test first, its
        // boot code would be decoded as four partition slots.
        if (signature && LooksLikeVolumeBootSector(sector0.data(), sector0.size())) {
            result_.scheme = TableScheme::WholeDisk;
            return;
        }
        // An MBR mixing a protective slot with ordinary ones is read as GPT, and its ordinary
        // slots are not listed. A missing signature also leads to the GPT attempt, as the headers
        // may have outlived sector 0.
        if (signature && !HasProtectiveSlot(sector0)) {
            result_.scheme = TableScheme::Mbr;
            ReadMbr(sector0);
        } else if (!ReadGpt(signature)) {
            result_.scheme = TableScheme::None;
            // What ReadGpt noted in `work_` is left behind here, so a disk without any table
            // reports exactly this one issue.
            result_.issues = {{IssueCode::bad_signature, kWholeTable}};
            return;
        }
        Check();
        // Only the plain values are copied here; entries and issues follow in SortInto.
        result_.diskSignature = work_.diskSignature;
        result_.diskGuid = work_.diskGuid;
        result_.fromBackupGpt = work_.fromBackupGpt;
        SortInto();
        ProbeFileSystems();
    }

private:
    static bool HasProtectiveSlot(const std::vector<std::uint8_t>& sector) {
        for (int slot = 0; slot < 4; ++slot) {
            if (DecodeMbrEntry(sector.data(), sector.size(), slot).type == kProtectiveType) return true;
        }
        return false;
    }

    // The returned index serves for issues until SortInto gives the entries their final positions.
    std::int32_t Append(PartitionEntry entry) {
        work_.entries.push_back(std::move(entry));
        return static_cast<std::int32_t>(work_.entries.size() - 1);
    }

    void ReadMbr(const std::vector<std::uint8_t>& sector0) {
        work_.diskSignature = ByteView(sector0.data(), sector0.size()).LoadU32Le(440);
        // Everything after sector 0 counts as usable on an MBR disk. Both bounds are byte offsets,
        // the end exclusive.
        firstUsable_ = ss_;
        usableEnd_ = size_;
        struct Container {
            std::int32_t index;
            MbrRawEntry raw;
        };
        std::vector<Container> containers;
        for (int slot = 0; slot < 4; ++slot) {
            const MbrRawEntry raw = DecodeMbrEntry(sector0.data(), sector0.size(), slot);
            // Either field at zero makes the slot unused.
            if (raw.type == 0 || raw.sectorCount == 0) continue;
            PartitionEntry entry;
            // Widened before the multiplication: both factors have 32 bits, so the product fits
            // 64. LBA 2048 with 512-byte sectors gives byte 1048576.
            entry.start = std::uint64_t{raw.firstLba} * ss_;
            entry.length = std::uint64_t{raw.sectorCount} * ss_;
            entry.mbrType = raw.type;
            entry.active = (raw.boot & 0x80) != 0;
            entry.status = IsExtendedType(raw.type) ? PartStatus::Extended : PartStatus::Primary;
            const std::int32_t index = Append(std::move(entry));
            if (IsExtendedType(raw.type)) {
                // A second extended partition is reported on its own entry, yet its chain is
                // walked like the first.
                if (!containers.empty()) AddIssue(work_.issues, IssueCode::extended_chain_loop, index);
                containers.push_back({index, raw});
            }
        }
        // Chains come after all four slots, so the slot entries hold the lowest indexes and the
        // logicals follow.
        for (const Container& container : containers) WalkChain(container.index, container.raw);
    }

    // The extended boot records of one extended partition. Links are relative to the extended
    // partition's first sector, not to the record holding them.
    void WalkChain(std::int32_t extended, const MbrRawEntry& raw) {
        const std::uint64_t base = raw.firstLba;
        const std::uint64_t limit = base + raw.sectorCount;
        // Sectors already read in this chain; a link back to one of them ends the walk instead of
        // circling.
        std::set<std::uint64_t> visited;
        int followed = 0;
        std::uint64_t current = base;
        for (bool first = true;; first = false) {
            // Tested before each read, the first included. Entries found up to a bad link are
            // kept, and the issue goes to the extended entry.
            if (followed >= kMaxChainRecords || current == 0 || current < base || current >= limit ||
                current >= total_ || !visited.insert(current).second) {
                AddIssue(work_.issues, IssueCode::extended_chain_loop, extended);
                return;
            }
            std::vector<std::uint8_t> record;
            if (!ReadSectors(device_, current, 1, ss_, record)) {
                AddIssue(work_.issues, IssueCode::extended_chain_loop, extended);
                return;
            }
            if (!HasMbrSignature(record)) {
                // An all-zero first record is an extended partition without logicals and no issue.
                // Further along the chain a link has promised a record, so zeros there are
                // reported.
                const bool empty = std::all_of(record.begin(), record.end(), [](std::uint8_t b) { return b == 0; });
                if (!(first && empty)) AddIssue(work_.issues, IssueCode::bad_signature, extended);
                return;
            }
            const MbrRawEntry logical = DecodeMbrEntry(record.data(), record.size(), 0);
            if (logical.type != 0 && logical.sectorCount != 0 && !IsExtendedType(logical.type)) {
                PartitionEntry entry;
                // The logical's start is relative to its own record, unlike the link. With the
                // extended partition at sector 1000000 and a link of 204800, the record lies at
                // 1204800; a first LBA of 2048 in it puts the logical at 1206848.
                entry.start = SaturatingMul(current + logical.firstLba, ss_);
                entry.length = std::uint64_t{logical.sectorCount} * ss_;
                entry.status = PartStatus::Logical;
                entry.mbrType = logical.type;
                entry.active = (logical.boot & 0x80) != 0;
                const std::int32_t index = Append(std::move(entry));
                // A logical that starts on its own record or runs past the extended partition is
                // still listed, with the issue on the logical itself.
                if (logical.firstLba == 0 || current + logical.firstLba + logical.sectorCount > limit) {
                    AddIssue(work_.issues, IssueCode::extended_chain_loop, index);
                }
            }
            const MbrRawEntry link = DecodeMbrEntry(record.data(), record.size(), 1);
            // Only a zero type, or start and count both zero, ends the chain. A typed link with
            // start 0 and a count leads back to the base, which was visited, and is reported as a
            // loop.
            if (link.type == 0 || (link.firstLba == 0 && link.sectorCount == 0)) return;
            current = base + link.firstLba;
            ++followed;
        }
    }

    // Compares what both copies must share. The entry arrays are compared through their checksums
    // alone.
    static bool SameLayout(const GptHeaderInfo& a, const GptHeaderInfo& b) {
        return a.diskGuid == b.diskGuid && a.firstUsableLba == b.firstUsableLba && a.lastUsableLba == b.lastUsableLba &&
               a.entryCount == b.entryCount && a.entrySize == b.entrySize && a.entriesCrc == b.entriesCrc;
    }

    // False when the disk holds neither an MBR signature nor any GPT header.
    bool ReadGpt(bool signature) {
        GptHeaderInfo primary;
        GptHeaderInfo backup;
        bool present = false;
        const GptHeaderInfo* used = nullptr;
        // Sector 0 and two headers need three sectors. On a smaller disk no header is read, and
        // the signature alone decides the return value.
        if (total_ >= 3) {
            primary = ReadGptHeader(device_, 1, ss_);
            backup = ReadBackupGptHeader(device_, primary, ss_);
            // Sound copies go before merely valid ones, and the primary before the backup at each
            // level. A primary that is only valid thus loses to a sound backup.
            if (primary.Sound()) used = &primary;
            else if (backup.Sound()) used = &backup;
            else if (primary.Valid()) used = &primary;
            else if (backup.Valid()) used = &backup;
            // The primary's state is reported even when the backup supplies the entries.
            if (!primary.Sound()) {
                if (primary.state == GptHeaderState::Absent) AddIssue(work_.issues, IssueCode::bad_signature, kWholeTable);
                else AddIssue(work_.issues, IssueCode::bad_crc, kWholeTable);
            }
            const bool anyHeader = primary.state != GptHeaderState::Absent || backup.state != GptHeaderState::Absent;
            // With no header at all there is nothing to disagree, so the mismatch is noted only
            // when at least one copy left a trace.
            if (anyHeader && !(primary.Sound() && backup.Sound() && SameLayout(primary, backup))) {
                AddIssue(work_.issues, IssueCode::primary_backup_mismatch, kWholeTable);
            }
            if (used == nullptr) {
                // Damaged headers still make the disk a GPT, only one without entries.
                if (backup.state == GptHeaderState::Damaged) AddIssue(work_.issues, IssueCode::bad_crc, kWholeTable);
                present = anyHeader;
            } else {
                if (!used->entriesCrcOk) AddIssue(work_.issues, IssueCode::bad_crc, kWholeTable);
                TakeGptEntries(*used, used == &backup);
            }
        }
        if (used == nullptr && !present && !signature) return false;
        result_.scheme = TableScheme::Gpt;
        work_.scheme = TableScheme::Gpt;
        // The scheme is GPT by its headers, but sector 0 lacks the signature of a protective MBR.
        if (!signature) AddIssue(work_.issues, IssueCode::bad_signature, kWholeTable);
        return true;
    }

    void TakeGptEntries(const GptHeaderInfo& header, bool fromBackup) {
        work_.fromBackupGpt = fromBackup;
        work_.diskGuid = header.diskGuid;
        haveUsableArea_ = true;
        firstUsable_ = header.firstUsableLba * ss_;
        // The last usable LBA is inclusive, so the byte after it needs the extra sector.
        usableEnd_ = (header.lastUsableLba + 1) * ss_;
        // Keeps (last + 1) * ss_ within 64 bits. With 512-byte sectors the limit is 2^55 - 1, and
        // a last LBA at or above it is refused below.
        const std::uint64_t lastLimit = ~std::uint64_t{0} / ss_;
        const ByteView array(header.entries.data(), header.entries.size());
        for (std::uint64_t slot = 0; slot < header.entryCount; ++slot) {
            const std::uint64_t at = slot * header.entrySize;
            // The header may declare more slots than bytes were loaded; the loop stops at the
            // first that does not fit whole.
            if (!array.Fits(at, header.entrySize)) break;
            const std::uint8_t* raw = header.entries.data() + at;
            // A zero type GUID marks an unused slot. Used slots may follow, hence no stop.
            if (std::all_of(raw, raw + 16, [](std::uint8_t b) { return b == 0; })) continue;
            const std::uint64_t first = array.LoadU64Le(at + 32);
            const std::uint64_t last = array.LoadU64Le(at + 40);
            // Reversed or overflowing ranges are left out without an issue. The reversed case
            // would make the length below wrap around.
            if (last < first || last >= lastLimit) continue;
            PartitionEntry entry;
            entry.status = PartStatus::GptEntry;
            entry.start = first * ss_;
            // Both ends are inclusive: 2048 to 4095 is 2048 sectors, 1 MiB at 512 bytes each.
            entry.length = (last - first + 1) * ss_;
            // GUID bytes stay in their on-disk order.
            std::copy(raw, raw + 16, entry.typeGuid.begin());
            std::copy(raw + 16, raw + 32, entry.uniqueGuid.begin());
            entry.gptAttributes = array.LoadU64Le(at + 48);
            entry.name = core::Utf16LeToWide(raw + 56, 36, true);
            Append(std::move(entry));
        }
    }

    void Check() {
        // Without a usable header no range is known, so the whole disk counts as usable.
        if (work_.scheme == TableScheme::Gpt && !haveUsableArea_) {
            firstUsable_ = 0;
            usableEnd_ = size_;
        }
        // Position in this list equals position in `work_.entries`, which lets new issues share
        // the index space of those found while reading.
        std::vector<const PartitionEntry*> pointers;
        pointers.reserve(work_.entries.size());
        for (const PartitionEntry& entry : work_.entries) pointers.push_back(&entry);
        CheckEntries(result_.scheme, pointers, size_, ss_, firstUsable_, usableEnd_, work_.issues);
    }

    // Sorts positions rather than entries, so that the issues can be renumbered. Starts 500, 100,
    // 300 give the order 1, 2, 0 and `moved` 2, 0, 1: an issue on entry 0 ends up on entry 2.
    void SortInto() {
        std::vector<std::size_t> order(work_.entries.size());
        std::iota(order.begin(), order.end(), std::size_t{0});
        // Stable, so entries with the same start keep the order they were found in.
        std::stable_sort(order.begin(), order.end(), [this](std::size_t a, std::size_t b) {
            return work_.entries[a].start < work_.entries[b].start;
        });
        std::vector<std::int32_t> moved(order.size());
        std::vector<PartitionEntry> sorted;
        sorted.reserve(order.size());
        for (std::size_t position = 0; position < order.size(); ++position) {
            moved[order[position]] = static_cast<std::int32_t>(position);
            // Empties the entry in `work_`; nothing may read it there afterwards.
            sorted.push_back(std::move(work_.entries[order[position]]));
        }
        std::vector<PartitionIssue> issues;
        for (const PartitionIssue& issue : work_.issues) {
            const bool onEntry = issue.index >= 0 && static_cast<std::size_t>(issue.index) < moved.size();
            AddIssue(issues, issue.code, onEntry ? moved[static_cast<std::size_t>(issue.index)] : kWholeTable);
        }
        result_.entries = std::move(sorted);
        result_.issues = std::move(issues);
    }

    void ProbeFileSystems() {
        const std::uint64_t limit = std::min<std::uint64_t>(fs::MaxProbeBytes(), kMaxProbeRead);
        if (limit == 0) return;
        std::vector<std::uint8_t> buffer;
        int probed = 0;
        for (std::size_t i = 0; i < result_.entries.size() && probed < kMaxProbedEntries; ++i) {
            PartitionEntry& entry = result_.entries[i];
            // An extended partition is only a container. The start test also keeps `size_ -
            // entry.start` below from wrapping.
            if (entry.status == PartStatus::Extended || entry.length == 0 || entry.start >= size_) continue;
            ++probed;
            const std::uint64_t length = std::min({limit, entry.length, size_ - entry.start});
            // Zeroed for each entry: the read's result is ignored, and bytes of the previous
            // partition must not pass for this one's.
            buffer.assign(length, 0);
            (void)device_.Read(entry.start, buffer.data(), length);
            for (fs::FsProbe& probe : fs::ProbeBuffer(buffer.data(), length, entry.start, ss_)) {
                // Only a file system that begins exactly at the entry and was found by its main
                // structures describes the partition. The first such probe wins.
                if (probe.viaBackup != 0 || probe.offset != entry.start) continue;
                (void)fs::RefineProbe(device_, probe);
                entry.fsKind = probe.kind;
                entry.label = probe.label;
                entry.clusterSize = probe.clusterSize;
                // `i` is the sorted position, which is final by now.
                if (probe.size > entry.length) AddIssue(result_.issues, IssueCode::fs_size_mismatch, static_cast<std::int32_t>(i));
                break;
            }
        }
    }

    io::BlockDevice& device_;
    PartitionTable& result_;
    // Collects in found order; SortInto empties its entries.
    PartitionTable work_;
    std::uint32_t ss_ = 512;
    std::uint64_t size_ = 0;
    std::uint64_t total_ = 0;
    std::uint64_t firstUsable_ = 0;
    std::uint64_t usableEnd_ = 0;
    bool haveUsableArea_ = false;
};

}  // namespace

PartitionTable ReadPartitionTable(io::BlockDevice& device) {
    PartitionTable result;
    try {
        // The reader writes straight into `result`, so whatever it had stored before an exception
        // is still returned. A throw while probing keeps the sorted entries.
        TableReader(device, result).Run();
    } catch (...) {
        AddIssue(result.issues, IssueCode::bad_signature, kWholeTable);
    }
    return result;
}

}  // namespace velmora::engine::part
