#pragma once
// LZMA decoding of a short stream held whole in memory: what a 7z archive writes its header as.
// The decoder is the format's range decoder with adaptive bit models; the output it has made so
// far is its dictionary, so nothing but the output and the literal models is allocated.
#include <cstdint>
#include <vector>

#include "engine/base/byte_view.h"

namespace velmora::engine::formats {

inline constexpr std::uint64_t kLzmaPropertiesSize = 5;

// Decodes the first `size` bytes of `packed`, coded with the five property bytes `properties` (the
// lc/lp/pb byte, then the dictionary size). False, with `out` empty, when the properties are not
// the format's (lc + lp above 8 is refused, as no writer of headers uses it), the data does not
// make that many bytes (a distance back past the start, an end marker before them, the input
// running out) or `size` exceeds `limit`.
[[nodiscard]] bool DecodeLzma(ByteView properties, ByteView packed, std::uint64_t size, std::uint64_t limit,
                              std::vector<std::uint8_t>& out);

}  // namespace velmora::engine::formats
