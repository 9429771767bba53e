#pragma once
// The read engine over one OS handle: a physical disk or an image file.
#include <cstdint>
#include <memory>

#include "engine/io/raw_device.h"
#include "engine/io/read_past_cache.h"
#include "platform/device_handle.h"

namespace velmora::engine::io::detail {

class HandleDevice final : public RawDevice {
public:
    // logicalSectorSize 0 means 512. Unbuffered handles (disks) need sector-aligned offsets and
    // lengths and buffers aligned to the larger sector size; buffered ones (image files) take any.
    HandleDevice(platform::DeviceHandle handle, std::uint64_t size, std::uint32_t logicalSectorSize,
                 std::uint32_t physicalSectorSize, bool unbuffered, SourceInfo info);

    // Inside a PastCacheScope a file read through the cache is read past it (read_past_cache.h).
    [[nodiscard]] std::uint32_t ReadDirect(std::uint64_t offset, void* buffer, std::uint64_t length) override;
    [[nodiscard]] bool ReadsThroughCache() const override { return IoAlignment() == 1; }
    [[nodiscard]] std::uint32_t CopyDirect(std::uint64_t offset, std::uint64_t length, platform::NativeHandle target,
                                           std::uint64_t& copied) override;
    // A handle-backed device over the same file, read unbuffered; null for a device that already
    // is (a disk), a file that does not end on a sector boundary, or one the OS will not read so.
    [[nodiscard]] std::shared_ptr<BlockDevice> ReopenUncached() override;
    // An image file read through the cache (a plain or fixed-size virtual disk image).
    [[nodiscard]] bool PrefersParallelReads() const override {
        return IoAlignment() == 1 && (info_.kind == SourceKind::RawImage || info_.kind == SourceKind::Vhd);
    }

private:
    platform::DeviceHandle handle_;
    UncachedTwin twin_;  // of a file read through the cache, for the reads that narrow failures down
};

}  // namespace velmora::engine::io::detail
