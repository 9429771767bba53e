/*
 * Reads TIFF headers and directories from a byte buffer and judges whether they look like a real
 * TIFF, which kind of camera raw it is and what name its date gives. ProbeTiff drives this: the
 * header yields byte order and IFD0 offset, ReadTiffIfd turns that directory into entries, and
 * their tags feed the image checks, ExifDateName and ClassifyTiffRaw. Value offsets count from the
 * buffer's start, so the buffer must begin at the TIFF header. No state is kept between calls, and
 * each read is checked against the length passed in.
 */
#include "engine/formats/image/tiff_structure.h"

#include <cstring>

#include "engine/base/byte_view.h"

namespace velmora::engine::formats::image {
namespace {

// Marks an entry whose byte size cannot be told, because its type is unknown or count times size
// would overflow.
constexpr std::uint64_t kTiffAllOnes = ~std::uint64_t{0};
constexpr std::uint32_t kTiffMaxIfdEntries = 1000;
constexpr std::uint16_t kTiffTagDateTime = 306;
constexpr std::uint16_t kTagExifIfd = 34665;
constexpr std::uint16_t kTiffTagDateTimeOriginal = 36867;
constexpr std::uint16_t kTiffTagDateTimeDigitized = 36868;

std::uint16_t ReadU16InOrder(const std::uint8_t* p, bool le) {
    return le ? static_cast<std::uint16_t>(p[0] | p[1] << 8) : static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}

// Only `text` is folded to upper case, so `prefix` must be given in upper case.
bool StartsWithNoCase(const std::string& text, const char* prefix) {
    const std::size_t n = std::strlen(prefix);
    if (text.size() < n) return false;
    for (std::size_t i = 0; i < n; ++i) {
        char c = text[i];
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (c != prefix[i]) return false;
    }
    return true;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::uint32_t ReadU32InOrder(const std::uint8_t* p, bool le) {
    std::uint32_t v = 0;
    // Little endian puts byte i at bit 8 * i, big endian shifts the earlier bytes up: 00 00 01 00
    // reads as 65536 in the first order and 256 in the second.
    for (int i = 0; i < 4; ++i) v = le ? v | std::uint32_t{p[i]} << (8 * i) : v << 8 | p[i];
    return v;
}

std::uint64_t ReadU64InOrder(const std::uint8_t* p, bool le) {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = le ? v | std::uint64_t{p[i]} << (8 * i) : v << 8 | p[i];
    return v;
}

// Returns 0 for an unknown type; ReadTiffIfd then marks the byte size as unknown, and ProbeTiff
// counts such entries against the file.
std::uint32_t TiffTypeSize(std::uint16_t type) {
    switch (type) {
        case 1: case 2: case 6: case 7: return 1;
        case 3: case 8: return 2;
        case 4: case 9: case 11: case 13: return 4;
        case 5: case 10: case 12: case 16: case 17: case 18: return 8;
        default: return 0;
    }
}

// The three outputs are written only on success, so a caller's values survive a refused header.
bool ParseTiffHeader(const std::uint8_t* buffer, std::uint64_t length, TiffHeader& header, std::uint64_t& firstIfd,
                     std::uint64_t& headerSize) {
    if (buffer == nullptr || length < 8) return false;
    TiffHeader h;
    bool special = false;
    if (buffer[0] == 'I' && buffer[1] == 'I') {
        h.littleEndian = true;
        h.magic = ReadU16InOrder(buffer + 2, true);
        // These magics share the classic layout: a 32-bit IFD offset at byte 4 and an 8-byte
        // header.
        special = h.magic == 85 || h.magic == 0x4F52 || h.magic == 0x5352;
    } else if (buffer[0] == 'M' && buffer[1] == 'M') {
        h.littleEndian = false;
        h.magic = ReadU16InOrder(buffer + 2, false);
        special = h.magic == 0x4F52;
    } else {
        return false;
    }
    std::uint64_t first = 0;
    std::uint64_t size = 0;
    if (h.magic == 42 || special) {
        size = 8;
        first = ReadU32InOrder(buffer + 4, h.littleEndian);
    } else {
        if (h.magic != 43 || length < 16) return false;
        // BigTIFF states its offset size, which must be 8, followed by a zero word; the 64-bit IFD
        // offset then starts at byte 8.
        if (ReadU16InOrder(buffer + 4, h.littleEndian) != 8 || ReadU16InOrder(buffer + 6, h.littleEndian) != 0) {
            return false;
        }
        h.bigTiff = true;
        size = 16;
        first = ReadU64InOrder(buffer + 8, h.littleEndian);
    }
    // A directory cannot overlap the header. This also refuses an offset of 0.
    if (first < size) return false;
    header = h;
    firstIfd = first;
    headerSize = size;
    return true;
}

// `bytes` points at the directory itself, not at the file's start. `entries` and `nextIfd` are
// reset first, so after a failure they are empty and 0.
bool ReadTiffIfd(const std::uint8_t* bytes, std::uint64_t length, const TiffHeader& header, std::uint32_t maxEntries,
                 std::vector<TiffEntry>& entries, std::uint64_t& nextIfd) {
    entries.clear();
    nextIfd = 0;
    const bool le = header.littleEndian;
    const std::uint64_t countSize = header.bigTiff ? 8 : 2;
    if (bytes == nullptr || length < countSize) return false;
    const std::uint64_t count = header.bigTiff ? ReadU64InOrder(bytes, le) : ReadU16InOrder(bytes, le);
    if (count == 0 || count > maxEntries) return false;
    const std::uint64_t entrySize = header.bigTiff ? 20 : 12;
    // The fixed part is the count field plus the next-IFD offset: 2 + 4 bytes classic, 8 + 8 in
    // BigTIFF. Ten classic entries thus need 126 bytes. The count was capped before, so the
    // product cannot overflow.
    const std::uint64_t needed = count * entrySize + (header.bigTiff ? 16 : 6);
    if (needed > length) return false;
    const std::uint64_t valueSize = header.bigTiff ? 8 : 4;
    entries.reserve(count);
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::uint8_t* p = bytes + countSize + i * entrySize;
        TiffEntry e;
        e.tag = ReadU16InOrder(p, le);
        e.type = ReadU16InOrder(p + 2, le);
        e.count = header.bigTiff ? ReadU64InOrder(p + 4, le) : ReadU32InOrder(p + 4, le);
        const std::uint8_t* value = p + (header.bigTiff ? 12 : 8);
        // The field is kept in file byte order even when it holds an offset, so inline values can
        // be decoded later by their type.
        std::memcpy(e.raw, value, valueSize);
        const std::uint32_t size = TiffTypeSize(e.type);
        // Dividing first keeps the product from wrapping: with 8-byte values, a count of 2^61 or
        // more gets the marker.
        e.byteSize = size == 0 || e.count > kTiffAllOnes / size ? kTiffAllOnes : e.count * size;
        // Two 16-bit values fill the classic 4-byte field and are inline; three need 6 bytes and
        // lie at an offset, though BigTIFF's 8-byte field still holds them.
        e.isInline = e.byteSize != kTiffAllOnes && e.byteSize <= valueSize;
        if (!e.isInline) e.valueOffset = header.bigTiff ? ReadU64InOrder(value, le) : ReadU32InOrder(value, le);
        entries.push_back(e);
    }
    const std::uint8_t* next = bytes + countSize + count * entrySize;
    nextIfd = header.bigTiff ? ReadU64InOrder(next, le) : ReadU32InOrder(next, le);
    return true;
}

// `index` counts values, not bytes. Text, rational and floating types give 0, as does an index
// past the end, so 0 does not prove that a value was there. Signed types are not sign-extended.
std::uint64_t TiffValueAt(const std::uint8_t* bytes, std::uint64_t length, std::uint16_t type, std::uint64_t index,
                          bool le) {
    std::uint64_t size = 0;
    switch (type) {
        case 1: case 6: case 7: size = 1; break;
        case 3: case 8: size = 2; break;
        case 4: case 9: case 13: size = 4; break;
        case 16: case 17: case 18: size = 8; break;
        default: return 0;
    }
    // Comparing with the quotient avoids overflow in index * size. Four bytes of 16-bit values
    // allow indexes 0 and 1.
    if (bytes == nullptr || index >= length / size) return 0;
    const std::uint8_t* p = bytes + index * size;
    switch (size) {
        case 1: return p[0];
        case 2: return ReadU16InOrder(p, le);
        case 4: return ReadU32InOrder(p, le);
        default: return ReadU64InOrder(p, le);
    }
}

// Stops at the first NUL or after 64 bytes, turns unprintable bytes into '?' and trims trailing
// spaces.
std::string CleanTiffText(const std::uint8_t* bytes, std::uint64_t length) {
    std::string out;
    if (bytes == nullptr) return out;
    for (std::uint64_t i = 0; i < length && i < 64 && bytes[i] != 0; ++i) {
        out += bytes[i] >= 0x20 && bytes[i] <= 0x7E ? static_cast<char>(bytes[i]) : '?';
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

std::string TiffEntryText(const std::uint8_t* buffer, std::uint64_t length, const TiffEntry& e) {
    if ((e.type != 1 && e.type != 2 && e.type != 7) || e.byteSize == kTiffAllOnes) return {};
    const std::uint64_t take = e.byteSize < 64 ? e.byteSize : 64;
    if (e.isInline) return CleanTiffText(e.raw, take);
    // The whole value must lie in the buffer, even though at most 64 bytes are used. Testing the
    // offset first keeps the subtraction from wrapping.
    if (buffer == nullptr || e.valueOffset > length || e.byteSize > length - e.valueOffset) return {};
    return CleanTiffText(buffer + e.valueOffset, take);
}

// Turns "2021:03:04 05:06:07" into IMG_20210304_050607. Dashes in the date and a 'T' before the
// time are accepted too, and text after the 19 characters is ignored.
std::wstring DateTextToImgName(const char* text, std::uint64_t length) {
    if (text == nullptr) return {};
    std::uint64_t i = 0;
    while (i < length && (text[i] == ' ' || text[i] == '\t')) ++i;
    if (length - i < 19) return {};
    const char* t = text + i;
    if ((t[4] != ':' && t[4] != '-') || t[7] != t[4]) return {};
    if (t[10] != ' ' && t[10] != 'T') return {};
    if (t[13] != ':' || t[16] != ':') return {};
    // Positions of the 14 digits; the gaps are the separators checked above.
    constexpr int kDigits[] = {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18};
    for (const int d : kDigits) {
        if (!IsDigit(t[d])) return {};
    }
    const auto num = [t](int at, int n) {
        int v = 0;
        for (int k = 0; k < n; ++k) v = v * 10 + (t[at + k] - '0');
        return v;
    };
    const int year = num(0, 4), month = num(5, 2), day = num(8, 2);
    const int hour = num(11, 2), minute = num(14, 2), second = num(17, 2);
    // Refuses placeholder dates such as all zeros, while second 60 passes as a leap second.
    if (year < 1900 || year > 2999 || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 ||
        second > 60) {
        return {};
    }
    std::wstring out = L"IMG_";
    for (const int d : kDigits) {
        out += static_cast<wchar_t>(t[d]);
        // Position 9 is the last digit of the day, so the underscore parts date from time.
        if (d == 9) out += L'_';
    }
    return out;
}

std::wstring ExifDateName(const std::uint8_t* buffer, std::uint64_t length) {
    TiffHeader header;
    std::uint64_t firstIfd = 0;
    std::uint64_t headerSize = 0;
    if (!ParseTiffHeader(buffer, length, header, firstIfd, headerSize)) return {};
    std::string original;
    std::string digitized;
    std::string plain;
    std::uint64_t ifd = firstIfd;
    std::vector<TiffEntry> entries;
    // Round 0 reads IFD0, round 1 the Exif directory it points to; the next-IFD chain is not
    // followed.
    for (int round = 0; round < 2 && ifd != 0 && ifd < length; ++round) {
        std::uint64_t next = 0;
        if (!ReadTiffIfd(buffer + ifd, length - ifd, header, kTiffMaxIfdEntries, entries, next)) break;
        std::uint64_t exifIfd = 0;
        for (const TiffEntry& e : entries) {
            std::string* slot = e.tag == kTiffTagDateTimeOriginal   ? &original
                                : e.tag == kTiffTagDateTimeDigitized ? &digitized
                                : e.tag == kTiffTagDateTime          ? &plain
                                                                 : nullptr;
            // The first non-empty text wins, so a date in IFD0 goes before the same tag in the
            // Exif directory.
            if (slot != nullptr && slot->empty()) *slot = TiffEntryText(buffer, length, e);
            if (round == 0 && e.tag == kTagExifIfd && e.count == 1 && exifIfd == 0) {
                // A type too wide for the field, such as an 8-byte one in classic TIFF, gives 0,
                // which ends the loop.
                exifIfd = TiffValueAt(e.raw, header.bigTiff ? 8 : 4, e.type, 0, header.littleEndian);
            }
        }
        ifd = round == 0 ? exifIfd : 0;
    }
    // Tried in order of preference; a text that is no valid date lets the next one have its turn.
    for (const std::string* text : {&original, &digitized, &plain}) {
        std::wstring name = DateTextToImgName(text->data(), text->size());
        if (!name.empty()) return name;
    }
    return {};
}

// False means the bytes are not accepted as TIFF. True with `ifd0Read` unset means only that the
// header is plausible and IFD0 is not wholly in the window; kind, name and image flags are then
// not worked out.
bool ProbeTiff(const std::uint8_t* window, std::uint64_t length, TiffHeaderInfo& info) {
    info = TiffHeaderInfo{};
    if (!ParseTiffHeader(window, length, info.header, info.firstIfd, info.headerSize)) return false;
    const bool big = info.header.bigTiff;
    // The bounds are 1 TiB for BigTIFF and 1 GiB for classic. They also keep the offset sum below
    // from wrapping.
    if (big ? info.firstIfd > (std::uint64_t{1} << 40) : info.firstIfd >= (std::uint64_t{1} << 30)) return false;
    if (info.header.littleEndian && !big && length >= 16 && window[8] == 'C' && window[9] == 'R' && window[10] == 2) {
        info.cr2 = true;
        info.cr2RawIfd = ReadU32InOrder(window + 12, true);
        // The CR2 marker and raw IFD offset fill bytes 8 to 15, so IFD0 cannot start before 16.
        if (info.firstIfd < 16) return false;
    }
    const std::uint64_t countSize = big ? 8 : 2;
    if (info.firstIfd + countSize > length) return true;
    const std::uint8_t* ifd = window + info.firstIfd;
    const std::uint64_t count = big ? ReadU64InOrder(ifd, info.header.littleEndian)
                                    : ReadU16InOrder(ifd, info.header.littleEndian);
    // Checked here so that a bad count refuses the file, while a failure of ReadTiffIfd below can
    // only mean a directory cut off by the window.
    if (count == 0 || count > kTiffMaxIfdEntries) return false;
    std::vector<TiffEntry> entries;
    std::uint64_t next = 0;
    if (!ReadTiffIfd(ifd, length - info.firstIfd, info.header, kTiffMaxIfdEntries, entries, next)) return true;
    info.ifd0Read = true;
    std::uint64_t unknown = 0;
    bool width = false, height = false, strips = false, tiles = false, subIfds = false, jpeg = false;
    std::uint32_t previous = 0;
    bool first = true;
    for (const TiffEntry& e : entries) {
        if (TiffTypeSize(e.type) == 0) ++unknown;
        // Tags must rise strictly, so a repeated tag also counts as unsorted.
        if (!first && e.tag <= previous) info.tagsSorted = false;
        first = false;
        previous = e.tag;
        switch (e.tag) {
            case 256: width = true; break;
            case 257: height = true; break;
            case 273: strips = true; break;
            case 324: tiles = true; break;
            case 330: subIfds = true; break;
            case 513: jpeg = true; break;
            case 271: info.make = TiffEntryText(window, length, e); break;
            case 272: info.model = TiffEntryText(window, length, e); break;
            case 50706: info.dng = true; break;
            default: break;
        }
    }
    // More than a quarter of unknown types refuses the file: of 12 entries, 3 may be unknown but
    // not 4.
    if (unknown * 4 > entries.size()) return false;
    // Zero ends the chain; any other offset must lie past the header and, in classic TIFF, below
    // the last few bytes of the 32-bit range.
    if (next != 0 && (next < info.headerSize || (!big && next > 0xFFFFFFF0u))) return false;
    info.hasImageData = strips || tiles || jpeg || subIfds;
    // SubIFDs suffice without size tags, since the image may be described in the directories they
    // point to.
    info.completeImage = (width && height && (strips || tiles || jpeg)) || subIfds;
    info.name = ExifDateName(window, length);
    info.kind = ClassifyTiffRaw(info.cr2, info.dng, info.make, info.model, info.header.magic);
    return true;
}

// The order decides: magic goes before the CR2 marker, that before the DNG tag, and the make comes
// last. A DNG from a PENTAX camera is therefore dng, not pef.
TiffRawKind ClassifyTiffRaw(bool cr2, bool dng, const std::string& make, const std::string& model,
                            std::uint16_t magic) {
    if (magic == 0x4F52 || magic == 0x5352) return TiffRawKind::orf;
    if (magic == 85) return StartsWithNoCase(make, "LEICA") ? TiffRawKind::rwl : TiffRawKind::rw2;
    if (cr2) return TiffRawKind::cr2;
    if (dng) return TiffRawKind::dng;
    if (StartsWithNoCase(make, "NIKON")) return StartsWithNoCase(model, "COOLPIX") ? TiffRawKind::nrw : TiffRawKind::nef;
    if (StartsWithNoCase(make, "SONY")) return TiffRawKind::arw;
    if (StartsWithNoCase(make, "PENTAX") || StartsWithNoCase(make, "RICOH")) return TiffRawKind::pef;
    if (StartsWithNoCase(make, "SAMSUNG")) return TiffRawKind::srw;
    return TiffRawKind::tif;
}

const char* TiffRawKindName(TiffRawKind kind) {
    switch (kind) {
        case TiffRawKind::cr2: return "cr2";
        case TiffRawKind::nef: return "nef";
        case TiffRawKind::nrw: return "nrw";
        case TiffRawKind::arw: return "arw";
        case TiffRawKind::dng: return "dng";
        case TiffRawKind::pef: return "pef";
        case TiffRawKind::srw: return "srw";
        case TiffRawKind::orf: return "orf";
        case TiffRawKind::rw2: return "rw2";
        case TiffRawKind::rwl: return "rwl";
        default: return "tif";
    }
}

}  // namespace velmora::engine::formats::image
