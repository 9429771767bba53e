#pragma once
// The header analysis of a portable-executable image (MZ stub, COFF header, optional header,
// section table): where the image's own data ends as far as the headers tell, which structures
// lie beyond the sections, and how plausible the whole looks.
#include <cstdint>
#include <string>
#include <vector>

namespace velmora::engine::formats::misc {

inline constexpr std::uint64_t kPeMaxEnd = 0x100000000ull;  // 4 GiB: every end and offset
inline constexpr std::uint64_t kPeHeaderLimit = 16384;

struct PeSection {
    std::uint32_t virtualAddress = 0;
    std::uint32_t virtualSize = 0;
    std::uint32_t rawOffset = 0;
    std::uint32_t rawSize = 0;
};

struct PeLayout {
    std::uint32_t headerSize = 0;
    std::uint32_t fileAlignment = 0;
    std::vector<PeSection> sections;
    std::uint32_t resourceRva = 0;
    std::uint32_t resourceSize = 0;
    std::uint32_t certificateOffset = 0;
    std::uint32_t certificateSize = 0;
    std::uint32_t debugRva = 0;
    std::uint32_t debugSize = 0;
    std::uint32_t symbolTableOffset = 0;
    std::uint32_t symbolCount = 0;
    std::uint64_t end = 0;
    bool certificateLast = false;
    std::uint8_t score = 0;
    std::string extension;

    // The file offset of an RVA through the first section whose raw data holds it; false when
    // no section does.
    [[nodiscard]] bool MapRva(std::uint32_t rva, std::uint64_t& offset) const;
    // Raw bytes from `offset` to the end of the first section whose raw data holds it; 0 if none.
    [[nodiscard]] std::uint64_t RawBytesLeft(std::uint64_t offset) const;
    // True when some section's raw data holds the offset.
    [[nodiscard]] bool InSection(std::uint64_t offset) const { return RawBytesLeft(offset) != 0; }
};

namespace PeHeaders {
inline constexpr std::uint8_t kComplete = 0;
inline constexpr std::uint8_t kNeedMore = 1;
inline constexpr std::uint8_t kNotImage = 2;
}  // namespace PeHeaders

// Reads only within `length`; a field whose bytes are missing reads as 0.
[[nodiscard]] std::uint8_t ParsePeHeaders(const std::uint8_t* data, std::uint64_t length, PeLayout& out);

}  // namespace velmora::engine::formats::misc
