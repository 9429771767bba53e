// Fonts on the sfnt table directory: TrueType and OpenType fonts, collections, and the WOFF 1.0
// and 2.0 wrappers. The header check tells the five apart and sets the extension; plain fonts
// and collections end after their last table, WOFF files at their stated length.
#include <cstdint>
#include <memory>

#include "engine/carve/format_registry.h"
#include "engine/formats/misc/font_parsers.h"

namespace velmora::engine::formats::misc {
namespace {

// Recognises font files by their first bytes and picks the parser that finds their end.
// CheckHeader reads the four-byte magic and hands the window to one of the Check functions, which
// either refuses it or fills in the match. CreateParser later works from that same match, so the
// extension strings set here decide which parser runs. The window may stop short of a directory's
// end, so the loops over its entries check just those that fit.
constexpr std::uint32_t kMaxCollectionFonts = 1024;

bool CheckWoff(ByteView h, carve::HeaderMatch& match) {
    if (h.length < 44) return false;
    const std::uint64_t tables = h.LoadU16Be(12);
    const std::uint64_t length = h.LoadU32Be(8);
    // The fixed header takes 44 bytes and each directory entry 20, so 10 tables put the first
    // possible table byte at 244.
    const std::uint64_t directoryEnd = 44 + 20 * tables;
    if (!IsSfntVersion(h.LoadU32Be(4)) || h.LoadU16Be(14) != 0 || tables < 1 || tables > kMaxFontTables) return false;
    if (length < directoryEnd || length > kFontTableLimit || h.LoadU32Be(16) < 12) return false;
    for (std::uint64_t k = 0; k < tables && h.Fits(44 + 20 * k, 20); ++k) {
        const std::uint64_t at = 44 + 20 * k;
        const std::uint64_t offset = h.LoadU32Be(at + 4);
        const std::uint64_t compressed = h.LoadU32Be(at + 8);
        // The sums are 64-bit, so two large 32-bit fields can't wrap round and pass the length
        // test. A stored size equal to the original is allowed: WoffParser sums such a table
        // without inflating it.
        if (!IsPrintableTag(h.LoadU32Be(at)) || offset < directoryEnd || offset + compressed > length ||
            h.LoadU32Be(at + 12) < compressed) {
            return false;
        }
    }
    // Offsets of the optional metadata and private blocks, each with its length in the next four
    // bytes; a zero offset means the block is absent.
    for (const std::uint64_t field : {std::uint64_t{24}, std::uint64_t{36}}) {
        const std::uint64_t offset = h.LoadU32Be(field);
        if (offset != 0 && (offset < directoryEnd || offset + h.LoadU32Be(field + 4) > length)) return false;
    }
    // WoffParser takes its end from this size, and CreateParser gives no parser for zero.
    match.size = length;
    match.extension = "woff";
    match.score = 95;
    return true;
}

bool CheckWoff2(ByteView h, carve::HeaderMatch& match) {
    if (h.length < 48) return false;
    const std::uint32_t flavor = h.LoadU32Be(4);
    const std::uint64_t tables = h.LoadU16Be(12);
    const std::uint64_t length = h.LoadU32Be(8);
    const std::uint64_t compressed = h.LoadU32Be(20);
    // Unlike WOFF 1.0, this wrapper may also hold a whole collection, hence the extra flavor.
    if ((!IsSfntVersion(flavor) && flavor != FontTag("ttcf")) || h.LoadU16Be(14) != 0 || tables < 1 ||
        tables > kMaxFontTables) {
        return false;
    }
    // The table directory isn't walked here, so the lower bound is just the 48-byte fixed header.
    if (length < 48 || length > kFontTableLimit || compressed < 1 || compressed >= length || h.LoadU32Be(16) < 12) {
        return false;
    }
    for (const std::uint64_t field : {std::uint64_t{28}, std::uint64_t{40}}) {
        const std::uint64_t offset = h.LoadU32Be(field);
        if (offset != 0 && (offset < 48 || offset + h.LoadU32Be(field + 4) > length)) return false;
    }
    match.size = length;
    match.extension = "woff2";
    match.score = 95;
    return true;
}

bool CheckCollection(ByteView h, carve::HeaderMatch& match) {
    const std::uint32_t major = h.LoadU16Be(4);
    const std::uint64_t fonts = h.LoadU32Be(8);
    if ((major != 1 && major != 2) || h.LoadU16Be(6) != 0 || fonts < 1 || fonts > kMaxCollectionFonts) return false;
    // Version 2 adds three four-byte signature fields after the offset list: two fonts need 20
    // bytes in version 1 and 32 in version 2. No font may start inside this header.
    const std::uint64_t headerSize = (major == 1 ? 12 : 24) + 4 * fonts;
    for (std::uint64_t k = 0; k < fonts && h.Fits(12 + 4 * k, 4); ++k) {
        const std::uint64_t offset = h.LoadU32Be(12 + 4 * k);
        if (offset < headerSize || offset > kFontTableLimit) return false;
    }
    // The score stays at 80 unless the first font's whole directory lies in the window and reads
    // well. With that font at 20 and 10 tables, the window must reach byte 192; if it is shorter,
    // only the font's version is tested.
    std::uint8_t score = 80;
    if (h.Fits(12, 4)) {
        const std::uint64_t first = h.LoadU32Be(12);
        if (h.Fits(first, 12)) {
            if (h.Fits(first, 12 + 16ull * h.LoadU16Be(first + 4))) {
                if (!ReadSfntDirectory(h, first, headerSize)) return false;
                score = 95;
            } else if (!IsSfntVersion(h.LoadU32Be(first))) {
                return false;
            }
        }
    }
    match.extension = "ttc";
    match.score = score;
    return true;
}

bool CheckFont(ByteView h, carve::HeaderMatch& match) {
    const std::optional<SfntDirectory> dir = ReadSfntDirectory(h, 0);
    if (!dir) return false;
    std::uint8_t score = dir->sorted ? 90 : 80;
    for (const SfntRecord& r : dir->records) {
        // A head table beyond the window is no ground for refusal; the score then stays at 90 or
        // 80. Where its constant can be read, a mismatch refuses the font and a match adds 8.
        if (r.tag != FontTag("head") || !h.Fits(r.offset, 16)) continue;
        if (h.LoadU32Be(r.offset + 12) != 0x5F0F3CF5) return false;
        score = dir->sorted ? 98 : 88;
        break;
    }
    match.extension = h.LoadU32Be(0) == FontTag("OTTO") ? "otf" : "ttf";
    match.score = score;
    return true;
}

class FontModule final : public carve::IFormatModule {
public:
    FontModule() {
        d_.name = "ttf";
        d_.category = carve::FormatCategory::other;
        d_.key = "formats.ttf";
        d_.extensions = {"ttf", "otf", "ttc", "woff", "woff2"};
        d_.signatures = {{0, {0x00, 0x01, 0x00, 0x00}}, {0, {'O', 'T', 'T', 'O'}}, {0, {'t', 'r', 'u', 'e'}},
                         {0, {'t', 't', 'c', 'f'}},     {0, {'w', 'O', 'F', 'F'}}, {0, {'w', 'O', 'F', '2'}}};
        d_.headerWindow = 4096;
        d_.minSize = 256;
        d_.maxSize = 256ull << 20;
    }

    const carve::FormatDescriptor& Descriptor() const override { return d_; }

    bool CheckHeader(const std::uint8_t* data, std::uint64_t length, carve::HeaderMatch& match) const override {
        const ByteView h(data, length);
        // CheckCollection reads up to byte 11 without a length test of its own and relies on this
        // one.
        if (h.length < 12) return false;
        const std::uint32_t magic = h.LoadU32Be(0);
        if (magic == FontTag("wOFF")) return CheckWoff(h, match);
        if (magic == FontTag("wOF2")) return CheckWoff2(h, match);
        if (magic == FontTag("ttcf")) return CheckCollection(h, match);
        return CheckFont(h, match);
    }

    std::unique_ptr<carve::IFormatParser> CreateParser(const carve::HeaderMatch& match) const override {
        if (match.extension == "woff" || match.extension == "woff2") {
            if (match.size == 0) return nullptr;
            return std::make_unique<WoffParser>(match.size, match.extension == "woff2");
        }
        // True makes SfntParser read a list of fonts and accept tables that overlap, which it
        // refuses in a plain font.
        return std::make_unique<SfntParser>(match.extension == "ttc");
    }

private:
    carve::FormatDescriptor d_;
};

// Objects in one file are constructed from top to bottom, so the descriptor is filled before the
// registration receives the module's address.
const FontModule fontModule;
const carve::FormatRegistration fontModuleRegistration(&fontModule);

}  // namespace
}  // namespace velmora::engine::formats::misc
