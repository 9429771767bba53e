/*
 * Serves reads of the virtual disk by cutting each request at block boundaries and letting the
 * block's BAT entry decide whether the bytes come from the file, from the parent layer or are
 * zeros. Partially present blocks are split further into runs of sectors, guided by a bitmap that
 * is read from the file and cached. The first non-zero status ends a read, and the buffer may then
 * be partly filled.
 */
#include "engine/io/vdisk/vhdx_layer.h"

#include <algorithm>
#include <cstring>

namespace velmora::engine::io::vdisk {

// Block size and chunk ratio must not be zero, since Read divides by both; OpenVhdx checks them
// first. The 32-bit sizes are widened here so that later products are computed in 64 bits.
VhdxLayer::VhdxLayer(FileRef file, const VhdxMetadata& metadata, std::uint64_t chunkRatio,
                     std::vector<std::uint64_t> bat, std::unique_ptr<Layer> parent)
    : Layer(metadata.virtualDiskSize),
      file_(std::move(file)),
      blockSize_(metadata.blockSize),
      logicalSectorSize_(metadata.logicalSectorSize),
      chunkRatio_(chunkRatio),
      bat_(std::move(bat)),
      parent_(std::move(parent)) {}

std::uint32_t VhdxLayer::ReadPresent(std::uint64_t blockOffset, std::uint64_t within, std::uint8_t* buffer,
                                     std::uint64_t n) const {
    // The block offset comes from the BAT: check it before adding, so that a huge entry cannot
    // wrap around to a small file offset.
    if (!file_.Holds(blockOffset, within) || !file_.Holds(blockOffset + within, n)) return kStatusEof;
    return file_.ReadAt(blockOffset + within, buffer, n);
}

std::uint32_t VhdxLayer::LoadBitmap(std::uint64_t chunk, Bitmap& out) {
    {
        // The lock is dropped before the file is read, so two threads may load the same chunk at
        // once; the later store just replaces the earlier bitmap.
        std::lock_guard lock(cacheMutex_);
        if (auto it = cache_.find(chunk); it != cache_.end()) {
            out = it->second;
            return 0;
        }
    }
    // Each chunk has chunkRatio_ payload entries followed by one bitmap entry. With a ratio of 4,
    // the bitmap of chunk 0 is entry 4 and that of chunk 1 is entry 9.
    const std::uint64_t entry = Entry(chunkRatio_ + chunk * (chunkRatio_ + 1));
    if (BatState(entry) != kBlockFullyPresent || BatFileOffset(entry) == 0) return kStatusFileCorrupt;
    if (!file_.Holds(BatFileOffset(entry), kVhdxChunkBitmapBytes)) return kStatusEof;
    auto bitmap = std::make_shared<std::vector<std::uint8_t>>(kVhdxChunkBitmapBytes, 0);
    if (const std::uint32_t status = file_.ReadAt(BatFileOffset(entry), bitmap->data(), kVhdxChunkBitmapBytes);
        status != 0) {
        return status;
    }
    out = bitmap;
    std::lock_guard lock(cacheMutex_);
    // Readers still using a dropped bitmap keep it alive through their own shared pointer.
    if (cache_.size() >= kMaxCachedBitmaps) cache_.clear();
    cache_[chunk] = out;
    return 0;
}

std::uint32_t VhdxLayer::ReadPartial(std::uint64_t block, std::uint64_t chunk, std::uint64_t fileOffset,
                                     std::uint64_t within, std::uint8_t* buffer, std::uint64_t n) {
    Bitmap bitmap;
    if (const std::uint32_t status = LoadBitmap(chunk, bitmap); status != 0) return status;
    const std::uint64_t blockStart = block * blockSize_;
    const std::uint64_t chunkFirstSector = chunk * kVhdxSectorsPerChunk;
    const auto present = [&](std::uint64_t position) {
        const std::uint64_t sector = (blockStart + position) / logicalSectorSize_;
        const std::uint64_t byte = (sector - chunkFirstSector) / 8;
        // The bit index may use the absolute sector because a chunk's first sector is a multiple
        // of 8. In chunk 1, sector 8388618 is 10 sectors in: byte 1, bit 2.
        return byte < bitmap->size() && ((*bitmap)[byte] >> (sector % 8) & 1) != 0;
    };
    const std::uint64_t end = within + n;
    std::uint64_t position = within;
    while (position < end) {
        const bool bit = present(position);
        // The first step only reaches the next sector boundary: with 512-byte sectors, position
        // 700 gives 1024. The run then grows by whole sectors while the bit stays the same, so
        // each run costs one read.
        std::uint64_t runEnd = std::min(end, (position / logicalSectorSize_ + 1) * logicalSectorSize_);
        while (runEnd < end && present(runEnd) == bit) runEnd = std::min(end, runEnd + logicalSectorSize_);
        std::uint8_t* out = buffer + (position - within);
        const std::uint64_t runLength = runEnd - position;
        const std::uint32_t status = bit ? ReadPresent(fileOffset, position, out, runLength)
                                         : ReadFromParent(parent_.get(), blockStart + position, out, runLength);
        if (status != 0) return status;
        position = runEnd;
    }
    return 0;
}

std::uint32_t VhdxLayer::Read(std::uint64_t offset, void* buffer, std::uint64_t length) {
    auto* bytes = static_cast<std::uint8_t*>(buffer);
    while (length > 0) {
        const std::uint64_t block = offset / blockSize_;
        const std::uint64_t chunk = block / chunkRatio_;
        const std::uint64_t within = offset % blockSize_;
        const std::uint64_t n = std::min(blockSize_ - within, length);
        // Adding the chunk number skips the bitmap entries of the earlier chunks. With a ratio of
        // 4, block 9 is in chunk 2 and uses entry 11.
        const std::uint64_t entry = Entry(block + chunk);
        const std::uint64_t fileOffset = BatFileOffset(entry);
        std::uint32_t status = 0;
        switch (BatState(entry)) {
            case kBlockNotPresent:
            case kBlockUndefined: status = ReadFromParent(parent_.get(), offset, bytes, n); break;
            case kBlockZero:
            // These blocks read as zeros even when a parent holds data at the same place.
            case kBlockUnmapped: std::memset(bytes, 0, n); break;
            case kBlockFullyPresent:
                status = fileOffset == 0 ? kStatusFileCorrupt : ReadPresent(fileOffset, within, bytes, n);
                break;
            case kBlockPartiallyPresent:
                status = (!parent_ || fileOffset == 0) ? kStatusFileCorrupt
                                                       : ReadPartial(block, chunk, fileOffset, within, bytes, n);
                break;
            default: status = kStatusFileCorrupt; break;
        }
        if (status != 0) return status;
        offset += n;
        bytes += n;
        length -= n;
    }
    return 0;
}

}  // namespace velmora::engine::io::vdisk
