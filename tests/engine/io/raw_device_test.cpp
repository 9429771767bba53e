/*
 * Drives the device read path against a simulated source whose sectors fail with a chosen status,
 * and checks the bytes, the returned count and status, the bad-range list, the log and the reads
 * issued. The usual path is FailSector, then Read, then a comparison of the buffer with Expected,
 * which gives the source's pattern with the listed ranges as zeros. A failed read is narrowed from
 * piece to 64 KiB part to sector, while a fatal status stops it and ReadTolerant does not narrow
 * at all. The retry count is shared policy, so tests that depend on it hold a RetriesGuard while
 * they read.
 */
#include "engine/io/raw_device.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "engine/io/read_policy.h"
#include "platform/system.h"
#include "support/engine_log_capture.h"
#include "support/fault_device.h"

namespace velmora::engine::io {
namespace raw_device_test {

using detail::MergeBadRange;
using test::FaultDevice;
using test::FaultDeviceGeometry;
using test::Expected;
using test::PatternBytes;

constexpr std::uint64_t kMiB = 0x100000;
// The status given to sectors that salvage is meant to work around: reading goes on past it,
// unlike the codes listed for RawDeviceFatal.
constexpr std::uint32_t kCrc = 23;

// Sets the retry count for one scope and puts the whole earlier policy back at its end, also when
// a failed ASSERT leaves the test early. Without that, one test's count would change the number of
// reads the next one sees.
class RetriesGuard {
public:
    explicit RetriesGuard(std::uint32_t retries) : saved_(GetReadPolicy()) {
        // Starts from the saved policy, so that just the retry count changes and the other
        // settings stay as they were.
        ReadPolicy policy = saved_;
        policy.retries = retries;
        SetReadPolicy(policy);
    }
    ~RetriesGuard() { SetReadPolicy(saved_); }

private:
    ReadPolicy saved_;
};

// Gives the sector size and the three fields after it the same value, so a single sector is
// already a unit the source accepts. Tests in which these must differ build the geometry by hand.
FaultDeviceGeometry Aligned(std::uint64_t size, std::uint32_t sector) {
    return FaultDeviceGeometry{size, sector, sector, sector, sector};
}

// The path set here is the name that the log line of a salvaged read ends with.
SourceInfo Named(const wchar_t* path) {
    SourceInfo info;
    info.path = path;
    return info;
}

// Compares as many bytes as `expected` holds, so the buffer must be at least that long. Some tests
// pass a shorter `expected` to check a prefix, and must then check the bytes after it themselves.
bool Equal(const std::uint8_t* data, const std::vector<std::uint8_t>& expected) {
    return std::memcmp(data, expected.data(), expected.size()) == 0;
}

TEST(RawDeviceSalvage, OneBadSectorInA16MiBPieceCostsThePlannedReads) {
    RetriesGuard retries(2);
    test::EngineLogCapture log;
    FaultDevice device(Aligned(16 * kMiB, 512), Named(L"disk7"));
    const std::uint64_t badSector = 20000;  // inside the 64 KiB part 156
    device.FailSector(badSector, kCrc);
    // Aligned memory lets the 16 MiB request reach the source as one read, which the expected call
    // list below starts with.
    platform::AlignedBuffer buffer(16 * kMiB, 4096);

    const ReadResult result = device.Read(0, buffer.data(), 16 * kMiB);

    EXPECT_EQ(result, (ReadResult{1, kCrc}));
    const ByteRange bad{badSector * 512, 512};
    EXPECT_TRUE(Equal(buffer.data(), Expected(0, 16 * kMiB, {bad})));
    EXPECT_EQ(device.BadRanges(), std::vector<ByteRange>{bad});

    // One 16 MiB attempt, 256 parts of 64 KiB, then inside the failing part one read per sector
    // with the bad one tried 1 + retries times; the parts after it follow.
    std::vector<FaultDevice::Call> expected{{0, 16 * kMiB, kCrc}};
    // 20000 * 512 = 10240000, and divided by 65536 that gives part 156. The part starts at sector
    // 19968, so the bad sector is the 33rd of its 128.
    const std::uint64_t badPart = badSector * 512 / 0x10000;
    for (std::uint64_t part = 0; part < 256; ++part) {
        expected.push_back({part * 0x10000, 0x10000, part == badPart ? kCrc : 0});
        if (part != badPart) continue;
        for (std::uint64_t sector = part * 128; sector < (part + 1) * 128; ++sector) {
            // Three attempts are one plus the two retries set above. In all that makes 1 + 256 +
            // 127 + 3 = 387 reads.
            const int attempts = sector == badSector ? 3 : 1;
            for (int i = 0; i < attempts; ++i) expected.push_back({sector * 512, 512, sector == badSector ? kCrc : 0});
        }
    }
    const auto calls = device.Calls();
    // Must stop the test when the counts differ, because the loop below indexes `expected` by the
    // position in `calls`.
    ASSERT_EQ(calls.size(), expected.size());
    for (std::size_t i = 0; i < calls.size(); ++i) {
        EXPECT_EQ(calls[i].offset, expected[i].offset) << i;
        EXPECT_EQ(calls[i].length, expected[i].length) << i;
        EXPECT_EQ(calls[i].status, expected[i].status) << i;
    }
    // One line stands for the whole request, whatever number of reads the salvage took. It gives
    // the size and offset the caller asked for, not those of the failing part.
    EXPECT_EQ(log.Lines(), std::vector<std::wstring>{
                               L"2 io: 1 unreadable sector(s) zero-filled in 16777216 bytes at offset 0 of disk7"});
}

TEST(RawDeviceSalvage, RetriesFollowThePolicy) {
    for (const std::uint32_t retries : {0u, 1u, 5u}) {
        RetriesGuard guard(retries);
        FaultDevice device(Aligned(64 * 1024, 512));
        device.FailSector(3, kCrc);
        std::vector<std::uint8_t> buffer(4096);
        (void)device.Read(0, buffer.data(), buffer.size());
        const auto calls = device.Calls();
        // Matching the length as well leaves out the failed 4096-byte read, which covers sector 3
        // but starts at 0. With 5 retries the count is therefore 6.
        const auto attempts = std::count_if(calls.begin(), calls.end(), [](const FaultDevice::Call& c) {
            return c.offset == 3 * 512 && c.length == 512;
        });
        EXPECT_EQ(attempts, 1 + retries) << "retries " << retries;
    }
}

// Every extra read of a bad sector costs seconds on a failing disk. A read of the sector alone is
// one of its 1 + retries attempts, whether the caller asked for just that sector, it was the last
// part of a longer piece, or a misaligned byte was read through a whole bounced sector; a wider
// failed read only narrows the search and is not an attempt of any one sector.
TEST(RawDeviceSalvage, ABadSectorIsReadAloneOnePlusRetriesTimesInAll) {
    struct Case {
        const char* name;
        std::uint64_t size;
        std::uint32_t sector;
        std::uint64_t badSector;
        std::uint64_t offset;
        std::uint64_t length;
        std::uint64_t widerReads;  // failed reads of more than the sector before it is read alone
    };
    // In the second row the 66048-byte read fails once, part 0 reads well, and the last part is
    // just the 512 bytes of sector 128. That part read is already the sector's first attempt, so
    // one wider read is expected and not two. In the third row byte 12305 is fetched through its
    // whole sector, 12288 to 16384, so no wider read comes first.
    const Case cases[] = {
        {"one sector asked for", 64 * 1024, 512, 3, 3 * 512, 512, 0},
        {"the last part of a longer piece", kMiB, 512, 128, 0, 0x10000 + 512, 1},
        {"one byte of a 4096-byte sector", kMiB, 4096, 3, 3 * 4096 + 17, 1, 0},
        {"inside a longer read", 64 * 1024, 512, 3, 0, 4096, 1},
    };
    for (const Case& c : cases) {
        for (const std::uint32_t retries : {0u, 1u, 2u}) {
            SCOPED_TRACE(std::string(c.name) + ", retries " + std::to_string(retries));
            RetriesGuard guard(retries);
            test::EngineLogCapture log;
            FaultDevice device(Aligned(c.size, c.sector));
            device.FailSector(c.badSector, kCrc);
            platform::AlignedBuffer buffer(static_cast<std::size_t>(c.length), 4096);

            const ReadResult result = device.Read(c.offset, buffer.data(), c.length);

            // The list holds the whole sector even when one byte of it was asked for, since the
            // sector is the smallest unit that can be found bad.
            const ByteRange bad{c.badSector * c.sector, c.sector};
            EXPECT_EQ(result, (ReadResult{1, kCrc}));
            EXPECT_TRUE(Equal(buffer.data(), Expected(c.offset, c.length, {bad})));
            EXPECT_EQ(device.BadRanges(), std::vector<ByteRange>{bad});
            EXPECT_EQ(log.Lines().size(), 1u);
            const auto calls = device.Calls();
            const auto alone = std::count_if(calls.begin(), calls.end(), [&](const FaultDevice::Call& call) {
                return call.offset == bad.offset && call.length == bad.length;
            });
            const auto touching = std::count_if(calls.begin(), calls.end(), [&](const FaultDevice::Call& call) {
                // Overlap of half-open ranges: a read that ends exactly where the sector starts
                // does not touch it. In the second case part 0 ends at 65536, the start of sector
                // 128, and is not counted.
                return call.offset < bad.offset + bad.length && bad.offset < call.offset + call.length;
            });
            EXPECT_EQ(alone, 1 + retries);
            // Together with the count above this shows that no other read went near the bad
            // sector. For "inside a longer read" with 2 retries it is 3 + 1 = 4.
            EXPECT_EQ(touching, 1 + retries + c.widerReads);
        }
    }
}

// An image file read through the OS cache fails whole pages: over a file on a failing disk, or
// one its file system serves through the page cache, a read of a readable sector fails when its
// page holds a bad one. The salvage reads each sector past the cache, so that only the bad ones
// are zeros and listed, each read alone past the cache 1 + retries times (a failed read through
// the cache is no attempt of any one sector), also when the caller asked for one sector alone.
TEST(RawDeviceSalvage, ThroughAPageCacheOnlyTheBadSectorsAreLost) {
    struct Case {
        const char* name;
        std::uint64_t offset;
        std::uint64_t length;
    };
    // The bad sectors are 3, in page 0, and 1000 and 1001, in page 125. The first case loses all
    // three and the third loses one. The second and the last lose nothing: bytes 3396 to 12396
    // start in page 0 but after sector 3, which ends at 2048, so the page's failure must not cost
    // them anything.
    const Case cases[] = {
        {"a 1 MiB read", 0, kMiB},
        {"a readable sector of a bad page asked for alone", 2 * 512, 512},
        {"a bad sector asked for alone", 3 * 512, 512},
        {"bytes across two pages, misaligned", 4096 - 700, 9000},
    };
    const std::vector<ByteRange> bad = {{3 * 512, 512}, {1000 * 512, 1024}};
    for (const Case& c : cases) {
        for (const std::uint32_t retries : {0u, 2u}) {
            SCOPED_TRACE(std::string(c.name) + ", retries " + std::to_string(retries));
            RetriesGuard guard(retries);
            test::EngineLogCapture log;
            FaultDevice device(Aligned(kMiB, 512));
            // From here a read that goes through the cache fails whenever a 4 KiB page it touches
            // holds a bad sector. Reads past the cache are marked `pastCache` in the call list.
            device.ReadThroughCache(4096);
            for (const ByteRange& range : bad) {
                for (std::uint64_t at = range.offset; at < range.offset + range.length; at += 512) {
                    device.FailSector(at / 512, kCrc);
                }
            }
            platform::AlignedBuffer buffer(static_cast<std::size_t>(c.length), 4096);

            const ReadResult result = device.Read(c.offset, buffer.data(), c.length);

            std::vector<ByteRange> lost;
            for (const ByteRange& range : ClipRanges(bad, c.offset, c.length)) {
                // Widens a clipped range back to the start of its sector: a clip at 1700 of length
                // 348 would become 1536 of length 512. The end is not rounded, so this relies on
                // no case ending inside a bad sector.
                lost.push_back({range.offset - range.offset % 512, range.length + range.offset % 512});
            }
            std::uint32_t lostSectors = 0;
            for (const ByteRange& range : lost) lostSectors += static_cast<std::uint32_t>(range.length / 512);
            // When the salvage got every sector the status is 0 too, so the failure of the read
            // through the cache does not show in the result.
            EXPECT_EQ(result, (ReadResult{lostSectors, lostSectors == 0 ? 0 : kCrc}));
            EXPECT_TRUE(Equal(buffer.data(), Expected(c.offset, c.length, lost)));
            EXPECT_EQ(device.BadRanges(), lost);
            const auto calls = device.Calls();
            for (const ByteRange& range : lost) {
                for (std::uint64_t at = range.offset; at < range.offset + range.length; at += 512) {
                    const auto alone = std::count_if(calls.begin(), calls.end(), [&](const FaultDevice::Call& call) {
                        // When one sector is asked for alone, the read through the cache has the
                        // same offset and length as an attempt past it, and just this flag tells
                        // them apart.
                        return call.offset == at && call.length == 512 && call.pastCache;
                    });
                    EXPECT_EQ(alone, 1 + retries) << "sector " << at / 512;
                }
            }
        }
    }
}

// The failed read of a sector alone was its first attempt: a sector that gives in on its last
// retry is read, and one that gives in only after that stays bad.
TEST(RawDeviceSalvage, ASectorReadAloneGetsExactlyItsRetries) {
    RetriesGuard guard(2);
    // With 2 retries there are three attempts. Two failures leave the third attempt to succeed,
    // while three failures use them all up.
    for (const std::uint32_t failures : {2u, 3u}) {
        SCOPED_TRACE(failures);
        FaultDevice device(Aligned(64 * 1024, 512));
        device.FailSector(5, kCrc, failures);
        std::vector<std::uint8_t> buffer(512);
        const ReadResult result = device.Read(5 * 512, buffer.data(), buffer.size());
        if (failures == 2) {
            EXPECT_EQ(result, (ReadResult{0, 0}));
            EXPECT_TRUE(Equal(buffer.data(), Expected(5 * 512, 512)));
            EXPECT_TRUE(device.BadRanges().empty());
        } else {
            EXPECT_EQ(result, (ReadResult{1, kCrc}));
            EXPECT_TRUE(Equal(buffer.data(), Expected(5 * 512, 512, {{5 * 512, 512}})));
            EXPECT_EQ(device.BadRanges(), (std::vector<ByteRange>{{5 * 512, 512}}));
        }
        // Both outcomes take three reads: the request for the sector counts as the first attempt,
        // so no further read may come before the retries.
        EXPECT_EQ(device.Calls().size(), 3u);
    }
}

// The sector fails three times, as in the last case of the test above, yet is read here: the
// 8192-byte read takes up one failure without counting as an attempt, which leaves two failures
// for three attempts. A sector that gives in leaves no trace in the count, the list or the log.
TEST(RawDeviceSalvage, ASectorThatReadsOnRetryIsNotZeroFilled) {
    RetriesGuard guard(2);
    test::EngineLogCapture log;
    FaultDevice device(Aligned(64 * 1024, 512));
    device.FailSector(5, kCrc, 3);  // the piece read, then two sector attempts fail; the third reads
    std::vector<std::uint8_t> buffer(8192);
    const ReadResult result = device.Read(0, buffer.data(), buffer.size());
    EXPECT_EQ(result.zeroFilledSectors, 0u);
    EXPECT_TRUE(Equal(buffer.data(), Expected(0, buffer.size())));
    EXPECT_TRUE(device.BadRanges().empty());
    EXPECT_TRUE(log.Lines().empty());
}

// The sectors are read in the order 11, 40, 10, so the result shows that the list is sorted by
// offset and not by discovery, and that a range found later joins the neighbour that starts where
// it ends.
TEST(RawDeviceSalvage, AdjacentBadSectorsFromSeparateReadsMerge) {
    RetriesGuard guard(0);
    FaultDevice device(Aligned(kMiB, 512));
    device.FailSector(10, kCrc);
    device.FailSector(11, kCrc);
    device.FailSector(40, kCrc);
    std::vector<std::uint8_t> buffer(512);
    (void)device.Read(11 * 512, buffer.data(), 512);
    (void)device.Read(40 * 512, buffer.data(), 512);
    (void)device.Read(10 * 512, buffer.data(), 512);
    EXPECT_EQ(device.BadRanges(), (std::vector<ByteRange>{{10 * 512, 1024}, {40 * 512, 512}}));
}

TEST(RawDeviceSalvage, BadRangesInAWindowAreClippedToIt) {
    RetriesGuard guard(0);
    FaultDevice device(Aligned(kMiB, 512));
    for (const std::uint64_t sector : {10, 11, 40, 41, 42, 900}) device.FailSector(sector, kCrc);
    std::vector<std::uint8_t> buffer(kMiB);
    (void)device.Read(0, buffer.data(), buffer.size());
    struct Case {
        std::uint64_t offset;
        std::uint64_t length;
        std::vector<ByteRange> expected;
    };
    // The second window runs from 5632 to 21092, so it cuts sector 10 off the first range and
    // keeps 21092 - 20480 = 612 bytes of the second. The third ends exactly where sector 40 starts
    // and so holds nothing. The fifth has a length that would overflow when added to its offset,
    // and must still give the last byte of sector 900.
    const Case cases[] = {
        {0, kMiB, {{10 * 512, 1024}, {40 * 512, 1536}, {900 * 512, 512}}},
        {11 * 512, 30 * 512 + 100, {{11 * 512, 512}, {40 * 512, 612}}},
        {12 * 512, 28 * 512, {}},
        {41 * 512, 512, {{41 * 512, 512}}},
        {900 * 512 + 511, ~0ull, {{900 * 512 + 511, 1}}},
        {kMiB, 512, {}},
        {0, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.offset);
        EXPECT_EQ(device.BadRangesIn(c.offset, c.length), c.expected);
    }
}

// A device's list keeps every range it ever found bad; a read tells only its own failures, in
// the caller's range, also when it reads whole 4 KiB units around an unaligned request.
TEST(RawDeviceSalvage, AReadNamesOnlyItsOwnFailures) {
    RetriesGuard guard(0);
    // The source takes reads in 4 KiB units although its sectors have 512 bytes, so one bad sector
    // costs the unit around it: sector 9 loses bytes 4096 to 8192, which are sectors 8 to 15.
    FaultDevice device(FaultDeviceGeometry{kMiB, 512, 4096, 4096, 4096});
    device.FailSector(9, kCrc);
    // With no retries, that single failure puts the unit at sector 40 on the device's list, where
    // it stays although later reads of it succeed.
    device.FailSector(40, kCrc, 1);  // the scan's salvage read is its only failing one
    std::vector<std::uint8_t> buffer(kMiB);
    (void)device.Read(0, buffer.data(), buffer.size());
    ASSERT_EQ(device.BadRanges(), (std::vector<ByteRange>{{4096, 4096}, {40 * 512, 4096}}));
    struct Case {
        std::uint64_t offset;
        std::uint64_t length;
        std::vector<ByteRange> expected;
    };
    // The third request asks for sectors 10 to 12, which are readable themselves but share a unit
    // with sector 9. All three are lost, and the range named is cut to the request. The fourth
    // covers sector 40, which reads by now, so nothing is named although the device's list still
    // holds it.
    const Case cases[] = {
        {0, kMiB, {{4096, 4096}}},
        {6 * 512, 30 * 512, {{4096, 4096}}},
        {10 * 512, 3 * 512, {{10 * 512, 3 * 512}}},
        {36 * 512, 8 * 512, {}},
        {kMiB - 1536, 1024, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.offset);
        // Starts with a stale entry to show that the call replaces what the caller's list held,
        // also when the read has no failures to name.
        std::vector<ByteRange> failed = {{1, 1}};
        const ReadResult read = device.ReadNotingFailures(c.offset, buffer.data(), c.length, failed);
        EXPECT_EQ(failed, c.expected);
        EXPECT_EQ(read.zeroFilledSectors != 0, !c.expected.empty());
        EXPECT_TRUE(Equal(buffer.data(), Expected(c.offset, c.length, c.expected)));
    }
}

// Sixteen failures in a row must neither end the read early nor leave sixteen entries:
// neighbouring sectors merge into one range of 8192 bytes. The 0x55 fill shows that the zeros were
// really written.
TEST(RawDeviceSalvage, EverySectorBadStillCompletes) {
    RetriesGuard guard(0);
    FaultDevice device(Aligned(8192, 512));
    for (std::uint64_t s = 0; s < 16; ++s) device.FailSector(s, kCrc);
    std::vector<std::uint8_t> buffer(8192, 0x55);
    const ReadResult result = device.Read(0, buffer.data(), buffer.size());
    EXPECT_EQ(result, (ReadResult{16, kCrc}));
    EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](std::uint8_t b) { return b == 0; }));
    EXPECT_EQ(device.BadRanges(), (std::vector<ByteRange>{{0, 8192}}));
}

TEST(RawDeviceSalvage, SectorReadsInsideAnAlignedBufferKeepTheSourcesMemoryAlignment) {
    // 512-byte sectors on a source that wants 4096-aligned memory: salvaging sector 3 of a piece
    // must not hand the source the address buffer + 1536.
    RetriesGuard guard(1);
    FaultDevice device(FaultDeviceGeometry{kMiB, 512, 4096, 512, 4096});
    device.FailSector(3, kCrc);
    // 128 KiB is two parts. Both start at 4096-aligned addresses, so the single-sector reads
    // inside the first part are what could break the source's memory rule.
    platform::AlignedBuffer buffer(0x20000, 4096);
    const ReadResult result = device.Read(0, buffer.data(), buffer.size());
    EXPECT_EQ(result, (ReadResult{1, kCrc}));
    EXPECT_TRUE(Equal(buffer.data(), Expected(0, buffer.size(), {{3 * 512, 512}})));
    EXPECT_EQ(device.AlignmentViolations(), 0u);
}

// One status that must stop a read at once. The name becomes the end of the test's name, so it has
// to be unique and made of letters and digits.
struct FatalCase {
    const char* name;
    std::uint32_t status;
};

class RawDeviceFatal : public ::testing::TestWithParam<FatalCase> {};

TEST_P(RawDeviceFatal, StopsTheReadAndZeroFillsTheRest) {
    RetriesGuard guard(2);
    test::EngineLogCapture log;
    FaultDevice device(Aligned(4 * kMiB, 512));
    // Sector 600 fails with the fatal code inside the second 64 KiB part after one bad piece read.
    device.FailSector(600, GetParam().status);
    std::vector<std::uint8_t> buffer(2 * kMiB, 0x55);
    const ReadResult result = device.Read(0, buffer.data(), buffer.size());
    // The count stays 0 although all 2 MiB are zeros: it counts sectors that salvage gave up on,
    // not the rest of a read that was stopped. For the same reason nothing is listed or logged.
    EXPECT_EQ(result, (ReadResult{0, GetParam().status}));
    // The fatal code on the first 16 MiB attempt stops at once: no part reads, all zeros.
    EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](std::uint8_t b) { return b == 0; }));
    EXPECT_EQ(device.Calls().size(), 1u);
    EXPECT_TRUE(device.BadRanges().empty());
    EXPECT_TRUE(log.Lines().empty());
}

TEST_P(RawDeviceFatal, InTheMiddleOfSalvageKeepsWhatWasReadBefore) {
    RetriesGuard guard(0);
    test::EngineLogCapture log;
    FaultDevice device(Aligned(kMiB, 512));
    // Sector 2 comes before the fatal one, so the first wide read fails with a status that starts
    // the salvage. With the fatal sector first, the read would stop as in the test above and never
    // get to single sectors.
    device.FailSector(2, kCrc);
    device.FailSector(5, GetParam().status);
    std::vector<std::uint8_t> buffer(8192, 0x55);
    const ReadResult result = device.Read(0, buffer.data(), buffer.size());
    // The fatal status takes the place of the earlier kCrc, while the count keeps the one sector
    // zero-filled before the stop.
    EXPECT_EQ(result, (ReadResult{1, GetParam().status}));
    // Sectors 0 to 4 are final at this point: 0, 1, 3 and 4 with their data and 2 as zeros. From
    // byte 2560 on, where sector 5 stopped the read, the buffer is all zeros.
    EXPECT_TRUE(Equal(buffer.data(), Expected(0, 5 * 512, {{2 * 512, 512}})));
    EXPECT_TRUE(std::all_of(buffer.begin() + 5 * 512, buffer.end(), [](std::uint8_t b) { return b == 0; }));
    EXPECT_EQ(device.BadRanges(), (std::vector<ByteRange>{{1024, 512}}));
    EXPECT_EQ(log.Lines().size(), 1u);  // sectors before the stop were salvaged
    // The device stays usable: a later read of good sectors works.
    std::vector<std::uint8_t> again(512);
    EXPECT_EQ(device.Read(512 * 8, again.data(), 512), (ReadResult{0, 0}));
}

INSTANTIATE_TEST_SUITE_P(Codes, RawDeviceFatal,
                         ::testing::Values(FatalCase{"AccessDenied", 5}, FatalCase{"InvalidHandle", 6},
                                           FatalCase{"Aborted", 995}, FatalCase{"DeviceRemoved", 1617},
                                           FatalCase{"NotReady", 21}, FatalCase{"FileNotFound", 2}),
                         [](const auto& info) { return std::string(info.param.name); });

// Takes no parameter and runs once; it just shares the suite's name. The source answers two reads
// and then fails with 1167, so the pieces from 0 to 32 MiB are kept, the third fails, and the
// fourth is never tried. The retries must not be spent on a lost device.
TEST(RawDeviceFatal, DeviceLostPartWayThroughALongRead) {
    RetriesGuard guard(2);
    FaultDevice device(Aligned(64 * kMiB, 512));
    device.LoseDeviceAfter(2, 1167);
    platform::AlignedBuffer buffer(64 * kMiB, 4096);  // aligned: the direct path, 16 MiB pieces
    std::memset(buffer.data(), 0x55, buffer.size());
    const ReadResult result = device.Read(0, buffer.data(), buffer.size());
    EXPECT_EQ(result, (ReadResult{0, 1167u}));
    EXPECT_TRUE(Equal(buffer.data(), Expected(0, 32 * kMiB)));
    EXPECT_TRUE(std::all_of(buffer.data() + 32 * kMiB, buffer.data() + buffer.size(), [](std::uint8_t b) { return b == 0; }));
    EXPECT_EQ(device.Calls().size(), 3u);  // two good pieces, the failing one, nothing after
}

// The request covers bytes 1000 to 4000, which need sectors 1 to 7, and sector 7 fails. The one
// read gives no sign of which sector was bad, so all seven count as zero-filled, the six readable
// ones included, and none goes on the bad list.
TEST(RawDeviceFailFast, ABadSectorZeroFillsTheWholeRangeSilently) {
    RetriesGuard guard(2);
    test::EngineLogCapture log;
    FaultDevice device(Aligned(kMiB, 512));
    device.FailSector(7, kCrc);
    std::vector<std::uint8_t> buffer(3000, 0x55);
    const ReadResult result = device.ReadTolerant(1000, buffer.data(), 3000);  // sectors 1 to 7
    EXPECT_EQ(result, (ReadResult{7, kCrc}));
    EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](std::uint8_t b) { return b == 0; }));
    EXPECT_TRUE(device.BadRanges().empty());
    EXPECT_TRUE(log.Lines().empty());
    EXPECT_EQ(device.Calls().size(), 1u);  // one bounce read, no salvage
}

TEST(RawDeviceFailFast, CleanRangeReadsNormally) {
    FaultDevice device(Aligned(kMiB, 512));
    std::vector<std::uint8_t> buffer(5000);
    EXPECT_EQ(device.ReadTolerant(333, buffer.data(), buffer.size()), (ReadResult{0, 0}));
    EXPECT_TRUE(Equal(buffer.data(), Expected(333, buffer.size())));
}

// A single byte on the stack cannot be a target for a source that needs 4096-byte alignment, so
// the sector from 12288 to 16384 is read into other memory and byte 12305 copied out of it.
TEST(RawDeviceBounce, OneByteOnA4096SectorDeviceReadsOneWholeSector) {
    FaultDevice device(Aligned(kMiB, 4096));
    std::uint8_t byte = 0;
    EXPECT_EQ(device.Read(4096 * 3 + 17, &byte, 1), (ReadResult{0, 0}));
    EXPECT_EQ(byte, test::PatternByte(4096 * 3 + 17));
    const auto calls = device.Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].offset, 4096u * 3);
    EXPECT_EQ(calls[0].length, 4096u);
    EXPECT_EQ(device.AlignmentViolations(), 0u);
}

TEST(RawDeviceBounce, MisalignedRequestsMatchTheSource) {
    struct Case {
        std::uint64_t offset;
        std::uint64_t length;
        std::size_t bufferShift;  // misaligns the caller's address
    };
    FaultDevice device(FaultDeviceGeometry{8 * kMiB + 4096, 4096, 4096, 4096, 4096});
    // Each request breaks alignment in its own way. The second has an aligned offset and length,
    // so only the shifted address forces a bounce. The fourth takes one byte from each side of a 1
    // MiB boundary, and the last reads the device's final sector into a shifted address.
    for (const Case c : {Case{1, 4095, 0}, Case{4096, 8192, 1}, Case{100, 3 * kMiB + 7, 0},
                         Case{kMiB - 1, 2, 0}, Case{8 * kMiB, 4096, 3}}) {
        // The 8 spare bytes leave room for the shift, which is at most 3 here.
        std::vector<std::uint8_t> storage(c.length + 8, 0x55);
        std::uint8_t* out = storage.data() + c.bufferShift;
        EXPECT_EQ(device.Read(c.offset, out, c.length), (ReadResult{0, 0})) << c.offset;
        EXPECT_TRUE(Equal(out, Expected(c.offset, c.length))) << c.offset;
    }
    EXPECT_EQ(device.AlignmentViolations(), 0u);
}

TEST(RawDeviceBounce, BadSectorInsideABouncedReadIsSalvaged) {
    RetriesGuard guard(0);
    FaultDevice device(Aligned(4 * kMiB, 4096));
    device.FailSector(300, kCrc);
    std::vector<std::uint8_t> buffer(2 * kMiB);
    // Starting at 7 shifts the whole read against the sectors: sector 300 begins at device byte
    // 1228800 and so at buffer byte 1228793. The zeros must land there, while the bad list keeps
    // the device's own offset.
    const ReadResult result = device.Read(7, buffer.data(), buffer.size());
    EXPECT_EQ(result, (ReadResult{1, kCrc}));
    EXPECT_TRUE(Equal(buffer.data(), Expected(7, buffer.size(), {{300 * 4096, 4096}})));
    EXPECT_EQ(device.BadRanges(), (std::vector<ByteRange>{{300 * 4096, 4096}}));
    EXPECT_EQ(device.AlignmentViolations(), 0u);
}

TEST(RawDeviceEnds, ReadContractAtTheEdges) {
    RetriesGuard guard(0);
    FaultDevice device(Aligned(10 * 512, 512));
    device.FailSector(9, kCrc);
    std::vector<std::uint8_t> buffer(2048, 0x55);

    EXPECT_EQ(device.Read(0, buffer.data(), 0), (ReadResult{0, 0}));
    EXPECT_EQ(buffer[0], 0x55);  // a read of 0 bytes leaves the buffer alone

    // A read that starts at or after the end is all zeros with status 38, and these zeros are not
    // counted as bad sectors.
    EXPECT_EQ(device.Read(10 * 512, buffer.data(), 100), (ReadResult{0, 38}));
    EXPECT_TRUE(std::all_of(buffer.begin(), buffer.begin() + 100, [](std::uint8_t b) { return b == 0; }));
    // Offset plus length overflows here. A wrapped sum would look like a small offset, so the read
    // could pass for one inside the device.
    EXPECT_EQ(device.Read(UINT64_MAX - 10, buffer.data(), 100), (ReadResult{0, 38}));

    // Crossing the end: in-range bytes, zeros after; a failure replaces the 38.
    FaultDevice clean(Aligned(10 * 512, 512));
    std::fill(buffer.begin(), buffer.end(), 0x55);
    // The read starts at 4620 on a device of 5120 bytes, so 500 bytes are data and the other 524
    // are zeros. The byte after the request must stay untouched.
    EXPECT_EQ(clean.Read(9 * 512 + 12, buffer.data(), 1024), (ReadResult{0, 38}));
    EXPECT_TRUE(Equal(buffer.data(), Expected(9 * 512 + 12, 500)));
    EXPECT_TRUE(std::all_of(buffer.begin() + 500, buffer.begin() + 1024, [](std::uint8_t b) { return b == 0; }));
    EXPECT_EQ(buffer[1024], 0x55);
    // Sector 8 reads, sector 9 is bad, and the last 1024 bytes lie past the end. The count is 1
    // because it leaves out the part past the end.
    EXPECT_EQ(device.Read(8 * 512, buffer.data(), 2048), (ReadResult{1, kCrc}));
    EXPECT_TRUE(Equal(buffer.data(), Expected(8 * 512, 512)));
    EXPECT_TRUE(std::all_of(buffer.begin() + 512, buffer.end(), [](std::uint8_t b) { return b == 0; }));
}

TEST(RawDeviceGeometry, OddValuesAreMadeSafe) {
    struct Case {
        FaultDeviceGeometry geometry;
        std::uint32_t sector;
        std::uint32_t physical;
    };
    // A sector size of 0 becomes 512 and a huge one is cut to 1 MiB. The physical size is never
    // below the sector size, so 4096 with 512 gives 4096 for both. The other rows give alignments
    // that are huge or not a power of two, and a size too large for a signed 64-bit offset.
    for (const Case& c : {Case{{kMiB, 0, 0, 0, 0}, 512, 512}, Case{{kMiB, 4096, 512, 1, 1}, 4096, 4096},
                          Case{{4 * kMiB, 512, 512, 0x80000000u, 0x80000000u}, 512, 512},
                          Case{{kMiB, 0x40000000u, 0, 1, 1}, 0x100000, 0x100000},
                          Case{{UINT64_MAX, 512, 512, 512, 3000}, 512, 512}}) {
        FaultDevice device(c.geometry);
        EXPECT_EQ(device.SectorSize(), c.sector);
        EXPECT_EQ(device.PhysicalSectorSize(), c.physical);
        EXPECT_LE(device.Size(), 0x7FFFFFFFFFFFFFFFull);
        std::vector<std::uint8_t> buffer(1000);
        // Completes (no hang, no division by zero) with the source's bytes.
        const ReadResult result = device.Read(123, buffer.data(), buffer.size());
        EXPECT_EQ(result.status, 0u);
        EXPECT_TRUE(Equal(buffer.data(), Expected(123, buffer.size())));
    }
}

TEST(MergeBadRangeTest, KeepsTheListSortedAndMerged) {
    struct Case {
        std::vector<ByteRange> before;
        ByteRange added;
        std::vector<ByteRange> after;
    };
    // Ranges are half-open and merge when they overlap or touch. Adding 4 to 21 reaches the first
    // three ranges and turns them into 0 to 25, while the one at 40 stays apart. An empty range
    // changes nothing. In the last row the end would overflow, so the length is cut from 100 to 3.
    const std::vector<Case> cases{
        {{}, {10, 0}, {}},
        {{}, {10, 5}, {{10, 5}}},
        {{{10, 5}}, {0, 5}, {{0, 5}, {10, 5}}},
        {{{10, 5}}, {20, 5}, {{10, 5}, {20, 5}}},
        {{{10, 5}}, {15, 5}, {{10, 10}}},   // touching at the end
        {{{10, 5}}, {5, 5}, {{5, 10}}},     // touching at the start
        {{{10, 5}}, {12, 1}, {{10, 5}}},    // inside
        {{{0, 5}, {10, 5}, {20, 5}, {40, 5}}, {4, 17}, {{0, 25}, {40, 5}}},
        {{{0, 5}}, {UINT64_MAX - 3, 100}, {{0, 5}, {UINT64_MAX - 3, 3}}},
    };
    for (const Case& c : cases) {
        std::vector<ByteRange> ranges = c.before;
        MergeBadRange(ranges, c.added);
        EXPECT_EQ(ranges, c.after) << c.added.offset << "+" << c.added.length;
    }
}

// Eight threads read one device at the same time. What each reader gets must depend on its own
// request alone, and the shared bad list must stay consistent while several of them add to it.
TEST(RawDeviceThreads, ManyReadersAtOnceSeeTheSourceAndOneBadList) {
    RetriesGuard guard(0);
    FaultDevice device(FaultDeviceGeometry{8 * kMiB, 512, 4096, 512, 4096});
    const std::vector<std::uint64_t> badSectors{100, 101, 5000, 9000, 16000};
    for (const std::uint64_t s : badSectors) device.FailSector(s, kCrc);
    std::vector<ByteRange> zeroed;
    for (const std::uint64_t s : badSectors) zeroed.push_back({s * 512, 512});

    // The threads just count mismatches, and the check follows after all of them have been joined.
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            // A fixed seed for each thread makes its offsets and lengths the same in every run;
            // how the threads interleave still varies.
            std::mt19937_64 random(t + 1);
            for (int i = 0; i < 60; ++i) {
                const std::uint64_t offset = random() % (8 * kMiB);
                const std::uint64_t length = 1 + random() % (300 * 1024);
                std::vector<std::uint8_t> buffer(static_cast<std::size_t>(length));
                const ReadResult r = (i % 3 == 0) ? device.ReadTolerant(offset, buffer.data(), length)
                                                  : device.Read(offset, buffer.data(), length);
                if (i % 3 == 0) {
                    // A tolerant read that met a bad sector is zeros throughout, so its bytes are
                    // compared only when nothing was zero-filled. A request may run past the end
                    // of the device, and the comparison covers just the part inside it.
                    if (r.zeroFilledSectors == 0 && !Equal(buffer.data(), Expected(offset, std::min(length, 8 * kMiB - offset)))) {
                        ++mismatches;
                    }
                } else if (!Equal(buffer.data(), Expected(offset, std::min(length, 8 * kMiB - offset), zeroed))) {
                    ++mismatches;
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(mismatches.load(), 0);
    EXPECT_EQ(device.AlignmentViolations(), 0u);
    // Walks each range sector by sector, because neighbours such as 100 and 101 can be merged into
    // one entry. It checks that no readable sector was listed, and does not ask that the random
    // reads found every bad one.
    for (const ByteRange& r : device.BadRanges()) {
        for (std::uint64_t s = r.offset / 512; s < (r.offset + r.length) / 512; ++s) {
            EXPECT_NE(std::find(badSectors.begin(), badSectors.end(), s), badSectors.end()) << s;
        }
    }
}

}  // namespace
}  // namespace velmora::engine::io
