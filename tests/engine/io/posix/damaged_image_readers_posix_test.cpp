// The readers of a damaged image file, each over the file served with exact failures (direct I/O:
// a read fails only where it touches a bad sector) and over the same file served through the page
// cache, where a buffered read fails with the whole page around a bad sector. Every reader reaches
// the read engine's salvage, which narrows a failed read down past the cache: both serve the same
// bytes and zero-fill counts, the readable sectors beside a bad one included. The rows are what
// the program's readers do: the file-system readers and the files page's scans read in pieces,
// the deep partition search, carving and imaging through the read-ahead reader (which also names
// each read's failures), recovery copies inside the OS and reads what that could not copy; the
// sources a raw image, a partition of it and a dynamic VHD (qemu-img) with bad sectors in its data.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "engine/io/open_source.h"
#include "engine/io/read_ahead_reader.h"
#include "engine/io/slice_device.h"
#include "platform/unicode/utf.h"
#include "support/fault_device.h"
#include "support/fixtures.h"
#include "support/posix/bad_file_mount.h"
#include "support/posix_loop.h"

namespace velmora::engine::io {
namespace damaged_image_readers_posix_test {

namespace fs = std::filesystem;
constexpr std::uint64_t kMiB = 1 << 20;
constexpr std::uint64_t kSector = 512;

// What a reader delivered of a whole device.
struct Reading {
    std::vector<std::uint8_t> bytes;
    std::uint64_t zeroFilled = 0;
    bool complete = true;  // no read stopped
};

using Reader = std::function<Reading(const std::shared_ptr<BlockDevice>&, const fs::path& scratch)>;

Reading ReadInPieces(const std::shared_ptr<BlockDevice>& device, std::uint64_t piece) {
    Reading reading;
    reading.bytes.resize(static_cast<std::size_t>(device->Size()));
    for (std::uint64_t at = 0; at < device->Size(); at += piece) {
        const std::uint64_t n = std::min(piece, device->Size() - at);
        const ReadResult read = device->Read(at, reading.bytes.data() + at, n);
        reading.zeroFilled += read.zeroFilledSectors;
        if (IsFatalReadStatus(read.status)) reading.complete = false;
    }
    return reading;
}

Reading ReadAhead(const std::shared_ptr<BlockDevice>& device) {
    Reading reading;
    reading.bytes.resize(static_cast<std::size_t>(device->Size()));
    const core::CancelToken cancel;
    ReadAheadReader reader = ReadAheadReader::Start(device, {}, kMiB);
    ReadAheadBlock block;
    std::uint64_t failedBytes = 0;
    while (reader.Next(block, cancel)) {
        std::copy(block.data, block.data + block.length, reading.bytes.begin() + static_cast<std::ptrdiff_t>(block.offset));
        reading.zeroFilled += block.zeroFilledSectors;
        for (const ByteRange& range : block.failed) failedBytes += range.length;
        reader.Release(block);
    }
    reading.complete = reader.result().ok();
    reader.Stop();
    // The failures a block names are exactly its zero-filled sectors.
    EXPECT_EQ(failedBytes, reading.zeroFilled * device->SectorSize());
    return reading;
}

// Recovery's copy: in-kernel copies into the target file, and where one copies nothing (a failing
// read, a known bad range), a salvaging read written in its place.
Reading CopyThenRead(const std::shared_ptr<BlockDevice>& device, const fs::path& scratch) {
    Reading reading;
    const fs::path target = scratch / "copied.bin";
    const int fd = ::open(target.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        reading.complete = false;
        return reading;
    }
    std::vector<std::uint8_t> buffer(kMiB);
    for (std::uint64_t done = 0; done < device->Size();) {
        const std::uint64_t n = std::min<std::uint64_t>(buffer.size(), device->Size() - done);
        std::uint64_t copied = 0;
        (void)device->CopyOut(done, n, fd, copied);
        if (copied != 0) {
            done += copied;
            continue;
        }
        const ReadResult read = device->Read(done, buffer.data(), n);
        reading.zeroFilled += read.zeroFilledSectors;
        if (::pwrite(fd, buffer.data(), n, static_cast<off_t>(done)) != static_cast<ssize_t>(n)) reading.complete = false;
        (void)::lseek(fd, static_cast<off_t>(done + n), SEEK_SET);
        done += n;
    }
    ::close(fd);
    reading.bytes = test::ReadFileBytes(platform::Utf8ToWide(target.string()));
    return reading;
}

std::uint32_t BigEndian32(const std::vector<std::uint8_t>& bytes, std::uint64_t at) {
    return (std::uint32_t{bytes[at]} << 24) | (std::uint32_t{bytes[at + 1]} << 16) |
           (std::uint32_t{bytes[at + 2]} << 8) | bytes[at + 3];
}

// Where the data of block `block` of a dynamic VHD lies in its file: its BAT entry (the table's
// place is in the dynamic header at 512) names the block's sector bitmap, one sector before the data
// of a 2 MiB block.
std::uint64_t VhdBlockData(const std::vector<std::uint8_t>& vhd, std::uint32_t block) {
    std::uint64_t table = 0;
    for (int i = 0; i < 8; ++i) table = (table << 8) | vhd[512 + 16 + i];
    return std::uint64_t{BigEndian32(vhd, table + 4 * block)} * kSector + kSector;
}

TEST(DamagedImageReaders, ThroughThePageCacheEveryReaderLosesOnlyTheBadSectors) {
    const std::uint64_t size = 4 * kMiB;
    // Bad sectors in the middle of a page, a run across a page boundary, and one in every page of
    // a 64 KiB stretch (each such page holds seven readable sectors).
    const std::vector<ByteRange> runs = {{3003 * kSector, kSector}, {4095 * kSector, 3 * kSector}};
    const test::BadPattern everyPage{5 * kMiB / 2 + 5 * kSector, 16 * 4096, 4096, kSector};
    std::vector<ByteRange> bad = runs;
    for (const ByteRange& range : everyPage.Ranges()) bad.push_back(range);
    const test::ScratchDir scratch;
    const fs::path raw = scratch.path() / "raw.img";
    scratch.WriteFile("raw.img", test::PatternBytes(0, size));
    if (!test::RunQuietly({"qemu-img", "--version"})) VELMORA_SKIP_OR_FAIL("qemu-img (package qemu-utils) missing");
    const fs::path vhd = scratch.path() / "disk.vhd";
    ASSERT_TRUE(test::RunQuietly({"qemu-img", "convert", "-q", "-f", "raw", "-O", "vpc", "-o", "subformat=dynamic",
                                  raw.string(), vhd.string()}));
    // The VHD's bad sectors lie at the same places inside its first two blocks' data.
    const std::vector<std::uint8_t> vhdBytes = test::ReadFileBytes(platform::Utf8ToWide(vhd.string()));
    const auto inVhd = [&](std::uint64_t offset) {
        return VhdBlockData(vhdBytes, static_cast<std::uint32_t>(offset / (2 * kMiB))) + offset % (2 * kMiB);
    };
    std::vector<ByteRange> vhdRuns;
    for (const ByteRange& range : runs) {
        // A run across a block's end continues in the next block's data, after its sector bitmap.
        for (std::uint64_t at = range.offset; at < range.offset + range.length; at += kSector) {
            vhdRuns.push_back({inVhd(at), kSector});
        }
    }
    test::BadPattern vhdEveryPage = everyPage;
    vhdEveryPage.start = inVhd(everyPage.start);

    struct Source {
        const char* name;
        fs::path file;
        std::vector<ByteRange> runs;  // the bad sectors in the file
        test::BadPattern everyPage;
        std::uint64_t sliceStart = 0;  // read as a partition from here when not 0
    };
    const Source sources[] = {
        {"raw image", raw, runs, everyPage},
        {"partition of a raw image", raw, runs, everyPage, kMiB + 7 * kSector},
        {"dynamic VHD", vhd, vhdRuns, vhdEveryPage},
    };
    const std::pair<const char*, Reader> readers[] = {
        {"reads of 64 KiB", [](const auto& device, const auto&) { return ReadInPieces(device, 64 * 1024); }},
        {"one read of the whole source", [](const auto& device, const auto&) { return ReadInPieces(device, 16 * kMiB); }},
        {"read-ahead reader", [](const auto& device, const auto&) { return ReadAhead(device); }},
        {"in-kernel copy, then reads", CopyThenRead},
    };
    for (const Source& source : sources) {
        SCOPED_TRACE(source.name);
        const test::BadFileMount exact(source.file, source.runs, "disk.img", {}, {}, {source.everyPage});
        if (!exact.ok()) VELMORA_SKIP_OR_FAIL(exact.error());
        const test::BadFileMount cached(source.file, source.runs, "disk.img", {}, {}, {source.everyPage}, true);
        if (!cached.ok()) VELMORA_SKIP_OR_FAIL(cached.error());
        const auto open = [&](const test::BadFileMount& mount) {
            OpenResult opened = OpenPath(platform::Utf8ToWide(mount.File().string()));
            EXPECT_TRUE(opened.result.ok()) << opened.result.detail;
            if (!opened.device || source.sliceStart == 0) return opened.device;
            return MakeSlice(opened.device, source.sliceStart, size - source.sliceStart, L"");
        };
        for (const auto& [readerName, reader] : readers) {
            SCOPED_TRACE(readerName);
            const test::ScratchDir work;
            const std::shared_ptr<BlockDevice> exactDevice = open(exact);
            const std::shared_ptr<BlockDevice> cachedDevice = open(cached);
            ASSERT_TRUE(exactDevice && cachedDevice);
            const Reading expected = reader(exactDevice, work.path());
            const Reading got = reader(cachedDevice, work.path());
            ASSERT_TRUE(expected.complete && got.complete);
            ASSERT_EQ(expected.bytes.size(), exactDevice->Size());
            EXPECT_EQ(expected.zeroFilled, 20u);
            EXPECT_EQ(got.zeroFilled, expected.zeroFilled);
            EXPECT_TRUE(got.bytes == expected.bytes) << "the bytes differ from those read with exact failures";
            if (source.file == raw) {
                const std::vector<std::uint8_t> image = test::Expected(source.sliceStart, size - source.sliceStart);
                std::vector<std::uint8_t> zeroed = test::Expected(0, size, bad);
                zeroed.erase(zeroed.begin(), zeroed.begin() + static_cast<std::ptrdiff_t>(source.sliceStart));
                EXPECT_TRUE(got.bytes == zeroed) << "the bytes are not the image's with its bad sectors as zeros";
                EXPECT_NE(image, zeroed);
            }
        }
    }
}

}  // namespace damaged_image_readers_posix_test
}  // namespace velmora::engine::io
