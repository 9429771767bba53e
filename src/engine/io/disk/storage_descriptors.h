#pragma once
// Decoders of the answers Windows gives to the storage and disk control codes. They read byte
// buffers field by field, so they run (and are tested) on every platform; every count and offset
// in an answer is checked against the bytes that really came back.
#include <cstdint>
#include <string>
#include <vector>

#include "engine/base/byte_view.h"
#include "engine/io/source_info.h"

namespace velmora::engine::io {

// STORAGE_PROPERTY_QUERY property ids the engine asks for.
inline constexpr std::uint32_t kStorageDeviceProperty = 0;
inline constexpr std::uint32_t kStorageAccessAlignmentProperty = 6;
inline constexpr std::uint32_t kStorageSeekPenaltyProperty = 7;
inline constexpr std::uint32_t kStorageTrimProperty = 8;

// Control codes (winioctl.h values; numbers only, so portable code can name them).
inline constexpr std::uint32_t kIoctlStorageQueryProperty = 0x002D1400;
inline constexpr std::uint32_t kIoctlStorageGetDeviceNumber = 0x002D1080;
inline constexpr std::uint32_t kIoctlDiskGetDriveGeometryEx = 0x000700A0;
inline constexpr std::uint32_t kIoctlDiskGetLengthInfo = 0x0007405C;
inline constexpr std::uint32_t kIoctlDiskGetDriveLayoutEx = 0x00070050;
inline constexpr std::uint32_t kIoctlDiskGetDiskAttributes = 0x000700F0;
inline constexpr std::uint32_t kIoctlDiskIsWritable = 0x00070024;
inline constexpr std::uint32_t kIoctlVolumeGetVolumeDiskExtents = 0x00560000;

// The 12-byte STORAGE_PROPERTY_QUERY {propertyId, PropertyStandardQuery, 0}.
[[nodiscard]] std::vector<std::uint8_t> StandardPropertyQuery(std::uint32_t propertyId);

// Windows STORAGE_BUS_TYPE -> the bus kind shown next to a disk.
[[nodiscard]] BusKind BusKindFromStorageBus(std::uint32_t storageBusType);
// Bus types 14 (virtual) and 15 (file-backed virtual).
[[nodiscard]] bool IsVirtualStorageBus(std::uint32_t storageBusType);

// A NUL-ended text inside a descriptor: empty for offset 0 or an offset at or past validLength;
// else the bytes up to the first NUL or validLength, as UTF-8, trimmed of blanks on both ends.
[[nodiscard]] std::wstring DescriptorString(ByteView descriptor, std::uint32_t validLength,
                                            std::uint32_t offset);

// The model text from a descriptor's vendor and product ids: the product alone when the vendor is
// empty or the product already begins with it (ignoring case); else "vendor product", or the
// vendor alone when the product is empty.
[[nodiscard]] std::wstring JoinModel(const std::wstring& vendor, const std::wstring& product);

// STORAGE_DEVICE_DESCRIPTOR (property 0).
struct StorageDeviceFacts {
    std::wstring vendor;
    std::wstring product;
    std::wstring serial;
    std::uint32_t busType = 0;
    std::uint8_t removableMedia = 0;
};
// False when fewer than 32 bytes came back. `returned` is clipped to the view.
[[nodiscard]] bool ParseStorageDeviceDescriptor(ByteView buffer, std::uint32_t returned,
                                                StorageDeviceFacts& out);

// How large the next property query's buffer must be: 0 when the answer in `buffer` is complete
// (fewer than 8 bytes, or a descriptor Size field not larger than the buffer, or above 65536).
[[nodiscard]] std::uint32_t PropertyRegrowSize(ByteView buffer, std::uint32_t returned);

// STORAGE_ACCESS_ALIGNMENT_DESCRIPTOR (property 6): needs at least 28 bytes.
[[nodiscard]] bool ParseAccessAlignment(ByteView buffer, std::uint32_t returned, std::uint32_t& logical,
                                        std::uint32_t& physical);

// DEVICE_TRIM_DESCRIPTOR / DEVICE_SEEK_PENALTY_DESCRIPTOR (properties 8 and 7): the flag byte at
// offset 8; needs at least 12 bytes.
[[nodiscard]] bool ParseDescriptorFlag(ByteView buffer, std::uint32_t returned, bool& flag);

// DISK_GEOMETRY_EX: disk size and bytes per sector; needs at least 32 bytes.
[[nodiscard]] bool ParseDiskGeometryEx(ByteView buffer, std::uint32_t returned, std::uint64_t& size,
                                       std::uint32_t& bytesPerSector);
// GET_LENGTH_INFORMATION: needs 8 bytes.
[[nodiscard]] bool ParseLengthInfo(ByteView buffer, std::uint32_t returned, std::uint64_t& size);

// DRIVE_LAYOUT_INFORMATION_EX.
inline constexpr std::uint32_t kDriveLayoutHeaderBytes = 48;
inline constexpr std::uint32_t kPartitionEntryBytes = 144;
struct LayoutPartition {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    std::uint32_t number = 0;
};
// Partition style -> 2 MBR, 3 GPT, 1 raw, 0 other or fewer than 4 bytes.
[[nodiscard]] std::uint8_t ParseDriveLayoutStyle(ByteView buffer, std::uint32_t returned);
// The entries of the layout, at most as many as lie wholly inside the returned bytes, whatever
// PartitionCount claims.
[[nodiscard]] std::vector<LayoutPartition> ParseDriveLayoutPartitions(ByteView buffer,
                                                                      std::uint32_t returned);

// VOLUME_DISK_EXTENTS: a u32 count, then 24-byte DISK_EXTENT entries from byte 8.
inline constexpr std::uint32_t kExtentsHeaderBytes = 8;
inline constexpr std::uint32_t kDiskExtentBytes = 24;
inline constexpr std::uint32_t kMaxVolumeExtents = 4096;
struct DiskExtent {
    std::uint32_t diskNumber = 0;
    std::uint64_t offset = 0;  // bytes from the disk start
    std::uint64_t length = 0;  // bytes
    bool operator==(const DiskExtent&) const = default;
};
// The extents the answer holds: the claimed count, but never more than fit the returned bytes.
[[nodiscard]] std::vector<DiskExtent> ParseVolumeDiskExtents(ByteView buffer, std::uint32_t returned);
// The claimed extent count of a partial answer (ERROR_MORE_DATA); 0 when fewer than 4 bytes.
[[nodiscard]] std::uint32_t ClaimedExtentCount(ByteView buffer, std::uint32_t returned);
// Buffer bytes for `count` extents.
[[nodiscard]] constexpr std::uint32_t ExtentsBufferBytes(std::uint32_t count) {
    return kExtentsHeaderBytes + kDiskExtentBytes * count;
}

}  // namespace velmora::engine::io
