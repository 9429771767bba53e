#pragma once
// Bit-level reading of JPEG XL codestream headers (ISO/IEC 18181-1): bits least significant first
// within each byte, the standard's U32 coding, SizeHeader and BitDepth. A bare codestream has no
// length and no end marker, so its header is checked field by field before two bytes FF 0A are
// taken for a picture.
#include <cstdint>

namespace velmora::engine::formats::image {

// One U32 distribution: the value is `offset` plus `bits` further bits.
struct JxlDistribution {
    std::uint32_t offset = 0;
    std::uint32_t bits = 0;
};

class JxlBitReader {
public:
    JxlBitReader(const std::uint8_t* data, std::uint64_t size) : data_(data), size_(size) {}

    // The next `n` (at most 32) bits; 0 and the overrun flag once they run past the end.
    std::uint32_t ReadBits(std::uint32_t n);
    std::uint32_t ReadU32(JxlDistribution d0, JxlDistribution d1, JxlDistribution d2, JxlDistribution d3);
    // True without overrun and with both dimensions 1..262,144.
    bool ReadSizeHeader(std::uint64_t& height, std::uint64_t& width);
    bool ReadBitDepth();
    // False only for a half-precision infinity or NaN; an overrun is left to the caller.
    bool ReadFiniteF16();
    // The bits up to the next byte boundary are all zero.
    bool ZeroToByteBoundary();

    [[nodiscard]] bool Overrun() const { return overrun_; }
    [[nodiscard]] std::uint64_t BitPosition() const { return position_; }
    [[nodiscard]] std::uint64_t Size() const { return size_; }

private:
    const std::uint8_t* data_;
    std::uint64_t size_;
    std::uint64_t position_ = 0;
    bool overrun_ = false;
};

// The SizeHeader and ImageMetadata after the FF 0A of a bare codestream (`data` starts after
// them) are well formed.
[[nodiscard]] bool CheckJxlCodestreamHeader(const std::uint8_t* data, std::uint64_t size);

}  // namespace velmora::engine::formats::image
