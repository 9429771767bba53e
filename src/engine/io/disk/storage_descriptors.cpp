/*
 * Builds the property query and decodes the answers to the storage and disk control codes from
 * plain bytes, without issuing a call itself. The parsers first narrow the buffer to the returned
 * bytes through Answered, check the length that is left, and then load little-endian fields at
 * fixed offsets. Outputs are written only after that check, so a false result leaves the caller's
 * values as they were. The list parsers limit the claimed entry count to what the bytes can hold.
 * Sector sizes pass through unjudged, and the caller has to check them.
 */
#include "engine/io/disk/storage_descriptors.h"

#include <algorithm>

#include "core/text.h"

namespace velmora::engine::io {
namespace {

// The part of the buffer the call really filled.
ByteView Answered(ByteView buffer, std::uint32_t returned) {
    return buffer.Sub(0, returned);
}

}  // namespace

std::vector<std::uint8_t> StandardPropertyQuery(std::uint32_t propertyId) {
    std::vector<std::uint8_t> query(12, 0);
    StoreU32Le(query.data(), propertyId);  // QueryType 0 = PropertyStandardQuery
    return query;
}

// Types 14 and 15 must agree with IsVirtualStorageBus, because a disk's bus kind and its virtual
// mark are set from the two functions separately. Type 0 is Unknown, while a number not listed,
// such as 2, becomes Other.
BusKind BusKindFromStorageBus(std::uint32_t storageBusType) {
    switch (storageBusType) {
        case 0: return BusKind::Unknown;
        case 1: return BusKind::Scsi;
        case 3: return BusKind::Ata;
        case 7: return BusKind::Usb;
        case 8: return BusKind::Raid;
        case 10: return BusKind::Sas;
        case 11: return BusKind::Sata;
        case 12: return BusKind::Sd;
        case 13: return BusKind::Mmc;
        case 14:
        case 15: return BusKind::Virtual;
        case 17: return BusKind::Nvme;
        default: return BusKind::Other;
    }
}

bool IsVirtualStorageBus(std::uint32_t storageBusType) { return storageBusType == 14 || storageBusType == 15; }

std::wstring DescriptorString(ByteView descriptor, std::uint32_t validLength, std::uint32_t offset) {
    const ByteView valid = descriptor.Sub(0, validLength);
    // This test also guards the subtraction below, which would wrap around for an offset past the
    // end.
    if (offset == 0 || offset >= valid.length) return {};
    const ByteView text = valid.Sub(offset, valid.length - offset);
    return std::wstring(core::TrimWide(core::Utf8BytesToWide(text.data, static_cast<std::size_t>(text.length), true)));
}

std::wstring JoinModel(const std::wstring& vendor, const std::wstring& product) {
    if (vendor.empty()) return product;
    // The length test comes first so that the prefix taken is as long as the vendor. Vendor "ata"
    // with product "ATA Disk" gives "ATA Disk"; vendor "ABC" with product "Disk" gives "ABC Disk".
    if (product.size() >= vendor.size() &&
        core::ToLowerInvariant(std::wstring_view(product).substr(0, vendor.size())) == core::ToLowerInvariant(vendor)) {
        return product;
    }
    if (product.empty()) return vendor;
    return vendor + L" " + product;
}

bool ParseStorageDeviceDescriptor(ByteView buffer, std::uint32_t returned, StorageDeviceFacts& out) {
    const ByteView d = Answered(buffer, returned);
    // The bus type is the last field read and ends at byte 32. Shorter answers are refused whole
    // instead of being decoded in part.
    if (d.length < 32) return false;
    const auto valid = static_cast<std::uint32_t>(d.length);
    out.removableMedia = d.LoadU8(10);
    // The descriptor stores its texts as offsets from its own start, and 0 means the device gave
    // no such text. The offset at byte 20 belongs to the product revision and is not used.
    out.vendor = DescriptorString(d, valid, d.LoadU32Le(12));
    out.product = DescriptorString(d, valid, d.LoadU32Le(16));
    out.serial = DescriptorString(d, valid, d.LoadU32Le(24));
    out.busType = d.LoadU32Le(28);
    return true;
}

std::uint32_t PropertyRegrowSize(ByteView buffer, std::uint32_t returned) {
    const ByteView d = Answered(buffer, returned);
    if (d.length < 8) return 0;
    // Size is the second u32 of the descriptor, hence the 8 bytes required above. A result other
    // than 0 is larger than the present buffer, so a retry with it has more room.
    const std::uint32_t size = d.LoadU32Le(4);
    if (size <= buffer.length || size > 65536) return 0;
    return size;
}

bool ParseAccessAlignment(ByteView buffer, std::uint32_t returned, std::uint32_t& logical, std::uint32_t& physical) {
    const ByteView d = Answered(buffer, returned);
    if (d.length < 28) return false;
    // Both values are handed on as the driver gave them; ChooseSectorSizes decides whether they
    // are plausible.
    logical = d.LoadU32Le(16);
    physical = d.LoadU32Le(20);
    return true;
}

bool ParseDescriptorFlag(ByteView buffer, std::uint32_t returned, bool& flag) {
    const ByteView d = Answered(buffer, returned);
    // The flag is a single byte at offset 8, but the structure is padded to 12 bytes, and the full
    // structure is demanded.
    if (d.length < 12) return false;
    flag = d.LoadU8(8) != 0;
    return true;
}

bool ParseDiskGeometryEx(ByteView buffer, std::uint32_t returned, std::uint64_t& size, std::uint32_t& bytesPerSector) {
    const ByteView d = Answered(buffer, returned);
    // The 24-byte DISK_GEOMETRY comes first and the 8-byte disk size follows it, which makes 32.
    if (d.length < 32) return false;
    bytesPerSector = d.LoadU32Le(20);  // DISK_GEOMETRY.BytesPerSector
    size = d.LoadU64Le(24);            // DiskSize
    return true;
}

bool ParseLengthInfo(ByteView buffer, std::uint32_t returned, std::uint64_t& size) {
    const ByteView d = Answered(buffer, returned);
    if (d.length < 8) return false;
    size = d.LoadU64Le(0);
    return true;
}

std::uint8_t ParseDriveLayoutStyle(ByteView buffer, std::uint32_t returned) {
    const ByteView d = Answered(buffer, returned);
    if (d.length < 4) return 0;
    // The results are the codes of DiskInfo::layout, not the Windows numbers: Windows uses 0 for
    // MBR, whereas 0 here means unknown.
    switch (d.LoadU32Le(0)) {
        case 0: return 2;  // PARTITION_STYLE_MBR
        case 1: return 3;  // PARTITION_STYLE_GPT
        case 2: return 1;  // PARTITION_STYLE_RAW
        default: return 0;
    }
}

std::vector<LayoutPartition> ParseDriveLayoutPartitions(ByteView buffer, std::uint32_t returned) {
    const ByteView d = Answered(buffer, returned);
    std::vector<LayoutPartition> parts;
    // Without this test the subtraction below would wrap for a short answer and let far too many
    // entries through.
    if (d.length < kDriveLayoutHeaderBytes) return parts;
    // For 400 returned bytes, (400 - 48) / 144 gives 2 whole entries, so a claimed count of 5 is
    // cut to 2.
    const std::uint64_t fitting = (d.length - kDriveLayoutHeaderBytes) / kPartitionEntryBytes;
    const std::uint64_t count = std::min<std::uint64_t>(d.LoadU32Le(4), fitting);
    parts.reserve(static_cast<std::size_t>(count));
    for (std::uint64_t i = 0; i < count; ++i) {
        const ByteView e = d.Sub(kDriveLayoutHeaderBytes + i * kPartitionEntryBytes, kPartitionEntryBytes);
        // Start, length and number are copied without a filter, so entries of zero length reach
        // the caller too.
        parts.push_back({e.LoadU64Le(8), e.LoadU64Le(16), e.LoadU32Le(24)});
    }
    return parts;
}

std::vector<DiskExtent> ParseVolumeDiskExtents(ByteView buffer, std::uint32_t returned) {
    const ByteView d = Answered(buffer, returned);
    std::vector<DiskExtent> extents;
    if (d.length < kExtentsHeaderBytes) return extents;
    // For 80 returned bytes, (80 - 8) / 24 gives 3 extents, even when the count field says 4.
    const std::uint64_t fitting = (d.length - kExtentsHeaderBytes) / kDiskExtentBytes;
    const std::uint64_t count = std::min<std::uint64_t>(d.LoadU32Le(0), fitting);
    extents.reserve(static_cast<std::size_t>(count));
    for (std::uint64_t i = 0; i < count; ++i) {
        const ByteView e = d.Sub(kExtentsHeaderBytes + i * kDiskExtentBytes, kDiskExtentBytes);
        // The disk number takes four bytes and four bytes of padding follow, so the 64-bit start
        // lies at offset 8.
        extents.push_back({e.LoadU32Le(0), e.LoadU64Le(8), e.LoadU64Le(16)});
    }
    return extents;
}

// Unlike ParseVolumeDiskExtents, this does not limit the count, because it serves to size the next
// buffer. A claim of 4 leads through ExtentsBufferBytes to 8 + 4 * 24 = 104 bytes.
std::uint32_t ClaimedExtentCount(ByteView buffer, std::uint32_t returned) {
    const ByteView d = Answered(buffer, returned);
    return d.length < 4 ? 0 : d.LoadU32Le(0);
}

}  // namespace velmora::engine::io
