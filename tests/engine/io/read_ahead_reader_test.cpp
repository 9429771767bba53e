/*
 * Runs ReadAheadReader against in-memory test devices whose bytes follow from their offset, so a
 * block with wrong or misplaced data shows up. The calls follow one pattern: Start sets a worker
 * reading, Next hands out filled blocks, Release gives their buffers back, result tells how the
 * stream ended, and Stop ends the worker. The tests cover range splitting, the limit of four
 * buffers, and how damage, statuses, fatal reads and cancellation reach the consumer. They also
 * check what becomes of the buffers and the device once a reader is gone.
 */
#include "engine/io/read_ahead_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "engine/io/read_policy.h"
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif
#include "support/fault_device.h"

namespace velmora::engine {
namespace read_ahead_reader_test {

using test::FaultDevice;
using test::FaultDeviceGeometry;

constexpr std::uint64_t kKiB = 1024;
constexpr std::uint64_t kMiB = 1024 * kKiB;

std::shared_ptr<FaultDevice> MakeDevice(std::uint64_t size) {
    return std::make_shared<FaultDevice>(FaultDeviceGeometry{size, 512, 512, 512, 512});
}

// Keeps only the position of a block, because its data pointer must not be used once the block has
// been released.
struct Delivered {
    std::uint64_t offset;
    std::uint64_t length;
};

// Takes every block, checks its bytes, and releases blocks in a scrambled order (holding up to
// three at a time), the way a consumer with its own pipeline might.
std::vector<Delivered> Drain(ReadAheadReader& reader, Result& result) {
    core::CancelToken cancel;
    std::vector<Delivered> delivered;
    std::vector<ReadAheadBlock> held;
    ReadAheadBlock block;
    while (reader.Next(block, cancel)) {
        // The expected bytes are built from the block's own offset, so data read from the wrong
        // place fails even when the length is right. The temporary vector lives until the end of
        // the whole expression, which keeps its begin iterator valid during the comparison.
        EXPECT_TRUE(std::equal(block.data, block.data + block.length, test::PatternBytes(block.offset, block.length).begin()))
            << block.offset;
        delivered.push_back({block.offset, block.length});
        held.push_back(block);
        // Three is the most this can hold: the reader has four buffers, and Next returns false
        // once the consumer keeps all of them, which would cut the drain short.
        if (held.size() == 3) {
            reader.Release(held[1]);
            reader.Release(held[2]);
            reader.Release(held[0]);
            held.clear();
        }
    }
    // One or two blocks remain when the block count is not a multiple of three; with the eight
    // blocks of the range test, two are left.
    for (const ReadAheadBlock& b : held) reader.Release(b);
    result = reader.result();
    return delivered;
}

// Ranges come out in the order given, not sorted by offset, and no block spans two ranges. With
// 256 KiB chunks, 300 KiB splits into 256 + 44 and 1 MiB + 5 into four full blocks and one of 5
// bytes. The empty range and the one starting at 5 MiB, past the 4 MiB end, yield nothing, while
// the last is clipped from 1000 bytes to 10.
TEST(ReadAheadReaderTest, DeliversRangesInOrderWithShortLastBlocks) {
    auto device = MakeDevice(4 * kMiB);
    auto reader = ReadAheadReader::Start(
        device, {{3 * kMiB, 300 * kKiB}, {0, kMiB + 5}, {100, 0}, {5 * kMiB, 10}, {4 * kMiB - 10, 1000}},
        256 * kKiB);
    Result result;
    const auto delivered = Drain(reader, result);
    reader.Stop();
    EXPECT_EQ(result, Result::Ok());
    std::vector<std::pair<std::uint64_t, std::uint64_t>> got;
    for (const auto& d : delivered) got.emplace_back(d.offset, d.length);
    const std::vector<std::pair<std::uint64_t, std::uint64_t>> expected{
        {3 * kMiB, 256 * kKiB}, {3 * kMiB + 256 * kKiB, 44 * kKiB},
        {0, 256 * kKiB}, {256 * kKiB, 256 * kKiB}, {512 * kKiB, 256 * kKiB}, {768 * kKiB, 256 * kKiB}, {kMiB, 5},
        {4 * kMiB - 10, 10}};
    EXPECT_EQ(got, expected);
}

TEST(ReadAheadReaderTest, NoRangesReadsTheWholeDevice) {
    auto device = MakeDevice(kMiB + 512);
    auto reader = ReadAheadReader::Start(device, {}, 0);  // the policy's chunk
    Result result;
    const auto delivered = Drain(reader, result);
    reader.Stop();
    EXPECT_EQ(result, Result::Ok());
    std::uint64_t total = 0;
    for (const auto& d : delivered) {
        // Each block has to start where the previous one ended, so a gap, an overlap or a swapped
        // pair fails here and not only in the final total.
        EXPECT_EQ(d.offset, total);
        EXPECT_LE(d.length, io::GetReadPolicy().chunkBytes);
        total += d.length;
    }
    EXPECT_EQ(total, kMiB + 512);
}

// Both readers end at the first Next, and only the result tells them apart: an empty device is a
// success, a null device an internal error.
TEST(ReadAheadReaderTest, NothingToReadEndsCleanly) {
    core::CancelToken cancel;
    ReadAheadBlock block;
    auto empty = ReadAheadReader::Start(MakeDevice(0), {}, 4096);
    EXPECT_FALSE(empty.Next(block, cancel));
    EXPECT_EQ(empty.result(), Result::Ok());
    empty.Stop();

    auto none = ReadAheadReader::Start(nullptr, {}, 4096);
    EXPECT_FALSE(none.Next(block, cancel));
    EXPECT_EQ(none.result(), Result::Error(ErrorCode::internal));
    none.Stop();
}

TEST(ReadAheadReaderTest, MemoryStaysWithinTheRing) {
    auto device = MakeDevice(8 * kMiB);
    auto reader = ReadAheadReader::Start(device, {}, 64 * kKiB);
    // With nothing taken the worker can fill the four buffers and no more, however long we wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // The device holds 128 chunks of 64 KiB, so a worker without a limit would have far more than
    // four reads to make. The check is an upper bound, so a slow worker cannot fail it.
    EXPECT_LE(device->Calls().size(), 4u);

    core::CancelToken cancel;
    std::set<const std::uint8_t*> buffers;
    ReadAheadBlock block;
    while (reader.Next(block, cancel)) {
        buffers.insert(block.data);
        EXPECT_LE(block.length, 64 * kKiB);
        reader.Release(block);
    }
    EXPECT_LE(buffers.size(), 4u);
    reader.Stop();
}

// The device is 4096 bytes larger than the cap, so a first block limited only by the device size
// would be 64 MiB + 4096 long and fail the check.
TEST(ReadAheadReaderTest, ChunkSizeIsCappedAt64MiB) {
    auto device = MakeDevice(64 * kMiB + 4096);
    auto reader = ReadAheadReader::Start(device, {}, 1ull << 40);
    core::CancelToken cancel;
    ReadAheadBlock block;
    ASSERT_TRUE(reader.Next(block, cancel));
    EXPECT_EQ(block.length, 64 * kMiB);
    reader.Release(block);
    reader.Stop();
}

// Next returns false here instead of waiting, since only this same consumer could free a buffer.
// The state is not final: one Release turns the result back to Ok, and the stream goes on at 4 *
// 64 KiB = 256 KiB with nothing skipped.
TEST(ReadAheadReaderTest, AConsumerHoldingEveryBufferIsToldSo) {
    auto device = MakeDevice(kMiB);
    auto reader = ReadAheadReader::Start(device, {}, 64 * kKiB);
    core::CancelToken cancel;
    std::vector<ReadAheadBlock> held(4);
    for (auto& b : held) ASSERT_TRUE(reader.Next(b, cancel));
    ReadAheadBlock fifth;
    EXPECT_FALSE(reader.Next(fifth, cancel));
    EXPECT_EQ(reader.result(), Result::Error(ErrorCode::internal));
    reader.Release(held[2]);
    EXPECT_EQ(reader.result(), Result::Ok());
    ASSERT_TRUE(reader.Next(fifth, cancel));
    EXPECT_EQ(fifth.offset, 4 * 64 * kKiB);
    reader.Release(fifth);
    reader.Release(fifth);  // a second release of the same block is ignored
    // This releases held[2] a second time, after its buffer has already gone back to the reader,
    // so an outdated release has to be harmless too.
    for (const auto& b : held) reader.Release(b);
    reader.Stop();
}

TEST(ReadAheadReaderTest, DamagedSectorsTravelWithTheBlock) {
    io::ReadPolicy saved = io::GetReadPolicy();
    // The policy is shared by the whole process, so it is set before the worker starts and put
    // back at the end. The checks in between are all EXPECT, because a failing ASSERT would return
    // before the restore.
    io::SetReadPolicy({0, saved.chunkBytes});
    auto device = MakeDevice(kMiB);
    // Sector 300 starts at byte 300 * 512 = 153600, between 128 KiB (131072) and 192 KiB (196608),
    // so only the third of the sixteen blocks reports it. The stream still ends with Ok.
    device->FailSector(300, 23);
    auto reader = ReadAheadReader::Start(device, {}, 64 * kKiB);
    core::CancelToken cancel;
    ReadAheadBlock block;
    std::uint64_t blocks = 0;
    while (reader.Next(block, cancel)) {
        EXPECT_EQ(block.zeroFilledSectors, block.offset == 2 * 64 * kKiB ? 1u : 0u) << block.offset;
        ++blocks;
        reader.Release(block);
    }
    EXPECT_EQ(blocks, 16u);
    EXPECT_EQ(reader.result(), Result::Ok());
    reader.Stop();
    io::SetReadPolicy(saved);
}

// A device whose reads at chosen offsets report a status with no zero-filled count, the way a
// read answers when its bounce buffer could not be had (status 8).
class StatusDevice final : public io::BlockDevice {
public:
    StatusDevice(std::uint64_t size, std::uint64_t failingOffset, std::uint32_t status)
        : size_(size), failingOffset_(failingOffset), status_(status) {}
    [[nodiscard]] std::uint64_t Size() const override { return size_; }
    [[nodiscard]] std::uint32_t SectorSize() const override { return 512; }
    [[nodiscard]] std::uint32_t PhysicalSectorSize() const override { return 512; }
    [[nodiscard]] const io::SourceInfo& Info() const override { return info_; }
    [[nodiscard]] io::ReadResult Read(std::uint64_t offset, void* buffer, std::uint64_t length) override {
        // The match is on the exact start of a read, so the failing offset must be a multiple of
        // the reader's chunk size to take effect.
        if (offset == failingOffset_) {
            std::fill_n(static_cast<std::uint8_t*>(buffer), length, std::uint8_t{0});
            // The buffer is all zeros but the zero-filled count stays 0, so the status is the only
            // sign that these bytes are not real data.
            return {0, status_};
        }
        const std::vector<std::uint8_t> bytes = test::PatternBytes(offset, length);
        std::copy(bytes.begin(), bytes.end(), static_cast<std::uint8_t*>(buffer));
        return {};
    }
    [[nodiscard]] std::vector<ByteRange> BadRanges() const override { return {}; }

private:
    std::uint64_t size_;
    std::uint64_t failingOffset_;
    std::uint32_t status_;
    io::SourceInfo info_;
};

// Status 8 marks one block and does not end the stream: the blocks after 128 KiB still arrive and
// the result stays Ok.
TEST(ReadAheadReaderTest, AReadStatusTravelsWithTheBlockSoZerosAreNotTakenAsData) {
    auto device = std::make_shared<StatusDevice>(kMiB, 128 * kKiB, 8);
    auto reader = ReadAheadReader::Start(device, {}, 64 * kKiB);
    core::CancelToken cancel;
    ReadAheadBlock block;
    std::uint64_t unclean = 0;
    while (reader.Next(block, cancel)) {
        const bool failing = block.offset == 128 * kKiB;
        EXPECT_EQ(block.status, failing ? 8u : 0u) << block.offset;
        EXPECT_EQ(block.IsClean(), !failing) << block.offset;
        if (!block.IsClean()) ++unclean;
        reader.Release(block);
    }
    EXPECT_EQ(unclean, 1u);
    EXPECT_EQ(reader.result(), Result::Ok());
    reader.Stop();
}

// A block kept past Stop (a consumer's bug) must not turn into another reader's live buffer:
// the buffers die with their reader, so the next reader never shares memory with the old one.
TEST(ReadAheadReaderTest, BuffersOfAStoppedReaderAreNeverHandedToTheNextReader) {
    auto first = MakeDevice(kMiB);
    auto reader = ReadAheadReader::Start(first, {}, 64 * kKiB);
    core::CancelToken cancel;
    // These addresses are only compared or looked up after Stop, never read through, since the
    // memory behind them is gone by then.
    std::set<const std::uint8_t*> firstBuffers;
    ReadAheadBlock block;
    while (reader.Next(block, cancel)) {
        firstBuffers.insert(block.data);
        reader.Release(block);
    }
    reader.Stop();
#if defined(__SANITIZE_ADDRESS__)
    for (const std::uint8_t* buffer : firstBuffers) EXPECT_TRUE(__asan_address_is_poisoned(buffer));
#endif
    // While the old addresses are still poisoned (quarantined) a new reader cannot get them back
    // from the allocator; only a cache of old buffers could hand them out.
    auto second = ReadAheadReader::Start(MakeDevice(kMiB), {}, 64 * kKiB);
    while (second.Next(block, cancel)) {
#if defined(__SANITIZE_ADDRESS__)
        // Checked only under the address sanitizer, because an ordinary allocator may rightly
        // return a freed address to the second reader.
        EXPECT_EQ(firstBuffers.count(block.data), 0u);
#endif
        EXPECT_TRUE(std::equal(block.data, block.data + block.length, test::PatternBytes(block.offset, block.length).begin()));
        second.Release(block);
    }
    second.Stop();
}

// Pairs the status a device reports with the result the reader must give; the raw status is kept
// in the result next to the error code.
struct FatalCase {
    std::uint32_t status;
    Result expected;
};

TEST(ReadAheadReaderTest, AFatalReadEndsTheStreamAfterTheFilledBlocks) {
    for (const FatalCase& c : {FatalCase{1617, {ErrorCode::device_removed, 1617}},
                               FatalCase{2, {ErrorCode::device_removed, 2}},
                               FatalCase{5, {ErrorCode::access_denied, 5}},
                               FatalCase{995, {ErrorCode::read_error, 995}}}) {
        auto device = MakeDevice(kMiB);
        // Three reads succeed and the fourth fails, so the blocks at 0, 64 and 128 KiB must still
        // be delivered before Next returns false.
        device->LoseDeviceAfter(3, c.status);
        auto reader = ReadAheadReader::Start(device, {}, 64 * kKiB);
        core::CancelToken cancel;
        ReadAheadBlock block;
        std::vector<std::uint64_t> offsets;
        while (reader.Next(block, cancel)) {
            offsets.push_back(block.offset);
            reader.Release(block);
        }
        EXPECT_EQ(offsets, (std::vector<std::uint64_t>{0, 64 * kKiB, 128 * kKiB})) << c.status;
        EXPECT_EQ(reader.result(), c.expected) << c.status;
        EXPECT_FALSE(reader.Next(block, cancel));  // stays finished
        reader.Stop();
    }
}

TEST(ReadAheadReaderTest, CancelReachesAWaitingConsumer) {
    auto device = MakeDevice(kMiB);
    const test::HoldGuard holdEnd(device->Hold());
    // The first read hangs until the test lets it go: the consumer waits for its block meanwhile.
    device->HoldFrom(0);
    auto reader = ReadAheadReader::Start(device, {}, 64 * kKiB);
    core::CancelToken cancel;
    // Cancelling only after the read is held ensures that no block can be ready, so Next has
    // nothing to return but the cancellation.
    std::thread canceller([&] {
        while (!device->Held()) std::this_thread::yield();
        cancel.Cancel();
    });
    ReadAheadBlock block;
    EXPECT_FALSE(reader.Next(block, cancel));
    canceller.join();
    EXPECT_EQ(reader.result(), Result::Cancelled());
    // Seen while the read still hangs, not once it ended.
    EXPECT_TRUE(device->Held());
    // The read has to be let go before Stop, which ends a worker that is still inside it. The
    // worker may run on between the two calls, so the limit on calls below relies on the cancelled
    // Next having already ended the stream.
    device->ReleaseHeld();
    reader.Stop();
    EXPECT_LE(device->Calls().size(), 1u);  // the worker read nothing after the stop
}

TEST(ReadAheadReaderTest, DroppingAnUnstoppedReaderEndsItsWorker) {
    auto device = MakeDevice(kMiB);
    {
        // The reader goes out of scope with a block unreleased and most of the device unread. Its
        // destructor has to wait for the worker, as the use count is checked right after the scope
        // without any delay.
        auto reader = ReadAheadReader::Start(device, {}, 64 * kKiB);
        core::CancelToken cancel;
        ReadAheadBlock block;
        ASSERT_TRUE(reader.Next(block, cancel));
    }
    EXPECT_EQ(device.use_count(), 1);  // the worker let go of the device
}

}  // namespace
}  // namespace velmora::engine
