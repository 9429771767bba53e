/*
 * Vets an sfnt table directory and picks a font's full name. ReadSfntDirectory checks the 12-byte
 * header, then walks the 16-byte records with the help of IsPrintableTag, and returns them only if
 * none fails. FontFullName works separately on the bytes of a "name" table, ranking its candidate
 * strings. Neither keeps state between calls.
 */
#include "engine/formats/misc/sfnt_directory.h"

#include "core/text.h"
#include "engine/formats/metadata_text.h"

namespace velmora::engine::formats::misc {

bool IsSfntVersion(std::uint32_t version) {
    return version == 0x00010000 || version == FontTag("OTTO") || version == FontTag("true");
}

bool IsPrintableTag(std::uint32_t tag) {
    for (int shift = 0; shift < 32; shift += 8) {
        const std::uint32_t c = (tag >> shift) & 0xFF;
        if (c < 0x20 || c > 0x7E) return false;
    }
    return true;
}

std::optional<SfntDirectory> ReadSfntDirectory(ByteView bytes, std::uint64_t base, std::uint64_t collectionHeader) {
    if (!bytes.Fits(base, 12)) return std::nullopt;
    const std::uint32_t count = bytes.LoadU16Be(base + 4);
    if (!IsSfntVersion(bytes.LoadU32Be(base)) || count < 1 || count > kMaxFontTables) return std::nullopt;
    std::uint32_t power = 1;
    std::uint32_t log2 = 0;
    while (power * 2 <= count) {
        power *= 2;
        ++log2;
    }
    // The header repeats the table count in derived form: 16 times the largest power of two not
    // above it, and that power's exponent. With 12 tables the loop ends at power 8 and log2 3, so
    // the fields must hold 128 and 3.
    if (bytes.LoadU16Be(base + 6) != 16 * power || bytes.LoadU16Be(base + 8) != log2) return std::nullopt;
    const std::uint64_t directoryEnd = base + 12 + 16ull * count;
    if (!bytes.Fits(base, 12 + 16ull * count)) return std::nullopt;
    const std::uint64_t firstTable = collectionHeader != 0 ? collectionHeader : directoryEnd;
    SfntDirectory dir;
    bool head = false;
    bool maxp = false;
    std::uint32_t previous = 0;
    for (std::uint32_t k = 0; k < count; ++k) {
        const std::uint64_t at = base + 12 + 16ull * k;
        SfntRecord r{bytes.LoadU32Be(at), bytes.LoadU32Be(at + 4), bytes.LoadU32Be(at + 8), bytes.LoadU32Be(at + 12)};
        if (!IsPrintableTag(r.tag)) return std::nullopt;
        // Equal tags clear the flag too, so sorted also means free of duplicates. Disorder is only
        // recorded; it does not reject the directory.
        if (k > 0 && r.tag <= previous) dir.sorted = false;
        previous = r.tag;
        // Offsets and lengths are 32-bit fields: their sum is taken in 64 bits.
        if (r.offset < firstTable || r.offset + r.length > kFontTableLimit) return std::nullopt;
        // Bitmap-only Apple fonts carry "bhed" in place of "head".
        head = head || r.tag == FontTag("head") || r.tag == FontTag("bhed");
        maxp = maxp || r.tag == FontTag("maxp");
        dir.records.push_back(r);
    }
    if (!head || !maxp) return std::nullopt;
    return dir;
}

std::wstring FontFullName(ByteView table) {
    if (table.length < 6) return {};
    const std::uint32_t count = table.LoadU16Be(2);
    const std::uint64_t storage = table.LoadU16Be(4);
    std::wstring best;
    int bestPriority = 0;
    // A record cut off by the end of the table ends the walk, but names found before it still
    // count.
    for (std::uint32_t k = 0; k < count && table.Fits(6 + 12ull * k, 12); ++k) {
        const std::uint64_t at = 6 + 12ull * k;
        const std::uint32_t platform = table.LoadU16Be(at);
        const std::uint32_t encoding = table.LoadU16Be(at + 2);
        const std::uint32_t language = table.LoadU16Be(at + 4);
        const std::uint32_t nameId = table.LoadU16Be(at + 6);
        const std::uint64_t length = table.LoadU16Be(at + 8);
        const std::uint64_t offset = storage + table.LoadU16Be(at + 10);
        if (nameId != 4 || length == 0 || !table.Fits(offset, length)) continue;
        int priority = 0;
        if (platform == 3 && (encoding == 1 || encoding == 10)) {
            priority = language == 0x0409 ? 4 : 3;
        } else if (platform == 1 && encoding == 0) {
            priority = 2;
        } else if (platform == 0) {
            priority = 1;
        }
        // Ties keep the earlier record, and priority 0, a platform or encoding not ranked above,
        // cannot beat the initial 0.
        if (priority <= bestPriority) continue;
        const std::uint8_t* text = table.data + offset;
        const std::wstring name = NormalizeTitle(platform == 1 ? core::CodePageToWide(text, length, 10000)
                                                               : Utf16ToWide(text, length, true));
        // A name that normalizes to nothing leaves bestPriority alone, so a lower-ranked record
        // can still supply the name.
        if (name.empty()) continue;
        best = name;
        bestPriority = priority;
    }
    return best;
}

}  // namespace velmora::engine::formats::misc
