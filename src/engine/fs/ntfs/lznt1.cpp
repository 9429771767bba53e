#include "engine/fs/ntfs/lznt1.h"

#include <algorithm>
#include <cstring>

namespace velmora::engine::fs::ntfs {
namespace {

constexpr std::uint64_t kChunk = 4096;
constexpr std::uint16_t kCompressedChunk = 0x8000;
constexpr std::uint16_t kSizeMask = 0x0FFF;

enum class ChunkEnd { Normal, StopUnit };

// Back-references split their 16 bits by the position in the chunk: 12 length bits up to
// position 16, one fewer each time the position doubles.
unsigned LengthBits(std::uint64_t position) {
    unsigned bits = 12;
    for (std::uint64_t p = position - 1; p >= 0x10; p >>= 1) --bits;
    return bits;
}

// Decodes tokens from `op` (the chunk's start) on; `op` ends past the last byte written.
ChunkEnd DecodeCompressedChunk(const std::uint8_t* in, std::uint64_t inLength, std::uint8_t* out,
                               std::uint64_t chunkEnd, std::uint64_t& op) {
    const std::uint64_t chunkStart = op;
    std::uint64_t ip = 0;
    while (ip < inLength && op < chunkEnd) {
        const std::uint8_t flags = in[ip++];
        for (int bit = 0; bit < 8 && ip < inLength && op < chunkEnd; ++bit) {
            if ((flags & (1u << bit)) == 0) {
                out[op++] = in[ip++];
                continue;
            }
            if (inLength - ip < 2) return ChunkEnd::StopUnit;
            const std::uint16_t token = static_cast<std::uint16_t>(in[ip] | (in[ip + 1] << 8));
            ip += 2;
            const std::uint64_t position = op - chunkStart;
            if (position == 0) return ChunkEnd::StopUnit;
            const unsigned lengthBits = LengthBits(position);
            const std::uint64_t length = (token & ((1u << lengthBits) - 1)) + 3u;
            const std::uint64_t displacement = (std::uint64_t{token} >> lengthBits) + 1;
            if (displacement > position) return ChunkEnd::StopUnit;
            const std::uint64_t copy = std::min(length, chunkEnd - op);
            // Byte by byte: an overlapping reference repeats what it has just written.
            for (std::uint64_t i = 0; i < copy; ++i, ++op) out[op] = out[op - displacement];
        }
    }
    return ChunkEnd::Normal;
}

}  // namespace

std::uint64_t DecodeLznt1Unit(const std::uint8_t* input, std::uint64_t inputLength, std::uint8_t* output,
                              std::uint64_t outputLength) {
    if (output == nullptr || outputLength == 0) return 0;
    std::memset(output, 0, outputLength);
    if (input == nullptr) return 0;
    std::uint64_t ip = 0;
    std::uint64_t op = 0;
    std::uint64_t produced = 0;
    while (op < outputLength && inputLength - ip >= 2) {
        const std::uint16_t header = static_cast<std::uint16_t>(input[ip] | (input[ip + 1] << 8));
        if (header == 0) break;
        ip += 2;
        const std::uint64_t stated = (header & kSizeMask) + 1u;
        const std::uint64_t present = std::min(stated, inputLength - ip);
        const std::uint64_t chunkEnd = std::min((op / kChunk + 1) * kChunk, outputLength);
        if ((header & kCompressedChunk) != 0) {
            std::uint64_t end = op;
            const ChunkEnd how = DecodeCompressedChunk(input + ip, present, output, chunkEnd, end);
            if (end > op) produced = end;
            if (how == ChunkEnd::StopUnit) break;
        } else {
            const std::uint64_t copy = std::min(present, chunkEnd - op);
            std::memcpy(output + op, input + ip, copy);
            if (copy != 0) produced = op + copy;
        }
        ip += present;
        if (stated > present) break;
        // The next chunk starts on the next 4096-byte boundary; a short chunk leaves zeros.
        op = chunkEnd;
    }
    return produced;
}

}  // namespace velmora::engine::fs::ntfs
