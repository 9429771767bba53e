// OpenPath against what a Linux machine can put behind a path: a FIFO (must never hang), an image
// whose first or last bytes cannot be read (must open raw and salvage the rest), a file replaced
// between two opens (must be read through the one handle that was identified), and a block device
// with 4096-byte sectors and a real bad spot (must read like the disk opener: direct, exact).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "engine/io/disk/disk_enumeration.h"
#include "engine/io/open_source.h"
#include "engine/io/read_policy.h"
#include "engine/io/virtual_disk.h"
#include "platform/unicode/utf.h"
#include "support/engine_log_capture.h"
#include "support/fault_device.h"
#include "support/fixtures.h"
#include "support/posix/bad_file_mount.h"

namespace velmora::engine::io {
namespace open_path_posix_test {

namespace fs = std::filesystem;
constexpr std::uint64_t kKiB = 1024;
constexpr std::uint64_t kMiB = 1024 * kKiB;

void WritePatternFile(const fs::path& path, std::uint64_t size) {
    const std::vector<std::uint8_t> bytes = test::PatternBytes(0, size);
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Runs `open` on a thread and waits for it, ten minutes at most (a limit that only tells a
// blocked open from a busy machine); a FIFO left blocking is then given writers until the stuck
// opens end, so that the test fails instead of hanging.
template <typename Open>
bool FinishesWithoutBlocking(const fs::path& fifo, Open open) {
    std::atomic<bool> done{false};
    std::thread opener([&] {
        open();
        done = true;
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(10);
    while (!done.load() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const bool finished = done.load();
    // Each blocked open of the FIFO ends when a writer comes and goes; an opener may block again.
    while (!done.load()) {
        const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (writer >= 0) ::close(writer);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    opener.join();
    return finished;
}

TEST(OpenPathPosix, AFifoIsRefusedWithoutBlocking) {
    test::ScratchDir scratch;
    const fs::path fifo = scratch.path() / "pipe.img";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    OpenResult opened;
    EXPECT_TRUE(FinishesWithoutBlocking(fifo, [&] { opened = OpenPath(test::ToWide(fifo)); }));
    EXPECT_EQ(opened.device, nullptr);
    EXPECT_EQ(opened.result.code, ErrorCode::unsupported);
    detail::VirtualDiskFileOpen file;
    EXPECT_TRUE(FinishesWithoutBlocking(fifo, [&] { file = detail::OpenVirtualDiskFile(test::ToWide(fifo)); }));
    EXPECT_EQ(file.file, nullptr);
    EXPECT_TRUE(FinishesWithoutBlocking(fifo, [&] { file = detail::OpenParentFile(test::ToWide(fifo)); }));
    EXPECT_EQ(file.file, nullptr);
}

// A read of the whole device: the bytes, the zero-filled count and the bad ranges it found.
struct WholeRead {
    std::vector<std::uint8_t> bytes;
    ReadResult result;
    std::vector<ByteRange> bad;
};

WholeRead ReadWhole(BlockDevice& device) {
    WholeRead read;
    read.bytes.resize(static_cast<std::size_t>(device.Size()));
    read.result = device.Read(0, read.bytes.data(), read.bytes.size());
    read.bad = device.BadRanges();
    return read;
}

TEST(OpenPathPosix, AnImageWhoseFirstOrLastBytesFailOpensRawAndSalvagesTheRest) {
    const std::vector<ByteRange> damage[] = {{{kMiB - 64 * kKiB, 64 * kKiB}}, {{0, 4 * kKiB}}};
    for (const std::vector<ByteRange>& bad : damage) {
        SCOPED_TRACE(bad[0].offset);
        test::ScratchDir scratch;
        WritePatternFile(scratch.path() / "backing.img", kMiB);
        test::BadFileMount mount(scratch.path() / "backing.img", bad);
        if (!mount.ok()) VELMORA_SKIP_OR_FAIL(mount.error());
        test::EngineLogCapture log;
        const OpenResult opened = OpenPath(test::ToWide(mount.File()));
        ASSERT_TRUE(opened.result.ok()) << static_cast<int>(opened.result.code) << " " << opened.result.detail;
        ASSERT_NE(opened.device, nullptr);
        EXPECT_EQ(opened.device->Info().kind, SourceKind::RawImage);
        EXPECT_EQ(opened.device->Size(), kMiB);
        bool warned = false;
        for (const std::wstring& line : log.Lines()) warned |= line.find(L"opened as a raw image") != std::wstring::npos;
        EXPECT_TRUE(warned);

        const WholeRead read = ReadWhole(*opened.device);
        EXPECT_EQ(read.result.zeroFilledSectors, bad[0].length / 512);
        ASSERT_EQ(read.bad.size(), 1u);
        EXPECT_EQ(read.bad[0].offset, bad[0].offset);
        EXPECT_EQ(read.bad[0].length, bad[0].length);
        EXPECT_TRUE(read.bytes == test::Expected(0, kMiB, bad));
    }
}

TEST(OpenPathPosix, TheFileIdentifiedIsTheFileRead) {
    test::ScratchDir scratch;
    WritePatternFile(scratch.path() / "first.img", 256 * kKiB);
    {
        std::ofstream out(scratch.path() / "second.img", std::ios::binary);
        const std::vector<char> zeros(256 * kKiB, 0x5A);
        out.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
    }
    // The served file changes from its second open on, as a file replaced by its name would.
    test::BadFileMount mount(scratch.path() / "first.img", {}, "disk.img", scratch.path() / "second.img");
    if (!mount.ok()) VELMORA_SKIP_OR_FAIL(mount.error());
    const OpenResult opened = OpenPath(test::ToWide(mount.File()));
    ASSERT_NE(opened.device, nullptr);
    EXPECT_EQ(mount.Opens(), 1u);
    const WholeRead read = ReadWhole(*opened.device);
    EXPECT_EQ(read.result, ReadResult{});
    EXPECT_TRUE(read.bytes == test::PatternBytes(0, 256 * kKiB)) << "read another file than the one identified";
}

TEST(OpenPathPosix, ABlockDeviceByPathReadsLikeTheDiskOpener) {
    if (::geteuid() != 0) VELMORA_SKIP_OR_FAIL("loop devices need root");
    const ReadPolicy saved = GetReadPolicy();
    SetReadPolicy({0, saved.chunkBytes});
    test::ScratchDir scratch;
    WritePatternFile(scratch.path() / "backing.img", 4 * kMiB);
    const std::vector<ByteRange> bad = {{kMiB + 64 * kKiB, 4 * kKiB}};
    test::BadFileMount mount(scratch.path() / "backing.img", bad);
    if (!mount.ok()) VELMORA_SKIP_OR_FAIL(mount.error());
    const test::ReadOnlyLoopDevice loop(mount.File(), 4096, true);
    if (loop.device().empty()) VELMORA_SKIP_OR_FAIL("no loop device could be attached (losetup from util-linux)");
    const std::wstring device = platform::Utf8ToWide(loop.device());

    const OpenResult byPath = OpenPath(device);
    ASSERT_NE(byPath.device, nullptr) << byPath.result.detail;
    EXPECT_EQ(byPath.device->SectorSize(), 4096u);
    EXPECT_EQ(byPath.device->Size(), 4 * kMiB);
    const WholeRead read = ReadWhole(*byPath.device);
    EXPECT_EQ(read.result.zeroFilledSectors, 1u);
    ASSERT_EQ(read.bad.size(), 1u);
    EXPECT_EQ(read.bad[0].offset, bad[0].offset);
    EXPECT_EQ(read.bad[0].length, bad[0].length);
    EXPECT_TRUE(read.bytes == test::Expected(0, 4 * kMiB, bad));

    // The disk opener on the same device agrees, byte for byte and range for range. The disk is
    // opened as listed: a second listing's numbers are moved by other programs' loop devices.
    Result listing;
    bool listed = false;
    for (const DiskInfo& disk : EnumerateDisks(&listing)) {
        if (disk.devicePath != device) continue;
        listed = true;
        const OpenResult asListed = OpenListedDisk(disk);
        ASSERT_NE(asListed.device, nullptr) << int(asListed.result.code) << " " << asListed.result.detail;
        const SourceInfo& info = asListed.device->Info();
        SCOPED_TRACE("opened " + platform::WideToUtf8(info.path) + " (" + info.id + ") over \"" +
                     platform::WideToUtf8(info.backingFile) + "\"");
        EXPECT_EQ(info.path, device);
        EXPECT_EQ(info.id, byPath.device->Info().id);
        EXPECT_EQ(info.backingFile, byPath.device->Info().backingFile);
        const WholeRead again = ReadWhole(*asListed.device);
        EXPECT_EQ(again.result, read.result);
        EXPECT_EQ(again.bad.size(), read.bad.size());
        EXPECT_TRUE(again.bytes == read.bytes);
    }
    EXPECT_TRUE(listed) << loop.device() << " not listed";
    SetReadPolicy(saved);
}

}  // namespace
}  // namespace velmora::engine::io
