#pragma once
// What a session file keeps of one scan besides its entries: the source, the scan's mode and
// progress, the carve request, and the openers in the order their ids were handed out.
//
// File layout (all numbers little-endian): preamble "VXSESS01", u32 format version (3 written,
// 2 and 3 read), u32 header length (at most 16 MiB); the header block; u32 CRC-32 of the block;
// the index section (FileIndex::WriteSection); trailer "VXSEND01", u64 section length, u32
// CRC-32 of the section. Nothing follows the trailer.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/carve/geometry_range.h"
#include "engine/fs/fs_kind.h"
#include "engine/io/byte_range.h"

namespace velmora::engine::session {

inline constexpr std::uint32_t kSessionVersion = 3;
inline constexpr std::uint32_t kMaxHeaderBytes = 16 * 1024 * 1024;
// Longest source id the header can hold; a longer one cannot be saved.
inline constexpr std::uint32_t kMaxSourceIdBytes = 65536;
inline constexpr std::uint32_t kMaxFormatNames = 4096;
inline constexpr std::uint32_t kMaxFormatNameBytes = 256;
inline constexpr std::uint32_t kMaxExtentsPerList = 65536;
inline constexpr std::uint32_t kMaxClusterSize = 0x2000000;

namespace OpenerKind {
inline constexpr std::uint8_t kFileSystem = 0;
inline constexpr std::uint8_t kCarved = 1;
}  // namespace OpenerKind

struct SessionOpener {
    std::uint8_t kind = OpenerKind::kFileSystem;
    fs::FsKind fsKind = fs::kFsUnknown;  // as OpenFileSystemOfKind takes it
    std::uint64_t volumeOffset = 0;
    std::uint64_t volumeLength = 0;

    bool operator==(const SessionOpener&) const = default;
};

// The device extents of one carved entry (by its key) that cannot be recomputed from the ranges.
struct CarvedExtentList {
    std::uint64_t key = 0;
    std::vector<ByteRange> extents;

    bool operator==(const CarvedExtentList&) const = default;
};

namespace ScanMode {
inline constexpr std::uint8_t kQuick = 0;
inline constexpr std::uint8_t kDeep = 1;
inline constexpr std::uint8_t kFull = 2;
}  // namespace ScanMode

struct SessionHeader {
    std::string sourceId;  // UTF-8; the file name is derived from it
    std::uint8_t mode = ScanMode::kQuick;
    std::uint64_t startTime = 0;  // FILETIME (UTC); identifies the scan
    std::uint64_t saveTime = 0;
    bool finished = false;
    std::uint64_t carvePosition = 0;  // device offset up to which carving is done
    std::vector<ByteRange> carveRanges;
    std::vector<std::string> formats;  // format names chosen for deep scanning
    std::uint32_t clusterSize = 0;     // 0 (detect) or a power of two up to 32 MiB
    std::uint64_t clusterOffset = 0;
    std::vector<SessionOpener> openers;  // in opener-id order
    std::vector<carve::GeometryRange> geometryRanges;
    bool keepCorrupt = false;
    bool freeSpaceOnly = false;
    std::vector<CarvedExtentList> carvedExtents;
    bool bruteForce = false;

    bool operator==(const SessionHeader&) const = default;
};

// The header block, version 3. Ids are cut to 65,536 bytes and format names to 256; extent lists
// that are empty or longer than 65,536 extents are left out.
[[nodiscard]] std::vector<std::uint8_t> EncodeSessionHeader(const SessionHeader& header);
// Checks every count and length against the bytes present before using it; `out` is replaced
// only on success. Versions 2 (no bruteForce, no extent lists) and 3.
[[nodiscard]] bool DecodeSessionHeader(const std::uint8_t* block, std::uint64_t length, std::uint32_t version,
                                       SessionHeader& out);

// "%016llx.vxs" of the 64-bit FNV-1a hash of the id's bytes.
[[nodiscard]] std::wstring SessionFileName(std::string_view sourceId);

}  // namespace velmora::engine::session
