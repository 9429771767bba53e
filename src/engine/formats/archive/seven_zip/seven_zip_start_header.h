#pragma once
// The 32-byte start header of a 7z archive, which announces the archive's length: the next
// header lies at a stated offset after it, with a stated size and CRC-32. Shared by the 7z module
// and the executable module (7z archives appended to self-extracting programs).
#include <cstdint>

namespace velmora::engine::formats {

inline constexpr std::uint64_t kSevenZipStartHeaderSize = 32;
inline constexpr std::uint64_t kSevenZipMaxNextHeader = 0x40000000;  // 1 GiB

struct SevenZipStartHeader {
    std::uint64_t nextHeaderOffset = 0;  // from the end of the start header
    std::uint64_t nextHeaderSize = 0;
    std::uint32_t nextHeaderCrc = 0;
    std::uint8_t minorVersion = 0;

    // 32 + offset + size; only meaningful for a header that passed the check.
    [[nodiscard]] std::uint64_t ArchiveLength() const {
        return kSevenZipStartHeaderSize + nextHeaderOffset + nextHeaderSize;
    }
};

// True when `available` bytes hold a valid start header (signature, version 0.0-0.9, start
// header CRC, next header at most 1 GiB, an empty archive with offset and CRC 0) whose archive
// fits within `limit` bytes; any limit, all ones included, is safe. Fills `out` when true.
[[nodiscard]] bool CheckSevenZipStartHeader(const std::uint8_t* bytes, std::uint64_t available, std::uint64_t limit,
                                            SevenZipStartHeader& out);

}  // namespace velmora::engine::formats
