// The GPT side of the table writer: protective MBR, both headers and both entry arrays.
#include <algorithm>
#include <cstring>
#include <set>

#include "core/checksums.h"
#include "engine/base/byte_view.h"
#include "engine/part/disk_sectors.h"
#include "engine/part/gpt_header.h"
#include "engine/part/table_bytes.h"
#include "engine/part/table_writer.h"

namespace velmora::engine::part {

namespace {

// Stops before the disk signature at byte 440, so ProtectiveMbr carries over the boot code alone.
constexpr std::size_t kBootCodeBytes = 440;
// 36 units of two bytes fill bytes 56 to 127, the rest of a 128-byte entry.
constexpr std::size_t kNameUnits = 36;

// The disk GUID the disk has now (primary header first, then the backup), or a new one.
GuidBytes DiskGuidFor(io::BlockDevice& device, std::uint32_t ss) {
    // Valid is enough here, not Sound: the GUID sits in the header, so a damaged entry array does
    // not cost the disk its identity.
    const GptHeaderInfo primary = ReadGptHeader(device, 1, ss);
    GuidBytes guid{};
    if (primary.Valid()) {
        guid = primary.diskGuid;
    } else {
        const GptHeaderInfo backup = ReadBackupGptHeader(device, primary, ss);
        if (backup.Valid()) guid = backup.diskGuid;
    }
    // Reached with zeros when neither header is valid, or when the one used stores a zero GUID.
    if (IsZeroGuid(guid)) {
        std::set<GuidBytes> none;
        guid = NewUniqueGuid(none);
    }
    return guid;
}

// The result points into the given entries, so that list must stay alive and unchanged while the
// pointers are used. Slots follow disk order, and entries with equal starts keep their list order.
std::vector<const PartitionEntry*> WrittenEntries(const std::vector<PartitionEntry>& entries) {
    std::vector<const PartitionEntry*> written;
    for (const PartitionEntry& e : entries) {
        // GPT has no containers, so an extended partition is left out while its logical partitions
        // get entries of their own.
        if (e.status != PartStatus::Extended && e.status != PartStatus::NotWritten) written.push_back(&e);
    }
    std::stable_sort(written.begin(), written.end(),
                     [](const PartitionEntry* a, const PartitionEntry* b) { return a->start < b->start; });
    return written;
}

std::vector<std::uint8_t> BuildEntryArray(const std::vector<const PartitionEntry*>& written, std::uint32_t ss) {
    std::vector<std::uint8_t> array(GptArraySectors(ss) * ss, 0);
    std::set<GuidBytes> used;
    for (std::size_t slot = 0; slot < written.size() && slot < kGptWrittenEntries; ++slot) {
        const PartitionEntry& e = *written[slot];
        std::uint8_t* raw = array.data() + slot * kGptEntryBytes;
        // A zero type GUID marks a slot as unused in GPT, which would make the partition vanish,
        // so one is derived from the file system kind.
        const GuidBytes type = IsZeroGuid(e.typeGuid) ? GptTypeForKind(e.fsKind) : e.typeGuid;
        std::copy(type.begin(), type.end(), raw);
        GuidBytes unique = e.uniqueGuid;
        // The first entry to bring a GUID keeps it. A later duplicate, as in a list with a copied
        // partition, gets a new one.
        if (IsZeroGuid(unique) || used.contains(unique)) unique = NewUniqueGuid(used);
        else used.insert(unique);
        std::copy(unique.begin(), unique.end(), raw + 16);
        StoreU64Le(raw + 32, e.start / ss);
        // The last sector is stored inclusively. At 512 bytes a sector, a partition from 1 MiB to
        // 2 MiB is stored as 2048 to 4095.
        StoreU64Le(raw + 40, EndOf(e) / ss - 1);
        StoreU64Le(raw + 48, e.gptAttributes);
        for (std::size_t unit = 0; unit < e.name.size() && unit < kNameUnits; ++unit) {
            StoreU16Le(raw + 56 + 2 * unit, static_cast<std::uint16_t>(e.name[unit]));
        }
    }
    return array;
}

std::vector<std::uint8_t> ProtectiveMbr(const std::vector<std::uint8_t>& old, std::uint32_t ss, std::uint64_t last) {
    std::vector<std::uint8_t> sector(ss, 0);
    // In a volume boot sector these bytes hold a file system's jump and parameters, not disk boot
    // code, so nothing is kept from it.
    if (HasMbrSignature(old) && !LooksLikeVolumeBootSector(old.data(), old.size())) {
        std::copy(old.begin(), old.begin() + kBootCodeBytes, sector.begin());
    }
    // The entry starts at sector 1, so its count equals the number of the last sector. Larger
    // disks are capped at the 32-bit maximum.
    const auto count = static_cast<std::uint32_t>(std::min<std::uint64_t>(last, 0xFFFFFFFFull));
    EncodeMbrEntry(sector.data() + 446, false, 0xEE, 1, count, 1);
    // Cylinder numbers in an MBR entry end at 1023. Past that, the three end-address bytes are set
    // to FF.
    if (last / kChsSectorsPerCylinder > 1023) {
        sector[446 + 5] = 0xFF;
        sector[446 + 6] = 0xFF;
        sector[446 + 7] = 0xFF;
    }
    sector[510] = 0x55;
    sector[511] = 0xAA;
    return sector;
}

}  // namespace

// Lays out the disk from both ends: MBR, header and array at the front, array and header at the
// back. All the checks come before the first AddChangedSectors call, so a false return leaves the
// plan as it was.
bool BuildGptWrite(io::BlockDevice& device, const std::vector<PartitionEntry>& entries, safety::WritePlan& plan,
                   std::string& errorKey) {
    const std::uint32_t ss = device.SectorSize();
    if (!IsValidSectorSize(ss)) {
        errorKey = "engine.part.err.read_failed";
        return false;
    }
    const std::uint64_t arraySectors = GptArraySectors(ss);
    const std::uint64_t total = SectorCount(device, ss);
    // At 512 bytes a sector the minimum is 2 * (32 + 2) = 68. The front then takes sectors 0 to 33
    // and the back 35 to 67, which leaves sector 34 as the one usable sector.
    if (total < 2 * (arraySectors + 2)) {
        errorKey = "engine.part.err.disk_too_small";
        return false;
    }
    const std::uint64_t last = total - 1;
    std::vector<std::uint8_t> old;
    if (!ReadSectors(device, 0, 1, ss, old)) {
        errorKey = "engine.part.err.read_failed";
        return false;
    }
    const GuidBytes diskGuid = DiskGuidFor(device, ss);
    const std::vector<std::uint8_t> array = BuildEntryArray(WrittenEntries(entries), ss);
    // Both copies of the array hold the same bytes, so this one CRC serves both headers.
    const std::uint32_t arrayCrc = core::Crc32(array.data(), kGptArrayBytes);
    const std::uint64_t firstUsable = arraySectors + 2;
    const std::uint64_t lastUsable = last - arraySectors - 1;
    const std::uint64_t backupArray = last - arraySectors;
    AddChangedSectors(device, ss, 0, ProtectiveMbr(old, ss, last), plan);
    AddChangedSectors(device, ss, 1, BuildGptHeader(ss, firstUsable, lastUsable, diskGuid, arrayCrc, 1, last, 2), plan);
    AddChangedSectors(device, ss, 2, array, plan);
    AddChangedSectors(device, ss, backupArray, array, plan);
    // Mirrors the primary: its own position and the alternate change places, and the array
    // position is the one near the disk end. ReadBackupGptHeader finds this header through the
    // primary's alternate field or as the last sector.
    AddChangedSectors(device, ss, last,
                      BuildGptHeader(ss, firstUsable, lastUsable, diskGuid, arrayCrc, last, 1, backupArray), plan);
    return true;
}

}  // namespace velmora::engine::part
