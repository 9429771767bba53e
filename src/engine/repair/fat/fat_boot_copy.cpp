/*
 * Reads a FAT boot region and decides whether it is sound by following its fields to a FAT on the
 * device. ReadFatBootCopy runs checks from cheap to costly and records the first failure as the
 * reason; CheckFatHead does the last step by reading eight bytes and passing them to
 * ClassifyFatHead. The remaining functions recognise boot and FSInfo sectors and build a new
 * FSInfo sector. Results travel in the returned values, with no shared state.
 */
#include "engine/repair/fat/fat_boot_copy.h"

#include "engine/base/byte_view.h"
#include "engine/repair/repair_keys.h"

namespace velmora::engine::repair {
namespace {

constexpr std::uint32_t kFsInfoLead = 0x41615252;
constexpr std::uint32_t kFsInfoStruct = 0x61417272;
constexpr std::uint32_t kFsInfoTrail = 0xAA550000;

}  // namespace

// Needs eight readable bytes. Flags add up, since one head can suit several types: F8 FF FF 0F FF
// FF FF 0F gives FAT12, FAT32 and the exact form, while FF as the fourth byte gives FAT12, FAT16
// and FAT32.
std::uint32_t ClassifyFatHead(const std::uint8_t* b) {
    if ((b[0] != 0xF0 && b[0] < 0xF8) || b[1] != 0xFF || b[2] != 0xFF) return 0;
    std::uint32_t flags = kHeadFat12;
    // The top two bits of the second FAT16 entry are its clean and error flags, so they may have
    // any value while the other bits must be set.
    if (b[3] == 0x3F || b[3] == 0x7F || b[3] == 0xBF || b[3] == 0xFF) flags |= kHeadFat16;
    // The second FAT32 entry: end of chain with the volume's clean and error bits free.
    const bool secondEntry =
        b[4] == 0xFF && b[5] == 0xFF && b[6] == 0xFF && (b[7] & 0x03) == 0x03 && ((b[7] >> 4) == 0x0 || (b[7] >> 4) == 0xF);
    if (secondEntry && (b[3] == 0x0F || b[3] == 0xFF)) flags |= kHeadFat32;
    if (secondEntry && b[3] == 0x0F) flags |= kHeadFat32Exact;
    return flags;
}

bool LooksLikeBootSector(const std::vector<std::uint8_t>& bytes) {
    return bytes.size() >= 512 && bytes[510] == 0x55 && bytes[511] == 0xAA && (bytes[0] == 0xEB || bytes[0] == 0xE9);
}

bool IsFsInfoSector(const std::uint8_t* sector) {
    const ByteView view(sector, 512);
    return view.LoadU32Le(0) == kFsInfoLead && view.LoadU32Le(484) == kFsInfoStruct && view.LoadU32Le(508) == kFsInfoTrail;
}

std::vector<std::uint8_t> NewFsInfoSector(std::uint32_t sectorSize) {
    // At least 512 bytes, so the trailing signature at 508 fits; in larger sectors it stays at 508
    // and the rest is zero.
    std::vector<std::uint8_t> sector(std::max<std::uint32_t>(sectorSize, 512), 0);
    StoreU32Le(sector.data(), kFsInfoLead);
    StoreU32Le(sector.data() + 484, kFsInfoStruct);
    StoreU32Le(sector.data() + 488, 0xFFFFFFFF);
    StoreU32Le(sector.data() + 492, 0xFFFFFFFF);
    StoreU32Le(sector.data() + 508, kFsInfoTrail);
    return sector;
}

bool CheckFatHead(Analyser& analyser, std::uint64_t offset, std::uint8_t media) {
    if (!InsideDevice(offset, 8, analyser.DeviceSize())) return false;
    std::uint8_t head[8] = {};
    const io::ReadResult read = analyser.device->Read(offset, head, sizeof(head));
    return read.zeroFilledSectors == 0 && read.status == 0 && head[0] == media && ClassifyFatHead(head) != 0;
}

FatBootCopy ReadFatBootCopy(Analyser& analyser, std::uint64_t offset) {
    const std::uint32_t s = analyser.sectorSize;
    FatBootCopy copy;
    copy.offset = offset;
    copy.bytes = analyser.ReadBytes(offset, std::uint64_t{kFatRegionSectors} * s, &copy.readOk);
    // The checks below read the first 512 bytes, so a short read is padded with zeros.
    if (copy.bytes.size() < 512) copy.bytes.resize(512, 0);
    if (!copy.readOk) {
        copy.reason = keys::kReasonReadError;
        return copy;
    }
    if (AllZero(copy.bytes.data(), 512)) {
        copy.reason = keys::kReasonEmpty;
        return copy;
    }
    copy.valid = fs::fat::ParseFatBoot(copy.bytes.data(), copy.bytes.size(), copy.params);
    if (!copy.valid) {
        copy.reason = LooksLikeBootSector(copy.bytes) ? keys::kReasonFields : keys::kReasonSignature;
        return copy;
    }
    const fs::fat::FatBootParams& p = copy.params;
    // From here on valid stays true even when the copy is rejected; only fatFound tells that it is
    // sound.
    if (p.bytesPerSector != s) {
        copy.reason = keys::kReasonSectorSize;
        return copy;
    }
    // Dividing the device size avoids the overflow that multiplying the sector count could cause.
    if (p.totalSectors > analyser.DeviceSize() / p.bytesPerSector) {
        copy.reason = keys::kReasonTooLarge;
        return copy;
    }
    const std::uint64_t firstFat = std::uint64_t{p.reservedSectors} * p.bytesPerSector;
    const std::uint64_t secondFat = (std::uint64_t{p.reservedSectors} + p.sectorsPerFat) * p.bytesPerSector;
    // The second FAT is enough when the first is damaged. With 32 reserved sectors, 1000 sectors
    // per FAT and 512-byte sectors, they start at bytes 16,384 and 528,384. With a single FAT the
    // second place is not a FAT, so it is not tried.
    copy.fatFound = CheckFatHead(analyser, firstFat, p.mediaDescriptor) ||
                    (p.fatCount > 1 && CheckFatHead(analyser, secondFat, p.mediaDescriptor));
    if (!copy.fatFound) copy.reason = keys::kReasonFatNotFound;
    return copy;
}

}  // namespace velmora::engine::repair
