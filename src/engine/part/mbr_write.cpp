// The MBR side of the table writer: sector 0, the extended boot records, and the GPT headers
// that an MBR written over a GPT disk must not leave behind.
#include <algorithm>
#include <set>

#include "engine/base/byte_view.h"
#include "engine/part/disk_sectors.h"
#include "engine/part/gpt_header.h"
#include "engine/part/table_bytes.h"
#include "engine/part/table_layout.h"
#include "engine/part/table_writer.h"

namespace velmora::engine::part {

namespace {

constexpr std::size_t kSignatureOffset = 440;
constexpr std::size_t kSlotsOffset = 446;

struct SlotRecord {
    std::uint64_t start = 0;
    std::uint64_t length = 0;
    std::uint8_t type = 0;
    bool active = false;
};

std::vector<std::uint8_t> EmptyBootRecord(std::uint32_t ss) {
    std::vector<std::uint8_t> sector(ss, 0);
    sector[510] = 0x55;
    sector[511] = 0xAA;
    return sector;
}

// The old sector 0 with its boot code and signature when it was an MBR; otherwise a fresh one.
// A disk signature of 0 is replaced, since Windows gives such a disk a new one on its own and
// then no longer recognises the volumes it knew there.
std::vector<std::uint8_t> NewSectorZero(const std::vector<std::uint8_t>& old, std::uint32_t ss) {
    std::vector<std::uint8_t> sector(ss, 0);
    if (HasMbrSignature(old) && !LooksLikeVolumeBootSector(old.data(), old.size())) sector = old;
    if (ByteView(sector.data(), sector.size()).LoadU32Le(kSignatureOffset) == 0) {
        StoreU32Le(sector.data() + kSignatureOffset, NewDiskSignature());
    }
    std::fill(sector.begin() + kSlotsOffset, sector.begin() + 510, std::uint8_t{0});
    sector[510] = 0x55;
    sector[511] = 0xAA;
    return sector;
}

void FillSlots(std::vector<std::uint8_t>& sector, const std::vector<PartitionEntry>& entries, const MbrLayout& layout,
               std::uint32_t ss) {
    std::vector<SlotRecord> records;
    for (const std::int32_t i : layout.primaries) {
        const PartitionEntry& e = entries[static_cast<std::size_t>(i)];
        records.push_back({e.start, e.length, MbrTypeForEntry(e), e.active});
    }
    if (layout.hasContainer) {
        std::uint8_t type = 0x0F;
        if (layout.firstExtended >= 0) {
            const std::uint8_t own = entries[static_cast<std::size_t>(layout.firstExtended)].mbrType;
            if (IsExtendedType(own)) type = own;
        }
        records.push_back({layout.containerStart, layout.containerEnd - layout.containerStart, type, false});
    }
    std::stable_sort(records.begin(), records.end(),
                     [](const SlotRecord& a, const SlotRecord& b) { return a.start < b.start; });
    for (std::size_t slot = 0; slot < records.size() && slot < 4; ++slot) {
        const SlotRecord& r = records[slot];
        const auto first = static_cast<std::uint32_t>(r.start / ss);
        EncodeMbrEntry(sector.data() + kSlotsOffset + 16 * slot, r.active, r.type, first,
                       static_cast<std::uint32_t>(r.length / ss), first);
    }
}

void PlanBootRecords(io::BlockDevice& device, const std::vector<PartitionEntry>& entries, const MbrLayout& layout,
                     std::uint32_t ss, safety::WritePlan& plan) {
    if (!layout.hasContainer) return;
    const std::uint64_t containerFirst = layout.containerStart / ss;
    if (layout.logicals.empty()) {
        AddChangedSectors(device, ss, containerFirst, EmptyBootRecord(ss), plan);
        return;
    }
    for (std::size_t n = 0; n < layout.logicals.size(); ++n) {
        const PartitionEntry& e = entries[static_cast<std::size_t>(layout.logicals[n])];
        const std::uint64_t first = e.start / ss;
        std::vector<std::uint8_t> record = EmptyBootRecord(ss);
        EncodeMbrEntry(record.data() + kSlotsOffset, e.active, MbrTypeForEntry(e), 1,
                       static_cast<std::uint32_t>(e.length / ss), first);
        if (n + 1 < layout.logicals.size()) {
            const PartitionEntry& next = entries[static_cast<std::size_t>(layout.logicals[n + 1])];
            const std::uint64_t nextRecord = next.start / ss - 1;
            const std::uint64_t nextEnd = EndOf(next) / ss;
            EncodeMbrEntry(record.data() + kSlotsOffset + 16, false, 0x05,
                           static_cast<std::uint32_t>(nextRecord - containerFirst),
                           static_cast<std::uint32_t>(nextEnd - nextRecord), nextRecord);
        }
        AddChangedSectors(device, ss, first - 1, record, plan);
    }
}

// Whether byte `offset` lies in a partition or the extended partition of the new table.
bool InsideNewTable(const std::vector<PartitionEntry>& entries, const MbrLayout& layout, std::uint64_t offset) {
    const auto holds = [offset](std::uint64_t start, std::uint64_t end) { return start <= offset && offset < end; };
    if (layout.hasContainer && holds(layout.containerStart, layout.containerEnd)) return true;
    for (const std::int32_t i : layout.primaries) {
        const PartitionEntry& e = entries[static_cast<std::size_t>(i)];
        if (holds(e.start, EndOf(e))) return true;
    }
    return false;
}

// A GPT left behind an MBR still wins with most tools (sgdisk and TestDisk read its headers and
// show the old partitions), so its headers go: sector 1, the place the primary names for its
// backup, and the last sector, each only when it holds "EFI PART" and lies outside every
// partition of the new table.
void PlanGptHeaderWipe(io::BlockDevice& device, const std::vector<PartitionEntry>& entries, const MbrLayout& layout,
                       std::uint32_t ss, safety::WritePlan& plan) {
    const std::uint64_t total = SectorCount(device, ss);
    std::set<std::uint64_t> places{1, total - 1};
    std::vector<std::uint8_t> sector;
    if (ReadSectors(device, 1, 1, ss, sector) && ByteView(sector.data(), sector.size()).Matches(0, "EFI PART")) {
        const std::uint64_t alternate = ByteView(sector.data(), sector.size()).LoadU64Le(32);
        if (alternate > 1 && alternate < total) places.insert(alternate);
    }
    const std::vector<std::uint8_t> zeros(ss, 0);
    for (const std::uint64_t lba : places) {
        if (lba == 0 || lba >= total || InsideNewTable(entries, layout, lba * ss)) continue;
        (void)ReadSectors(device, lba, 1, ss, sector);
        if (!ByteView(sector.data(), sector.size()).Matches(0, "EFI PART")) continue;
        AddChangedSectors(device, ss, lba, zeros, plan);
    }
}

}  // namespace

bool BuildMbrWrite(io::BlockDevice& device, const std::vector<PartitionEntry>& entries, safety::WritePlan& plan,
                   std::string& errorKey) {
    const std::uint32_t ss = device.SectorSize();
    const MbrLayout layout = SplitMbrLayout(entries, ss);
    std::vector<std::uint8_t> old;
    if (!IsValidSectorSize(ss) || device.Size() == 0 || !ReadSectors(device, 0, 1, ss, old)) {
        errorKey = "engine.part.err.read_failed";
        return false;
    }
    std::vector<std::uint8_t> sector = NewSectorZero(old, ss);
    FillSlots(sector, entries, layout, ss);
    AddChangedSectors(device, ss, 0, sector, plan);
    PlanGptHeaderWipe(device, entries, layout, ss, plan);
    PlanBootRecords(device, entries, layout, ss, plan);
    return true;
}

}  // namespace velmora::engine::part
