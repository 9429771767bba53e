// FLAC's frame CRC-16 run up to the next zero of the register: the strided run must stop at the
// same byte, with the same register, as the plain byte-by-byte CRC on every length, start
// alignment and starting register, zeros planted at every position within and across strides.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "engine/formats/audio/flac_frame_scanner.h"

namespace velmora::test::audio {
namespace flac_crc_test {

using engine::formats::audio::FlacCrc16;
using engine::formats::audio::FlacCrc16UntilZero;

struct CrcRun {
    std::uint64_t taken = 0;
    std::uint16_t crc = 0;
};

using Bytes = std::vector<std::uint8_t>;

// The register after `prefix` is FlacCrc16 of it; after each further byte it is FlacCrc16 of all
// the bytes so far.
CrcRun PlainRun(const Bytes& prefix, const std::uint8_t* bytes, std::uint64_t length) {
    Bytes joined = prefix;
    for (std::uint64_t i = 0; i < length; ++i) {
        joined.push_back(bytes[i]);
        if (FlacCrc16(joined.data(), joined.size()) == 0) return {i + 1, 0};
    }
    return {length, FlacCrc16(joined.data(), joined.size())};
}

CrcRun StridedRun(const Bytes& prefix, const std::uint8_t* bytes, std::uint64_t length) {
    std::uint16_t crc = FlacCrc16(prefix.data(), prefix.size());
    const std::uint64_t taken = FlacCrc16UntilZero(crc, bytes, length);
    return {taken, crc};
}

Bytes RandomBytes(std::mt19937& random, std::size_t count) {
    Bytes out(count);
    for (auto& b : out) b = static_cast<std::uint8_t>(random());
    return out;
}

TEST(FlacCrcUntilZeroTest, RandomBytesMatchThePlainCrcOnEveryLengthAndAlignment) {
    std::mt19937 random(7);
    for (int round = 0; round < 100; ++round) {
        const Bytes prefix = RandomBytes(random, 1 + round % 9);
        const Bytes buffer = RandomBytes(random, 72);
        for (std::uint64_t align = 0; align < 8; ++align) {
            for (std::uint64_t length = 0; length + align <= 64; ++length) {
                const CrcRun plain = PlainRun(prefix, buffer.data() + align, length);
                const CrcRun strided = StridedRun(prefix, buffer.data() + align, length);
                const std::string what = "round " + std::to_string(round) + " align " + std::to_string(align) +
                                         " length " + std::to_string(length);
                ASSERT_EQ(strided.taken, plain.taken) << what;
                ASSERT_EQ(strided.crc, plain.crc) << what;
            }
        }
    }
}

// The register becomes zero after the two bytes that equal the register before them: planted so
// that it is zero right after byte `zeroAt` of the run (the first byte's partner ends the prefix).
TEST(FlacCrcUntilZeroTest, StopsRightAfterAZeroPlantedAtEveryPosition) {
    std::mt19937 random(11);
    for (std::uint64_t zeroAt = 1; zeroAt <= 24; ++zeroAt) {
        for (std::uint64_t align = 0; align < 4; ++align) {
            Bytes joined = RandomBytes(random, 8 + align + 40);
            const std::size_t runStart = 8 + align;
            const std::size_t pair = runStart + zeroAt - 2;
            const std::uint16_t before = FlacCrc16(joined.data(), pair);
            joined[pair] = static_cast<std::uint8_t>(before >> 8);
            joined[pair + 1] = static_cast<std::uint8_t>(before & 0xFF);
            ASSERT_EQ(FlacCrc16(joined.data(), pair + 2), 0);
            const Bytes prefix(joined.begin(), joined.begin() + static_cast<std::ptrdiff_t>(runStart));
            const CrcRun plain = PlainRun(prefix, joined.data() + runStart, 40);
            const CrcRun strided = StridedRun(prefix, joined.data() + runStart, 40);
            // A zero may come earlier by chance; the plain run says where.
            EXPECT_LE(plain.taken, zeroAt) << "zero at " << zeroAt << " align " << align;
            EXPECT_EQ(strided.taken, plain.taken) << "zero at " << zeroAt << " align " << align;
            EXPECT_EQ(strided.crc, 0) << "zero at " << zeroAt << " align " << align;
        }
    }
}

}  // namespace flac_crc_test
}  // namespace velmora::test::audio
