// FLAC's bit reader: a unary code read the rest of a byte at a time counts the same zeros, ends
// at the same bit and runs out at the same point as reading one bit after another.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "engine/formats/audio/flac_frame_scanner.h"

namespace velmora::test::audio {
namespace flac_bit_reader_test {

using engine::formats::audio::FlacBitReader;

struct UnaryRead {
    std::uint64_t zeros = 0;
    std::uint64_t position = 0;
    bool exhausted = false;
};

UnaryRead BitByBit(const std::vector<std::uint8_t>& bytes, std::uint64_t bitLength, std::uint64_t start) {
    UnaryRead out{0, start, false};
    while (true) {
        if (out.position >= bitLength) return {out.zeros, bitLength, true};
        const bool one = ((bytes[out.position >> 3] >> (7 - (out.position & 7))) & 1u) != 0;
        ++out.position;
        if (one) return out;
        ++out.zeros;
    }
}

// Sparse ones make long runs across byte edges; dense ones make short codes inside a byte.
TEST(FlacBitReaderTest, UnaryCodesMatchABitByBitReadFromEveryStartBit) {
    std::mt19937 random(3);
    for (const unsigned onePerMille : {0u, 5u, 60u, 400u, 900u}) {
        std::vector<std::uint8_t> bytes(24);
        for (auto& b : bytes) {
            b = 0;
            for (int bit = 0; bit < 8; ++bit) {
                if (random() % 1000 < onePerMille) b = static_cast<std::uint8_t>(b | (1u << bit));
            }
        }
        for (const std::uint64_t bitLength : {0ull, 13ull, 64ull, 192ull}) {
            for (std::uint64_t start = 0; start <= bitLength; ++start) {
                FlacBitReader r;
                r.bytes = bytes.data();
                r.bitLength = bitLength;
                r.position = start;
                const std::uint64_t zeros = r.ReadUnary();
                const UnaryRead want = BitByBit(bytes, bitLength, start);
                const std::string what = "ones " + std::to_string(onePerMille) + " length " +
                                         std::to_string(bitLength) + " start " + std::to_string(start);
                EXPECT_EQ(zeros, want.zeros) << what;
                EXPECT_EQ(r.position, want.position) << what;
                EXPECT_EQ(r.exhausted, want.exhausted) << what;
            }
        }
    }
}

}  // namespace flac_bit_reader_test
}  // namespace velmora::test::audio
