/*
 * A per-thread flag asks for reads past the cache, and the twin read widens a byte range to whole
 * sectors, reads them through a second handle of the file and copies out the part wanted.
 */
#include "engine/io/read_past_cache.h"

#include <cstring>

#include "platform/system.h"

namespace velmora::engine::io {
namespace {

thread_local bool tPastCache = false;

// Unbuffered reads move whole sectors of the volume, from memory aligned to them: 512 bytes is
// the smallest such sector, and a page the alignment every volume accepts.
constexpr std::uint64_t kTwinSector = 512;
constexpr std::size_t kTwinMemoryAlignment = 4096;

bool AlignedForTwin(const void* address, std::size_t alignment) {
    return reinterpret_cast<std::uintptr_t>(address) % alignment == 0;
}

}  // namespace

PastCacheScope::PastCacheScope() : outer_(tPastCache) { tPastCache = true; }

PastCacheScope::~PastCacheScope() { tPastCache = outer_; }

bool ReadsPastCache() { return tPastCache; }

std::uint32_t UncachedTwin::Read(const platform::DeviceHandle& file, std::uint64_t fileSize, std::uint64_t offset,
                                 void* buffer, std::uint64_t length) {
    if (length == 0) return 0;
    const std::uint64_t end = offset + length;
    const std::uint64_t from = offset - offset % kTwinSector;
    // Rounds the end up: offset 700, length 100 gives end 800, from 512 and to 1024, so one sector
    // is read and the copy starts at its byte 188.
    const std::uint64_t to = end % kTwinSector == 0 ? end : end + (kTwinSector - end % kTwinSector);
    // The first two tests catch a 64-bit wrap in the sum and in the rounding.
    if (end < offset || to < end || to > fileSize) return file.ReadAt(offset, buffer, length);
    // Threads arriving together wait for one open; one that fails without throwing is not tried
    // again, and later reads use the plain file.
    std::call_once(opened_, [&] { (void)file.ReopenUncached(twin_); });
    if (!twin_.IsOpen()) return file.ReadAt(offset, buffer, length);
    if (from == offset && to == end && AlignedForTwin(buffer, kTwinMemoryAlignment)) {
        return twin_.ReadAt(offset, buffer, length);
    }
    platform::AlignedBuffer sectors(static_cast<std::size_t>(to - from), kTwinMemoryAlignment);
    if (sectors.data() == nullptr) return file.ReadAt(offset, buffer, length);
    const std::uint32_t status = twin_.ReadAt(from, sectors.data(), to - from);
    if (status == 0) std::memcpy(buffer, sectors.data() + (offset - from), static_cast<std::size_t>(length));
    return status;
}

}  // namespace velmora::engine::io
