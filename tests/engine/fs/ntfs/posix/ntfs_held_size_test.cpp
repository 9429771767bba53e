// A data size no run list can give: one flipped byte of a file's size on a small volume made by
// mkntfs and ntfscp at test time (and, for a deleted file, ntfs-3g). The size is held to the
// clusters the attribute allocates, the data read is what those hold, and the verdict says that
// the file is not whole.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "../ntfs_fixture.h"
#include "support/posix/fuse_tool_mount.h"
#include "support/scratch_mounts.h"

namespace velmora::engine::fs::ntfs::test {
namespace ntfs_held_size_test {

namespace fsys = std::filesystem;
using velmora::test::CollectingSink;
using velmora::test::EntryPaths;
using velmora::test::HaveProgram;
using velmora::test::RunQuietly;

std::vector<std::uint8_t> Content(std::size_t size) {
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(size + i * 13 + i / 509);
    return bytes;
}

struct SizeCase {
    const char* name;
    std::size_t size;         // what the file holds
    std::uint64_t allocated;  // what its attribute allocates (4 KiB clusters)
    int flippedByte;          // of the data size field; -1: left alone
    std::uint8_t value;
};

// 20,000 bytes whose size reads 163,208,777,248 after one byte flipped, 94,264 whose size reads
// 1,291,939,896, and one left alone.
const SizeCase kCases[] = {
    {"far.bin", 20000, 20480, 4, 0x26},
    {"near.bin", 94264, 98304, 3, 0x4D},
    {"whole.bin", 5000, 8192, -1, 0},
};

// The volume, made once for the executable by the tools; empty `why` when it was made.
struct Volume {
    velmora::test::ScratchDir scratch;
    fsys::path image;
    std::string why;
};

const Volume& Made() {
    static Volume v;
    static bool tried = false;
    if (tried) return v;
    tried = true;
    for (const char* tool : {"mkntfs", "ntfscp"}) {
        if (!HaveProgram(tool)) {
            v.why = std::string(tool) + " missing (ntfs-3g)";
            return v;
        }
    }
    v.image = v.scratch.path() / "volume.img";
    const std::string img = v.image.string();
    if (!RunQuietly({"truncate", "-s", "16M", img}) || !RunQuietly({"mkntfs", "-F", "-Q", "-q", "-c", "4096", img})) {
        v.why = "mkntfs failed";
        return v;
    }
    for (const SizeCase& c : kCases) {
        const fsys::path file = v.scratch.path() / c.name;
        const std::vector<std::uint8_t> bytes = Content(c.size);
        std::ofstream(file, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        if (!RunQuietly({"ntfscp", "-f", img, file.string(), c.name})) {
            v.why = "ntfscp failed";
            return v;
        }
    }
    return v;
}

std::map<std::string, FsEntry> Listing(NtfsVolume& volume) {
    CollectingSink sink;
    core::CancelToken cancel;
    EXPECT_TRUE(volume.Enumerate(sink, cancel, {}).ok());
    std::map<std::string, FsEntry> byPath;
    for (const auto& p : EntryPaths(sink.entries, volume.RootId())) byPath[p.path] = *p.entry;
    return byPath;
}

// Each case's data size field flipped as it says.
void FlipSizes(Image& image, const std::map<std::string, FsEntry>& listing) {
    for (const SizeCase& c : kCases) {
        if (c.flippedByte < 0) continue;
        ASSERT_EQ(listing.count(c.name), 1u) << c.name;
        PatchRecord(image, RecordOf(listing.at(c.name).id), [&](std::uint8_t* record) {
            const std::uint32_t data = FindAttribute(record, RecordSize(image), 0x80);
            ASSERT_NE(data, 0u);
            ASSERT_EQ(engine::ByteView(record + data, 64).LoadU64Le(40), c.allocated);
            record[data + 48 + c.flippedByte] = c.value;
        });
    }
}

std::unique_ptr<NtfsVolume> OpenImage(const std::shared_ptr<Image>& image) {
    Result result;
    auto volume = NtfsVolume::Open(MemoryDevice(image, 512), result);
    EXPECT_TRUE(volume) << int(result.code);
    return volume;
}

// What the reader serves of each case: held sizes read what the allocation holds (the file's
// bytes, then zeros to the allocation's end), and are judged partial.
void CheckServed(NtfsVolume& volume, const std::map<std::string, FsEntry>& listing, Recoverability whole) {
    for (const SizeCase& c : kCases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(listing.count(c.name), 1u);
        const FsEntry& entry = listing.at(c.name);
        const bool held = c.flippedByte >= 0;
        const std::uint64_t size = held ? c.allocated : c.size;
        EXPECT_EQ(entry.size, size);
        EXPECT_EQ(volume.Assess(entry.id), held ? Recoverability::Partial : whole);
        // A live file's verdict comes with its entry.
        if (entry.deleted == 0) {
            EXPECT_EQ(entry.verdict, held ? Recoverability::Partial : Recoverability::Recoverable);
        }
        std::uint64_t extents = 0;
        for (const FileExtent& e : volume.Extents(entry.id)) extents += e.length;
        EXPECT_EQ(extents, size);
        const std::unique_ptr<recover::ByteSource> source = volume.Open(entry.id);
        ASSERT_TRUE(source);
        ASSERT_EQ(source->Size(), size);
        std::vector<std::uint8_t> expected = Content(c.size);
        expected.resize(static_cast<std::size_t>(size), 0);
        EXPECT_EQ(ReadAll(*source), expected);
    }
}

TEST(NtfsHeldSize, ALiveFilesSizeBeyondItsAllocationIsHeldToIt) {
    const Volume& made = Made();
    if (!made.why.empty()) VELMORA_SKIP_OR_FAIL(made.why);
    auto image = std::make_shared<Image>(velmora::test::ReadFileBytes(velmora::test::ToWide(made.image)));
    ASSERT_FALSE(image->empty());
    FlipSizes(*image, Listing(*OpenImage(image)));
    const std::unique_ptr<NtfsVolume> volume = OpenImage(image);
    ASSERT_TRUE(volume);
    CheckServed(*volume, Listing(*volume), Recoverability::Recoverable);
}

// The same sizes on files deleted by ntfs-3g (needs a FUSE mount): their verdicts, given while
// enumerating, say the same.
TEST(NtfsHeldSize, ADeletedFilesSizeIsHeldAndItsVerdictSaysSo) {
    const Volume& made = Made();
    if (!made.why.empty()) VELMORA_SKIP_OR_FAIL(made.why);
    if (!HaveProgram("ntfs-3g")) VELMORA_SKIP_OR_FAIL("ntfs-3g missing");
    velmora::test::ScratchDir scratch;
    const fsys::path copy = scratch.path() / "deleted.img";
    fsys::copy_file(made.image, copy);
    const fsys::path point = scratch.path() / "mounted";
    fsys::create_directory(point);
    // In the foreground: ntfs-3g writes the last of its changes to the image after the unmount.
    velmora::test::FuseToolMount mounted({"ntfs-3g", "-o", "no_detach", copy.string(), point.string()}, point);
    if (!mounted.ok()) GTEST_SKIP() << "mounting with ntfs-3g needs root and FUSE: " << mounted.error();
    bool removed = true;
    for (const SizeCase& c : kCases) removed = RunQuietly({"rm", (point / c.name).string()}) && removed;
    const bool unmounted = mounted.Unmount();
    ASSERT_TRUE(removed && unmounted);

    auto image = std::make_shared<Image>(velmora::test::ReadFileBytes(velmora::test::ToWide(copy)));
    const std::map<std::string, FsEntry> before = Listing(*OpenImage(image));
    for (const SizeCase& c : kCases) {
        ASSERT_EQ(before.count(c.name), 1u) << c.name;
        EXPECT_EQ(before.at(c.name).deleted, 1) << c.name;
    }
    FlipSizes(*image, before);
    const std::unique_ptr<NtfsVolume> volume = OpenImage(image);
    ASSERT_TRUE(volume);
    CheckServed(*volume, Listing(*volume), Recoverability::Recoverable);
}

}  // namespace ntfs_held_size_test
}  // namespace velmora::engine::fs::ntfs::test
