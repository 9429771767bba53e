#pragma once
// The on-disk structures of the VHD format (footer, dynamic disk header, parent locators),
// decoded field by field. All numbers of the format are big-endian; a sector is 512 bytes.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace velmora::engine::io {

// What OpenPath needs of a footer to tell raw images, fixed VHDs and dynamic VHDs apart.
struct VhdFooterCheck {
    std::uint32_t diskType = 0;
    std::uint64_t currentSize = 0;
    bool checksumMatches = false;
};

// False (out untouched) when the cookie is not "conectix". `length` is 512, or 511 for a footer
// written one byte short; the checksum runs over the bytes given.
[[nodiscard]] bool CheckVhdFooter(const std::uint8_t* footer, std::uint64_t length, VhdFooterCheck& out);

}  // namespace velmora::engine::io

namespace velmora::engine::io::vdisk {

inline constexpr std::uint64_t kVhdSector = 512;
inline constexpr std::uint64_t kVhdFooterBytes = 512;
inline constexpr std::uint64_t kVhdHeaderBytes = 1024;
inline constexpr std::uint32_t kVhdDiskFixed = 2;
inline constexpr std::uint32_t kVhdDiskDynamic = 3;
inline constexpr std::uint32_t kVhdDiskDifferencing = 4;
inline constexpr std::uint32_t kVhdMaxTableEntries = 0x1000000;
inline constexpr std::uint32_t kVhdUnallocated = 0xFFFFFFFF;
inline constexpr std::uint32_t kPlatformW2ru = 0x57327275;  // path relative to the child's folder
inline constexpr std::uint32_t kPlatformW2ku = 0x57326B75;  // absolute path
inline constexpr std::uint64_t kVhdMaxLocatorBytes = 65536;

using Guid16 = std::array<std::uint8_t, 16>;

struct VhdFooter {
    std::uint64_t dataOffset = 0;
    std::uint64_t currentSize = 0;
    std::uint32_t diskType = 0;
    std::uint32_t timeStamp = 0;
    Guid16 uniqueId{};
    bool checksumMatches = false;
};

struct VhdParentLocator {
    std::uint32_t platformCode = 0;
    std::uint32_t dataLength = 0;
    std::uint64_t dataOffset = 0;
};

struct VhdDynamicHeader {
    std::uint64_t tableOffset = 0;
    std::uint32_t maxTableEntries = 0;
    std::uint32_t blockSize = 0;
    Guid16 parentUniqueId{};
    std::uint32_t parentTimeStamp = 0;
    std::wstring parentName;
    std::vector<VhdParentLocator> locators;  // at most 8
    bool checksumMatches = false;
};

// Ones' complement of the 32-bit byte sum of `length` bytes, leaving out the 4 bytes at `skip`.
[[nodiscard]] std::uint32_t VhdChecksum(const std::uint8_t* bytes, std::uint64_t length, std::uint64_t skip);

// Clears out; false when bytes is null or the cookie is wrong. A checksum mismatch only clears
// checksumMatches.
[[nodiscard]] bool ParseVhdFooter(const std::uint8_t* bytes, VhdFooter& out);

// Clears out; false when length < 1024, the cookie is not "cxsparse", the version is not 1.0 or
// the block size is not a power of two from 4 KiB to 256 MiB. Locators with a zero code or length
// are dropped. A checksum mismatch does not fail.
[[nodiscard]] bool ParseVhdDynamicHeader(const std::uint8_t* bytes, std::uint64_t length, VhdDynamicHeader& out);

// The path of a "W2ru" or "W2ku" locator (UTF-16LE, up to the first NUL); empty for any other
// code, a length outside 2..65,536, control characters or undecodable text.
[[nodiscard]] std::wstring DecodeVhdLocatorPath(std::uint32_t platformCode, const std::uint8_t* data,
                                                std::uint64_t length);

}  // namespace velmora::engine::io::vdisk
