#pragma once
// Reads that see each sector as the medium holds it. An image file is read through the OS cache,
// which moves whole pages and read-ahead windows: over a file on a failing disk, or one whose file
// system serves it through the page cache, a read of one sector fails with the whole page around
// a bad one, and readable sectors beside it pass for bad. A reader that narrows a failed read
// down to single sectors (the read engine's salvage, bad-disk imaging) does so inside a
// PastCacheScope; the readers of image files (the handle device, the layer files of virtual
// disks) then read past the cache, through an uncached twin of their open file. Reads that did
// not fail stay in the cache: it serves them fastest.
#include <cstdint>
#include <mutex>

#include "platform/device_handle.h"

namespace velmora::engine::io {

// The calling thread's raw reads of image files bypass the OS cache while the scope lives (where
// they can; see UncachedTwin). Scopes nest; the inner one holds until it ends.
class PastCacheScope {
public:
    PastCacheScope();
    ~PastCacheScope();
    PastCacheScope(const PastCacheScope&) = delete;
    PastCacheScope& operator=(const PastCacheScope&) = delete;

private:
    bool outer_;
};

// The calling thread reads past the cache (a PastCacheScope lives).
[[nodiscard]] bool ReadsPastCache();

// The uncached twin of one open file, opened on its first read and kept for the file's lifetime.
// Any number of threads may read through it at once.
class UncachedTwin {
public:
    // Reads [offset, offset + length) of `file`, whose first `fileSize` bytes are read, past the
    // cache: the whole 512-byte sectors around the range through the twin. Through `file` itself
    // where the twin cannot be had (a file system without direct reads), where those sectors
    // reach past `fileSize` (a file that ends inside one: the direct path moves whole sectors), or
    // where the direct path refuses them as misaligned (a volume of larger sectors): 0, 38 when
    // the file ends first, else the failure's Win32 code.
    [[nodiscard]] std::uint32_t Read(const platform::DeviceHandle& file, std::uint64_t fileSize, std::uint64_t offset,
                                     void* buffer, std::uint64_t length);

private:
    std::once_flag opened_;
    platform::DeviceHandle twin_;
};

}  // namespace velmora::engine::io
