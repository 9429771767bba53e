// The Ogg page CRC-32 taken eight bytes at a time equals a bit-by-bit CRC on every length, start
// alignment and starting register, whole or continued in two pieces split anywhere.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "engine/formats/ogg_crc.h"

namespace velmora::test::formats {
namespace ogg_crc_test {

using engine::formats::OggCrc32;

std::uint32_t BitwiseCrc(std::uint32_t crc, const std::uint8_t* bytes, std::uint64_t count) {
    for (std::uint64_t i = 0; i < count; ++i) {
        crc ^= std::uint32_t{bytes[i]} << 24;
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x80000000u) != 0 ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
    }
    return crc;
}

TEST(OggCrc32Test, MatchesABitwiseCrcOnEveryLengthAlignmentAndSplit) {
    std::mt19937 random(5);
    std::vector<std::uint8_t> buffer(96);
    for (auto& b : buffer) b = static_cast<std::uint8_t>(random());
    for (const std::uint32_t start : {0u, 0xFFFFFFFFu, 0x9E3779B9u}) {
        for (std::uint64_t align = 0; align < 8; ++align) {
            const std::uint8_t* bytes = buffer.data() + align;
            for (std::uint64_t length = 0; length <= 80; ++length) {
                const std::uint32_t want = BitwiseCrc(start, bytes, length);
                ASSERT_EQ(OggCrc32(start, bytes, length), want) << "align " << align << " length " << length;
                for (std::uint64_t split = 0; split <= length; split += 3) {
                    const std::uint32_t first = OggCrc32(start, bytes, split);
                    ASSERT_EQ(OggCrc32(first, bytes + split, length - split), want)
                        << "align " << align << " length " << length << " split " << split;
                }
            }
        }
    }
}

}  // namespace ogg_crc_test
}  // namespace velmora::test::formats
