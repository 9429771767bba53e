/*
 * Compares CRC-32, CRC-32C, Adler-32 and the exFAT boot checksum with known values and independent
 * references. The parameterised CRC tests put every implementation from AllCrcPaths through the
 * same checks against a bit-by-bit calculation, and a separate test sets the hardware paths
 * against the table versions on larger data. The exFAT tests flip single bytes to learn which ones
 * count, then compare the sum with checksum sectors written by mkfs. Random data comes from fixed
 * seeds, so a failure repeats on the next run.
 */
#include "core/checksums.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/crc_paths.h"
#include "support/fixtures.h"

namespace velmora::test {
namespace checksums_test {

// The C++ standard fixes the output of mt19937, so the same count and seed give the same bytes on
// every platform. Each byte is the low eight bits of one draw.
std::vector<std::uint8_t> RandomBytes(std::size_t count, std::uint32_t seed) {
    std::mt19937 generator(seed);
    std::vector<std::uint8_t> bytes(count);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(generator());
    return bytes;
}

// The parameter is one implementation together with its CRC kind. Compute runs it and Reference
// works out the answer for the same kind, so one test body serves both polynomials.
class CrcPathTest : public ::testing::TestWithParam<CrcPath> {
protected:
    void SetUp() override {
        // A skip in SetUp keeps the test body from running; otherwise the path would execute
        // instructions this processor does not have.
        if (!GetParam().available()) GTEST_SKIP() << GetParam().name << ": this processor lacks the instructions";
    }
    std::uint32_t Compute(const void* data, std::uint64_t length, std::uint32_t previous = 0) const {
        return GetParam().compute(data, length, previous);
    }
    std::uint32_t Reference(const std::uint8_t* data, std::size_t length, std::uint32_t previous = 0) const {
        return BitwiseCrc(GetParam().kind, data, length, previous);
    }
};

TEST_P(CrcPathTest, CheckValueOfTheNineDigits) {
    // These are the usual published check values; a kind other than crc32 is taken to be CRC-32C.
    const std::uint32_t expected = GetParam().kind == CrcKind::crc32 ? 0xCBF43926u : 0xE3069283u;
    EXPECT_EQ(Compute("123456789", 9), expected);
}

TEST_P(CrcPathTest, EmptyInputReturnsThePreviousValue) {
    const std::uint8_t byte = 0x5A;
    for (std::uint32_t previous : {0u, 1u, 0xCBF43926u, 0xFFFFFFFFu}) {
        // With no bytes between them, the complement on the way in and the one on the way out
        // cancel. The null case also requires that the pointer is not read at length 0.
        EXPECT_EQ(Compute(&byte, 0, previous), previous);
        EXPECT_EQ(Compute(nullptr, 0, previous), previous);
    }
}

// Lengths around the 8-byte step of the tables and the 16- and 64-byte blocks of the hardware
// paths, starting at every offset of a 16-byte window so that no path relies on alignment.
TEST_P(CrcPathTest, EveryShortLengthAndOffsetMatchesTheBitwiseDefinition) {
    const auto bytes = RandomBytes(300, 7);
    for (std::size_t offset = 0; offset < 16; ++offset) {
        // The longest case, offset 15 with length 200, ends at byte 215 and so stays inside the
        // 300 bytes.
        for (std::size_t length = 0; length + offset <= 16 + 200 && length <= 200; ++length) {
            for (std::uint32_t previous : {0u, 0x89ABCDEFu}) {
                ASSERT_EQ(Compute(bytes.data() + offset, length, previous),
                          Reference(bytes.data() + offset, length, previous))
                    << "offset " << offset << " length " << length << " previous " << previous;
            }
        }
    }
}

TEST_P(CrcPathTest, ChainingAtEverySplitEqualsOneCall) {
    const auto bytes = RandomBytes(257, 11);
    const std::uint32_t whole = Compute(bytes.data(), bytes.size());
    ASSERT_EQ(whole, Reference(bytes.data(), bytes.size()));
    // Splits 0 and 257 are included, so an empty first or last part must also leave the chain
    // intact.
    for (std::size_t split = 0; split <= bytes.size(); ++split) {
        const std::uint32_t first = Compute(bytes.data(), split);
        EXPECT_EQ(Compute(bytes.data() + split, bytes.size() - split, first), whole) << "split " << split;
    }
}

TEST_P(CrcPathTest, LargeRandomBuffersAtEveryMisalignmentMatchTheBitwiseDefinition) {
    // The 64 spare bytes make room for the offsets: 33 + 65536 = 65569 of 65600 bytes.
    const auto bytes = RandomBytes((1u << 16) + 64, 13);
    std::mt19937 generator(17);
    // Chosen around block edges: 65 is one byte past a 64-byte block, 127 and 128 lie just before
    // and at two blocks, and 4099 leaves a tail of three bytes.
    for (std::size_t length : {65u, 127u, 128u, 1000u, 4096u, 4099u, 65536u}) {
        for (std::size_t offset : {0u, 1u, 3u, 5u, 8u, 15u, 33u}) {
            const std::uint32_t previous = generator();
            EXPECT_EQ(Compute(bytes.data() + offset, length, previous), Reference(bytes.data() + offset, length, previous))
                << "length " << length << " offset " << offset;
        }
    }
}

// ext4 and VHDX keep the raw register: complementing on the way in and out gives it back.
TEST_P(CrcPathTest, RawRegisterConventionThroughComplements) {
    const auto bytes = RandomBytes(100, 19);
    const std::uint32_t seed = 0x12345678u;
    const std::uint32_t poly = ReflectedPolynomial(GetParam().kind);
    // Passing ~seed, here 0xEDCBA987, makes the register start at 0x12345678 once Compute has
    // complemented it; the outer complement undoes the final one.
    EXPECT_EQ(~Compute(bytes.data(), bytes.size(), ~seed), BitwiseRegister(poly, seed, bytes.data(), bytes.size()));
}

// The path's name becomes part of the test name, so names in AllCrcPaths must be unique and made
// of characters googletest accepts.
INSTANTIATE_TEST_SUITE_P(Checksums, CrcPathTest, ::testing::ValuesIn(AllCrcPaths()),
                         [](const auto& info) { return info.param.name; });

// The hardware paths against the portable tables on the same random data, sizes and offsets.
TEST(CrcHardwarePaths, AgreeWithTheTablePathsOnRandomData) {
    const bool fold = core::detail::CpuHasCarrylessMultiply();
    const bool sse42 = core::detail::CpuHasCrc32cInstruction();
    if (!fold && !sse42) GTEST_SKIP() << "this processor has neither PCLMULQDQ nor SSE4.2";
    const auto bytes = RandomBytes((1u << 20) + 64, 23);
    std::mt19937 generator(29);
    for (int round = 0; round < 200; ++round) {
        // The first 100 rounds use lengths 0 to 599, where block edges and tails dominate; the
        // rest go up to 2^20 - 1. With an offset of at most 63 the end stays within the 2^20 + 64
        // bytes.
        const std::size_t length = generator() % (round < 100 ? 600u : (1u << 20));
        const std::size_t offset = generator() % 64;
        // Every third round starts a fresh CRC; the others continue from an arbitrary earlier
        // value.
        const std::uint32_t previous = round % 3 == 0 ? 0u : generator();
        const std::uint8_t* data = bytes.data() + offset;
        if (fold) {
            ASSERT_EQ(core::detail::Crc32ByCarrylessMultiply(data, length, previous),
                      core::detail::Crc32ByTables(data, length, previous))
                << "length " << length << " offset " << offset;
        }
        if (sse42) {
            ASSERT_EQ(core::detail::Crc32cByInstruction(data, length, previous),
                      core::detail::Crc32cByTables(data, length, previous))
                << "length " << length << " offset " << offset;
        }
    }
}

// Table 0 is the byte table; table k is the register after byte i and k zero bytes.
TEST(Crc32TableSlicing8, EveryTableAdvancesByOneMoreZeroByte) {
    for (std::uint32_t poly : {0xEDB88320u, 0x82F63B78u}) {
        const auto tables = core::Crc32TableSlicing8(poly);
        for (std::size_t k = 0; k < 8; ++k) {
            for (std::uint32_t i = 0; i < 256; ++i) {
                // The remaining seven elements are zero-initialised, so passing k + 1 bytes feeds
                // i followed by k zeros: for k = 2 that is i, 0, 0.
                std::uint8_t message[8] = {static_cast<std::uint8_t>(i)};
                ASSERT_EQ(tables[k * 256 + i], BitwiseRegister(poly, 0, message, k + 1))
                    << "poly " << poly << " table " << k << " entry " << i;
            }
        }
    }
    // Literal entries for byte 1 would expose a mistake that the tables and BitwiseRegister had in
    // common.
    EXPECT_EQ(core::Crc32TableSlicing8(0xEDB88320u)[1], 0x77073096u);
    EXPECT_EQ(core::Crc32TableSlicing8(0x82F63B78u)[1], 0xF26B8303u);
}

// exFAT boot checksum --------------------------------------------------------------------------

std::uint32_t ExfatChecksumSkipping(std::vector<std::uint8_t> region, std::uint32_t bytesPerSector,
                                    std::size_t position) {
    // The region is taken by value, so the flip never reaches the caller's copy. XOR with a
    // nonzero constant is certain to change the byte.
    region[position] ^= 0xA5;
    return core::ExfatBootChecksum(region.data(), bytesPerSector);
}

// Positions to flip: the whole main boot sector head, the last bytes of each sector and a spread
// through the rest of the 11 sectors.
std::vector<std::size_t> SamplePositions(std::uint32_t bytesPerSector) {
    std::vector<std::size_t> positions;
    // This range takes in the skipped bytes 106, 107 and 112 along with their neighbours, which
    // must count.
    for (std::size_t i = 0; i < 128; ++i) positions.push_back(i);
    for (std::size_t sector = 0; sector < 11; ++sector) {
        positions.push_back(sector * bytesPerSector + bytesPerSector - 1);
        // In a 512-byte sector this is the byte just before the last one; in a 4096-byte sector it
        // lies well inside.
        positions.push_back(sector * bytesPerSector + 510);
    }
    std::mt19937 generator(31);
    // The modulus keeps positions inside the 11 covered sectors. Repeats do no harm, because each
    // flip starts from the unchanged region.
    for (int i = 0; i < 64; ++i) positions.push_back(generator() % (11u * bytesPerSector));
    return positions;
}

void ExpectOnlyVolumeFlagsAndPercentInUseAreSkipped(const std::vector<std::uint8_t>& region,
                                                    std::uint32_t bytesPerSector) {
    const std::uint32_t original = core::ExfatBootChecksum(region.data(), bytesPerSector);
    for (std::size_t position : SamplePositions(bytesPerSector)) {
        // Positions count from the start of the region, so only the first sector has skipped
        // bytes: with 512-byte sectors, byte 618 is offset 106 of the second sector and still
        // counts.
        const bool skipped = position == 106 || position == 107 || position == 112;
        const std::uint32_t changed = ExfatChecksumSkipping(region, bytesPerSector, position);
        if (skipped) {
            EXPECT_EQ(changed, original) << "byte " << position << " must not count";
        } else {
            // A single changed byte cannot cancel out: the checksum rotates and adds, and both
            // steps are reversible, so the difference lasts to the end.
            EXPECT_NE(changed, original) << "byte " << position << " must count";
        }
    }
}

// A known value, so the Windows build checks Adler-32 too; the native build also compares it with
// zlib's.
TEST(Adler32, KnownValueAndChaining) {
    const std::string text = "Wikipedia";
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    EXPECT_EQ(core::Adler32(bytes, text.size()), 0x11E60398u);
    // The sum of the first four bytes is handed on as the starting value for the other five.
    EXPECT_EQ(core::Adler32(bytes + 4, text.size() - 4, core::Adler32(bytes, 4)), 0x11E60398u);
    // Adler-32 starts at 1, so empty input gives 1 rather than the 0 a CRC would give.
    EXPECT_EQ(core::Adler32(bytes, 0), 1u);
}

TEST(ExfatBootChecksum, SkipsVolumeFlagsAndPercentInUseOnly) {
    ExpectOnlyVolumeFlagsAndPercentInUseAreSkipped(RandomBytes(11 * 512, 37), 512);
}

TEST(ExfatBootChecksum, CoversExactlyElevenSectors) {
    auto region = RandomBytes(12 * 512, 41);
    // The covered sectors end at byte 11 * 512 = 5632, the one flipped next. If it counted, the
    // sum would depend on the sector that stores it.
    const std::uint32_t before = core::ExfatBootChecksum(region.data(), 512);
    region[11 * 512] ^= 0xFF;  // the checksum sector itself
    EXPECT_EQ(core::ExfatBootChecksum(region.data(), 512), before);
}

struct ExfatFixture {
    const wchar_t* name;
    std::uint32_t bytesPerSector;
};

// Lets googletest print the sector size for a failing parameter. It has to stay in the namespace
// of ExfatFixture to be found.
std::ostream& operator<<(std::ostream& out, const ExfatFixture& f) {
    return out << f.bytesPerSector;
}

class ExfatBootFixture : public ::testing::TestWithParam<ExfatFixture> {};

TEST_P(ExfatBootFixture, MatchesTheChecksumSectorWrittenByMkfs) {
    const ExfatFixture& fixture = GetParam();
    const auto region = ReadFixture(fixture.name);
    if (region.empty()) {
        VELMORA_SKIP_OR_FAIL(std::string("fixture missing: run tests/fixtures/gen/exfat_boot.sh (needs mkfs.exfat "
                                         "from exfatprogs") +
                             (fixture.bytesPerSector == 4096 ? " and a loop device" : "") + ")");
    }
    const std::uint32_t bps = fixture.bytesPerSector;
    // These two must be assertions that stop the test: the loop below indexes up to 12 * bps, and
    // a wrong sector size would make every later comparison meaningless.
    ASSERT_EQ(region.size(), 12u * bps);
    // Byte 108 holds the sector size as a power of two: 9 gives 512 and 12 gives 4096.
    ASSERT_EQ(std::uint32_t{1} << region[108], bps) << "BytesPerSectorShift";
    const std::uint32_t checksum = core::ExfatBootChecksum(region.data(), bps);
    // The twelfth sector repeats the 32-bit sum over its whole length, 128 times in 512 bytes, and
    // every copy has to match.
    for (std::uint32_t offset = 11 * bps; offset < 12 * bps; offset += 4) {
        // Assembled byte by byte as little-endian, so the result does not depend on the host's
        // byte order or on alignment.
        const std::uint32_t stored = static_cast<std::uint32_t>(region[offset]) |
                                     static_cast<std::uint32_t>(region[offset + 1]) << 8 |
                                     static_cast<std::uint32_t>(region[offset + 2]) << 16 |
                                     static_cast<std::uint32_t>(region[offset + 3]) << 24;
        ASSERT_EQ(checksum, stored) << "checksum sector offset " << offset;
    }
    ExpectOnlyVolumeFlagsAndPercentInUseAreSkipped(region, bps);
}

INSTANTIATE_TEST_SUITE_P(Checksums, ExfatBootFixture,
                         ::testing::Values(ExfatFixture{L"exfat_boot_512.bin", 512},
                                           ExfatFixture{L"exfat_boot_512_c32k.bin", 512},
                                           ExfatFixture{L"exfat_boot_4096.bin", 4096}),
                         [](const auto& info) {
                             // Names go by position, so they must be kept in step with the list
                             // above. A fourth fixture would also be called Sector4096, and
                             // googletest rejects duplicate names.
                             return info.index == 0 ? std::string("Sector512")
                                    : info.index == 1 ? std::string("Sector512Cluster32K")
                                                      : std::string("Sector4096");
                         });

}  // namespace
}  // namespace velmora::test
