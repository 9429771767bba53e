/*
 * Serves reads of a dynamic or differencing VHD by cutting them at block edges, then into runs of
 * sectors that come from this file or from the parent. Read walks the blocks, ReadBlockPart picks
 * the source from the table and the block's bitmap, and LoadBitmap fetches that bitmap through a
 * small cache. The table stays as it was at construction, so a block number is enough as cache
 * key.
 */
#include "engine/io/vdisk/vhd_layer.h"

#include <algorithm>
#include <cstring>

namespace velmora::engine::io::vdisk {

// The bitmap has one bit per sector, rounded up to whole bytes and then to whole sectors: a 4 KiB
// block needs 1 byte and gets 512, a 2 MiB block needs exactly 512.
VhdLayer::VhdLayer(FileRef file, const VhdFooter& footer, const VhdDynamicHeader& header,
                   std::vector<std::uint32_t> bat, std::unique_ptr<Layer> parent)
    : Layer(footer.currentSize),
      file_(std::move(file)),
      blockSize_(header.blockSize),
      bitmapBytes_(static_cast<std::uint32_t>(((header.blockSize / kVhdSector + 7) / 8 + 511) / 512 * 512)),
      bat_(std::move(bat)),
      parent_(std::move(parent)) {}

std::size_t VhdLayer::CachedBitmaps() const {
    std::lock_guard lock(cacheMutex_);
    return cache_.size();
}

// Threads that miss on the same block each read it, and the later store wins. The shared pointer
// keeps a bitmap alive for its reader when another thread empties the cache. A failed read is not
// cached.
std::uint32_t VhdLayer::LoadBitmap(std::uint32_t block, std::uint64_t position, Bitmap& out) {
    {
        std::lock_guard lock(cacheMutex_);
        if (auto it = cache_.find(block); it != cache_.end()) {
            out = it->second;
            return 0;
        }
    }
    if (!file_.Holds(position, bitmapBytes_)) return kStatusEof;
    auto bitmap = std::make_shared<std::vector<std::uint8_t>>(bitmapBytes_, 0);
    if (const std::uint32_t status = file_.ReadAt(position, bitmap->data(), bitmapBytes_); status != 0) {
        return status;
    }
    out = bitmap;
    std::lock_guard lock(cacheMutex_);
    if (cache_.size() >= kMaxCachedBitmaps) cache_.clear();
    cache_[block] = out;
    return 0;
}

std::uint32_t VhdLayer::ReadBlockPart(std::uint64_t block, std::uint64_t within, std::uint8_t* buffer,
                                      std::uint64_t n) {
    const std::uint64_t blockStart = block * blockSize_;
    const std::uint32_t entry = block < bat_.size() ? bat_[block] : kVhdUnallocated;
    if (entry == kVhdUnallocated) return ReadFromParent(parent_.get(), blockStart + within, buffer, n);

    // Entry 4 puts the bitmap at byte 2048 and, with a 512-byte bitmap, the data at 2560.
    const std::uint64_t bitmapPosition = std::uint64_t{entry} * kVhdSector;
    const std::uint64_t dataPosition = bitmapPosition + bitmapBytes_;
    Bitmap bitmap;
    if (const std::uint32_t status = LoadBitmap(static_cast<std::uint32_t>(block), bitmapPosition, bitmap);
        status != 0) {
        return status;
    }
    const auto present = [&](std::uint64_t sector) {
        // Sector 10 is in byte 1, shifted right by 5.
        const std::uint64_t byte = sector / 8;
        return byte < bitmap->size() && ((*bitmap)[byte] >> (7 - sector % 8) & 1) != 0;
    };
    const std::uint64_t end = within + n;
    std::uint64_t position = within;
    while (position < end) {
        const bool bit = present(position / kVhdSector);
        // Bytes 300 to 1800 with sectors 0 and 1 present, 2 and 3 absent, take two reads: 300 to
        // 1024 here, 1024 to 1800 from the parent.
        std::uint64_t runEnd = std::min(end, (position / kVhdSector + 1) * kVhdSector);
        while (runEnd < end && present(runEnd / kVhdSector) == bit) runEnd = std::min(end, runEnd + kVhdSector);
        std::uint8_t* out = buffer + (position - within);
        const std::uint64_t runLength = runEnd - position;
        std::uint32_t status = 0;
        if (bit) {
            status = file_.ReadAt(dataPosition + position, out, runLength);
        } else {
            // The parent is addressed by disk offset, this file by file offset.
            status = ReadFromParent(parent_.get(), blockStart + position, out, runLength);
        }
        if (status != 0) return status;
        position = runEnd;
    }
    return 0;
}

std::uint32_t VhdLayer::Read(std::uint64_t offset, void* buffer, std::uint64_t length) {
    auto* bytes = static_cast<std::uint8_t*>(buffer);
    while (length > 0) {
        const std::uint64_t block = offset / blockSize_;
        const std::uint64_t within = offset % blockSize_;
        // With 2 MiB blocks, 2 MiB from offset 3 MiB is 1 MiB of block 1, then 1 MiB of block 2.
        const std::uint64_t n = std::min<std::uint64_t>(blockSize_ - within, length);
        if (const std::uint32_t status = ReadBlockPart(block, within, bytes, n); status != 0) return status;
        offset += n;
        bytes += n;
        length -= n;
    }
    return 0;
}

}  // namespace velmora::engine::io::vdisk
