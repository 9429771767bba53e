#pragma once
// What the carving modules know of TIFF structure (TIFF 6.0 and BigTIFF) for reading headers and
// metadata: the header, one image file directory (IFD), typed values and texts, a verdict on a
// TIFF or camera-raw header inside a header window, camera-raw subtypes by make and magic, and the
// "IMG_" date name of an EXIF block. Every reader checks each offset and count against the bytes
// it was given; nothing throws.
#include <cstdint>
#include <string>
#include <vector>

namespace velmora::engine::formats::image {

struct TiffHeader {
    bool littleEndian = true;
    bool bigTiff = false;
    // 42, 43 (BigTIFF), 85 (RW2), 0x4F52 ("IIRO"/"MMOR") or 0x5352 ("IIRS") (ORF).
    std::uint16_t magic = 42;
};

struct TiffEntry {
    std::uint16_t tag = 0;
    std::uint16_t type = 0;
    std::uint64_t count = 0;
    std::uint64_t byteSize = 0;  // all ones: unknown type or overflow
    bool isInline = false;       // the value sits in the entry's value field
    std::uint8_t raw[8] = {};    // the value field as stored
    std::uint64_t valueOffset = 0;  // when not inline
};

enum class TiffRawKind : std::uint8_t { tif = 0, cr2, nef, nrw, arw, dng, pef, srw, orf, rw2, rwl };

struct TiffHeaderInfo {
    TiffHeader header;
    std::uint64_t headerSize = 8;
    std::uint64_t firstIfd = 0;
    bool cr2 = false;
    std::uint64_t cr2RawIfd = 0;
    bool ifd0Read = false;
    bool tagsSorted = true;
    bool completeImage = false;
    bool hasImageData = false;
    bool dng = false;
    std::string make;
    std::string model;
    std::wstring name;
    TiffRawKind kind = TiffRawKind::tif;
};

[[nodiscard]] std::uint32_t ReadU32InOrder(const std::uint8_t* bytes, bool littleEndian);
[[nodiscard]] std::uint64_t ReadU64InOrder(const std::uint8_t* bytes, bool littleEndian);
// Size of one value of a field type: 1, 2, 4 or 8; 0 for unknown types.
[[nodiscard]] std::uint32_t TiffTypeSize(std::uint16_t type);
[[nodiscard]] bool ParseTiffHeader(const std::uint8_t* buffer, std::uint64_t length, TiffHeader& header,
                                   std::uint64_t& firstIfd, std::uint64_t& headerSize);
// `bytes` starts at the IFD. The list is cleared and nextIfd zeroed first.
[[nodiscard]] bool ReadTiffIfd(const std::uint8_t* bytes, std::uint64_t length, const TiffHeader& header,
                               std::uint32_t maxEntries, std::vector<TiffEntry>& entries, std::uint64_t& nextIfd);
// Element `index` of an integer-typed value; 0 for other types or out of range.
[[nodiscard]] std::uint64_t TiffValueAt(const std::uint8_t* bytes, std::uint64_t length, std::uint16_t type,
                                        std::uint64_t index, bool littleEndian);
// At most 64 bytes up to a NUL, non-printable bytes as '?', trailing blanks removed.
[[nodiscard]] std::string CleanTiffText(const std::uint8_t* bytes, std::uint64_t length);
[[nodiscard]] std::string TiffEntryText(const std::uint8_t* buffer, std::uint64_t length, const TiffEntry& entry);
// "IMG_YYYYMMDD_hhmmss" from "YYYY:MM:DD hh:mm:ss" (or with '-' and 'T'); empty when invalid.
[[nodiscard]] std::wstring DateTextToImgName(const char* text, std::uint64_t length);
// The date name of an EXIF block (a TIFF structure without its "Exif" prefix).
[[nodiscard]] std::wstring ExifDateName(const std::uint8_t* buffer, std::uint64_t length);
[[nodiscard]] bool ProbeTiff(const std::uint8_t* window, std::uint64_t length, TiffHeaderInfo& info);
[[nodiscard]] TiffRawKind ClassifyTiffRaw(bool cr2, bool dng, const std::string& make, const std::string& model,
                                          std::uint16_t magic);
[[nodiscard]] const char* TiffRawKindName(TiffRawKind kind);

}  // namespace velmora::engine::formats::image
