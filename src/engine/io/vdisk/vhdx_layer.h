#pragma once
// The layer of a VHDX file: payload blocks mapped by the BAT, with a sector bitmap per chunk for
// the partially present blocks of a differencing disk (least significant bit first).
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "engine/io/vdisk/layer.h"
#include "engine/io/vdisk/vhdx_format.h"

namespace velmora::engine::io::vdisk {

class VhdxLayer final : public Layer {
public:
    // At most this many 1 MiB chunk bitmaps are cached; the cache empties when it would pass it.
    static constexpr std::size_t kMaxCachedBitmaps = 8;

    VhdxLayer(FileRef file, const VhdxMetadata& metadata, std::uint64_t chunkRatio, std::vector<std::uint64_t> bat,
              std::unique_ptr<Layer> parent);

    [[nodiscard]] std::uint32_t Read(std::uint64_t offset, void* buffer, std::uint64_t length) override;

private:
    using Bitmap = std::shared_ptr<const std::vector<std::uint8_t>>;
    [[nodiscard]] std::uint64_t Entry(std::uint64_t index) const { return index < bat_.size() ? bat_[index] : 0; }
    [[nodiscard]] std::uint32_t LoadBitmap(std::uint64_t chunk, Bitmap& out);
    [[nodiscard]] std::uint32_t ReadPresent(std::uint64_t blockOffset, std::uint64_t within, std::uint8_t* buffer,
                                              std::uint64_t n) const;
    [[nodiscard]] std::uint32_t ReadPartial(std::uint64_t block, std::uint64_t chunk, std::uint64_t fileOffset,
                                            std::uint64_t within, std::uint8_t* buffer, std::uint64_t n);

    FileRef file_;
    std::uint64_t blockSize_;
    std::uint64_t logicalSectorSize_;
    std::uint64_t chunkRatio_;
    std::vector<std::uint64_t> bat_;
    std::unique_ptr<Layer> parent_;
    std::mutex cacheMutex_;  // guards cache_ only; never held during a file read
    std::unordered_map<std::uint64_t, Bitmap> cache_;
};

}  // namespace velmora::engine::io::vdisk
