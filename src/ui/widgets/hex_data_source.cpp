/*
 * Serves reads from a block of bytes in memory, returning how many were copied.
 */
#include "ui/widgets/hex_data_source.h"

#include <algorithm>
#include <cstring>

namespace velmora::ui {

std::uint64_t MemoryHexSource::Read(std::uint64_t offset, void* buffer, std::uint64_t length) {
    if (buffer == nullptr || offset >= bytes_.size()) return 0;
    // The offset is below the size here, so the subtraction cannot wrap: 10 bytes, offset 8,
    // length 5 copies 2.
    const std::uint64_t count = std::min<std::uint64_t>(length, bytes_.size() - offset);
    std::memcpy(buffer, bytes_.data() + offset, static_cast<std::size_t>(count));
    return count;
}

}  // namespace velmora::ui
