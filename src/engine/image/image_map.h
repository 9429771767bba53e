#pragma once
// The image map: the small file beside every image ("disk.img" has "disk.img.vxmap") that ties
// the image to its source, its range and the very image file, records how far each part of the
// range has come, and, once the copy is complete, the image's SHA-256. A stopped run continues
// from it; the imaging page draws it.
//
// File format, little-endian; N the length of the source id, C the number of spans:
//   0 "VXIMGMAP" | 8 version (2 or 3 written, 1 to 3 read) | 12 flags (bit 0 bad-disk, bit 1
//   complete, bit 2 digest valid, only with bit 1) | 16 source size | 24 sector size | 28 pass |
//   32 range start | 40 range length | 48 volume serial | 56 file id (16) | 72 digest (32) |
//   104 N | 108 source id | 108+N tag (32; version 2 and 3) | then C (8) | C x {u64 length,
//   u8 state} | version 3 only: K (8, not 0) | K x {u64 span index, increasing; u64 bytes of that
//   Unreadable span that were copied, 1 to its length} | CRC-32 of every byte before it.
// Version 3 is written only when compaction joined copied bytes into unreadable spans; the counts
// keep the figures of copied and unreadable bytes exact.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/engine_result.h"
#include "core/unique_handle.h"
#include "engine/image/span_map.h"

namespace velmora::engine::image {

inline constexpr char kMapMagic[] = "VXIMGMAP";
inline constexpr std::size_t kMapMagicBytes = 8;
inline constexpr std::uint64_t kMaxMapFileBytes = 64ull << 20;
inline constexpr std::size_t kMaxSourceIdBytes = 4096;
inline constexpr wchar_t kMapSuffix[] = L".vxmap";
inline constexpr wchar_t kTempSuffix[] = L".tmp";

using Digest = std::array<std::uint8_t, 32>;
using FileIdBytes = std::array<std::uint8_t, 16>;

struct ImageMapHeader {
    std::string sourceId;  // the source's stable id, at most 4096 bytes
    std::uint64_t sourceSize = 0;
    std::uint32_t sectorSize = 0;
    std::uint64_t rangeStart = 0;
    std::uint64_t rangeLength = 0;
    std::uint32_t pass = 1;
    bool badDisk = false;
    bool complete = false;
    bool digestValid = false;
    Digest digest{};
    std::uint64_t volumeSerial = 0;
    FileIdBytes fileId{};
    bool tagPresent = false;
    Digest tag{};
};

enum class MapReadResult : std::uint8_t {
    Missing = 0,  // nothing at the path
    Loaded = 1,
    Damaged = 2,  // begins with the magic but fails a check
    Foreign = 3,  // cannot be opened or read, no plain file, or not a map
};

// The whole file (version 3 when a span holds copied bytes, else 2); the source id cut to its
// first 4096 bytes.
[[nodiscard]] std::vector<std::uint8_t> SerializeImageMap(const ImageMapHeader& header, const SpanMap& spans);

// Checks and decodes the bytes of a whole map file (Foreign, Damaged or Loaded). Only Loaded
// changes the outputs.
[[nodiscard]] MapReadResult DecodeImageMap(std::span<const std::uint8_t> bytes, ImageMapHeader& header,
                                           SpanMap& spans);

// Reads the map at `path`, never through a link; only Loaded changes the outputs.
[[nodiscard]] MapReadResult ReadImageMap(const std::wstring& path, ImageMapHeader& header, SpanMap& spans);

// Whether a map (or its ".tmp" sibling) may be written at `path` without destroying a file that
// is not a map: nothing there, an empty file, or a file beginning with the magic.
[[nodiscard]] bool MapPathUsable(const std::wstring& path);

// Writes the map atomically: "<map>.tmp" in `folder` (the image's resolved folder), flushed and
// renamed over the map, then the folder flushed. The old map stays until the rename.
[[nodiscard]] Result SaveImageMap(const std::wstring& mapPath, const std::wstring& folder,
                                  const ImageMapHeader& header, const SpanMap& spans);

// The source id as a map stores it: its first 4096 bytes.
[[nodiscard]] std::string MapSourceId(const std::string& id);

// 64 lower-case hexadecimal digits, high half of each byte first.
[[nodiscard]] std::string HexDigest(const Digest& digest);

// Reads exactly `count` bytes at `offset` in pieces of at most 16 MiB. False when a read fails
// or delivers nothing; `error` then holds the Win32 error, or 38 at the end of the file.
[[nodiscard]] bool ReadFully(const core::UniqueHandle& file, std::uint64_t offset, void* buffer, std::uint64_t count,
                             std::uint32_t& error);

}  // namespace velmora::engine::image
