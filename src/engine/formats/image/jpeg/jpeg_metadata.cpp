/*
 * Pulls from two JPEG metadata blocks the numbers that tell where data after the main picture
 * lies. The XMP side is a plain text search, not an XML parser, and yields lengths and distances
 * as written. The multi-picture side reads a TIFF directory, picks one entry and turns its records
 * into absolute file positions. The two sides share no state.
 */
#include "engine/formats/image/jpeg/jpeg_metadata.h"

#include <algorithm>
#include <string_view>

#include "engine/formats/image/tiff_structure.h"

namespace velmora::engine::formats::image {
namespace {

constexpr std::uint16_t kTagMpEntry = 0xB002;
constexpr std::uint32_t kMaxMpfIfdEntries = 64;
constexpr std::uint64_t kMaxMpEntries = 64;

// The value of `attribute="..."` within `region`; false when it is not there or not closed.
bool AttributeValue(std::string_view region, std::string_view attribute, std::string_view& value) {
    std::size_t from = 0;
    while (true) {
        const std::size_t hit = region.find(attribute, from);
        if (hit == std::string_view::npos) return false;
        const std::size_t after = hit + attribute.size();
        // A hit counts when =" follows directly; a longer name that merely begins with the
        // attribute is passed over and the search goes on behind it.
        if (after + 1 < region.size() && region[after] == '=' && region[after + 1] == '"') {
            const std::size_t close = region.find('"', after + 2);
            if (close == std::string_view::npos) return false;
            value = region.substr(after + 2, close - after - 2);
            return true;
        }
        from = after;
    }
}

// 1 to 15 decimal digits, else 0.
std::uint64_t NumericValue(std::string_view region, std::string_view attribute) {
    std::string_view value;
    // Fifteen digits stay below 10^15, so the sum below cannot overflow. A missing, empty or
    // malformed number gives the same 0 as a written zero.
    if (!AttributeValue(region, attribute, value) || value.empty() || value.size() > 15) return 0;
    std::uint64_t n = 0;
    for (const char c : value) {
        if (c < '0' || c > '9') return 0;
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return n;
}

}  // namespace

JpegXmpInfo ParseJpegXmp(const std::uint8_t* packet, std::uint64_t length) {
    JpegXmpInfo info;
    if (packet == nullptr) return info;
    const std::string_view text(reinterpret_cast<const char*>(packet), length);
    constexpr std::string_view kItem = "<Container:Item";
    std::size_t from = 0;
    while (info.items.size() < kMaxMotionItems) {
        const std::size_t hit = text.find(kItem, from);
        if (hit == std::string_view::npos) break;
        // The first '>' ends the tag, even one inside a quoted value. A tag cut off by the
        // packet's end stops the scan, and the items found so far stay.
        const std::size_t close = text.find('>', hit);
        if (close == std::string_view::npos) break;
        const std::string_view tag = text.substr(hit, close - hit);
        MotionItem item;
        std::string_view mime;
        if (AttributeValue(tag, "Item:Mime", mime)) {
            if (mime.size() >= 6 && mime.substr(0, 6) == "video/") item.kind = 'v';
            else if (mime == "image/jpeg") item.kind = 'j';
        }
        item.length = NumericValue(tag, "Item:Length");
        item.padding = NumericValue(tag, "Item:Padding");
        // Items of unknown kind are kept too, so an item's index remains its place in the
        // document.
        info.items.push_back(item);
        from = close + 1;
    }
    // Searched in the whole packet, as this attribute does not belong to an item.
    info.microVideoOffset = NumericValue(text, "GCamera:MicroVideoOffset");
    return info;
}

JpegMpfInfo ParseJpegMpf(const std::uint8_t* bytes, std::uint64_t length, std::uint64_t tiffPosition,
                         std::uint64_t maximumSize) {
    JpegMpfInfo info;
    TiffHeader header;
    std::uint64_t firstIfd = 0;
    std::uint64_t headerSize = 0;
    // The last test also keeps length - firstIfd below from wrapping.
    if (!ParseTiffHeader(bytes, length, header, firstIfd, headerSize) || header.bigTiff || firstIfd >= length) {
        return info;
    }
    std::vector<TiffEntry> entries;
    std::uint64_t next = 0;
    if (!ReadTiffIfd(bytes + firstIfd, length - firstIfd, header, kMaxMpfIfdEntries, entries, next)) return info;
    const TiffEntry* mp = nullptr;
    for (const TiffEntry& e : entries) {
        // Type 7 is TIFF's UNDEFINED, counted in bytes. Records take 16 bytes each, so 32 is the
        // least that names a picture besides the first.
        if (e.tag == kTagMpEntry && e.type == 7 && e.count >= 32 && e.count % 16 == 0) {
            mp = &e;
            break;
        }
    }
    if (mp == nullptr || mp->byteSize == ~std::uint64_t{0}) return info;
    const std::uint8_t* value = nullptr;
    if (mp->isInline) {
        value = mp->raw;
    } else {
        // Compared by subtraction, so a huge size cannot wrap past the check.
        if (mp->valueOffset > length || mp->byteSize > length - mp->valueOffset) return info;
        value = bytes + mp->valueOffset;
    }
    const std::uint64_t count = std::min<std::uint64_t>(mp->byteSize / 16, kMaxMpEntries);
    std::vector<std::uint64_t> starts;
    std::uint64_t end = 0;
    // Record 0 is the main picture and is skipped: 48 bytes give count 3, and records 1 and 2 are
    // read.
    for (std::uint64_t i = 1; i < count; ++i) {
        const std::uint8_t* entry = value + i * 16;
        const std::uint64_t size = ReadU32InOrder(entry + 4, header.littleEndian);
        const std::uint64_t offset = ReadU32InOrder(entry + 8, header.littleEndian);
        if (size == 0 || offset == 0) continue;
        // Offsets count from the TIFF header, not the file's start: with the header at 5000,
        // offset 100000 and size 20000 give 105000 to 125000.
        const std::uint64_t start = tiffPosition + offset;
        const std::uint64_t stop = start + size;
        if (stop > maximumSize) return {};
        starts.push_back(start);
        end = std::max(end, stop);
    }
    // Filled in after every record has passed, in index order, neither sorted nor freed of
    // duplicates.
    info.starts = std::move(starts);
    info.end = end;
    return info;
}

}  // namespace velmora::engine::formats::image
