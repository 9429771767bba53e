// A file size beyond the whole volume: a small volume made by mkfs.ext4 and filled by debugfs at
// test time, one file's size set by debugfs to what one flipped byte of its upper half makes of
// it (about 152 GiB on 16 MiB). Past its blocks a file reads as zeros, but a size no block
// reaches would have gigabytes of zeros written: the size is held to where the last block ends,
// and the verdict, given with the entry and when asked, says the file is not whole. A sparse file
// may rightly be larger than its volume: one whose last blocks lie past the volume's size is
// served whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "engine/fs/ext/ext_volume.h"
#include "engine/recover/byte_source.h"
#include "platform/unicode/utf.h"
#include "support/fixtures.h"
#include "support/fs_listing.h"
#include "support/raw_image.h"
#include "support/scratch_mounts.h"

namespace velmora::engine::fs::ext {
namespace {

namespace fsys = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// debugfs splits its request at blanks: the file it writes is named from the scratch folder, where
// its name has none, whatever the folder's path holds.
bool DebugfsWrite(const fsys::path& image, const fsys::path& file, const std::string& name) {
    return test::RunQuietly({"debugfs", "-w", "-R", "write " + file.filename().string() + " " + name, image.string()},
                            {.workingDir = file.parent_path()});
}

Bytes Content(std::size_t size) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(size * 3 + i * 11 + i / 263);
    return bytes;
}

TEST(ExtHeldSize, ASizeBeyondTheVolumeIsHeldToIt) {
    for (const char* tool : {"mkfs.ext4", "debugfs"}) {
        if (!test::HaveProgram(tool)) VELMORA_SKIP_OR_FAIL(std::string(tool) + " missing");
    }
    test::ScratchDir scratch;
    const fsys::path image = scratch.path() / "volume.img";
    const std::string img = image.string();
    ASSERT_TRUE(test::RunQuietly({"truncate", "-s", "16M", img}));
    ASSERT_TRUE(test::RunQuietly({"mkfs.ext4", "-q", "-F", "-b", "4096", img}));
    const std::map<std::string, std::size_t> files = {{"far.bin", 20000}, {"whole.bin", 5000}};
    for (const auto& [name, size] : files) {
        const Bytes bytes = Content(size);
        const fsys::path path = scratch.path() / name;
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        ASSERT_TRUE(DebugfsWrite(image, path, name));
    }
    // 20,000 with 0x26 in the upper half's lowest byte.
    ASSERT_TRUE(test::RunQuietly({"debugfs", "-w", "-R", "sif far.bin size 0x2600004E20", img}));
    // 5,000 bytes, a hole, and 20,000 bytes at 40,960,000 (file block 10,000 of a 16 MiB volume's
    // 4,096): debugfs writes the hole as none of the file's blocks.
    const Bytes head = Content(5000);
    const Bytes tail = Content(20000);
    constexpr std::uint64_t kTailAt = 10000 * 4096;
    const fsys::path sparse = scratch.path() / "sparse.bin";
    {
        std::ofstream out(sparse, std::ios::binary);
        out.write(reinterpret_cast<const char*>(head.data()), static_cast<std::streamsize>(head.size()));
        out.seekp(static_cast<std::streamoff>(kTailAt));
        out.write(reinterpret_cast<const char*>(tail.data()), static_cast<std::streamsize>(tail.size()));
    }
    const fsys::path holes = scratch.path() / "sparse.bin.holes";
    ASSERT_TRUE(test::RunQuietly({"cp", "--sparse=always", sparse.string(), holes.string()}));
    ASSERT_TRUE(DebugfsWrite(image, holes, "sparse.bin"));

    std::uint32_t error = 0;
    auto device = test::OpenRawImage(platform::Utf8ToWide(image.string()), false, 512, error);
    ASSERT_TRUE(device);
    Result result;
    auto volume = ExtVolume::Open(device, {}, result);
    ASSERT_TRUE(volume) << int(result.code);
    const std::uint64_t volumeBytes = volume->Info().totalBytes;
    ASSERT_EQ(volumeBytes, 16u << 20);
    test::CollectingSink sink;
    ASSERT_TRUE(volume->Enumerate(sink, core::CancelToken{}, {}).ok());
    std::map<std::string, FsEntry> byName;
    for (const FsEntry& e : sink.entries) byName[platform::WideToUtf8(e.name)] = e;

    for (const auto& [name, size] : files) {
        SCOPED_TRACE(name);
        ASSERT_EQ(byName.count(name), 1u);
        const FsEntry& entry = byName.at(name);
        const bool held = name == "far.bin";
        const std::uint64_t served = held ? 5 * 4096 : size;
        EXPECT_EQ(entry.size, served);
        const Recoverability verdict = held ? Recoverability::Partial : Recoverability::Recoverable;
        EXPECT_EQ(volume->Assess(entry.id), verdict);
        EXPECT_EQ(entry.verdict, verdict);
        std::uint64_t extents = 0;
        for (const FileExtent& e : volume->Extents(entry.id)) extents += e.length;
        EXPECT_EQ(extents, served);
        const std::unique_ptr<recover::ByteSource> source = volume->Open(entry.id);
        ASSERT_TRUE(source);
        ASSERT_EQ(source->Size(), served);
        Bytes bytes(static_cast<std::size_t>(served));
        (void)source->ReadAt(0, bytes.data(), bytes.size());
        Bytes expected = Content(size);
        expected.resize(static_cast<std::size_t>(served), 0);
        EXPECT_TRUE(bytes == expected);
    }

    ASSERT_EQ(byName.count("sparse.bin"), 1u);
    const FsEntry& entry = byName.at("sparse.bin");
    const std::uint64_t size = kTailAt + tail.size();
    EXPECT_EQ(entry.size, size);
    EXPECT_EQ(entry.hints & FsEntryHint::kMayBeShort, 0);
    EXPECT_EQ(volume->Assess(entry.id), Recoverability::Recoverable);
    const std::unique_ptr<recover::ByteSource> source = volume->Open(entry.id);
    ASSERT_TRUE(source);
    ASSERT_EQ(source->Size(), size);
    Bytes bytes(head.size());
    (void)source->ReadAt(0, bytes.data(), bytes.size());
    EXPECT_TRUE(bytes == head);
    bytes.assign(tail.size(), 0);
    (void)source->ReadAt(kTailAt, bytes.data(), bytes.size());
    EXPECT_TRUE(bytes == tail);
}

// Data kept in the inode: 100 bytes written by debugfs on a volume with inline data keep 60 in the
// inode and 40 in an attribute, which debugfs then removes. The file gives its first 60 bytes
// and is listed at that size and as not whole, when listed and when asked.
TEST(ExtHeldSize, InlineDataThatCannotHoldItsSizeIsListedAsServed) {
    for (const char* tool : {"mkfs.ext4", "debugfs"}) {
        if (!test::HaveProgram(tool)) VELMORA_SKIP_OR_FAIL(std::string(tool) + " missing");
    }
    test::ScratchDir scratch;
    const fsys::path image = scratch.path() / "inline.img";
    const std::string img = image.string();
    const fsys::path source = scratch.path() / "inline.bin";
    const Bytes content = Content(100);
    std::ofstream(source, std::ios::binary)
        .write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
    ASSERT_TRUE(test::RunQuietly({"truncate", "-s", "8M", img}));
    ASSERT_TRUE(test::RunQuietly({"mkfs.ext4", "-q", "-F", "-b", "4096", "-O", "inline_data", img}));
    ASSERT_TRUE(DebugfsWrite(image, source, "inline.bin"));
    ASSERT_TRUE(test::RunQuietly({"debugfs", "-w", "-R", "ea_rm inline.bin system.data", img}));

    std::uint32_t error = 0;
    auto device = test::OpenRawImage(platform::Utf8ToWide(image.string()), false, 512, error);
    ASSERT_TRUE(device);
    Result result;
    auto volume = ExtVolume::Open(device, {}, result);
    ASSERT_TRUE(volume) << int(result.code);
    test::CollectingSink sink;
    ASSERT_TRUE(volume->Enumerate(sink, core::CancelToken{}, {}).ok());
    const auto entry = std::find_if(sink.entries.begin(), sink.entries.end(),
                                    [](const FsEntry& e) { return e.name == L"inline.bin"; });
    ASSERT_NE(entry, sink.entries.end());
    EXPECT_EQ(entry->size, 60u);
    EXPECT_EQ(entry->verdict, Recoverability::Partial);
    EXPECT_EQ(volume->Assess(entry->id), Recoverability::Partial);
    EXPECT_EQ(test::LiveFilesNotAsServed(*volume, sink.entries), std::vector<std::string>{});
    const std::unique_ptr<recover::ByteSource> served = volume->Open(entry->id);
    ASSERT_TRUE(served);
    Bytes bytes(60);
    (void)served->ReadAt(0, bytes.data(), bytes.size());
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), content.begin()));
}

}  // namespace
}  // namespace velmora::engine::fs::ext
