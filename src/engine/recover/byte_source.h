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
    // Of the Size() bytes, those served as zeros that were never read from the volume and that
    // the format does not declare zero either (data the reader knows of but cannot find): the
    // file is not whole. ReadAt counts them among its zero-filled sectors as it serves them.
    [[nodiscard]] virtual std::uint64_t MadeUpBytes() const { return 0; }
    // Copies [offset, offset + length) into the open file `target` at its position inside the
    // OS where those bytes are stored as they are on a plain file (see io::BlockDevice::CopyOut):
    // 0 when all arrived, io::kStatusCopyNotSupported when the OS copies nothing to that target,
    // any other code where the copy stopped (`copied` bytes arrived): the rest goes through
    // ReadAt. Sources whose bytes are made (zeros, inflated, held in memory) answer 1.
    // Where all Size() bytes are stored in one piece, inside the device: that device and the
    // offset of the first byte, so that neighbouring files can be read in one go. False else.
    [[nodiscard]] virtual bool StoredInOnePiece(io::BlockDevice*& device, std::uint64_t& deviceOffset) const {
        device = nullptr;
        deviceOffset = 0;
        return false;
    }
    [[nodiscard]] virtual std::uint32_t CopyOut(std::uint64_t offset, std::uint64_t length,
                                                platform::NativeHandle target, std::uint64_t& copied) {
        static_cast<void>(offset);
        static_cast<void>(length);
        static_cast<void>(target);
        copied = 0;
        return 1;
    }
};

// A source over bytes held in memory (resident and inline data, link targets, empty files).
[[nodiscard]] std::unique_ptr<ByteSource> MakeMemorySource(std::vector<std::uint8_t>&& bytes);

}  // namespace velmora::engine::recover
