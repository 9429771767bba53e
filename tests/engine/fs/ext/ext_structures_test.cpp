// The ext parsers on hand-made structures: block mapping (extent trees and indirect pointers),
// directory blocks, inode times, journal descriptors and the groups that hold backups.
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "engine/base/byte_view.h"
#include "engine/fs/ext/ext_block_map.h"
#include "engine/fs/ext/ext_dir_block.h"
#include "engine/fs/ext/ext_journal_format.h"
#include "engine/fs/extent_list.h"

namespace velmora::engine::fs::ext {
namespace ext_structures_test {

using engine::StoreU16Le;
using engine::StoreU32Le;

// A superblock whose usable data blocks lie above firstData and below blocks. With the defaults
// that is 2 to 99999, and the tests place pointers on both limits.
ExtSuperblock Volume(std::uint32_t blocks = 100000, std::uint32_t firstData = 1) {
    ExtSuperblock sb;
    sb.blocksCount = blocks;
    sb.firstDataBlock = firstData;
    sb.logBlockSize = 0;  // 1 KiB blocks
    sb.blocksPerGroup = 8192;
    return sb;
}

// Writes the first 8 bytes of the 12-byte extent header and leaves the last 4 as they were.
// Entries follow at offset 12, 12 bytes each, which is why the root in the 60-byte inode array
// holds at most (60 - 12) / 12 = 4 and a 1 KiB node holds 84.
void Header(std::uint8_t* at, std::uint16_t entries, std::uint16_t max, std::uint16_t depth) {
    StoreU16Le(at, kExtentMagic);
    StoreU16Le(at + 2, entries);
    StoreU16Le(at + 4, max);
    StoreU16Le(at + 6, depth);
}
// Writes a leaf entry: first file block, length, then the start block with its high 16 bits (zero
// here) ahead of the low 32. A length above 32768 marks an unwritten extent of length - 32768
// blocks.
void Leaf(std::uint8_t* at, std::uint32_t first, std::uint16_t length, std::uint32_t start) {
    StoreU32Le(at, first);
    StoreU16Le(at + 4, length);
    StoreU16Le(at + 6, 0);
    StoreU32Le(at + 8, start);
}
// Writes an index entry. Unlike in a leaf, the low 32 bits of the block number come before the
// high 16.
void Index(std::uint8_t* at, std::uint32_t first, std::uint32_t child) {
    StoreU32Le(at, first);
    StoreU32Le(at + 4, child);
    StoreU16Le(at + 8, 0);
}

// A sparse device of 1 KiB blocks. Reading a block that was never created fails but still counts
// in reads, so a test can prove both that a block was tried and that it was left alone.
struct Disk {
    std::map<std::uint64_t, std::vector<std::uint8_t>> blocks;
    int reads = 0;
    // The returned callback points back at this object, so the Disk must outlive it and must not
    // be moved meanwhile.
    BlockReader Reader() {
        return [this](std::uint64_t block, std::uint8_t* buffer) {
            ++reads;
            auto it = blocks.find(block);
            if (it == blocks.end()) return false;
            std::copy(it->second.begin(), it->second.end(), buffer);
            return true;
        };
    }
    // Creates block n, or resets it to zeros if it exists. To add entries after the header, go
    // through blocks[n] instead, or the header is lost.
    std::uint8_t* Block(std::uint64_t n) { return (blocks[n] = std::vector<std::uint8_t>(1024, 0)).data(); }
};

// The mapper stops after logicalBlocks file blocks. The budget of 64 metadata reads is far above
// the three that the deepest tree here takes, so it does not end a walk early.
BlockMapLimits Limits(std::uint64_t logicalBlocks) {
    BlockMapLimits limits;
    limits.logicalBlocks = logicalBlocks;
    limits.maxMetadataReads = 64;
    return limits;
}

// The block array is left without an extent header, which the mapper treats as damage; a test that
// wants a tree writes its root there.
Inode ExtentInode(std::uint64_t size) {
    Inode inode;
    inode.mode = mode_type::kRegular;
    inode.flags = inode_flag::kExtents;
    inode.size = size;
    return inode;
}

TEST(ExtBlockMap, ExtentLengthsAbove32768AreUninitialised) {
    Disk disk;
    Inode inode = ExtentInode(1 << 30);
    Header(inode.block.data(), 2, 4, 0);
    Leaf(inode.block.data() + 12, 0, 32768, 1000);
    // 32769 - 32768 = 1 unwritten block, while the 32768 in the entry above is still a written
    // extent of full length. The gap from file block 32768 to 40000 is a hole and leaves the map
    // complete.
    Leaf(inode.block.data() + 24, 40000, 32769, 50000);
    const BlockMap map = BuildBlockMap(Volume(), inode, disk.Reader(), Limits(1 << 20));
    ASSERT_EQ(map.runs.size(), 2u);
    // A BlockRun is the first file block, the first disk block, the length in blocks and the
    // unwritten flag.
    EXPECT_EQ(map.runs[0], (BlockRun{0, 1000, 32768, 0}));
    EXPECT_EQ(map.runs[1], (BlockRun{40000, 50000, 1, 1}));
    EXPECT_TRUE(map.complete);
}

TEST(ExtBlockMap, DamagedTreesAreReadOnceAndMarkedIncomplete) {
    Disk disk;
    Inode inode = ExtentInode(1 << 20);
    Header(inode.block.data(), 3, 4, 2);
    Index(inode.block.data() + 12, 0, 500);
    Index(inode.block.data() + 24, 100, 600);
    Index(inode.block.data() + 36, 200, 500);  // the same node again
    std::uint8_t* node = disk.Block(500);      // depth 1: points back at itself
    Header(node, 2, 84, 1);
    // Following this entry would loop forever. It is refused because block 500 was already
    // visited, and its depth of 1 is wrong for a child of a depth 1 node as well.
    Index(node + 12, 0, 500);
    Index(node + 24, 50, 700);
    // Depth must fall by exactly one per level: 2 in the root, 1 in block 500, 0 here. This makes
    // it the one leaf that is accepted.
    Header(disk.Block(700), 1, 84, 0);
    Leaf(disk.blocks[700].data() + 12, 50, 4, 2000);
    Header(disk.Block(600), 1, 84, 0);  // depth 0 under depth 2: skipped
    Leaf(disk.blocks[600].data() + 12, 100, 4, 3000);
    const BlockMap map = BuildBlockMap(Volume(), inode, disk.Reader(), Limits(1024));
    EXPECT_FALSE(map.complete);
    ASSERT_EQ(map.runs.size(), 1u) << "only the leaf at the right depth counts";
    EXPECT_EQ(map.runs[0], (BlockRun{50, 2000, 4, 0}));
    // The three reads are blocks 500, 700 and 600. Block 600 has to be read before its wrong depth
    // can show.
    EXPECT_EQ(disk.reads, 3) << "each node read once";
}

TEST(ExtBlockMap, SymlinksAndPointerRanges) {
    Disk disk;
    Inode link;
    link.mode = mode_type::kSymlink;
    // A target shorter than 60 bytes is stored as text in the inode's 60-byte block array, so
    // those bytes must not be taken for pointers. From 60 bytes on, the same 700 is a block
    // number.
    link.size = 59;
    StoreU32Le(link.block.data(), 700);
    EXPECT_TRUE(BuildBlockMap(Volume(), link, disk.Reader(), Limits(1)).runs.empty());
    link.size = 60;
    EXPECT_EQ(BuildBlockMap(Volume(), link, disk.Reader(), Limits(1)).runs.size(), 1u);

    Inode file;
    file.mode = mode_type::kRegular;
    file.size = 12 * 1024;
    StoreU32Le(file.block.data(), 1);          // firstDataBlock: invalid
    StoreU32Le(file.block.data() + 4, 5000);   // fine
    StoreU32Le(file.block.data() + 8, 100000); // at blocksCount: invalid
    // The nine direct pointers left at zero are holes and produce no runs, so file block 1 is the
    // only one mapped.
    const BlockMap map = BuildBlockMap(Volume(), file, disk.Reader(), Limits(12));
    ASSERT_EQ(map.runs.size(), 1u);
    EXPECT_EQ(map.runs[0], (BlockRun{1, 5000, 1, 0}));
    EXPECT_FALSE(map.complete);
}

TEST(ExtBlockMap, IndirectBlocksStopAtTheByteLimit) {
    Disk disk;
    Inode file;
    file.mode = mode_type::kRegular;
    file.size = 300 * 1024;
    for (int i = 0; i < 12; ++i) StoreU32Le(file.block.data() + 4 * i, 2000 + i);
    StoreU32Le(file.block.data() + 48, 900);  // single indirect
    StoreU32Le(file.block.data() + 52, 901);  // double indirect: beyond the limit, never read
    std::uint8_t* indirect = disk.Block(900);
    // Carries on from the direct pointers without a break: file block 11 is on 2011 and file block
    // 12 on 2012, so both parts must join into one run.
    for (int j = 0; j < 256; ++j) StoreU32Le(indirect + 4 * j, 2012 + j);
    // Twenty file blocks take the 12 direct pointers and the first 8 of block 900. The double
    // indirect range only starts at file block 12 + 256 = 268. Stopping at the limit is no damage,
    // so the map stays complete.
    const BlockMap map = BuildBlockMap(Volume(), file, disk.Reader(), Limits(20));
    ASSERT_EQ(map.runs.size(), 1u);
    EXPECT_EQ(map.runs[0], (BlockRun{0, 2000, 20, 0}));
    EXPECT_EQ(disk.reads, 1);
    EXPECT_TRUE(map.complete);
}

TEST(ExtBlockMap, RunsToExtentsJoinHolesAndUninitialisedRuns) {
    const std::vector<BlockRun> runs = {{0, 100, 2, 0}, {5, 300, 1, 1}};
    const auto pieces = RunsToExtents(runs, 6 * 1024, 1024);
    ASSERT_EQ(pieces.size(), 2u);
    EXPECT_EQ(pieces[0], (FileExtent{100 * 1024, 2 * 1024, 0}));
    // Hole blocks 2 to 4 and unwritten block 5 both read as zeros, so they become one piece of
    // four blocks with no disk offset.
    EXPECT_EQ(pieces[1], (FileExtent{0, 4 * 1024, 1}));
    // The lookup answers with a byte offset on the volume: file block 1 is the second block of the
    // run at 100, hence 101 * 1024. Unwritten blocks and holes have no place to read from and give
    // -1.
    EXPECT_EQ(BlockRunLookup(runs, 1024, 1), 101 * 1024);
    EXPECT_EQ(BlockRunLookup(runs, 1024, 5), -1);
    EXPECT_EQ(BlockRunLookup(runs, 1024, 3), -1);
}

// Blocks the mapping knows belong to the file but cannot place are lost, unlike holes: the pieces
// serve them as missing. Each case maps 40 file blocks of a 100,000-block volume.
TEST(ExtBlockMap, BlocksThatCannotBePlacedAreLost) {
    struct Case {
        const char* what;
        // Starts from an inode with the extents flag set and an empty disk; a case about block
        // pointers must clear the flag itself.
        std::function<void(Inode& inode, Disk& disk)> build;
        // When false, the mapper may judge only what the inode itself holds and must not read any
        // tree node.
        bool readBelowInode;
        std::vector<BlockRun> runs;
        std::vector<MissingBlocks> missing;
    };
    const Case cases[] = {
        {"an extent off the volume",
         [](Inode& i, Disk&) {
             Header(i.block.data(), 1, 4, 0);
             Leaf(i.block.data() + 12, 0, 30, 100000);
         },
         true, {}, {{0, 30}}},
        {"an extent across the volume's end: what lies on it is kept",
         [](Inode& i, Disk&) {
             Header(i.block.data(), 1, 4, 0);
             // Blocks 99990 to 99999 exist, so 10 of the 30 are kept. The other 20 are lost from
             // file block 10 on.
             Leaf(i.block.data() + 12, 0, 30, 99990);
         },
         true, {{0, 99990, 10, 0}}, {{10, 20}}},
        {"an unwritten extent off the volume reads as zeros anyway",
         [](Inode& i, Disk&) {
             Header(i.block.data(), 1, 4, 0);
             Leaf(i.block.data() + 12, 0, 32768 + 30, 100000);
         },
         true, {}, {}},
        {"no extent header: every block",
         [](Inode&, Disk&) {}, true, {}, {{0, 40}}},
        {"an unreadable leaf loses what its index entry covers, up to the next entry",
         [](Inode& i, Disk& d) {
             Header(i.block.data(), 2, 4, 1);
             Index(i.block.data() + 12, 0, 800);  // never written: unreadable
             // The next entry starts at file block 20, so the unreadable one covers 0 to 19. Leaf
             // 801 was read, so the blocks around its extent, 20 to 24 and 30 to 39, are known
             // holes and not lost.
             Index(i.block.data() + 24, 20, 801);
             Header(d.Block(801), 1, 84, 0);
             Leaf(d.blocks[801].data() + 12, 25, 5, 3000);
         },
         true, {{25, 3000, 5, 0}}, {{0, 20}}},
        {"a leaf of the wrong depth, and an index entry off the volume",
         [](Inode& i, Disk& d) {
             Header(i.block.data(), 2, 4, 1);
             Index(i.block.data() + 12, 0, 802);
             Index(i.block.data() + 24, 10, 200000);
             // Depth 1 below a depth 1 root is refused, which loses file blocks 0 to 9. The other
             // entry loses 10 up to the file's end at 40, and the two touching ranges are reported
             // as one.
             Header(d.Block(802), 1, 84, 1);
         },
         true, {}, {{0, 40}}},
        {"nothing below the inode read: lost only what the inode itself names off the volume",
         [](Inode& i, Disk& d) {
             Header(i.block.data(), 2, 4, 1);
             Index(i.block.data() + 12, 0, 801);
             Index(i.block.data() + 24, 20, 200000);
             Header(d.Block(801), 1, 84, 0);
             // This bad extent must stay unreported, because finding it would take a read of block
             // 801.
             Leaf(d.blocks[801].data() + 12, 0, 5, 100000);
         },
         false, {}, {{20, 20}}},
        {"block pointers: a direct one and the single indirect one off the volume",
         [](Inode& i, Disk&) {
             i.flags = 0;
             StoreU32Le(i.block.data(), 2000);
             StoreU32Le(i.block.data() + 12, 100001);
             // Byte 48 holds pointer 12, the single indirect one, which covers file block 12 to
             // the end: 40 - 12 = 28 lost blocks. Zero pointers such as 1 and 2 are holes and are
             // not listed.
             StoreU32Le(i.block.data() + 48, 100002);
         },
         true, {{0, 2000, 1, 0}}, {{3, 1}, {12, 28}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Disk disk;
        Inode inode = ExtentInode(40 * 1024);
        c.build(inode, disk);
        BlockMapLimits limits = Limits(40);
        limits.readBelowInode = c.readBelowInode;
        const BlockMap map = BuildBlockMap(Volume(), inode, disk.Reader(), limits);
        EXPECT_EQ(map.runs, c.runs);
        EXPECT_EQ(map.missing, c.missing);
        // Incomplete does not require lost blocks: the unwritten extent off the volume loses
        // nothing and still clears the flag.
        EXPECT_FALSE(map.complete);
        if (!c.readBelowInode) {
            EXPECT_EQ(disk.reads, 0);
        }
    }
}

// Lost blocks become missing pieces where no run covers them; holes stay holes, and past the last
// run and the last lost block nothing more is listed.
TEST(ExtBlockMap, LostBlocksAreMissingPieces) {
    BlockMap map;
    map.runs = {{2, 100, 2, 0}, {10, 300, 1, 1}};
    map.missing = {{0, 1}, {3, 4}, {20, 5}};  // the second overlaps a run: the run wins
    // The file has 40 blocks but the last lost one is 24, so blocks 25 to 39 get no piece.
    const auto pieces = RunsToExtents(map, 40 * 1024, 1024);
    ASSERT_EQ(pieces.size(), 6u);
    // The fields are byte offset on the volume, byte length, a flag for no stored data and a flag
    // for missing. A missing piece sets both flags and has offset 0.
    EXPECT_EQ(pieces[0], (FileExtent{0, 1024, 1, 1}));
    EXPECT_EQ(pieces[1], (FileExtent{0, 1024, 1, 0}));
    EXPECT_EQ(pieces[2], (FileExtent{100 * 1024, 2 * 1024, 0, 0}));
    // The lost range is file blocks 3 to 6, but block 3 belongs to the run over 2 and 3, which
    // leaves three.
    EXPECT_EQ(pieces[3], (FileExtent{0, 3 * 1024, 1, 1}));
    EXPECT_EQ(pieces[4], (FileExtent{0, 13 * 1024, 1, 0}));  // blocks 7 to 19: holes and the unwritten one
    EXPECT_EQ(pieces[5], (FileExtent{0, 5 * 1024, 1, 1}));
    EXPECT_EQ(MissingBytes(pieces, 40 * 1024), 9u * 1024);
    // Only the first two blocks count here: block 0 is lost and block 1 is a hole.
    EXPECT_EQ(MissingBytes(pieces, 2 * 1024), 1024u);
}

// An extent inode counts as wiped when its root has no header or has no entries. A block pointer
// inode counts as wiped when its pointer array is all zero, and a single set byte is enough to
// change that.
TEST(ExtBlockMap, WipedMappings) {
    Inode inode = ExtentInode(10);
    EXPECT_TRUE(MappingWiped(inode));
    Header(inode.block.data(), 0, 4, 0);  // what ext4 leaves after a delete
    EXPECT_TRUE(MappingWiped(inode));
    Header(inode.block.data(), 1, 4, 0);
    EXPECT_FALSE(MappingWiped(inode));
    Inode old;
    old.mode = mode_type::kRegular;
    EXPECT_TRUE(MappingWiped(old));
    old.block[0] = 1;
    EXPECT_FALSE(MappingWiped(old));
}

// Lays records into one 1 KiB directory block. Each Add advances by the record length, not the
// name length, so an oversized record leaves slack behind its name. The caller keeps the records
// within the block.
struct DirBuilder {
    std::vector<std::uint8_t> bytes = std::vector<std::uint8_t>(1024, 0);
    std::size_t at = 0;
    // Writes an entry with its record length; the name is written as given.
    void Add(std::uint32_t inode, std::uint16_t recLen, const std::string& name, std::uint8_t type = 1) {
        StoreU32Le(bytes.data() + at, inode);
        StoreU16Le(bytes.data() + at + 4, recLen);
        bytes[at + 6] = static_cast<std::uint8_t>(name.size());
        bytes[at + 7] = type;
        std::copy(name.begin(), name.end(), bytes.begin() + at + 8);
        at += recLen;
    }
};

std::vector<DirEntry> Parse(const std::vector<std::uint8_t>& block, std::uint8_t& status, bool fileType = true) {
    DirParseOptions options;
    options.fileType = fileType ? 1 : 0;
    options.blockSize = 1024;
    options.scanSlack = 1;
    std::vector<DirEntry> out;
    status = ParseDirBlock(block.data(), block.size(), options, out);
    return out;
}

TEST(ExtDirBlock, LiveDeletedAndSlackEntries) {
    DirBuilder b;
    b.Add(2, 12, ".", 2);
    b.Add(2, 12, "..", 2);
    b.Add(12, 40, "kept");          // the slack after it holds "gone.txt"
    b.Add(0, 20, "cleared.txt");    // inode number zeroed: deleted
    b.Add(14, 16, "a/b");           // a live name is listed as it stands
    // The records before this one take 12 + 12 + 40 + 20 + 16 = 100 bytes, so the last one reaches
    // exactly to the block's end.
    b.Add(15, 1024 - 100, "last");
    // A removed entry merged into "kept", its record still inside the block.
    StoreU32Le(b.bytes.data() + 24 + 12, 13);
    // "kept" starts at byte 24 and needs 8 + 4 = 12 bytes, so its slack begins at 36. The hidden
    // record fills the remaining 40 - 12 = 28 bytes.
    StoreU16Le(b.bytes.data() + 24 + 16, 28);
    b.bytes[24 + 18] = 8;
    b.bytes[24 + 19] = 1;
    std::string gone = "gone.txt";
    std::copy(gone.begin(), gone.end(), b.bytes.begin() + 24 + 20);
    std::uint8_t status = 9;
    const auto entries = Parse(b.bytes, status);
    EXPECT_EQ(status, kDirWalked);
    std::vector<std::string> names;
    for (const auto& e : entries) names.push_back(e.name + (e.deleted ? "*" : ""));
    EXPECT_EQ(names, (std::vector<std::string>{".", "..", "kept", "gone.txt*", "cleared.txt*", "a/b", "last"}));

    // With FILETYPE off any type byte but 0 ends the walk.
    Parse(b.bytes, status, false);
    // Without FILETYPE the type byte is the high half of a 16-bit name length. The "." entry with
    // type 2 then claims 2 * 256 + 1 = 513 bytes inside a 12-byte record.
    EXPECT_EQ(status, kDirDamaged);
}

TEST(ExtDirBlock, EmptyBlocksChecksumTailsAndHugeBlocks) {
    DirBuilder empty;
    empty.Add(0, 1024, "", 0);
    std::uint8_t status = 9;
    EXPECT_TRUE(Parse(empty.bytes, status).empty());
    EXPECT_EQ(status, kDirEmptyBlock);

    DirBuilder tail;
    tail.Add(11, 1012, "x");
    // The checksum tail looks like a 12-byte record with inode 0 and type 0xDE. It must not be
    // listed as a deleted entry, so "x" stays the only result.
    tail.Add(0, 12, "", 0xDE);
    EXPECT_EQ(Parse(tail.bytes, status).size(), 1u);
    EXPECT_EQ(status, kDirWalked);
    EXPECT_TRUE(HasDirChecksumTail(tail.bytes.data(), tail.bytes.size()));

    // A 64 KiB record length does not fit in 16 bits, so 0 and 0xFFFF both stand for the whole
    // block. Otherwise the low two bits carry bits 16 and 17: 0x1001 gives 0x1000 + 0x10000. With
    // 4 KiB blocks, 0 stays 0.
    EXPECT_EQ(DecodeRecLen(0, 65536), 65536u);
    EXPECT_EQ(DecodeRecLen(0xFFFF, 65536), 65536u);
    EXPECT_EQ(DecodeRecLen(0x1001, 65536), 0x11000u);
    EXPECT_EQ(DecodeRecLen(0, 4096), 0u);
}

TEST(ExtDirBlock, SlackCandidatesMustLookReal) {
    DirParseOptions options;
    options.fileType = 1;
    options.blockSize = 1024;
    options.maxInode = 100;
    std::vector<std::uint8_t> bytes(64, 0);
    // Writes a single record at the start of a cleared buffer, scans the whole buffer as slack and
    // returns how many entries were accepted. Clearing first keeps a longer earlier name from
    // leaking into the next case.
    const auto put = [&](std::uint32_t inode, std::uint8_t type, const std::string& name) {
        std::fill(bytes.begin(), bytes.end(), 0);
        StoreU32Le(bytes.data(), inode);
        StoreU16Le(bytes.data() + 4, 20);
        bytes[6] = static_cast<std::uint8_t>(name.size());
        bytes[7] = type;
        std::copy(name.begin(), name.end(), bytes.begin() + 8);
        std::vector<DirEntry> out;
        ScanDirSlack(bytes.data(), bytes.size(), 0, bytes.size(), options, out);
        return out.size();
    };
    EXPECT_EQ(put(12, 1, "ok.txt"), 1u);
    EXPECT_EQ(put(12, 0, "ok.txt"), 0u);   // FILETYPE on: type 0 is no entry
    // Slack is judged more strictly than live records, where the same name is listed as it stands.
    EXPECT_EQ(put(12, 1, "a/b"), 0u);
    EXPECT_EQ(put(12, 1, "a\x01"), 0u);
    EXPECT_EQ(put(101, 1, "ok.txt"), 0u);  // past the inode count
    EXPECT_EQ(put(12, 2, ".."), 0u);
}

TEST(ExtInodeTimes, FileTimes) {
    constexpr std::uint64_t kEpoch = 116'444'736'000'000'000ull;
    // Zero seconds with no extra bits means that no time was set, so the result is 0 and not the
    // start of 1970.
    EXPECT_EQ(InodeTimeToFileTime(0, 0, false), 0u);
    EXPECT_EQ(InodeTimeToFileTime(0, 0, true), 0u);
    EXPECT_EQ(InodeTimeToFileTime(-1, 0, false), kEpoch - 10'000'000);
    // The low two bits of the extra field extend the seconds and the upper 30 hold nanoseconds.
    // 400 ns are 4 ticks of 100 ns; in the next check, an extra value of 1 adds 2^32 seconds.
    EXPECT_EQ(InodeTimeToFileTime(1, 400 << 2, true), kEpoch + 10'000'000 + 4);
    EXPECT_EQ(InodeTimeToFileTime(0, 1, true), kEpoch + (std::uint64_t{1} << 32) * 10'000'000);
    EXPECT_EQ(InodeTimeToFileTime(1, 0xFFFFFFFCu, true), kEpoch + 10'000'000) << "nanoseconds above 10^9 - 1 are dropped";
}

TEST(ExtJournalFormat, DescriptorTagsOfEachLayout) {
    std::vector<std::uint8_t> block(1024, 0);
    // Journal structures are big-endian, unlike the rest of an ext volume, so the little-endian
    // store helpers do not fit here.
    const auto be32 = [&](std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) block[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
    };
    be32(0, kJournalMagic);
    be32(4, 1);
    be32(8, 77);
    // CSUM_V3 tags, 16 bytes: the first with a UUID after it, the second escaped and last.
    be32(12, 500);
    be32(16, 0);
    be32(12 + 16 + 16, 501);
    be32(12 + 16 + 16 + 4, 1 | 2 | 8);
    be32(12 + 16 + 16 + 32, 502);  // after LAST_TAG: not read
    std::uint32_t sequence = 0;
    std::vector<JournalTag> tags;
    ASSERT_TRUE(ParseDescriptorBlock(block.data(), block.size(), journal_feature::kCsumV3, sequence, tags));
    EXPECT_EQ(sequence, 77u);
    ASSERT_EQ(tags.size(), 2u);
    EXPECT_EQ(tags[0].block, 500u);
    EXPECT_FALSE(tags[0].escaped);
    EXPECT_EQ(tags[1].block, 501u);
    EXPECT_TRUE(tags[1].escaped);

    // Byte 7 is the low byte of the big-endian block type at offset 4, so this turns type 1 into
    // type 2.
    block[7] = 2;  // a commit block is no descriptor
    tags.clear();
    EXPECT_FALSE(ParseDescriptorBlock(block.data(), block.size(), 0, sequence, tags));
}

TEST(ExtJournalFormat, CopiesWrapAtTheJournalsOwnEnd) {
    std::uint64_t m = 0;
    EXPECT_TRUE(JournalCopyPosition(100, 2, 1024, 1, m));
    EXPECT_EQ(m, 102u);
    // Usable journal blocks run from 1 to 1023. 1022 + 3 = 1025 is two past the last one and wraps
    // to block 2, since block 0 is not part of the ring.
    EXPECT_TRUE(JournalCopyPosition(1022, 3, 1024, 1, m));
    EXPECT_EQ(m, 2u);
    // A journal longer than the scan looks (0x400000 blocks): a descriptor at the scan's end
    // still finds its copies after it, not at the journal's start.
    EXPECT_TRUE(JournalCopyPosition(0x3FFFFF, 1, 0x500000, 1, m));
    EXPECT_EQ(m, 0x400000u);
    // 5000 is more than the whole ring of 1023 blocks, so the position is refused rather than
    // wrapped several times.
    EXPECT_FALSE(JournalCopyPosition(1000, 5000, 1024, 1, m));
}

TEST(ExtSuperblockGroups, BackupGroupsOfEachLayout) {
    // The extra block makes up for firstDataBlock being 1, giving exactly 50 groups, 0 to 49.
    ExtSuperblock sb = Volume(50 * 8192 + 1);
    sb.roCompatFeatures = feature::kRoCompatSparseSuper;
    // Sparse backups sit in group 1 and in powers of 3, 5 and 7; 81 would be past the last group.
    // The second argument caps how many groups are returned, as the final check with 4 shows.
    EXPECT_EQ(BackupGroups(sb, 20), (std::vector<std::uint64_t>{1, 3, 5, 7, 9, 25, 27, 49}));
    EXPECT_TRUE(HasSuperblock(sb, 49));
    EXPECT_FALSE(HasSuperblock(sb, 2));
    sb.roCompatFeatures = 0;
    sb.compatFeatures = feature::kCompatSparseSuper2;
    sb.backupGroups = {1, 49};
    EXPECT_EQ(BackupGroups(sb, 20), (std::vector<std::uint64_t>{1, 49}));
    EXPECT_FALSE(HasSuperblock(sb, 3));
    sb.compatFeatures = 0;
    EXPECT_EQ(BackupGroups(sb, 4), (std::vector<std::uint64_t>{1, 2, 3, 4}));
}

}  // namespace
}  // namespace velmora::engine::fs::ext
