#pragma once
// Where an inode's data lies: the ext4 extent tree or the ext2/3 direct and indirect block
// pointers turned into runs of device blocks. Nothing read from disk is trusted: every block
// number is range-tested, every tree node checked, the work bounded, and the map says whether it
// is complete.
#include <cstdint>
#include <functional>
#include <vector>

#include "engine/fs/ext/ext_inode.h"
#include "engine/fs/ext/ext_superblock.h"
#include "engine/fs/file_system.h"

namespace velmora::engine::fs::ext {

struct BlockRun {
    std::uint64_t logical = 0;
    std::uint64_t physical = 0;
    std::uint64_t count = 0;
    std::uint8_t uninitialized = 0;  // an ext4 extent marked uninitialised reads as zeros

    bool operator==(const BlockRun&) const = default;
};

// File blocks the mapping knows hold data but cannot place: an extent or pointer off the volume,
// a tree node or indirect block that could not be read or failed its checks, or the rest of a
// mapping cut short by a limit. Served as zeros that are made up, not holes.
struct MissingBlocks {
    std::uint64_t logical = 0;
    std::uint64_t count = 0;

    bool operator==(const MissingBlocks&) const = default;
};

struct BlockMap {
    std::vector<BlockRun> runs;  // ascending logical order, never overlapping
    std::uint8_t complete = 1;   // false once anything was skipped, unreadable or over a limit
    // Ascending, never overlapping one another, within the blocks mapped; where a run covers
    // the same blocks (a damaged tree naming them twice) the run wins.
    std::vector<MissingBlocks> missing;
};

struct BlockMapLimits {
    std::uint64_t logicalBlocks = 0;     // file blocks to map
    std::uint64_t maxMetadataReads = 0;  // indirect or extent-tree blocks read at most
    std::uint64_t deviceBlocks = ~std::uint64_t{0};
    std::uint64_t maxRuns = 0x100000;
    // False: nothing below the inode is read (tree nodes, indirect blocks); the blocks they hold
    // are neither mapped nor counted as missing. A cheap look at what the inode itself says.
    bool readBelowInode = true;
};

// Fills one block (the buffer holds a block) and tells whether the read was clean.
using BlockReader = std::function<bool(std::uint64_t block, std::uint8_t* buffer)>;

struct ExtentHeader {
    std::uint16_t entries = 0;
    std::uint16_t max = 0;
    std::uint16_t depth = 0;
    std::uint32_t generation = 0;
};

inline constexpr std::uint16_t kExtentMagic = 0xF30A;

[[nodiscard]] bool ParseExtentHeader(const std::uint8_t* bytes, std::uint64_t length, ExtentHeader& out);
[[nodiscard]] BlockMap BuildBlockMap(const ExtSuperblock& sb, const Inode& inode, const BlockReader& reader,
                                     const BlockMapLimits& limits);
// The data pieces of `dataSize` bytes; holes and uninitialised runs become sparse pieces, blocks
// the map lost missing pieces. The list may end before dataSize (the byte source reads the rest
// as zeros: a file may end in a hole).
[[nodiscard]] std::vector<FileExtent> RunsToExtents(const BlockMap& map, std::uint64_t dataSize, std::uint32_t blockSize);
[[nodiscard]] std::vector<FileExtent> RunsToExtents(const std::vector<BlockRun>& runs, std::uint64_t dataSize,
                                                    std::uint32_t blockSize);
// Device byte offset of file block `logical`, -1 when no initialised run holds it.
[[nodiscard]] std::int64_t BlockRunLookup(const std::vector<BlockRun>& runs, std::uint32_t blockSize,
                                          std::uint64_t logical);
// The inode's own mapping area holds nothing usable (what ext3/ext4 leave after a delete).
[[nodiscard]] bool MappingWiped(const Inode& inode);
// i_block holds a mapping worth using: an extent root with entries (EXTENTS), any non-zero byte
// (block pointers), or inline data.
[[nodiscard]] bool CarriesMapping(const Inode& inode);

}  // namespace velmora::engine::fs::ext
