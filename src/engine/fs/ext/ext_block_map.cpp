/*
 * Turns an inode's extent tree, or its direct and indirect pointers, into runs of blocks in file
 * order plus the stretches lost to damage, and turns those into file pieces or device offsets. A
 * one-shot builder walks the mapping: runs enter through AddRun, lost stretches through
 * MarkMissing, and both obey the same limits and can stop the walk. Finish sorts and joins the
 * losses, since the conversion to pieces walks runs and losses side by side. Two further checks
 * judge an inode from its own map area without reading any block.
 */
#include "engine/fs/ext/ext_block_map.h"

#include <algorithm>
#include <unordered_set>

#include "engine/base/byte_view.h"
#include "engine/fs/extent_list.h"

namespace velmora::engine::fs::ext {

namespace {

constexpr std::uint32_t kUninitBase = 32768;  // ee_len above this marks an uninitialised extent

// Good for one Build, which moves the map out. It keeps references to the superblock, inode and
// reader, so these must outlive it; the limits are copied.
class BlockMapBuilder {
public:
    BlockMapBuilder(const ExtSuperblock& sb, const Inode& inode, const BlockReader& reader,
                    const BlockMapLimits& limits)
        : sb_(sb), inode_(inode), reader_(reader), limits_(limits), blockSize_(sb.BlockSize()),
          blockLimit_(std::min(limits.deviceBlocks, sb.blocksCount)) {}

    BlockMap Build() {
        // Inline data and fast symlinks keep their content in the inode itself, so the map area
        // must not be read as block numbers; the map stays empty.
        if (inode_.Has(inode_flag::kInlineData) || inode_.IsFastSymlink() || limits_.logicalBlocks == 0) {
            return std::move(map_);
        }
        if (inode_.Has(inode_flag::kExtents)) {
            ExtentHeader header;
            if (!ParseExtentHeader(inode_.block.data(), inode_.block.size(), header)) {
                // No tree to follow: every block of the file is lost.
                MarkMissing(0, limits_.logicalBlocks);
                return Finish();
            }
            MapExtentNode(inode_.block.data(), header, limits_.logicalBlocks);
        } else {
            MapIndirect();
        }
        return Finish();
    }

private:
    // Block 0 up to and including firstDataBlock is never accepted as file data or a map block:
    // where firstDataBlock is 1, the lowest valid number is 2. The upper limit is the smaller of
    // the device and the volume's own count.
    bool ValidBlock(std::uint64_t p) const { return p > sb_.firstDataBlock && p < blockLimit_; }

    // `end`: the first file block past what this node covers (the next index entry's first block
    // in its parent, the file's end for the root).
    void MapExtentNode(const std::uint8_t* node, const ExtentHeader& header, std::uint64_t end) {
        // Callers pass a header that ParseExtentHeader accepted, so max entries fit the node and
        // no entry read in the loop leaves it.
        const ByteView v(node, 12 + std::uint64_t{header.max} * 12);
        std::uint64_t previousFirst = 0;
        for (std::uint32_t i = 0; i < header.entries && !aborted_; ++i) {
            const std::uint64_t at = 12 + std::uint64_t{i} * 12;
            const std::uint64_t first = v.LoadU32Le(at);
            if (header.depth == 0) {
                MapLeafEntry(v, at, first);
                continue;
            }
            if (i > 0 && first < previousFirst) {
                // The rest of the node cannot be placed.
                map_.complete = 0;
                // Starts past the last mapped block, so that blocks already given a run are not
                // reported lost as well.
                const std::uint64_t from = std::max(nextLogical_, previousFirst);
                if (end > from) MarkMissing(from, end - from);
                return;
            }
            previousFirst = first;
            // Index entries ascend, so the rest of the node lies past the file's end too.
            if (first >= limits_.logicalBlocks) return;
            std::uint64_t childEnd = end;
            if (i + 1 < header.entries) {
                const std::uint64_t nextFirst = v.LoadU32Le(at + 12);
                // An entry covers the file up to the next one: firsts 0 and 100 in a node ending
                // at 250 give [0, 100) and [100, 250). A next entry that does not ascend sets no
                // limit here; the check above catches it on the next turn.
                if (nextFirst > first) childEnd = std::min(end, nextFirst);
            }
            const std::uint64_t span = childEnd > first ? childEnd - first : 0;
            // A 48-bit block number, its low 32 bits stored before its high 16.
            const std::uint64_t child = (std::uint64_t{v.LoadU16Le(at + 8)} << 32) | v.LoadU32Le(at + 4);
            // Each tree node is walked once at most, so a node that points back up the tree, or is
            // named twice, costs its span and cannot cause a loop.
            if (!ValidBlock(child) || !visited_.insert(child).second) {
                MarkMissing(first, span);
                continue;
            }
            // With reads below the inode turned off, the child's blocks are unknown rather than
            // lost: the map is incomplete, but nothing is marked missing.
            if (!limits_.readBelowInode) {
                map_.complete = 0;
                continue;
            }
            std::vector<std::uint8_t> buffer;
            if (!ReadMapBlock(child, buffer)) {
                // A spent read budget ends the whole walk, so everything up to the file's end is
                // lost; a plain read failure costs only this child's span.
                MarkMissing(first, aborted_ ? limits_.logicalBlocks - first : span);
                continue;
            }
            ExtentHeader childHeader;
            // Depth must fall by exactly one per level, which bounds the recursion by the root's
            // depth, at most 5.
            if (!ParseExtentHeader(buffer.data(), buffer.size(), childHeader) ||
                childHeader.depth + 1 != header.depth) {
                MarkMissing(first, span);
                continue;
            }
            MapExtentNode(buffer.data(), childHeader, childEnd);
        }
    }

    // An extent whose blocks lie off the volume is lost, as far as it lies off it. An unwritten one
    // reads as zeros wherever it points: nothing of it is lost.
    void MapLeafEntry(const ByteView& v, std::uint64_t at, std::uint64_t first) {
        std::uint32_t length = v.LoadU16Le(at + 4);
        // Exactly 32,768 is still a written extent of full length; 32,769 is an unwritten one of a
        // single block.
        const bool uninit = length > kUninitBase;
        if (uninit) length -= kUninitBase;
        if (length == 0 || first >= limits_.logicalBlocks) return;
        const std::uint64_t start = (std::uint64_t{v.LoadU16Le(at + 6)} << 32) | v.LoadU32Le(at + 8);
        // Compared by subtraction, so that start + length is never formed.
        if (ValidBlock(start) && blockLimit_ - start >= length) {
            AddRun(first, start, length, uninit);
            return;
        }
        map_.complete = 0;
        if (uninit) return;
        // Keeps the part before the limit: an extent of 10 blocks starting 3 below blockLimit_
        // yields a run of 3 and 7 lost blocks.
        std::uint64_t inside = 0;
        if (ValidBlock(start)) {
            inside = blockLimit_ - start;
            AddRun(first, start, inside, false);
        }
        MarkMissing(first + inside, length - inside);
    }

    void MapIndirect() {
        const ByteView v(inode_.block.data(), inode_.block.size());
        const std::uint64_t direct = std::min<std::uint64_t>(12, limits_.logicalBlocks);
        for (std::uint64_t i = 0; i < direct; ++i) {
            const std::uint32_t pointer = v.LoadU32Le(4 * i);
            // A zero pointer is a hole, not damage, so it adds neither a run nor a loss.
            if (pointer == 0) continue;
            if (ValidBlock(pointer) && i >= nextLogical_) {
                AddRun(i, pointer, 1, false);
            } else {
                MarkMissing(i, 1);
            }
        }
        if (limits_.logicalBlocks <= 12) return;
        const std::uint64_t ppb = blockSize_ / 4;
        std::uint64_t start = 12;
        // With 4,096-byte blocks ppb is 1,024: level 1 covers file blocks 12 to 1,035, level 2 the
        // next 1,048,576, and level 3 starts at 1,049,612.
        std::uint64_t span = ppb;  // file blocks one level-k pointer covers
        for (unsigned level = 1; level <= 3 && !aborted_; ++level) {
            if (start >= limits_.logicalBlocks) break;
            const std::uint32_t pointer = v.LoadU32Le(44 + 4 * level);
            if (pointer != 0) MapIndirectBlock(pointer, level, start, span);
            // Moves on even when the pointer was zero, because each level's place in the file is
            // fixed.
            start += span;
            span *= ppb;
        }
    }

    // `span`: the file blocks the pointer covers.
    void MapIndirectBlock(std::uint64_t pointer, unsigned level, std::uint64_t first, std::uint64_t span) {
        // The visited set is not used on this path: level drops with every call, so the recursion
        // ends by itself, and the read budget limits the total work.
        if (!ValidBlock(pointer)) {
            MarkMissing(first, span);
            return;
        }
        if (!limits_.readBelowInode) {
            map_.complete = 0;
            return;
        }
        std::vector<std::uint8_t> buffer;
        if (!ReadMapBlock(pointer, buffer)) {
            MarkMissing(first, aborted_ ? limits_.logicalBlocks - first : span);
            return;
        }
        const ByteView v(buffer.data(), buffer.size());
        const std::uint64_t ppb = blockSize_ / 4;
        // File blocks per child pointer: with 4,096-byte blocks, 1,048,576 / 1,024 = 1,024 at
        // level 2, and 1 at level 1.
        const std::uint64_t step = span / ppb;
        for (std::uint64_t j = 0; j < ppb && !aborted_; ++j) {
            const std::uint64_t fileBlock = first + step * j;
            if (fileBlock >= limits_.logicalBlocks) break;
            const std::uint32_t child = v.LoadU32Le(4 * j);
            if (child == 0) continue;
            if (level == 1) {
                if (ValidBlock(child)) {
                    AddRun(fileBlock, child, 1, false);
                } else {
                    MarkMissing(fileBlock, 1);
                }
            } else {
                MapIndirectBlock(child, level - 1, fileBlock, step);
            }
        }
    }

    bool ReadMapBlock(std::uint64_t block, std::vector<std::uint8_t>& buffer) {
        // Two kinds of failure return false: a spent budget also sets aborted_, which callers read
        // to decide how much of the file to give up, while a failed read leaves the walk running.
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

    // Keeps the runs ascending and free of overlap in file blocks, which BlockRunLookup's binary
    // search needs.
    void AddRun(std::uint64_t logical, std::uint64_t physical, std::uint64_t count, bool uninit) {
        if (count == 0 || logical >= limits_.logicalBlocks) return;
        count = std::min(count, limits_.logicalBlocks - logical);
        if (logical < nextLogical_) {
            // Blocks named twice keep their first place; what this run reaches past it is lost.
            map_.complete = 0;
            // With nextLogical_ at 100, a run of 20 blocks at 90 is dropped and 100 to 109 become
            // lost. An unwritten run loses nothing, as it would read as zeros.
            if (!uninit && logical + count > nextLogical_) MarkMissing(nextLogical_, logical + count - nextLogical_);
            return;
        }
        auto& runs = map_.runs;
        if (!runs.empty()) {
            BlockRun& last = runs.back();
            // Joined only when the run continues the last one both in the file and on the volume,
            // with the same written state: file blocks 0 to 3 at 500 and block 4 at 504 become one
            // run of 5.
            if (last.uninitialized == (uninit ? 1 : 0) && last.logical + last.count == logical &&
                last.physical + last.count == physical) {
                last.count += count;
                nextLogical_ = logical + count;
                return;
            }
        }
        // At the cap the walk ends, and the rest of the file is recorded as lost instead of
        // passing for a hole.
        if (runs.size() >= limits_.maxRuns) {
            aborted_ = true;
            MarkMissing(logical, limits_.logicalBlocks - logical);
            return;
        }
        runs.push_back(BlockRun{logical, physical, count, static_cast<std::uint8_t>(uninit ? 1 : 0)});
        nextLogical_ = logical + count;
    }

    // File blocks [logical, logical + count), as far as the file reaches, are lost. Once as many
    // lost stretches as runs are kept, the mapping stops and everything from there is lost.
    void MarkMissing(std::uint64_t logical, std::uint64_t count) {
        map_.complete = 0;
        // After the cap, the last stretch kept already reaches the file's end, so later losses add
        // nothing.
        if (logical >= limits_.logicalBlocks || count == 0 || missingCapped_) return;
        count = std::min(count, limits_.logicalBlocks - logical);
        auto& missing = map_.missing;
        if (!missing.empty()) {
            MissingBlocks& last = missing.back();
            // Only the newest stretch is tried for joining; one that lies earlier in the file is
            // appended out of order, which is why Finish sorts.
            if (last.logical <= logical && last.logical + last.count >= logical) {
                last.count = std::max(last.logical + last.count, logical + count) - last.logical;
                return;
            }
        }
        if (missing.size() >= limits_.maxRuns) {
            aborted_ = true;
            missingCapped_ = true;
            count = limits_.logicalBlocks - logical;
        }
        missing.push_back({logical, count});
    }

    // Lost stretches in file order, joined where they meet.
    BlockMap Finish() {
        auto& missing = map_.missing;
        std::sort(missing.begin(), missing.end(),
                  [](const MissingBlocks& a, const MissingBlocks& b) { return a.logical < b.logical; });
        std::vector<MissingBlocks> joined;
        for (const MissingBlocks& m : missing) {
            // Stretches that overlap or touch become one: 5 blocks at 10 and 10 blocks at 12 make
            // 12 blocks at 10.
            if (!joined.empty() && joined.back().logical + joined.back().count >= m.logical) {
                MissingBlocks& last = joined.back();
                last.count = std::max(last.logical + last.count, m.logical + m.count) - last.logical;
            } else {
                joined.push_back(m);
            }
        }
        missing = std::move(joined);
        return std::move(map_);
    }

    const ExtSuperblock& sb_;
    const Inode& inode_;
    const BlockReader& reader_;
    const BlockMapLimits limits_;
    const std::uint64_t blockSize_;
    const std::uint64_t blockLimit_;
    BlockMap map_;
    std::uint64_t metadataReads_ = 0;
    // The first file block past the last run kept. Losses do not move it.
    std::uint64_t nextLogical_ = 0;
    // Stops all the walking loops; whoever sets it or sees it after a failed read marks the rest
    // of the file lost.
    bool aborted_ = false;
    bool missingCapped_ = false;
    std::unordered_set<std::uint64_t> visited_;
};

// Bytes of `blocks` blocks, saturating.
std::uint64_t BlockBytes(std::uint64_t blocks, std::uint64_t blockSize) {
    const std::uint64_t max = ~std::uint64_t{0};
    // Tests by division before multiplying, so blockSize must not be zero.
    return blocks > max / blockSize ? max : blocks * blockSize;
}

// Lays the file out piece by piece from byte 0. Both lists must be in file order, since each is
// passed over once. The pieces may add up to less than dataSize when the file ends in a hole.
std::vector<FileExtent> MapPieces(const std::vector<BlockRun>& runs, const std::vector<MissingBlocks>& missing,
                                 std::uint64_t dataSize, std::uint32_t blockSize) {
    std::vector<FileExtent> out;
    std::size_t next = 0;  // the first lost stretch not yet passed
    // Bytes [from, to) that no run covers: missing where the map lost blocks, a hole elsewhere.
    // Past the last run only the lost blocks are placed: the file may end in a hole.
    const auto uncovered = [&](std::uint64_t from, std::uint64_t to, bool last) {
        std::uint64_t p = from;
        while (next < missing.size() && p < to) {
            const std::uint64_t lostFrom = BlockBytes(missing[next].logical, blockSize);
            const std::uint64_t lostTo = BlockBytes(missing[next].logical + missing[next].count, blockSize);
            if (lostTo <= p) {
                ++next;
                continue;
            }
            if (lostFrom >= to) break;
            if (lostFrom > p) AppendPiece(out, HolePiece(lostFrom - p));
            p = std::max(p, lostFrom);
            const std::uint64_t stop = std::min(lostTo, to);
            AppendPiece(out, MissingPiece(stop - p));
            p = stop;
            // A stretch reaching past this gap stays current, so its remainder can still fill the
            // gap after the next run.
            if (lostTo > to) break;
            ++next;
        }
        if (p < to && !last) AppendPiece(out, HolePiece(to - p));
    };
    std::uint64_t p = 0;
    for (const BlockRun& run : runs) {
        // Run numbers come from a validated map: logical below 2^43 and physical below 2^47.
        const std::uint64_t s = run.logical * blockSize;
        if (s >= dataSize) break;
        if (p < s) {
            uncovered(p, s, false);
            p = s;
        } else if (p > s) {
            // A run starting before the bytes already laid out is skipped whole, so no byte is
            // placed twice.
            continue;
        }
        // The last run is cut at the file's size: 2 blocks of 4,096 bytes for 5,000 bytes of data
        // give 5,000.
        const std::uint64_t bytes = std::min(run.count * blockSize, dataSize - p);
        AppendPiece(out, run.uninitialized != 0 ? HolePiece(bytes) : StoredPiece(run.physical * blockSize, bytes));
        p += bytes;
    }
    uncovered(p, dataSize, true);
    return out;
}

}  // namespace

bool ParseExtentHeader(const std::uint8_t* bytes, std::uint64_t length, ExtentHeader& out) {
    const ByteView v(bytes, length);
    if (v.length < 12 || v.LoadU16Le(0) != kExtentMagic) return false;
    ExtentHeader h;
    h.entries = v.LoadU16Le(2);
    h.max = v.LoadU16Le(4);
    h.depth = v.LoadU16Le(6);
    h.generation = v.LoadU32Le(8);
    // max must fit the bytes given: a 60-byte area holds (60 - 12) / 12 = 4 entries. As entries
    // cannot exceed max, checking max bounds them both. On failure, out keeps its old value.
    if (h.max == 0 || h.max > (v.length - 12) / 12 || h.entries > h.max || h.depth > 5) return false;
    out = h;
    return true;
}

BlockMap BuildBlockMap(const ExtSuperblock& sb, const Inode& inode, const BlockReader& reader,
                       const BlockMapLimits& limits) {
    return BlockMapBuilder(sb, inode, reader, limits).Build();
}

std::vector<FileExtent> RunsToExtents(const BlockMap& map, std::uint64_t dataSize, std::uint32_t blockSize) {
    return MapPieces(map.runs, map.missing, dataSize, blockSize);
}

std::vector<FileExtent> RunsToExtents(const std::vector<BlockRun>& runs, std::uint64_t dataSize,
                                      std::uint32_t blockSize) {
    // With no list of losses, gaps between runs all become holes.
    return MapPieces(runs, {}, dataSize, blockSize);
}

std::int64_t BlockRunLookup(const std::vector<BlockRun>& runs, std::uint32_t blockSize, std::uint64_t logical) {
    // Finds the first run starting past the block and steps back one, so the runs must ascend.
    // With runs of 4 at 0 and 2 at 10, the second stored at block 900, file block 11 gives 901 *
    // 4,096 = 3,690,496. Holes and unwritten runs give -1.
    auto it = std::upper_bound(runs.begin(), runs.end(), logical,
                               [](std::uint64_t value, const BlockRun& run) { return value < run.logical; });
    if (it == runs.begin()) return -1;
    --it;
    if (logical - it->logical >= it->count || it->uninitialized) return -1;
    return static_cast<std::int64_t>((it->physical + (logical - it->logical)) * blockSize);
}

// True when the map area leads to no data. A well-formed extent header with no entries counts as
// wiped too, so an empty file answers true; inline data never does.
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

// Asks only whether there is something to follow: one nonzero byte is enough for block pointers,
// and whether they point inside the volume is not checked.
bool CarriesMapping(const Inode& inode) {
    if (inode.Has(inode_flag::kInlineData)) return true;
    if (inode.Has(inode_flag::kExtents)) {
        ExtentHeader header;
        return ParseExtentHeader(inode.block.data(), inode.block.size(), header) && header.entries >= 1;
    }
    return std::any_of(inode.block.begin(), inode.block.end(), [](std::uint8_t b) { return b != 0; });
}

}  // namespace velmora::engine::fs::ext
