/*
 * Asks a device, through a caller-supplied control function, for its descriptor, sector sizes,
 * size and TRIM state, and turns the raw answers into plain values. The overloads that take a
 * DeviceHandle wrap it with ControlOf and pass on to the DeviceControlFn overloads, where the work
 * is done. The property queries fill a byte buffer, and the Parse functions of storage_descriptors
 * then decode as much of it as was returned. A failed or short answer leaves the defaults that
 * mean unknown. The sector sizes found here are still raw; ChooseSectorSizes is the step that
 * rejects implausible ones and settles on a pair.
 */
#include "engine/io/disk/disk_properties.h"

#include <algorithm>

#include "engine/io/disk/storage_descriptors.h"
#include "platform/disk_system.h"
#include "platform/win32_errors.h"

namespace velmora::engine::io {
namespace {

namespace err = platform::win32err;

constexpr std::uint32_t kPropertyBufferBytes = 1024;
constexpr std::uint32_t kGeometryBufferBytes = 296;
constexpr std::uint32_t kInvalidData = 13;  // ERROR_INVALID_DATA

// Hands back the raw Win32 status and resets bytesReturned first, so a failed call cannot leave
// the count of an earlier query behind.
std::uint32_t AskProperty(const DeviceControlFn& control, std::uint32_t propertyId,
                          std::vector<std::uint8_t>& buffer, std::uint32_t& bytesReturned) {
    const std::vector<std::uint8_t> query = StandardPropertyQuery(propertyId);
    bytesReturned = 0;
    return control(kIoctlStorageQueryProperty, query.data(), static_cast<std::uint32_t>(query.size()),
                          buffer.data(), static_cast<std::uint32_t>(buffer.size()), &bytesReturned);
}

}  // namespace

// The function holds a reference to the handle, not a copy, so the handle must outlive it. The
// overloads here use it only as a temporary within one call.
DeviceControlFn ControlOf(const platform::DeviceHandle& handle) {
    return [&handle](std::uint32_t code, const void* in, std::uint32_t inBytes, void* out, std::uint32_t outBytes,
                     std::uint32_t* returned) { return handle.Control(code, in, inBytes, out, outBytes, returned); };
}

bool QueryStorageProperty(const platform::DeviceHandle& handle, std::uint32_t propertyId,
                          std::vector<std::uint8_t>& buffer, std::uint32_t& bytesReturned) {
    return QueryStorageProperty(ControlOf(handle), propertyId, buffer, bytesReturned);
}

bool QueryStorageProperty(const DeviceControlFn& control, std::uint32_t propertyId,
                          std::vector<std::uint8_t>& buffer, std::uint32_t& bytesReturned) {
    // Callers reuse one buffer for several properties; assign sets both size and content, so no
    // bytes of an earlier answer remain.
    buffer.assign(kPropertyBufferBytes, 0);
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (AskProperty(control, propertyId, buffer, bytesReturned) != err::kSuccess) return false;
        // With the 1024-byte buffer, a descriptor that gives its Size as 1500 yields 1500 and is
        // asked for again; one of 800 yields 0 and is finished. The second answer is accepted
        // whatever size it reports, which bounds the loop at two queries.
        const std::uint32_t larger = PropertyRegrowSize(ByteView(buffer), bytesReturned);
        if (larger == 0 || attempt == 1) return true;
        buffer.assign(larger, 0);
    }
    return true;
}

DiskProperties QueryDiskProperties(const platform::DeviceHandle& handle) {
    return QueryDiskProperties(ControlOf(handle));
}

DiskProperties QueryDiskProperties(const DeviceControlFn& control) {
    DiskProperties props;
    std::vector<std::uint8_t> buffer;
    std::uint32_t returned = 0;

    StorageDeviceFacts device;
    // The three queries stand alone: when one fails, its fields keep their defaults and the next
    // is still tried. The parsers write their outputs only once the length check has passed.
    if (QueryStorageProperty(control, kStorageDeviceProperty, buffer, returned) &&
        ParseStorageDeviceDescriptor(ByteView(buffer), returned, device)) {
        props.model = JoinModel(device.vendor, device.product);
        props.serial = std::move(device.serial);
        props.busKind = BusKindFromStorageBus(device.busType);
        props.isVirtual = IsVirtualStorageBus(device.busType) ? 1 : 0;
        props.isRemovable = device.removableMedia;
        props.valid = 1;
    }
    std::uint32_t logical = 0;
    std::uint32_t physical = 0;
    if (QueryStorageProperty(control, kStorageAccessAlignmentProperty, buffer, returned) &&
        ParseAccessAlignment(ByteView(buffer), returned, logical, physical)) {
        props.logicalSectorSize = logical;
        props.physicalSectorSize = physical;
    }
    bool trimEnabled = false;
    if (QueryStorageProperty(control, kStorageTrimProperty, buffer, returned) &&
        ParseDescriptorFlag(ByteView(buffer), returned, trimEnabled)) {
        props.trim = trimEnabled ? 1 : 0;
    }
    return props;
}

bool QueryStorageFlag(const platform::DeviceHandle& handle, std::uint32_t propertyId, std::uint8_t* out12) {
    return QueryStorageFlag(ControlOf(handle), propertyId, out12);
}

// The answer goes straight into the caller's array, so out12 must have room for 12 bytes. There is
// no regrow step, as this kind of descriptor has a fixed size.
bool QueryStorageFlag(const DeviceControlFn& control, std::uint32_t propertyId, std::uint8_t* out12) {
    if (!control || out12 == nullptr) return false;
    const std::vector<std::uint8_t> query = StandardPropertyQuery(propertyId);
    std::uint32_t returned = 0;
    const std::uint32_t status =
        control(kIoctlStorageQueryProperty, query.data(), static_cast<std::uint32_t>(query.size()), out12, 12, &returned);
    return status == err::kSuccess && returned >= 12;
}

std::uint32_t QueryDiskGeometry(const platform::DeviceHandle& handle, std::uint64_t& size,
                                std::uint32_t& bytesPerSector) {
    return QueryDiskGeometry(ControlOf(handle), size, bytesPerSector);
}

std::uint32_t QueryDiskGeometry(const DeviceControlFn& control, std::uint64_t& size, std::uint32_t& bytesPerSector) {
    std::vector<std::uint8_t> geometry(kGeometryBufferBytes, 0);
    std::uint32_t returned = 0;
    // Geometry comes first because one answer holds both the disk size and the sector size; the
    // plain length is the fallback.
    std::uint32_t geometryError = control(kIoctlDiskGetDriveGeometryEx, nullptr, 0, geometry.data(),
                                                 kGeometryBufferBytes, &returned);
    if (geometryError == err::kSuccess && ParseDiskGeometryEx(ByteView(geometry), returned, size, bytesPerSector)) {
        return err::kSuccess;
    }
    std::vector<std::uint8_t> length(8, 0);
    std::uint32_t lengthReturned = 0;
    // This answer carries no sector size, so bytesPerSector is not written on this path.
    std::uint32_t lengthError = control(kIoctlDiskGetLengthInfo, nullptr, 0, length.data(), 8, &lengthReturned);
    if (lengthError == err::kSuccess) {
        if (ParseLengthInfo(ByteView(length), lengthReturned, size)) return err::kSuccess;
        // A short answer that claims success must not read as success: no size was learnt.
        lengthError = kInvalidData;
    }
    // If geometry succeeded but came back short and the length call failed with 5, the result is
    // 5. If geometry itself failed, its own error is the one reported.
    return geometryError != err::kSuccess ? geometryError : lengthError;
}

std::uint8_t ReadFileSystemControlDword(const wchar_t* valueName) {
    std::uint32_t value = 0;
    const std::uint32_t status = platform::ReadFileSystemControlValue(valueName, value);
    if (status == err::kFileNotFound) return 0;
    if (status != err::kSuccess) return 255;
    return value != 0 ? 1 : 0;
}

bool IsPlausibleSectorSize(std::uint64_t bytes) {
    // A power of two shares no bit with the number below it: 4096 & 4095 is 0, while 520 & 519 is
    // 512. The lower bound also keeps out 0, which would pass the bit test.
    return bytes >= 512 && bytes <= 65536 && (bytes & (bytes - 1)) == 0;
}

SectorSizes ChooseSectorSizes(std::uint32_t propertyLogical, std::uint32_t propertyPhysical,
                              std::uint32_t geometryBytesPerSector) {
    SectorSizes sizes;
    if (IsPlausibleSectorSize(propertyLogical)) {
        sizes.logical = propertyLogical;
    } else if (IsPlausibleSectorSize(geometryBytesPerSector)) {
        sizes.logical = geometryBytesPerSector;
    }
    // Logical 512 with physical 4096 stays as it is; logical 4096 with physical 512 becomes 4096
    // for both.
    sizes.physical = IsPlausibleSectorSize(propertyPhysical) ? std::max(propertyPhysical, sizes.logical) : sizes.logical;
    return sizes;
}

std::uint64_t SaturateU128(const std::uint8_t bytes[16]) {
    const ByteView counter(bytes, 16);
    // A set bit in the upper eight bytes means a value of at least 2^64, so the result is capped
    // instead of cut to its low half.
    if (counter.LoadU64Le(8) != 0) return ~std::uint64_t{0};
    return counter.LoadU64Le(0);
}

}  // namespace velmora::engine::io
