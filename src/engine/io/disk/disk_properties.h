#pragma once
// What a disk says about itself through the storage queries: model and serial texts, bus,
// removable and virtual marks, sector sizes, size and TRIM state.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine/io/source_info.h"
#include "platform/device_handle.h"

namespace velmora::engine::io {

struct DiskProperties {
    std::uint8_t valid = 0;  // the storage device descriptor was read
    std::wstring model;
    std::wstring serial;
    BusKind busKind = BusKind::Unknown;
    std::uint8_t isVirtual = 0;
    std::uint8_t isRemovable = 0;
    std::uint32_t logicalSectorSize = 0;   // 0 when unknown
    std::uint32_t physicalSectorSize = 0;  // 0 when unknown
    std::uint8_t trim = 255;               // 1, 0, or 255 unknown
};

// One device I/O control as the disk queries issue it: the handle's own Control, or a script
// that plays a driver's answers in tests. Answers 0 or a Win32 error; stores the returned byte
// count when `returned` is not null.
using DeviceControlFn = std::function<std::uint32_t(std::uint32_t code, const void* in, std::uint32_t inBytes,
                                                    void* out, std::uint32_t outBytes, std::uint32_t* returned)>;
[[nodiscard]] DeviceControlFn ControlOf(const platform::DeviceHandle& handle);

// Descriptor, access-alignment and TRIM queries; each one that fails is skipped.
[[nodiscard]] DiskProperties QueryDiskProperties(const platform::DeviceHandle& handle);
[[nodiscard]] DiskProperties QueryDiskProperties(const DeviceControlFn& control);

// IOCTL_STORAGE_QUERY_PROPERTY (standard query) into `buffer`, regrown once when the descriptor
// reports a larger size (up to 64 KiB). False when a query fails.
[[nodiscard]] bool QueryStorageProperty(const platform::DeviceHandle& handle, std::uint32_t propertyId,
                                        std::vector<std::uint8_t>& buffer, std::uint32_t& bytesReturned);
[[nodiscard]] bool QueryStorageProperty(const DeviceControlFn& control, std::uint32_t propertyId,
                                        std::vector<std::uint8_t>& buffer, std::uint32_t& bytesReturned);

// One 12-byte property answer (seek penalty, TRIM); true only with all 12 bytes.
[[nodiscard]] bool QueryStorageFlag(const platform::DeviceHandle& handle, std::uint32_t propertyId,
                                    std::uint8_t* out12);
[[nodiscard]] bool QueryStorageFlag(const DeviceControlFn& control, std::uint32_t propertyId, std::uint8_t* out12);

// Disk size and bytes per sector (0 when only the length is known). 0, or the geometry error
// (the length error when the geometry answer was merely short; never 0 on failure).
[[nodiscard]] std::uint32_t QueryDiskGeometry(const platform::DeviceHandle& handle, std::uint64_t& size,
                                              std::uint32_t& bytesPerSector);
[[nodiscard]] std::uint32_t QueryDiskGeometry(const DeviceControlFn& control, std::uint64_t& size,
                                              std::uint32_t& bytesPerSector);

// A DWORD under HKLM\SYSTEM\CurrentControlSet\Control\FileSystem: 0 when missing or 0, 1 when
// set, 255 when unreadable (and on systems without that registry).
[[nodiscard]] std::uint8_t ReadFileSystemControlDword(const wchar_t* valueName);

// A sector size a device may really have: a power of two from 512 to 65536 bytes. Anything else
// that a driver or sysfs reports is ignored, as the read engine's alignment rests on it.
[[nodiscard]] bool IsPlausibleSectorSize(std::uint64_t bytes);

struct SectorSizes {
    std::uint32_t logical = 512;
    std::uint32_t physical = 512;
    bool operator==(const SectorSizes&) const = default;
};
// Logical: the alignment property's size, else the geometry's bytes per sector, else 512 (each
// taken only when plausible). Physical: the property's physical size when plausible, never below
// the logical size.
[[nodiscard]] SectorSizes ChooseSectorSizes(std::uint32_t propertyLogical, std::uint32_t propertyPhysical,
                                            std::uint32_t geometryBytesPerSector);

// A little-endian 128-bit counter (NVMe health log) as u64, all ones when it does not fit.
[[nodiscard]] std::uint64_t SaturateU128(const std::uint8_t bytes[16]);

}  // namespace velmora::engine::io
