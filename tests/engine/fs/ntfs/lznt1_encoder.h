/*
 * Turns plain bytes into an LZNT1 stream for decoder tests. EncodeLznt1 cuts the input into pieces
 * of up to 4096 bytes, has EncodeLznt1Chunk pack each one, and puts a two-byte header before
 * whichever form it keeps, packed or raw. Matches never cross a piece, because the chunk coder
 * sees nothing outside its own. Empty input gives empty output.
 */
#pragma once
// A small LZNT1 encoder for tests (greedy longest match, chunks stored raw when they do not
// shrink), so decoder tests can state their data plainly. The volumes made by ntfs-3g check the
// decoder against an independent encoder.
#include <algorithm>
#include <cstdint>
#include <vector>

namespace velmora::engine::fs::ntfs::test {

inline std::vector<std::uint8_t> EncodeLznt1Chunk(const std::uint8_t* data, std::size_t n) {
    std::vector<std::uint8_t> out;
    std::size_t p = 0;
    while (p < n) {
        const std::size_t flagAt = out.size();
        out.push_back(0);
        for (int bit = 0; bit < 8 && p < n; ++bit) {
            unsigned lengthBits = 12;
            // The split of a 16-bit token depends on the position: 12 length bits up to p = 16, 11
            // at p = 17, 4 at p = 4095. A decoder has to derive the same split. At p = 0 the
            // wrapped q is never used, since p > 0 fails first.
            for (std::size_t q = p - 1; p > 0 && q >= 0x10; q >>= 1) --lengthBits;
            const std::size_t maxLength = (std::size_t{1} << lengthBits) - 1 + 3;
            const std::size_t maxDisplacement = std::size_t{1} << (16 - lengthBits);
            std::size_t bestLength = 0, bestDisplacement = 0;
            for (std::size_t d = 1; d <= std::min(p, maxDisplacement); ++d) {
                // l may grow past d, so a match can overlap the bytes it produces.
                std::size_t l = 0;
                while (l < maxLength && p + l < n && data[p + l - d] == data[p + l]) ++l;
                if (l > bestLength) bestLength = l, bestDisplacement = d;
            }
            if (bestLength >= 3) {
                const std::uint16_t token =
                    static_cast<std::uint16_t>(((bestDisplacement - 1) << lengthBits) | (bestLength - 3));
                out[flagAt] |= static_cast<std::uint8_t>(1u << bit);
                out.push_back(static_cast<std::uint8_t>(token));
                out.push_back(static_cast<std::uint8_t>(token >> 8));
                p += bestLength;
            } else {
                out.push_back(data[p++]);
            }
        }
    }
    return out;
}

inline std::vector<std::uint8_t> EncodeLznt1(const std::vector<std::uint8_t>& data) {
    std::vector<std::uint8_t> out;
    for (std::size_t at = 0; at < data.size(); at += 4096) {
        const std::size_t n = std::min<std::size_t>(4096, data.size() - at);
        std::vector<std::uint8_t> body = EncodeLznt1Chunk(data.data() + at, n);
        std::uint16_t header = 0x3000;
        if (body.size() < n) {
            header |= 0x8000;
        } else {
            body.assign(data.begin() + static_cast<std::ptrdiff_t>(at), data.begin() + static_cast<std::ptrdiff_t>(at + n));
        }
        // The size is stored less one, so 4096 raw bytes fit in 12 bits; ten raw bytes give
        // 0x3009.
        header |= static_cast<std::uint16_t>(body.size() - 1);
        out.push_back(static_cast<std::uint8_t>(header));
        out.push_back(static_cast<std::uint8_t>(header >> 8));
        out.insert(out.end(), body.begin(), body.end());
    }
    return out;
}

}  // namespace velmora::engine::fs::ntfs::test
