/*
 * Decodes block group descriptors, computes the checksum one should carry, tests its block numbers
 * against the superblock and finds where a block of the table lies. The functions share no state:
 * each works from its arguments, with the superblock's feature bits and sizes choosing the layout,
 * so the superblock must be decoded first. Parsing rejects nothing; comparing the stored checksum
 * and testing the ranges are separate steps for the caller.
 */
#include "engine/fs/ext/ext_group_desc.h"

#include <vector>

#include "engine/base/byte_view.h"

namespace velmora::engine::fs::ext {

namespace {

// Takes the running value and applies no final XOR, so separate ranges chain as if they were one
// buffer. Starting from 0, the single byte 0x01 gives 0xC0C1.
std::uint16_t Crc16Arc(std::uint16_t crc, const std::uint8_t* data, std::uint64_t length) {
    for (std::uint64_t i = 0; i < length; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
    }
    return crc;
}

}  // namespace

GroupDescriptor ParseGroupDescriptor(const std::uint8_t* bytes, std::uint64_t length, const ExtSuperblock& sb) {
    const ByteView v(bytes, length);
    GroupDescriptor gd;
    gd.blockBitmap = v.LoadU32Le(0x00);
    gd.inodeBitmap = v.LoadU32Le(0x04);
    gd.inodeTable = v.LoadU32Le(0x08);
    gd.freeBlocks = v.LoadU16Le(0x0C);
    gd.freeInodes = v.LoadU16Le(0x0E);
    gd.usedDirs = v.LoadU16Le(0x10);
    gd.flags = v.LoadU16Le(0x12);
    gd.itableUnused = v.LoadU16Le(0x1C);
    gd.checksum = v.LoadU16Le(0x1E);
    // With 32-byte descriptors offset 0x20 is already the next descriptor, so the high halves are
    // read only from 64 bytes on.
    if (sb.Incompat(feature::kIncompat64Bit) && sb.descSize >= 64) {
        gd.blockBitmap |= std::uint64_t{v.LoadU32Le(0x20)} << 32;
        gd.inodeBitmap |= std::uint64_t{v.LoadU32Le(0x24)} << 32;
        gd.inodeTable |= std::uint64_t{v.LoadU32Le(0x28)} << 32;
        gd.freeBlocks |= std::uint32_t{v.LoadU16Le(0x2C)} << 16;
        gd.freeInodes |= std::uint32_t{v.LoadU16Le(0x2E)} << 16;
        gd.usedDirs |= std::uint32_t{v.LoadU16Le(0x30)} << 16;
        gd.itableUnused |= std::uint32_t{v.LoadU16Le(0x32)} << 16;
    }
    return gd;
}

std::uint16_t GroupDescriptorChecksum(const ExtSuperblock& sb, std::uint32_t group, const std::uint8_t* bytes,
                                      std::uint64_t length) {
    // The descriptor as the checksum sees it: descSize bytes, the checksum field zeroed.
    std::vector<std::uint8_t> desc(sb.descSize, 0);
    for (std::uint64_t i = 0; i < desc.size() && i < length; ++i) desc[i] = bytes[i];
    if (desc.size() >= 0x20) desc[0x1E] = desc[0x1F] = 0;
    if (sb.RoCompat(feature::kRoCompatMetadataCsum)) {
        std::uint32_t r = Crc32cLe32(sb.checksumSeed, group);
        r = Crc32cRaw(r, desc.data(), desc.size());
        return static_cast<std::uint16_t>(r & 0xFFFF);
    }
    std::uint16_t crc = Crc16Arc(0xFFFF, sb.uuid.data(), sb.uuid.size());
    const std::uint8_t le[4] = {static_cast<std::uint8_t>(group), static_cast<std::uint8_t>(group >> 8),
                                static_cast<std::uint8_t>(group >> 16), static_cast<std::uint8_t>(group >> 24)};
    crc = Crc16Arc(crc, le, 4);
    crc = Crc16Arc(crc, desc.data(), 0x1E);
    // The checksum field is skipped here, while the CRC-32C branch hashes it as two zero bytes;
    // the results differ, so keep both forms.
    if (sb.descSize > 32) crc = Crc16Arc(crc, desc.data() + 0x20, sb.descSize - 0x20);
    return crc;
}

bool DescriptorInRange(const GroupDescriptor& gd, const ExtSuperblock& sb) {
    const auto inside = [&](std::uint64_t block) { return block >= sb.firstDataBlock && block < sb.blocksCount; };
    if (!inside(gd.blockBitmap) || !inside(gd.inodeBitmap) || !inside(gd.inodeTable)) return false;
    // inodeTable is known to be below blocksCount here, so the subtraction cannot wrap.
    if (sb.blocksCount - gd.inodeTable < sb.InodeTableBlocks()) return false;
    return gd.itableUnused <= sb.inodesPerGroup;
}

std::uint64_t DescriptorBlock(const ExtSuperblock& sb, std::uint64_t superblockBlock, std::uint64_t index) {
    if (!sb.Incompat(feature::kIncompatMetaBg) || index < sb.firstMetaBg) return superblockBlock + index + 1;
    // With 64 descriptors per block, index 3 starts at group 192, and its block lies at that
    // group's start, one later if a superblock copy comes first.
    const std::uint64_t group = index * DescriptorsPerBlock(sb);
    const std::uint64_t first = group * sb.blocksPerGroup + sb.firstDataBlock;
    return first + (HasSuperblock(sb, group) ? 1 : 0);
}

}  // namespace velmora::engine::fs::ext
