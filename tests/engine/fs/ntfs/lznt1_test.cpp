/*
 * Checks DecodeLznt1Unit in two ways: round trips through the test encoder, and hand-written
 * chunks whose damage or short length the encoder would not produce. The Decode helper supplies
 * the output buffer, so the tests can look at both the decoded bytes and what the decoder did with
 * the rest of the unit.
 */
#include "engine/fs/ntfs/lznt1.h"

#include <gtest/gtest.h>

#include <string>

#include "lznt1_encoder.h"
#include "support/fault_device.h"

namespace velmora::engine::fs::ntfs {
namespace lznt1_test {

using Bytes = std::vector<std::uint8_t>;

Bytes Text(std::size_t n) {
    const std::string line = "the quick brown fox jumps over the lazy dog 0123456789\n";
    Bytes out;
    while (out.size() < n) out.insert(out.end(), line.begin(), line.end());
    out.resize(n);
    return out;
}

Bytes Decode(const Bytes& input, std::size_t unit = 65536, std::uint64_t* produced = nullptr) {
    // The fill is neither 0 nor text, so a zero found later was written by the decoder and is not
    // left over from the buffer.
    Bytes out(unit, 0xEE);
    const std::uint64_t n = DecodeLznt1Unit(input.data(), input.size(), out.data(), out.size());
    if (produced) *produced = n;
    return out;
}

TEST(Lznt1, RoundTripsCompressibleIncompressibleAndShortData) {
    Bytes mixed = Text(20000);
    const Bytes noise = velmora::test::PatternBytes(0, 20000);
    mixed.insert(mixed.end(), noise.begin(), noise.end());
    // The tail of zeros brings the mix to 50000 bytes, so its last chunk is a partial one and
    // packed and stored chunks meet in one stream.
    mixed.resize(mixed.size() + 10000, 0);
    for (const Bytes& data : {Text(65536), mixed, Text(100), Bytes(65536, 0)}) {
        const Bytes encoded = test::EncodeLznt1(data);
        std::uint64_t produced = 0;
        Bytes decoded = Decode(encoded, 65536, &produced);
        EXPECT_EQ(produced, data.size());
        decoded.resize(data.size());
        EXPECT_EQ(decoded, data);
    }
}

TEST(Lznt1, OverlappingReferenceRepeatsBytes) {
    // Literal 'a', then a reference one byte back, 10 long.
    const Bytes chunk = {0x03 | 0x80, 0xB0, 0x02, 'a', 0x07, 0x00};
    Bytes out = Decode(chunk, 4096);
    // Token 0x0007 holds displacement 0 + 1 and length 7 + 3, so one literal and ten copies make
    // eleven letters. The twelfth byte must be zero.
    EXPECT_EQ(std::string(out.begin(), out.begin() + 12), std::string(11, 'a') + '\0');
}

TEST(Lznt1, DamageStopsTheUnitAndLeavesZeros) {
    const Bytes first = test::EncodeLznt1(Text(4096));
    struct Case {
        const char* what;
        Bytes second;  // the chunk after an intact first chunk: header, flags, tokens
        std::size_t keep;  // bytes of it decoded before the damage
    };
    // In the second case token 0x1000 has 12 length bits, so it points two bytes back when only
    // 'x' has been written.
    const Case cases[] = {
        {"first token a back-reference", {0x01, 0xB0, 0x01, 0x00, 0x00}, 0},
        {"displacement before the chunk", {0x03, 0xB0, 0x02, 'x', 0x00, 0x10}, 1},
        {"token cut short", {0x02, 0xB0, 0x02, 'x', 0x00}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes input = first;
        input.insert(input.end(), c.second.begin(), c.second.end());
        input.insert(input.end(), first.begin(), first.end());  // never reached
        const Bytes out = Decode(input, 3 * 4096);
        EXPECT_EQ(Bytes(out.begin(), out.begin() + 4096), Text(4096));
        // The text holds no zero bytes, so the count falls short if decoding resumes at the third
        // chunk or if the 0xEE fill is left in place.
        EXPECT_EQ(std::count(out.begin() + 4096 + static_cast<std::ptrdiff_t>(c.keep), out.end(), 0),
                  static_cast<std::ptrdiff_t>(2 * 4096 - c.keep));
    }
}

TEST(Lznt1, ShortChunksArePaddedAndTruncatedInputStops) {
    // Two stored chunks of 10 bytes: the second starts at 4096.
    Bytes input = {0x09, 0x30};
    for (int i = 0; i < 10; ++i) input.push_back(static_cast<std::uint8_t>('a' + i));
    input.insert(input.end(), {0x09, 0x30});
    for (int i = 0; i < 10; ++i) input.push_back(static_cast<std::uint8_t>('A' + i));
    Bytes out = Decode(input, 8192);
    EXPECT_EQ(out[9], 'j');
    EXPECT_EQ(out[10], 0);
    EXPECT_EQ(out[4096], 'A');
    EXPECT_EQ(out[4105], 'J');

    // A chunk stating more bytes than there are: what is there is used, nothing after.
    Bytes cut(input.begin(), input.begin() + 7);
    // Seven input bytes are a header promising ten and the five letters 'a' to 'e'.
    out = Decode(cut, 8192);
    EXPECT_EQ(out[4], 'e');
    EXPECT_EQ(out[5], 0);

    // A header of 0 ends the unit; a lone trailing byte is no header.
    Bytes ended = {0x09, 0x30, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 0x00, 0x00, 0x09, 0x30, 'z'};
    out = Decode(ended, 8192);
    // Had the zero header been skipped, the 'z' behind the next header would have landed here.
    EXPECT_EQ(out[4096], 0);
    EXPECT_EQ(DecodeLznt1Unit(ended.data(), 1, out.data(), out.size()), 0u);
}

}  // namespace
}  // namespace velmora::engine::fs::ntfs
