#include "engine/fs/ext/ext_block_map.h"

#include <algorithm>
#include <unordered_set>

#include "engine/base/byte_view.h"

namespace velmora::engine::fs::ext {

namespace {

constexpr std::uint32_t kUninitBase = 32768;  // ee_len above this marks an uninitialised extent

class BlockMapBuilder {
public:
    BlockMapBuilder(const ExtSuperblock& sb, const Inode& inode, const BlockReader& reader,
                    const BlockMapLimits& limits)
        : sb_(sb), inode_(inode), reader_(reader), limits_(limits), blockSize_(sb.BlockSize()),
          blockLimit_(std::min(limits.deviceBlocks, sb.blocksCount)) {}

    BlockMap Build() {
        if (inode_.Has(inode_flag::kInlineData) || inode_.IsFastSymlink() || limits_.logicalBlocks == 0) {
            return std::move(map_);
        }
        if (inode_.Has(inode_flag::kExtents)) {
            ExtentHeader header;
            if (!ParseExtentHeader(inode_.block.data(), inode_.block.size(), header)) {
                map_.complete = 0;
                return std::move(map_);
            }
            MapExtentNode(inode_.block.data(), header);
        } else {
            MapIndirect();
        }
        return std::move(map_);
    }

private:
    bool ValidBlock(std::uint64_t p) const { return p > sb_.firstDataBlock && p < blockLimit_; }

    void MapExtentNode(const std::uint8_t* node, const ExtentHeader& header) {
        const ByteView v(node, 12 + std::uint64_t{header.max} * 12);
        std::uint64_t previousFirst = 0;
        for (std::uint32_t i = 0; i < header.entries && !aborted_; ++i) {
            const std::uint64_t at = 12 + std::uint64_t{i} * 12;
            const std::uint64_t first = v.LoadU32Le(at);
            if (header.depth == 0) {
                std::uint32_t length = v.LoadU16Le(at + 4);
                const bool uninit = length > kUninitBase;
                if (uninit) length -= kUninitBase;
                if (length == 0) continue;
                if (first >= limits_.logicalBlocks) return;
                const std::uint64_t start = (std::uint64_t{v.LoadU16Le(at + 6)} << 32) | v.LoadU32Le(at + 8);
                if (ValidBlock(start) && blockLimit_ - start >= length) {
                    AddRun(first, start, length, uninit);
                } else {
                    map_.complete = 0;
                }
                continue;
            }
            if (i > 0 && first < previousFirst) {
                map_.complete = 0;
                return;
            }
            previousFirst = first;
            if (first >= limits_.logicalBlocks) return;
            const std::uint64_t child = (std::uint64_t{v.LoadU16Le(at + 8)} << 32) | v.LoadU32Le(at + 4);
            if (!ValidBlock(child) || !visited_.insert(child).second) {
                map_.complete = 0;
                continue;
            }
            std::vector<std::uint8_t> buffer;
            if (!ReadMapBlock(child, buffer)) continue;
            ExtentHeader childHeader;
            if (!ParseExtentHeader(buffer.data(), buffer.size(), childHeader) ||
                childHeader.depth + 1 != header.depth) {
                map_.complete = 0;
                continue;
            }
            MapExtentNode(buffer.data(), childHeader);
        }
    }

    void MapIndirect() {
        const ByteView v(inode_.block.data(), inode_.block.size());
        const std::uint64_t direct = std::min<std::uint64_t>(12, limits_.logicalBlocks);
        for (std::uint64_t i = 0; i < direct; ++i) {
            const std::uint32_t pointer = v.LoadU32Le(4 * i);
            if (pointer == 0) continue;
            if (ValidBlock(pointer) && i >= nextLogical_) {
                AddRun(i, pointer, 1, false);
            } else {
                map_.complete = 0;
            }
        }
        if (limits_.logicalBlocks <= 12) return;
        const std::uint64_t ppb = blockSize_ / 4;
        std::uint64_t start = 12;
        std::uint64_t span = ppb;  // file blocks one level-k pointer covers
        for (unsigned level = 1; level <= 3 && !aborted_; ++level) {
            if (start >= limits_.logicalBlocks) break;
            const std::uint32_t pointer = v.LoadU32Le(44 + 4 * level);
            if (pointer != 0) MapIndirectBlock(pointer, level, start);
            start += span;
            span *= ppb;
        }
    }

    void MapIndirectBlock(std::uint64_t pointer, unsigned level, std::uint64_t first) {
        if (!ValidBlock(pointer)) {
            map_.complete = 0;
            return;
        }
        std::vector<std::uint8_t> buffer;
        if (!ReadMapBlock(pointer, buffer)) return;
        const ByteView v(buffer.data(), buffer.size());
        const std::uint64_t ppb = blockSize_ / 4;
        std::uint64_t step = 1;
        for (unsigned k = 1; k < level; ++k) step *= ppb;
        for (std::uint64_t j = 0; j < ppb && !aborted_; ++j) {
            const std::uint64_t fileBlock = first + step * j;
            if (fileBlock >= limits_.logicalBlocks) break;
            const std::uint32_t child = v.LoadU32Le(4 * j);
            if (child == 0) continue;
            if (level == 1) {
                if (ValidBlock(child)) {
                    AddRun(fileBlock, child, 1, false);
                } else {
                    map_.complete = 0;
                }
            } else {
                MapIndirectBlock(child, level - 1, fileBlock);
            }
        }
    }

    bool ReadMapBlock(std::uint64_t block, std::vector<std::uint8_t>& buffer) {
        if (metadataReads_ >= limits_.maxMetadataReads) {
            map_.complete = 0;
            aborted_ = true;
            return false;
        }
        ++metadataReads_;
        buffer.assign(blockSize_, 0);
        if (!reader_ || !reader_(block, buffer.data())) {
            map_.complete = 0;
            return false;
        }
        return true;
    }

    void AddRun(std::uint64_t logical, std::uint64_t physical, std::uint64_t count, bool uninit) {
        if (count == 0 || logical >= limits_.logicalBlocks) return;
        if (logical < nextLogical_) {
            map_.complete = 0;
            return;
        }
        count = std::min(count, limits_.logicalBlocks - logical);
        auto& runs = map_.runs;
        if (!runs.empty()) {
            BlockRun& last = runs.back();
            if (last.uninitialized == (uninit ? 1 : 0) && last.logical + last.count == logical &&
                last.physical + last.count == physical) {
                last.count += count;
                nextLogical_ = logical + count;
                return;
            }
        }
        if (runs.size() >= limits_.maxRuns) {
            map_.complete = 0;
            aborted_ = true;
            return;
        }
        runs.push_back(BlockRun{logical, physical, count, static_cast<std::uint8_t>(uninit ? 1 : 0)});
        nextLogical_ = logical + count;
    }

    const ExtSuperblock& sb_;
    const Inode& inode_;
    const BlockReader& reader_;
    const BlockMapLimits limits_;
    const std::uint64_t blockSize_;
    const std::uint64_t blockLimit_;
    BlockMap map_;
    std::uint64_t metadataReads_ = 0;
    std::uint64_t nextLogical_ = 0;
    bool aborted_ = false;
    std::unordered_set<std::uint64_t> visited_;
};

}  // namespace

bool ParseExtentHeader(const std::uint8_t* bytes, std::uint64_t length, ExtentHeader& out) {
    const ByteView v(bytes, length);
    if (v.length < 12 || v.LoadU16Le(0) != kExtentMagic) return false;
    ExtentHeader h;
    h.entries = v.LoadU16Le(2);
    h.max = v.LoadU16Le(4);
    h.depth = v.LoadU16Le(6);
    h.generation = v.LoadU32Le(8);
    if (h.max == 0 || h.max > (v.length - 12) / 12 || h.entries > h.max || h.depth > 5) return false;
    out = h;
    return true;
}

BlockMap BuildBlockMap(const ExtSuperblock& sb, const Inode& inode, const BlockReader& reader,
                       const BlockMapLimits& limits) {
    return BlockMapBuilder(sb, inode, reader, limits).Build();
}

std::vector<FileExtent> RunsToExtents(const std::vector<BlockRun>& runs, std::uint64_t dataSize,
                                      std::uint32_t blockSize) {
    std::vector<FileExtent> out;
    const auto add = [&](std::uint64_t offset, std::uint64_t length, bool sparse) {
        if (length == 0) return;
        if (!out.empty()) {
            FileExtent& last = out.back();
            if (sparse && last.sparse) {
                last.length += length;
                return;
            }
            if (!sparse && !last.sparse && last.deviceOffset + last.length == offset) {
                last.length += length;
                return;
            }
        }
        out.push_back(FileExtent{sparse ? 0 : offset, length, static_cast<std::uint8_t>(sparse ? 1 : 0)});
    };
    std::uint64_t p = 0;
    for (const BlockRun& run : runs) {
        // Run numbers come from a validated map: logical below 2^32 and physical below 2^47.
        const std::uint64_t s = run.logical * blockSize;
        if (s >= dataSize) break;
        if (p < s) {
            add(0, s - p, true);
            p = s;
        } else if (p > s) {
            continue;
        }
        const std::uint64_t bytes = std::min(run.count * blockSize, dataSize - p);
        add(run.physical * blockSize, bytes, run.uninitialized != 0);
        p += bytes;
    }
    return out;
}

std::int64_t BlockRunLookup(const std::vector<BlockRun>& runs, std::uint32_t blockSize, std::uint64_t logical) {
    auto it = std::upper_bound(runs.begin(), runs.end(), logical,
                               [](std::uint64_t value, const BlockRun& run) { return value < run.logical; });
    if (it == runs.begin()) return -1;
    --it;
    if (logical - it->logical >= it->count || it->uninitialized) return -1;
    return static_cast<std::int64_t>((it->physical + (logical - it->logical)) * blockSize);
}

bool MappingWiped(const Inode& inode) {
    if (inode.Has(inode_flag::kInlineData)) return false;
    if (inode.Has(inode_flag::kExtents)) {
        const ByteView v(inode.block.data(), inode.block.size());
        const std::uint16_t max = v.LoadU16Le(4);
        const std::uint16_t entries = v.LoadU16Le(2);
        const bool usable = v.LoadU16Le(0) == kExtentMagic && max >= 1 && max <= 4 && entries >= 1 &&
                            entries <= max && v.LoadU16Le(6) <= 5;
        return !usable;
    }
    return std::all_of(inode.block.begin(), inode.block.end(), [](std::uint8_t b) { return b == 0; });
}

bool CarriesMapping(const Inode& inode) {
    if (inode.Has(inode_flag::kInlineData)) return true;
    if (inode.Has(inode_flag::kExtents)) {
        ExtentHeader header;
        return ParseExtentHeader(inode.block.data(), inode.block.size(), header) && header.entries >= 1;
    }
    return std::any_of(inode.block.begin(), inode.block.end(), [](std::uint8_t b) { return b != 0; });
}

}  // namespace velmora::engine::fs::ext
