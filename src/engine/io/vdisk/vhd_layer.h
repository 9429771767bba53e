#pragma once
// The layer of a dynamic or differencing VHD: a block allocation table of sector numbers, each
// allocated block a sector bitmap (most significant bit first) followed by the block's data.
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "engine/io/vdisk/layer.h"
#include "engine/io/vdisk/vhd_format.h"

namespace velmora::engine::io::vdisk {

class VhdLayer final : public Layer {
public:
    // At most this many block bitmaps are cached; the cache empties when it would pass it.
    static constexpr std::size_t kMaxCachedBitmaps = 256;

    VhdLayer(FileRef file, const VhdFooter& footer, const VhdDynamicHeader& header, std::vector<std::uint32_t> bat,
             std::unique_ptr<Layer> parent);

    [[nodiscard]] std::uint32_t Read(std::uint64_t offset, void* buffer, std::uint64_t length) override;

    [[nodiscard]] std::size_t CachedBitmaps() const;

private:
    using Bitmap = std::shared_ptr<const std::vector<std::uint8_t>>;
    [[nodiscard]] std::uint32_t LoadBitmap(std::uint32_t block, std::uint64_t position, Bitmap& out);
    [[nodiscard]] std::uint32_t ReadBlockPart(std::uint64_t block, std::uint64_t within, std::uint8_t* buffer,
                                              std::uint64_t n);

    FileRef file_;
    std::uint32_t blockSize_;
    std::uint32_t bitmapBytes_;
    std::vector<std::uint32_t> bat_;
    std::unique_ptr<Layer> parent_;
    mutable std::mutex cacheMutex_;  // guards cache_ only; never held during a file read
    std::unordered_map<std::uint32_t, Bitmap> cache_;
};

}  // namespace velmora::engine::io::vdisk
