/*
 * Serves reads of a disk or image file from one OS handle that the device owns. The constructor
 * settles sector sizes and alignment, and an alignment of 1 afterwards marks a device read through
 * the OS cache, which decides how reads are routed and whether an uncached reopen is possible.
 */
#include "engine/io/handle_device.h"

#include <algorithm>
#include <utility>

namespace velmora::engine::io::detail {
namespace {

std::uint32_t LogicalOrDefault(std::uint32_t logicalSectorSize) {
    return logicalSectorSize == 0 ? 512 : logicalSectorSize;
}

}  // namespace

// An unbuffered disk with 512-byte logical and 4096-byte physical sectors passes on the alignments
// 512 and 4096; a buffered file passes 1 and 1. The physical size is raised to the logical one
// when it is smaller or 0.
HandleDevice::HandleDevice(platform::DeviceHandle handle, std::uint64_t size, std::uint32_t logicalSectorSize,
                           std::uint32_t physicalSectorSize, bool unbuffered, SourceInfo info)
    : RawDevice(std::move(info), size, LogicalOrDefault(logicalSectorSize),
                std::max(physicalSectorSize, LogicalOrDefault(logicalSectorSize)),
                unbuffered && logicalSectorSize > 1 ? logicalSectorSize : 1,
                unbuffered ? std::max({logicalSectorSize, physicalSectorSize, 1u}) : 1),
      handle_(std::move(handle)) {}

std::uint32_t HandleDevice::ReadDirect(std::uint64_t offset, void* buffer, std::uint64_t length) {
    if (length == 0) return 0;
    if (ReadsThroughCache() && ReadsPastCache()) return twin_.Read(handle_, size_, offset, buffer, length);
    return handle_.ReadAt(offset, buffer, length);
}

std::shared_ptr<BlockDevice> HandleDevice::ReopenUncached() {
    // Unbuffered reads move whole sectors: a file that ends inside one could not be read to its end.
    if (IoAlignment() != 1 || size_ % sectorSize_ != 0) return nullptr;
    platform::DeviceHandle uncached;
    // The new device gets its own handle and a copy of the source info, so this one stays usable.
    if (handle_.ReopenUncached(uncached) != 0) return nullptr;
    return std::make_shared<HandleDevice>(std::move(uncached), size_, sectorSize_, physicalSectorSize_, true, info_);
}

std::uint32_t HandleDevice::CopyDirect(std::uint64_t offset, std::uint64_t length, platform::NativeHandle target,
                                       std::uint64_t& copied) {
    return handle_.CopyToFile(offset, length, target, copied);
}

}  // namespace velmora::engine::io::detail
