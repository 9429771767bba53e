/*
 * Reads a GPT header from a given sector and decides whether it is absent, damaged or valid.
 * ReadGptHeader checks the signature, revision, size and CRC before it copies fields out, and
 * HoldsTogether then tests those fields against each other and the disk. Only after that is the
 * entry array read, so its position and size are already bounded. ReadBackupGptHeader runs the
 * same path at the place where the second header should be.
 */
#include "engine/part/gpt_header.h"

#include <algorithm>

#include "core/checksums.h"
#include "engine/base/byte_view.h"
#include "engine/part/disk_sectors.h"
#include "engine/part/partition_table.h"

namespace velmora::engine::part {

namespace {

constexpr std::uint32_t kMaxEntries = 16384;
// This limit binds beside the entry count: 16384 entries of 128 bytes take 2 MiB and pass, but the
// same number at 512 bytes takes 8 MiB and fails.
constexpr std::uint64_t kMaxArrayBytes = 4ull << 20;

GptHeaderInfo Damaged() {
    GptHeaderInfo info;
    info.state = GptHeaderState::Damaged;
    return info;
}

// The checks that make a header whose CRC holds usable; the array must lie wholly on the disk
// and the header outside it.
bool HoldsTogether(const GptHeaderInfo& h, std::uint64_t lba, std::uint64_t total, std::uint32_t sectorSize) {
    // A header has to name the sector it was read from, so a copy that lies elsewhere is rejected.
    if (h.myLba != lba || h.firstUsableLba > h.lastUsableLba || h.lastUsableLba >= total) return false;
    if (h.entryCount < 1 || h.entryCount > kMaxEntries) return false;
    if (h.entrySize < 128 || h.entrySize > 4096 || h.entrySize % 8 != 0) return false;
    const std::uint64_t arrayBytes = std::uint64_t{h.entryCount} * h.entrySize;
    if (arrayBytes > kMaxArrayBytes) return false;
    if (h.entriesLba == 0 || h.entriesLba >= total) return false;
    // Rounds up to whole sectors: 128 entries of 128 bytes fill 32 sectors of 512 bytes or 4 of
    // 4096.
    const std::uint64_t arraySectors = (arrayBytes + sectorSize - 1) / sectorSize;
    if (arraySectors > total - h.entriesLba) return false;
    return lba < h.entriesLba || lba >= h.entriesLba + arraySectors;
}

}  // namespace

GptHeaderInfo ReadGptHeader(io::BlockDevice& device, std::uint64_t lba, std::uint32_t sectorSize) {
    const std::uint64_t total = SectorCount(device, sectorSize);
    // A sector size of 0 gives a total of 0, so it ends here as absent and not as damaged.
    if (lba >= total) return {};
    if (!IsValidSectorSize(sectorSize)) return Damaged();
    std::vector<std::uint8_t> sector;
    if (!ReadSectors(device, lba, 1, sectorSize, sector)) return Damaged();
    const ByteView b(sector.data(), sector.size());
    if (!b.Matches(0, "EFI PART")) return {};
    const std::uint32_t headerSize = b.LoadU32Le(12);
    // The upper half of the revision is its major number. The 92-byte minimum covers the last
    // field read below, and the sector-size maximum keeps the copy inside the buffer.
    if ((b.LoadU32Le(8) >> 16) != 1 || headerSize < 92 || headerSize > sectorSize) return Damaged();
    std::vector<std::uint8_t> header(sector.begin(), sector.begin() + headerSize);
    // The header CRC is defined with its own field as zero. Clearing it in a copy leaves the
    // stored value in b for the comparison.
    std::fill(header.begin() + 16, header.begin() + 20, std::uint8_t{0});
    if (core::Crc32(header.data(), header.size()) != b.LoadU32Le(16)) return Damaged();

    GptHeaderInfo info;
    info.myLba = b.LoadU64Le(24);
    info.alternateLba = b.LoadU64Le(32);
    info.firstUsableLba = b.LoadU64Le(40);
    info.lastUsableLba = b.LoadU64Le(48);
    std::copy(sector.begin() + 56, sector.begin() + 72, info.diskGuid.begin());
    info.entriesLba = b.LoadU64Le(72);
    info.entryCount = b.LoadU32Le(80);
    info.entrySize = b.LoadU32Le(84);
    info.entriesCrc = b.LoadU32Le(88);
    // The decoded fields stay filled in, so callers have to look at the state before using them.
    if (!HoldsTogether(info, lba, total, sectorSize)) {
        info.state = GptHeaderState::Damaged;
        return info;
    }
    info.state = GptHeaderState::Valid;
    const std::uint64_t arrayBytes = std::uint64_t{info.entryCount} * info.entrySize;
    const bool clean =
        ReadSectors(device, info.entriesLba, (arrayBytes + sectorSize - 1) / sectorSize, sectorSize, info.entries);
    // A bad array leaves the header valid but not sound. The CRC covers the entries alone, not the
    // padding up to the sector end.
    info.entriesCrcOk = clean && info.entries.size() >= arrayBytes &&
                        core::Crc32(info.entries.data(), arrayBytes) == info.entriesCrc;
    return info;
}

GptHeaderInfo ReadBackupGptHeader(io::BlockDevice& device, const GptHeaderInfo& primary, std::uint32_t sectorSize) {
    const std::uint64_t total = SectorCount(device, sectorSize);
    const std::uint64_t last = total == 0 ? 0 : total - 1;
    // An alternate of 1 would only lead back to the primary's usual place.
    if (primary.Valid() && primary.alternateLba != 1 && primary.alternateLba <= last) {
        GptHeaderInfo named = ReadGptHeader(device, primary.alternateLba, sectorSize);
        // If the named place is the last sector, its result is final, since the fallback would
        // read the same sector again.
        if (named.Valid() || primary.alternateLba == last) return named;
    }
    return ReadGptHeader(device, last, sectorSize);
}

}  // namespace velmora::engine::part
