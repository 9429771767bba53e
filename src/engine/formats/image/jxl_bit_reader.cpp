/*
 * Walks the start of a bare JPEG XL codestream bit by bit and accepts it only if the fields it
 * checks hold permitted values. The functions share one reader whose position only moves forward,
 * so each field must be read or skipped in coded order, even when its value is not needed. Running
 * past the end is remembered in the reader and further reads yield zeros, which can look like
 * valid fields. For that reason the helpers may read on without testing each call, and the overrun
 * flag is tested before a header is accepted.
 */
#include "engine/formats/image/jxl_bit_reader.h"

namespace velmora::engine::formats::image {
namespace {

// The 30-bit form of a side can state more than a billion, so this bound does real filtering. It
// also keeps products of the two sides far inside 64 bits.
constexpr std::uint64_t kMaxSide = 262144;
// Aspect ratios of the SizeHeader, numerator and denominator, for ratio codes 1..7.
constexpr std::uint32_t kRatios[7][2] = {{1, 1}, {12, 10}, {4, 3}, {3, 2}, {16, 9}, {5, 4}, {2, 1}};

// Yields 0, 1, 2..17 or 18..81 by selector: selector 2 followed by four bits holding 8 gives 10.
// Callers must still reject the values they do not know.
std::uint32_t ReadEnum(JxlBitReader& r) { return r.ReadU32({0, 0}, {1, 0}, {2, 4}, {18, 6}); }

// The values are not checked, but their 19 to 21 bits each must be consumed or every later field
// would be read from the wrong place.
void SkipCustomXy(JxlBitReader& r) {
    for (int k = 0; k < 2; ++k) r.ReadU32({0, 19}, {524288, 19}, {1048576, 20}, {2097152, 21});
}

void SkipPreviewHeader(JxlBitReader& r) {
    const bool div8 = r.ReadBits(1) != 0;
    const auto side = [&] {
        if (div8) {
            r.ReadU32({16, 0}, {32, 0}, {1, 5}, {33, 9});
        } else {
            r.ReadU32({1, 6}, {65, 8}, {321, 10}, {1345, 12});
        }
    };
    side();
    // A non-zero ratio code stands in for the second side, so no further bits follow it.
    if (r.ReadBits(3) == 0) side();
}

void SkipAnimationHeader(JxlBitReader& r) {
    r.ReadU32({100, 0}, {1000, 0}, {1, 10}, {1, 30});
    r.ReadU32({1, 0}, {1001, 0}, {1, 8}, {1, 10});
    r.ReadU32({0, 0}, {0, 3}, {0, 16}, {0, 32});
    r.ReadBits(1);
}

bool ReadExtraChannel(JxlBitReader& r) {
    if (r.ReadBits(1) != 0) return true;  // all default: an 8-bit alpha channel
    const std::uint32_t type = ReadEnum(r);
    // ReadEnum can return up to 81; only 0..6, 15 and 16 pass.
    if (type > 6 && type != 15 && type != 16) return false;
    if (!r.ReadBitDepth()) return false;
    r.ReadU32({0, 0}, {3, 0}, {4, 0}, {1, 3});  // dim_shift
    const std::uint32_t nameLength = r.ReadU32({0, 0}, {0, 4}, {16, 5}, {48, 10});
    // The longest coded form reaches 48 + 1023 = 1071, so the limit also bounds the loop below.
    if (nameLength > 256) return false;
    for (std::uint32_t i = 0; i < nameLength; ++i) r.ReadBits(8);
    switch (type) {
        case 0: r.ReadBits(1); break;  // alpha_associated
        case 2:
            for (int k = 0; k < 4; ++k) {
                if (!r.ReadFiniteF16()) return false;  // spot colour
            }
            break;
        case 5: r.ReadU32({1, 0}, {0, 2}, {3, 4}, {19, 8}); break;  // CFA channel
        default: break;
    }
    // Zeros returned after an overrun can pass the tests above, so the flag decides.
    return !r.Overrun();
}

// ColourEncoding; `wantIcc` reports whether an ICC profile follows the header.
bool ReadColourEncoding(JxlBitReader& r, bool& wantIcc) {
    wantIcc = false;
    if (r.ReadBits(1) != 0) return true;
    wantIcc = r.ReadBits(1) != 0;
    const std::uint32_t space = ReadEnum(r);
    if (space > 3) return false;
    // With an ICC profile the remaining colour fields are absent, and reading them would consume
    // bits of what follows.
    if (wantIcc) return true;
    constexpr std::uint32_t kXyb = 2;
    constexpr std::uint32_t kGrey = 1;
    constexpr std::uint32_t kCustom = 2;
    // XYB carries neither white point nor primaries; grey carries a white point but no primaries,
    // hence the two separate conditions.
    if (space != kXyb) {
        const std::uint32_t white = ReadEnum(r);
        if (white != 1 && white != 2 && white != 10 && white != 11) return false;
        if (white == kCustom) SkipCustomXy(r);
    }
    if (space != kXyb && space != kGrey) {
        const std::uint32_t primaries = ReadEnum(r);
        if (primaries != 1 && primaries != 2 && primaries != 9 && primaries != 11) return false;
        if (primaries == kCustom) {
            for (int k = 0; k < 3; ++k) SkipCustomXy(r);
        }
    }
    if (r.ReadBits(1) != 0) {
        if (r.ReadBits(24) == 0) return false;  // gamma
    } else {
        const std::uint32_t transfer = ReadEnum(r);
        if (transfer != 1 && transfer != 2 && transfer != 8 && transfer != 13 && transfer != 16 && transfer != 17 &&
            transfer != 18) {
            return false;
        }
    }
    return ReadEnum(r) <= 3;  // rendering intent
}

bool ReadToneMapping(JxlBitReader& r) {
    if (r.ReadBits(1) != 0) return true;
    if (!r.ReadFiniteF16() || !r.ReadFiniteF16()) return false;  // intensity target, min nits
    r.ReadBits(1);                                                 // relative to max display
    return r.ReadFiniteF16();                                      // linear below
}

bool ReadFullMetadata(JxlBitReader& r) {
    const bool extraFields = r.ReadBits(1) != 0;
    // This one flag governs two places: the group here and the tone mapping that comes after the
    // colour encoding.
    if (extraFields) {
        r.ReadBits(3);  // orientation
        if (r.ReadBits(1) != 0) {
            std::uint64_t height = 0;
            std::uint64_t width = 0;
            if (!r.ReadSizeHeader(height, width)) return false;
        }
        if (r.ReadBits(1) != 0) SkipPreviewHeader(r);
        if (r.ReadBits(1) != 0) SkipAnimationHeader(r);
    }
    if (!r.ReadBitDepth()) return false;
    r.ReadBits(1);  // modular 16-bit buffers
    const std::uint32_t extraChannels = r.ReadU32({0, 0}, {1, 0}, {2, 4}, {1, 12});
    // The coded count can reach 4096; more than 8 is treated as a sign of random data.
    if (extraChannels > 8) return false;
    for (std::uint32_t i = 0; i < extraChannels; ++i) {
        if (!ReadExtraChannel(r)) return false;
    }
    r.ReadBits(1);  // xyb_encoded
    bool wantIcc = false;
    if (!ReadColourEncoding(r, wantIcc)) return false;
    if (extraFields && !ReadToneMapping(r)) return false;
    // Extension contents are not parsed, so anything but zero here ends in rejection.
    if (r.ReadBits(2) != 0) return false;  // extensions
    if (r.Overrun()) return false;
    // The profile's data comes next instead of padding, so the check stops here.
    if (wantIcc) return true;
    r.ReadBits(1);  // default_m
    return r.ZeroToByteBoundary() && !r.Overrun();
}

}  // namespace

std::uint32_t JxlBitReader::ReadBits(std::uint32_t n) {
    if (n == 0) return 0;
    // Moving to the end makes the failure permanent: a later, shorter read cannot succeed on
    // leftover bits.
    if (overrun_ || n > 32 || position_ + n > size_ * 8) {
        overrun_ = true;
        position_ = size_ * 8;
        return 0;
    }
    std::uint64_t value = 0;
    for (std::uint32_t i = 0; i < n; ++i, ++position_) {
        // The first bit read becomes the lowest bit of the result: from byte 0x0A, two reads of
        // two bits each give 2 and 2.
        const std::uint64_t bit = (data_[position_ / 8] >> (position_ % 8)) & 1;
        value |= bit << i;
    }
    return static_cast<std::uint32_t>(value);
}

std::uint32_t JxlBitReader::ReadU32(JxlDistribution d0, JxlDistribution d1, JxlDistribution d2, JxlDistribution d3) {
    const JxlDistribution d[4] = {d0, d1, d2, d3};
    // After an overrun the selector reads as 0, so the result is the offset of `d0`, often a valid
    // value.
    const JxlDistribution& chosen = d[ReadBits(2)];
    return chosen.offset + ReadBits(chosen.bits);
}

bool JxlBitReader::ReadSizeHeader(std::uint64_t& height, std::uint64_t& width) {
    const bool small = ReadBits(1) != 0;
    const auto side = [&]() -> std::uint64_t {
        if (small) return (std::uint64_t{ReadBits(5)} + 1) * 8;
        return ReadU32({1, 9}, {1, 13}, {1, 18}, {1, 30});
    };
    height = side();
    const std::uint32_t ratio = ReadBits(3);
    // The division rounds down: a small height of 256 with ratio code 5 gives 256 * 16 / 9 = 455.
    // Code 0 means the width is coded like the height.
    width = ratio != 0 ? height * kRatios[ratio - 1][0] / kRatios[ratio - 1][1] : side();
    return !overrun_ && height != 0 && width != 0 && height <= kMaxSide && width <= kMaxSide;
}

bool JxlBitReader::ReadBitDepth() {
    if (ReadBits(1) == 0) {
        const std::uint32_t bits = ReadU32({8, 0}, {10, 0}, {12, 0}, {1, 6});
        return bits >= 1 && bits <= 31;
    }
    const std::uint32_t bits = ReadU32({32, 0}, {16, 0}, {24, 0}, {1, 6});
    const std::uint32_t exponent = ReadBits(4) + 1;
    // The exponent width must leave room in the sample: 16 bits with a stored exponent field of 4
    // means 5 exponent bits and passes.
    return bits >= 2 && bits <= 32 && exponent >= 2 && exponent <= 8 && exponent < bits;
}

bool JxlBitReader::ReadFiniteF16() {
    const std::uint32_t half = ReadBits(16);
    // Bits 10..14 are the exponent: 0x3C00 gives 15 and passes, 0x7C00 gives 31 and fails.
    return ((half >> 10) & 0x1F) != 0x1F;
}

bool JxlBitReader::ZeroToByteBoundary() {
    // The outer remainder turns a full 8 into 0: position 13 needs 3 bits, position 16 none.
    const std::uint32_t pad = static_cast<std::uint32_t>((8 - position_ % 8) % 8);
    return ReadBits(pad) == 0;
}

bool CheckJxlCodestreamHeader(const std::uint8_t* data, std::uint64_t size) {
    JxlBitReader r(data, size);
    std::uint64_t height = 0;
    std::uint64_t width = 0;
    if (!r.ReadSizeHeader(height, width)) return false;
    if (r.ReadBits(1) == 0) return ReadFullMetadata(r);
    // All-default metadata: default_m, zero padding, then the first frame header.
    r.ReadBits(1);
    // At least one byte must remain after the padding, because the frame header begins there.
    if (!r.ZeroToByteBoundary() || r.Overrun() || r.BitPosition() / 8 >= r.Size()) return false;
    if (r.ReadBits(1) != 0) {
        if (r.ReadBits(1) != 0 || !r.ZeroToByteBoundary()) return false;
    }
    return !r.Overrun();
}

}  // namespace velmora::engine::formats::image
