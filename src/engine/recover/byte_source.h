#pragma once
// The readable data of one found entry: what previews, format checks and the recovery writer read.
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/io/block_device.h"

namespace velmora::engine::recover {

// Same form as a device read: zero-filled sectors summed over the device reads that served the
// call, and 0, 38 (request reaches past Size) or the Win32 error of the failing device read.
using ReadResult = io::ReadResult;

class ByteSource {
public:
    virtual ~ByteSource() = default;
    [[nodiscard]] virtual std::uint64_t Size() const = 0;
    // Always fills the whole buffer: bytes it cannot supply are zeros.
    [[nodiscard]] virtual ReadResult ReadAt(std::uint64_t offset, void* buffer, std::uint64_t length) = 0;
};

// A source over bytes held in memory (resident and inline data, link targets, empty files).
[[nodiscard]] std::unique_ptr<ByteSource> MakeMemorySource(std::vector<std::uint8_t>&& bytes);

}  // namespace velmora::engine::recover
