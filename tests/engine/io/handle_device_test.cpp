#include "engine/io/handle_device.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "engine/io/read_past_cache.h"
#include "engine/io/slice_device.h"
#include "platform/system.h"
#include "support/fault_device.h"
#include "support/fixtures.h"
#include "support/raw_image.h"

namespace velmora::engine::io {
namespace handle_device_test {

constexpr std::uint64_t kImageBytes = 3 * 0x100000 + 1234;  // not a whole number of sectors

class HandleDeviceImage : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override { scratch_.WriteFile("image.raw", test::PatternBytes(0, kImageBytes)); }
    test::ScratchDir scratch_;
};

TEST_P(HandleDeviceImage, ReadsEqualTheFile) {
    const bool unbuffered = GetParam();
    std::uint32_t error = 0;
    auto device = test::OpenRawImage(scratch_.Wide(L"image.raw"), unbuffered, 512, error);
    ASSERT_NE(device, nullptr) << error;
    const std::uint64_t size = unbuffered ? kImageBytes - kImageBytes % 512 : kImageBytes;
    ASSERT_EQ(device->Size(), size);

    platform::AlignedBuffer whole(static_cast<std::size_t>(size), 4096);
    EXPECT_EQ(device->Read(0, whole.data(), size), (ReadResult{0, 0}));
    EXPECT_TRUE(std::equal(whole.data(), whole.data() + size, test::PatternBytes(0, size).begin()));

    std::mt19937_64 random(7);
    for (int i = 0; i < 50; ++i) {
        const std::uint64_t offset = random() % size;
        const std::uint64_t length = 1 + random() % 200000;
        std::vector<std::uint8_t> buffer(static_cast<std::size_t>(length), 0x55);
        const ReadResult result = device->Read(offset, buffer.data(), length);
        const std::uint64_t inside = std::min(length, size - offset);
        EXPECT_EQ(result, (ReadResult{0, inside < length ? 38u : 0u})) << offset << "+" << length;
        EXPECT_EQ(std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(inside)),
                  test::PatternBytes(offset, inside));
        EXPECT_TRUE(std::all_of(buffer.begin() + static_cast<std::ptrdiff_t>(inside), buffer.end(),
                                [](std::uint8_t b) { return b == 0; }));
    }
    EXPECT_TRUE(device->BadRanges().empty());
}

// Reads of random ranges from six threads at once, each thread inside a PastCacheScope when
// `pastCache`, half of them sector-aligned into page-aligned memory: the reads that delivered other
// bytes than the file holds (or, past its end, other than zeros).
int MismatchesOfThreadedReads(BlockDevice& device, bool pastCache) {
    const std::uint64_t size = device.Size();
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            std::optional<PastCacheScope> scope;
            if (pastCache) scope.emplace();
            std::mt19937_64 random(100 + t);
            for (int i = 0; i < 40; ++i) {
                const bool aligned = i % 2 == 0;
                std::uint64_t offset = random() % size;
                std::uint64_t length = 1 + random() % 70000;
                if (aligned) {
                    offset -= offset % 512;
                    length += 511 - (length + 511) % 512;
                }
                const std::uint64_t inside = std::min(length, size - offset);
                platform::AlignedBuffer buffer(static_cast<std::size_t>(length) + 1, 4096);
                std::uint8_t* bytes = buffer.data() + (aligned ? 0 : 1);
                (void)device.Read(offset, bytes, length);
                if (!std::equal(bytes, bytes + inside, test::PatternBytes(offset, inside).begin()) ||
                    !std::all_of(bytes + inside, bytes + length, [](std::uint8_t b) { return b == 0; })) {
                    ++mismatches;
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    return mismatches.load();
}

TEST_P(HandleDeviceImage, ManyThreadsReadOneHandleAtOnce) {
    // Each thread waits on its own event (Windows) or preads (POSIX): no read sees another's bytes.
    std::uint32_t error = 0;
    auto device = test::OpenRawImage(scratch_.Wide(L"image.raw"), GetParam(), 512, error);
    ASSERT_NE(device, nullptr) << error;
    EXPECT_EQ(MismatchesOfThreadedReads(*device, false), 0);
}

// Inside a PastCacheScope an image read through the cache is read through its uncached twin, which
// the first such read opens while other threads read too: whole sectors from page-aligned memory,
// copied out where the caller's range or memory is not so aligned, and through the cache where the
// sectors would reach past the file's end (it ends inside one). Every read still delivers the file.
TEST_P(HandleDeviceImage, ManyThreadsReadPastTheCacheAtOnce) {
    std::uint32_t error = 0;
    auto device = test::OpenRawImage(scratch_.Wide(L"image.raw"), GetParam(), 512, error);
    ASSERT_NE(device, nullptr) << error;
    EXPECT_EQ(MismatchesOfThreadedReads(*device, true), 0);
    EXPECT_TRUE(device->BadRanges().empty());
}

INSTANTIATE_TEST_SUITE_P(Buffering, HandleDeviceImage, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Unbuffered" : "Buffered"; });

TEST(HandleDeviceTest, GeometryFollowsTheConstructorRules) {
    struct Case {
        std::uint32_t logical;
        std::uint32_t physical;
        bool unbuffered;
        std::uint32_t sector, physicalOut, io, memory;
    };
    for (const Case& c : {Case{0, 0, false, 512, 512, 1, 1}, Case{512, 4096, true, 512, 4096, 512, 4096},
                          Case{4096, 512, true, 4096, 4096, 4096, 4096}, Case{512, 512, false, 512, 512, 1, 1},
                          Case{0, 0, true, 512, 512, 1, 1}}) {
        detail::HandleDevice device(platform::DeviceHandle{}, 4096, c.logical, c.physical, c.unbuffered, {});
        EXPECT_EQ(device.SectorSize(), c.sector);
        EXPECT_EQ(device.PhysicalSectorSize(), c.physicalOut);
        EXPECT_EQ(device.IoAlignment(), c.io);
        EXPECT_EQ(device.MemoryAlignment(), c.memory);
    }
}

// Only an image read through the cache is read by several threads at once; a disk, or an image read
// around the cache for a failing disk, keeps the one salvaging reader.
TEST_P(HandleDeviceImage, SharesReadsOnlyOfCachedImages) {
    const bool unbuffered = GetParam();
    std::uint32_t error = 0;
    auto device = test::OpenRawImage(scratch_.Wide(L"image.raw"), unbuffered, 512, error);
    ASSERT_NE(device, nullptr) << error;
    EXPECT_EQ(device->PrefersParallelReads(), !unbuffered);
}

// Bad-disk imaging reads an image file past the cache: the same file, the same identity and
// geometry, read unbuffered (a slice of it the same way). A device read so already has no twin,
// nor has a file that ends inside a sector (unbuffered reads could not reach its last bytes).
TEST_P(HandleDeviceImage, AnUncachedTwinReadsTheSameFileUnbuffered) {
    const bool unbuffered = GetParam();
    std::uint32_t error = 0;
    auto ragged = test::OpenRawImage(scratch_.Wide(L"image.raw"), false, 512, error);
    ASSERT_NE(ragged, nullptr) << error;
    EXPECT_EQ(ragged->ReopenUncached(), nullptr);
    const std::uint64_t whole = kImageBytes - kImageBytes % 512;
    scratch_.WriteFile("whole.raw", test::PatternBytes(0, whole));
    auto device = test::OpenRawImage(scratch_.Wide(L"whole.raw"), unbuffered, 512, error);
    ASSERT_NE(device, nullptr) << error;
    const std::shared_ptr<BlockDevice> twin = device->ReopenUncached();
    if (unbuffered) {
        EXPECT_EQ(twin, nullptr);
        return;
    }
    ASSERT_NE(twin, nullptr);
    const auto* raw = dynamic_cast<const detail::RawDevice*>(twin.get());
    ASSERT_NE(raw, nullptr);
    EXPECT_EQ(raw->IoAlignment(), 512u);
    EXPECT_FALSE(twin->PrefersParallelReads());
    EXPECT_EQ(twin->Info().id, device->Info().id);
    EXPECT_EQ(twin->Size(), device->Size());
    EXPECT_EQ(twin->SectorSize(), device->SectorSize());

    const std::shared_ptr<BlockDevice> slice = MakeSlice(device, 4096, 0x100000, L"part");
    const std::shared_ptr<BlockDevice> sliceTwin = slice->ReopenUncached();
    ASSERT_NE(sliceTwin, nullptr);
    EXPECT_EQ(sliceTwin->Info().id, slice->Info().id);
    EXPECT_EQ(sliceTwin->Size(), slice->Size());
    // Aligned and misaligned reads, and one across the end of the file.
    struct Piece {
        std::shared_ptr<BlockDevice> device;
        std::uint64_t base;
        std::uint64_t offset;
        std::uint64_t length;
    };
    for (const Piece& p : {Piece{twin, 0, 0, 65536}, Piece{twin, 0, 1000, 3000}, Piece{twin, 0, whole - 700, 1024},
                           Piece{sliceTwin, 4096, 512, 8192}}) {
        platform::AlignedBuffer buffer(static_cast<std::size_t>(p.length), 4096);
        const ReadResult result = p.device->ReadTolerant(p.offset, buffer.data(), p.length);
        const std::uint64_t inside = std::min(p.length, p.device->Size() - p.offset);
        EXPECT_EQ(result, (ReadResult{0, inside < p.length ? 38u : 0u})) << p.offset;
        EXPECT_TRUE(std::equal(buffer.data(), buffer.data() + inside, test::PatternBytes(p.base + p.offset, inside).begin()))
            << p.offset;
    }
}

TEST(HandleDeviceTest, ADiskIsNeverReadInParallel) {
    test::ScratchDir scratch;
    scratch.WriteFile("disk.raw", test::PatternBytes(0, 65536));
    platform::DeviceHandle handle;
    ASSERT_EQ(platform::DeviceHandle::Open(scratch.Wide(L"disk.raw"), false, handle), 0u);
    SourceInfo info;
    info.kind = SourceKind::Disk;
    detail::HandleDevice disk(std::move(handle), 65536, 512, 512, false, info);
    EXPECT_FALSE(disk.PrefersParallelReads());
}

TEST(HandleDeviceTest, AClosedHandleIsAFatalRead) {
    detail::HandleDevice device(platform::DeviceHandle{}, 4096, 512, 512, false, {});
    std::vector<std::uint8_t> buffer(100, 0x55);
    EXPECT_EQ(device.Read(0, buffer.data(), buffer.size()), (ReadResult{0, 6}));
    EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](std::uint8_t b) { return b == 0; }));
}

TEST(HandleDeviceTest, ToolMadeImageReadsAsWritten) {
    if (!test::FixtureExists(L"raw_pattern.img")) VELMORA_SKIP_OR_FAIL("fixture raw_pattern.img missing (run make_all.sh)");
    std::uint32_t error = 0;
    auto device = test::OpenRawImage(test::FixturePath(L"raw_pattern.img"), false, 512, error);
    ASSERT_NE(device, nullptr) << error;
    EXPECT_EQ(device->Size(), 8u << 20);
    const std::vector<std::uint8_t> file = test::ReadFixture(L"raw_pattern.img");
    std::vector<std::uint8_t> viaDevice(file.size());
    EXPECT_EQ(device->Read(0, viaDevice.data(), viaDevice.size()), (ReadResult{0, 0}));
    EXPECT_EQ(viaDevice, file);
    for (const std::uint64_t sector : {0u, 1u, 4095u, 8191u, 16383u}) {
        const std::string mark = "VELMORA-SECTOR-" + std::to_string(sector);
        std::vector<std::uint8_t> head(mark.size() + 3);
        EXPECT_EQ(device->Read(sector * 512, head.data(), head.size()), (ReadResult{0, 0}));
        EXPECT_EQ(std::string(head.begin(), head.begin() + static_cast<std::ptrdiff_t>(mark.size())), mark);
        EXPECT_EQ(head[mark.size()], 0);
    }
}

}  // namespace
}  // namespace velmora::engine::io
