#include "engine/repair/start_guard.h"

#include <algorithm>
#include <vector>

#include "core/checksums.h"
#include "engine/base/byte_view.h"
#include "engine/fs/detect/probe_registry.h"
#include "engine/fs/exfat/exfat_boot.h"
#include "engine/fs/fat/fat_boot.h"
#include "engine/fs/ntfs/ntfs_boot.h"
#include "engine/repair/ext/ext_super.h"

namespace velmora::engine::repair {
namespace {

// A volume boot sector at sector 0 means the device is a volume, not a partitioned disk: the
// NTFS or exFAT name, or a jump and a BIOS parameter block with sane values.
bool LooksLikeVolumeBootSector(ByteView sector) {
    if (sector.length < 512 || sector.LoadU8(510) != 0x55 || sector.LoadU8(511) != 0xAA) return false;
    if (sector.Matches(3, "NTFS    ") || sector.Matches(3, "EXFAT   ")) return true;
    const bool jump = (sector.LoadU8(0) == 0xEB && sector.LoadU8(2) == 0x90) || sector.LoadU8(0) == 0xE9;
    if (!jump) return false;
    const std::uint32_t bytesPerSector = sector.LoadU16Le(11);
    const std::uint32_t sectorsPerCluster = sector.LoadU8(13);
    const std::uint8_t media = sector.LoadU8(21);
    return (bytesPerSector == 512 || bytesPerSector == 1024 || bytesPerSector == 2048 || bytesPerSector == 4096) &&
           sectorsPerCluster != 0 && (sectorsPerCluster & (sectorsPerCluster - 1)) == 0 &&
           sector.LoadU16Le(14) != 0 && (sector.LoadU8(16) == 1 || sector.LoadU8(16) == 2) &&
           (media == 0xF0 || media >= 0xF8) && (sector.LoadU16Le(19) != 0 || sector.LoadU32Le(32) != 0);
}

// The four slots of an MBR: boot indicators 00 or 80 only, and at least one partition that lies
// on the device. A damaged boot sector with the end signature left (boot code where the slots
// would be) is not taken for a partition table.
bool HasPlausibleSlots(ByteView sector, std::uint64_t deviceSectors) {
    bool any = false;
    for (int slot = 0; slot < 4; ++slot) {
        const std::uint64_t at = 446 + 16 * slot;
        const std::uint8_t boot = sector.LoadU8(at);
        if (boot != 0x00 && boot != 0x80) return false;
        const std::uint8_t type = sector.LoadU8(at + 4);
        const std::uint64_t first = sector.LoadU32Le(at + 8);
        const std::uint64_t count = sector.LoadU32Le(at + 12);
        if (type == 0 || count == 0) continue;
        if (type == 0xEE) return true;  // the protective MBR of a GPT disk
        if (first != 0 && first < deviceSectors) any = true;
    }
    return any;
}

bool GptHeaderAt(Analyser& analyser, std::uint64_t lba) {
    const std::uint32_t s = analyser.sectorSize;
    const std::uint64_t size = analyser.DeviceSize();
    if (size / s < 3 || lba >= size / s) return false;
    bool ok = false;
    const std::vector<std::uint8_t> header = analyser.ReadBytes(lba * s, s, &ok);
    const ByteView view(header.data(), header.size());
    if (!ok || !view.Matches(0, "EFI PART")) return false;
    const std::uint32_t headerSize = view.LoadU32Le(12);
    if ((view.LoadU32Le(8) >> 16) != 1 || headerSize < 92 || headerSize > s) return false;
    std::vector<std::uint8_t> copy(header.begin(), header.begin() + headerSize);
    std::fill(copy.begin() + 16, copy.begin() + 20, 0);
    return core::Crc32(copy.data(), copy.size()) == view.LoadU32Le(16) && view.LoadU64Le(24) == lba;
}

// The eight extended boot sectors of an exFAT boot region (main or backup) each end with
// 00 00 55 AA. Where they stand, the volume is exFAT even when both boot sectors are wiped, and
// its OEM parameter sectors (all FF) must not pass for a pair of FATs.
bool ExfatBootRegionAt(Analyser& analyser, std::uint64_t firstSector) {
    const std::uint64_t s = analyser.sectorSize;
    bool read = false;
    const std::vector<std::uint8_t> sectors = analyser.ReadBytes((firstSector + 1) * s, 8 * s, &read);
    if (!read) return false;
    for (std::uint64_t i = 0; i < 8; ++i)
        if (ByteView(sectors.data(), sectors.size()).LoadU32Le((i + 1) * s - 4) != 0xAA550000u) return false;
    return true;
}

}  // namespace

bool PartitionTableAtStart(Analyser& analyser) {
    const std::uint32_t s = analyser.sectorSize;
    const std::uint64_t deviceSectors = analyser.DeviceSize() / s;
    if (deviceSectors == 0) return false;
    bool ok = false;
    const std::vector<std::uint8_t> sector0 = analyser.ReadBytes(0, s, &ok);
    const ByteView view(sector0.data(), sector0.size());
    if (ok && view.LoadU8(510) == 0x55 && view.LoadU8(511) == 0xAA && !LooksLikeVolumeBootSector(view) &&
        HasPlausibleSlots(view, deviceSectors))
        return true;
    return GptHeaderAt(analyser, 1);
}

bool OtherVolumeAtStart(Analyser& analyser, RebuildFamily family) {
    if (PartitionTableAtStart(analyser)) return true;
    const std::uint64_t length = std::min<std::uint64_t>(fs::MaxProbeBytes(), analyser.DeviceSize());
    const std::vector<std::uint8_t> start = analyser.ReadBytes(0, length);
    const std::uint8_t* data = start.data();

    if (family != RebuildFamily::Ntfs) {
        fs::ntfs::NtfsBootParams ntfs;
        if (fs::ntfs::ParseNtfsBoot(data, length, ntfs)) return true;
    }
    if (family != RebuildFamily::Fat) {
        fs::fat::FatBootParams fat;
        if (fs::fat::ParseFatBoot(data, length, fat)) return true;
    }
    fs::exfat::ExfatBootParams exfat;
    if (fs::exfat::ParseExfatBoot(data, length, exfat) == fs::exfat::ExfatBootStatus::Ok) return true;
    if (ExfatBootRegionAt(analyser, 0) || ExfatBootRegionAt(analyser, 12)) return true;
    if (length >= 2048) {
        ExtSuperInfo ext;
        if (ParseExtSuper(data + 1024, 1024, ext)) return true;
    }
    for (const fs::FsProbe& probe : fs::ProbeBuffer(data, length, 0, analyser.sectorSize)) {
        const bool own = family == RebuildFamily::Ntfs ? probe.kind == fs::kFsNtfs
                                                       : probe.kind >= fs::kFsFat12 && probe.kind <= fs::kFsFat32;
        if (!own) return true;
    }
    return false;
}

}  // namespace velmora::engine::repair
