// ext2/3/4: the input is a whole volume (superblock, group descriptors, inodes, extent trees,
// directory blocks, journal) opened, enumerated with the deep pass and read back; and the same
// bytes go straight into each parser.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/fs/ext/ext_block_map.h"
#include "engine/fs/ext/ext_dir_block.h"
#include "engine/fs/ext/ext_group_desc.h"
#include "engine/fs/ext/ext_journal_format.h"
#include "engine/fs/ext/ext_volume.h"
#include "engine/fs/ext/ext_volume_check.h"
#include "engine/recover/byte_source.h"
#include "memory_device.h"

namespace {

using namespace velmora::engine;
using namespace velmora::engine::fs::ext;

using velmora::fuzz::MemoryDevice;

// Exercises the ext code in two stages on the same input: Parsers calls the single parsers
// directly, then the entry point opens the bytes as a volume and enumerates it. During enumeration
// this sink calls back into that volume to assess, map, open and read entries, so it holds a
// reference and must not outlive it. Most results are discarded, since the run looks for crashes,
// but CheckLostBlocks aborts when a block map breaks its rules.
class CountingSink final : public fs::IFsEntrySink {
public:
    explicit CountingSink(fs::IFileSystem& volume) : volume_(volume) {}
    void OnEntries(const std::vector<fs::FsEntry>& batch) override {
        for (const fs::FsEntry& e : batch) {
            // The count spans all batches, so entries 1 to 64 are read and every later batch
            // returns at its first entry.
            if (++seen_ > 64) return;
            (void)volume_.Assess(e.id);
            (void)volume_.Extents(e.id);
            if (auto source = volume_.Open(e.id)) {
                std::uint8_t buffer[4096];
                (void)source->ReadAt(0, buffer, sizeof buffer);
                // The size test keeps the subtraction from wrapping: a 5000-byte source is read
                // again from 4900.
                if (source->Size() > sizeof buffer) (void)source->ReadAt(source->Size() - 100, buffer, 100);
            }
        }
    }

private:
    fs::IFileSystem& volume_;
    int seen_ = 0;
};

// Lost stretches come in file order, apart, within the blocks mapped; the pieces built from them
// never serve more than the data size.
void CheckLostBlocks(const BlockMap& map, const BlockMapLimits& limits) {
    std::uint64_t end = 0;
    for (const MissingBlocks& m : map.missing) {
        if (m.count == 0 || m.logical < end || m.logical + m.count > limits.logicalBlocks) std::abort();
        // The extra 1 demands a gap between stretches: logical 3 with count 3 sets end to 7, so a
        // next stretch at 6, which should have been merged, aborts.
        end = m.logical + m.count + 1;
    }
    std::uint64_t served = 0;
    for (const fs::FileExtent& piece : RunsToExtents(map, limits.logicalBlocks * 1024, 1024)) served += piece.length;
    if (served > limits.logicalBlocks * 1024) std::abort();
}

void Parsers(const std::uint8_t* data, std::size_t size) {
    ExtSuperblock sb;
    // Without a valid superblock, a plain made-up geometry lets the later parsers still run on the
    // input.
    if (ParseSuperblock(data, size, sb) != kSuperblockValid) {
        sb = ExtSuperblock{};
        sb.blocksCount = 1 << 20;
        sb.firstDataBlock = 1;
        sb.blocksPerGroup = 8192;
        sb.incompatFeatures = feature::kIncompatFiletype;
    }
    const GroupDescriptor gd = ParseGroupDescriptor(data, size, sb);
    (void)DescriptorInRange(gd, sb);
    (void)GroupDescriptorChecksum(sb, 0, data, size);
    Inode inode;
    if (ParseInode(data, size, sb, 12, inode)) {
        (void)InodeChecksumOk(data, size, sb, 12);
        const BlockReader reader = [&](std::uint64_t block, std::uint8_t* buffer) {
            // Any block number folds onto the first 64 KiB, so block 70 reads at 6144. Different
            // numbers can share bytes and trees can loop, which is why metadata reads are capped
            // below.
            const std::uint64_t at = (block % 64) * 1024;
            if (at + 1024 > size) return false;
            std::memcpy(buffer, data + at, 1024);
            return true;
        };
        BlockMapLimits limits;
        // An inode size of 5000 gives 4 + 1 = 5 blocks; the cap bounds the work for huge claimed
        // sizes.
        limits.logicalBlocks = std::min<std::uint64_t>(inode.size / 1024 + 1, 1 << 20);
        limits.maxMetadataReads = 64;
        limits.readBelowInode = size % 3 != 0;
        // Zero means 1024-byte blocks, matching what the reader copies and the block size given to
        // RunsToExtents, so it must be set before the map is built.
        sb.logBlockSize = 0;
        const BlockMap map = BuildBlockMap(sb, inode, reader, limits);
        CheckLostBlocks(map, limits);
        (void)RunsToExtents(map, inode.size, 1024);
        (void)MappingWiped(inode);
    }
    std::vector<DirEntry> entries;
    DirParseOptions options;
    // The input length chooses the option, so both settings are reached without spending input
    // bytes.
    options.fileType = size % 2;
    options.scanSlack = 1;
    options.blockSize = size > 65536 ? 65536 : 1024;
    (void)ParseDirBlock(data, std::min<std::size_t>(size, 0x10000), options, entries);
    std::vector<std::uint8_t> value;
    (void)FindXattr(data, size, 32, 0, "data", value);
    JournalSuperblock jsb;
    (void)ParseJournalSuperblock(data, size, jsb);
    std::uint32_t sequence = 0;
    std::vector<JournalTag> tags;
    for (std::uint32_t incompat : {0u, 0xAu, 0x12u}) (void)ParseDescriptorBlock(data, size, incompat, sequence, tags);
    (void)CheckVolume(
        [&](std::uint64_t offset, void* buffer, std::uint64_t length) {
            // Testing offset first keeps size - offset from wrapping, and comparing length with
            // the remainder avoids an overflowing sum.
            if (offset > size || length > size - offset) return false;
            std::memcpy(buffer, data + offset, length);
            return true;
        },
        0, nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Parsers(data, size);
    auto device = std::make_shared<MemoryDevice>(std::vector<std::uint8_t>(data, data + size));
    Result result;
    auto volume = ExtVolume::Open(device, ExtOptions{}, result);
    // Input that does not open as a volume has already been through the parsers.
    if (!volume) return 0;
    velmora::core::CancelToken cancel;
    CountingSink sink(*volume);
    volume->SetDeepPass(true);
    (void)volume->Enumerate(sink, cancel, {});
    Bitmap bitmap;
    (void)volume->AllocationBitmap(bitmap);
    (void)volume->ForEachFreeRun([](std::uint64_t, std::uint64_t) { return true; }, cancel);
    (void)volume->Info();
    return 0;
}
