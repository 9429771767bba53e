#pragma once
// LZNT1, the compression of NTFS compression units: 4096-byte chunks, each stored or compressed.
#include <cstdint>

namespace velmora::engine::fs::ntfs {

// Decodes one compression unit from `input` into `output` (the unit's size). Bytes not produced
// are zero. Damaged data never fails: decoding stops at the first invalid token and the rest of
// the unit stays zero. Returns the number of bytes up to the last one produced.
std::uint64_t DecodeLznt1Unit(const std::uint8_t* input, std::uint64_t inputLength, std::uint8_t* output,
                              std::uint64_t outputLength);

}  // namespace velmora::engine::fs::ntfs
