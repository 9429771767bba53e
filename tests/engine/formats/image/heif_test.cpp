// HEIC and AVIF modules on the still-image box walker: brand gates and scores, the end at the
// furthest `iloc` extent, AVIF sequences by movie and media data, the EXIF item's name.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/formats/image/picture_probe.h"

namespace velmora::test {
namespace heif_test {

using engine::carve::FeedResult::kComplete;
using engine::carve::FeedResult::kReject;

// Builds HEIF and AVIF files out of nested boxes and checks which module claims them, where the
// parser ends them and what it reports about their contents. Item locations are absolute file
// offsets, so the builders lay out a file in two passes: `meta` is measured with placeholder
// offsets, then built again with the real ones. The header table runs both modules on the same
// bytes, while the parser tests append foreign bytes to show that the end comes from the boxes and
// items. The sample test repeats this on real files, choosing the winning module first.
const engine::carve::IFormatModule& Heic() { return *ModuleNamed("heic"); }
const engine::carve::IFormatModule& Avif() { return *ModuleNamed("avif"); }

// Passing 7 or 0 as sizeOverride writes a size that does not match the payload. Zero is a
// meaningful size in this format (the box runs to the end of the file), so it cannot serve as the
// default.
Bytes Box(const std::string& type, const Bytes& payload, std::uint32_t sizeOverride = 0xFFFFFFFF) {
    return BmffBox(type, payload, sizeOverride);
}
Bytes Ftyp(const std::string& major, const std::vector<std::string>& compatible) { return BmffFtyp(major, compatible); }

struct Item {
    std::uint16_t id;
    std::uint32_t offset;
    std::uint32_t length;
};

Bytes Iloc(const std::vector<Item>& items) {
    // Version 0, then the field widths: 0x44 means four-byte offsets and four-byte lengths, and
    // the 0x00 after it means no base offset. An item with one extent then takes 14 bytes whatever
    // its values are, which is what lets callers measure the box with zeros first.
    Bytes p = {0, 0, 0, 0, 0x44, 0x00};
    AppendBe(p, items.size(), 2);
    for (const Item& i : items) {
        AppendBe(p, i.id, 2);
        AppendBe(p, 0, 2);
        AppendBe(p, 1, 2);
        AppendBe(p, i.offset, 4);
        AppendBe(p, i.length, 4);
    }
    return Box("iloc", p);
}

// Declares a single item of type `Exif`. The id must match an entry in Iloc, since this box says
// what the item is and only `iloc` says where it lies.
Bytes Iinf(std::uint16_t exifId) {
    Bytes infe = {2, 0, 0, 0};
    AppendBe(infe, exifId, 2);
    AppendBe(infe, 0, 2);
    infe = Cat(Cat(infe, B("Exif")), Bytes{0});
    Bytes p = {0, 0, 0, 0, 0, 1};
    return Box("iinf", Cat(p, Box("infe", infe)));
}

Bytes Meta(const std::vector<Bytes>& children) {
    // The handler box comes before the children, and its type `pict` marks the meta box as a still
    // picture's. The 8 zeros in front are version, flags and a reserved field; the 13 behind are
    // 12 reserved bytes and an empty name.
    Bytes hdlr = Cat(Cat(Bytes(8, 0), B("pict")), Bytes(13, 0));
    Bytes p = Cat(Bytes(4, 0), Box("hdlr", hdlr));
    for (const Bytes& c : children) p = Cat(p, c);
    return Box("meta", p);
}

// ftyp (heic), meta whose one item spans the mdat payload, mdat of `data` bytes.
Bytes Picture(std::size_t data = 500, std::int64_t itemEndDelta = 0) {
    const Bytes ftyp = Ftyp("heic", {"mif1", "heic"});
    // The placeholder offset and length do not change the size: with one item this is 45 + 30 = 75
    // bytes in both passes. The 8 added to `start` skips the mdat header, so the item begins at
    // the payload.
    const std::size_t metaSize = Meta({Iloc({{1, 0, 0}})}).size();
    const std::uint32_t start = static_cast<std::uint32_t>(ftyp.size() + metaSize + 8);
    // A delta of 0 ends the item on the last mdat byte; a delta of 1 claims 501 bytes of a
    // 500-byte payload.
    const Bytes meta = Meta({Iloc({{1, start, static_cast<std::uint32_t>(data + itemEndDelta)}})});
    return Cat(Cat(ftyp, meta), Box("mdat", Bytes(data, 0x6B)));
}

TEST(HeicHeader, BrandsAndScores) {
    struct Case {
        const char* what;
        Bytes bytes;
        int heic;  // score, 0 refused
        int avif;
        const char* heicExtension;
    };
    // The literal is split because a hex escape takes in all hex digits that follow: "\x01c" would
    // be the single byte 0x1C and leave a brand of three characters.
    Bytes badBrand = Ftyp("heic", {"he\x01" "c"});
    // The box after ftyp decides the score: 85 when fewer than the 8 bytes of a box header follow,
    // 88 for an acceptable `free` or `mdat`, 92 for a picture `meta`. No row is accepted by both
    // modules; `mif1` with both brands goes to HEIC. An unfamiliar major brand needs `heic` and
    // `mif1` together among the compatible ones.
    const std::vector<Case> cases = {
        {"bare heic ftyp and 7 more bytes", Cat(Ftyp("heic", {}), Bytes(7, 0)), 85, 0, ""},
        {"a brand with a control byte", Cat(badBrand, Box("free", {})), 0, 0, ""},
        {"mif1 with avif and heic", Cat(Ftyp("mif1", {"avif", "heic"}), Box("free", {})), 88, 0, ""},
        {"mif1 alone: generic HEIF", Cat(Ftyp("mif1", {}), Box("free", {})), 88, 0, "heif"},
        {"avif", Cat(Ftyp("avif", {"mif1", "miaf"}), Box("free", {})), 0, 88, ""},
        {"mif1 with avif", Cat(Ftyp("mif1", {"avif"}), Box("mdat", Bytes(4, 0))), 0, 88, ""},
        {"crx is Canon's", Cat(Ftyp("crx ", {"heic"}), Box("free", {})), 0, 0, ""},
        {"free of 11 bytes", Cat(Ftyp("heic", {}), Box("free", Bytes(3, 0))), 0, 0, ""},
        {"free of 9 bytes", Cat(Ftyp("heic", {}), Box("free", Bytes(1, 0))), 0, 0, ""},
        {"box of 7 bytes", Cat(Ftyp("heic", {}), Box("free", Bytes(4, 0), 7)), 0, 0, ""},
        {"a box of another kind", Cat(Ftyp("heic", {}), Box("abcd", {})), 0, 0, ""},
        {"picture meta", Picture(), 92, 0, ""},
        {"other major with heic and mif1", Cat(Ftyp("abcd", {"heic", "mif1"}), Box("free", {})), 88, 0, ""},
        {"other major with heic only", Cat(Ftyp("abcd", {"heic"}), Box("free", {})), 0, 0, ""},
    };
    for (const Case& c : cases) {
        engine::carve::HeaderMatch h;
        engine::carve::HeaderMatch a;
        const bool heic = Heic().CheckHeader(c.bytes.data(), c.bytes.size(), h);
        const bool avif = Avif().CheckHeader(c.bytes.data(), c.bytes.size(), a);
        // A refused match counts as 0, whatever the check may have written to it before refusing.
        EXPECT_EQ(heic ? h.score : 0, c.heic) << c.what;
        EXPECT_EQ(avif ? a.score : 0, c.avif) << c.what;
        if (heic) {
            EXPECT_EQ(h.extension, c.heicExtension) << c.what;
        }
    }
}

TEST(HeicParser, EndOfTheItems) {
    struct Case {
        const char* what;
        Bytes file;
        Bytes after;
        std::uint8_t result;
        std::uint64_t length;  // 0: the file's size
    };
    const Bytes picture = Picture();
    const Bytes ftyp = Ftyp("heic", {"mif1"});
    const Bytes noIloc = Cat(Cat(ftyp, Meta({})), Box("mdat", Bytes(50, 1)));
    Bytes open = Picture();
    // The mdat of size 0: it ends at the item data end.
    std::fill_n(open.end() - 500 - 8, 4, 0);
    // The item covers bytes 10 to 30, which lie before the mdat. A box of size 0 relies on the
    // items for its end, and none reaches into this one, so there is no end to report. In `open`
    // the item spans the payload and supplies it.
    const Bytes openBeyond = Cat(Cat(ftyp, Meta({Iloc({{1, 10, 20}})})), Box("mdat", Bytes(50, 1), 0));
    const std::vector<Case> cases = {
        {"meta, mdat, then zeros", picture, Bytes(600, 0), kComplete, 0},
        {"an item ending past the mdat", Picture(500, 1), Bytes(600, 0), kReject, 0},
        {"no iloc: the first boundary that ends the walk", noIloc, Bytes(100, 0), kComplete, 0},
        {"mdat of size 0", open, Bytes(600, 0x33), kComplete, 0},
        {"a box of size 0 past the items", openBeyond, Bytes(600, 0), kReject, 0},
        {"a second ftyp", picture, Ftyp("heic", {}), kComplete, 0},
    };
    for (const Case& c : cases) {
        const Bytes bytes = Cat(c.file, c.after);
        const ParseOutcome out = ParseWhole(Heic(), bytes, 0);
        EXPECT_EQ(out.result, c.result) << c.what;
        // The length is compared only for completed files. The split check runs on rejected rows
        // too, because the verdict must not depend on how the bytes are divided between feeds.
        if (c.result == kComplete) {
            EXPECT_EQ(out.length, c.length == 0 ? c.file.size() : c.length) << c.what;
        }
        EXPECT_EQ(SplitMismatch(Heic(), bytes), "") << c.what;
    }
}

TEST(AvifParser, SequenceWithoutMeta) {
    // The movie payload is 40 filler bytes, so acceptance cannot rest on a well-formed movie. The
    // second file differs only in lacking `moov` and is rejected: without `meta`, media data alone
    // is not enough.
    const Bytes file = Cat(Cat(Ftyp("avis", {"avif", "msf1"}), Box("moov", Bytes(40, 2))), Box("mdat", Bytes(90, 3)));
    const ParseOutcome out = ParseWhole(Avif(), Cat(file, Bytes(100, 0)), 0);
    EXPECT_EQ(out.result, kComplete);
    EXPECT_EQ(out.length, file.size());
    const Bytes noMovie = Cat(Ftyp("avis", {"avif", "msf1"}), Box("mdat", Bytes(90, 3)));
    EXPECT_EQ(ParseWhole(Avif(), Cat(noMovie, Bytes(100, 0)), 0).result, kReject);
}

TEST(HeicParser, ZeroWidthExtentsAreCountedNotWalked) {
    // Offset, length and index sizes 0: 65,536 items of 65,535 extents take no bytes at all.
    Bytes iloc = {1, 0, 0, 0, 0x00, 0x40};
    AppendBe(iloc, 65535, 2);
    // Each item takes 12 bytes, about 786 KB for 65,535 of them, yet together they claim 65,535 x
    // 65,535, or roughly 4.29 billion extents. A parser that stepped through them one by one would
    // seem to hang here, so zero-width extents have to be handled by count.
    for (int i = 0; i < 65535; ++i) {
        AppendBe(iloc, i, 2);
        AppendBe(iloc, 0, 2);
        AppendBe(iloc, 0, 2);
        AppendBe(iloc, 0, 4);
        AppendBe(iloc, 65535, 2);
    }
    const Bytes file = Cat(Cat(Ftyp("heic", {"mif1"}), Meta({Box("iloc", iloc)})), Box("mdat", Bytes(10, 1)));
    const ParseOutcome out = ParseWhole(Heic(), Cat(file, Bytes(64, 0)), 0);
    EXPECT_EQ(out.result, kComplete);
    // With base offset 0 the items reach no further than the file's start, so the end has to come
    // from the mdat box.
    EXPECT_EQ(out.length, file.size());
}

TEST(HeicNames, FromTheExifItem) {
    const Bytes ftyp = Ftyp("heic", {"mif1"});
    // An Exif item opens with a four-byte offset to its TIFF header, counted from behind that
    // field. The 6 skips `Exif` and two zeros, so the TIFF data starts at byte 10 of the item.
    const Bytes exif = Cat(Bytes{0, 0, 0, 6, 'E', 'x', 'i', 'f', 0, 0}, TinyExif("2014:03:04 05:06:07"));
    // Both boxes use id 7, and both must be in the measured `meta`: leaving Iinf out here would
    // make `start` too small and point the item in front of the EXIF data.
    const std::size_t metaSize = Meta({Iinf(7), Iloc({{7, 0, 0}})}).size();
    const std::uint32_t start = static_cast<std::uint32_t>(ftyp.size() + metaSize + 8);
    const Bytes meta = Meta({Iinf(7), Iloc({{7, start, static_cast<std::uint32_t>(exif.size())}})});
    const Bytes file = Cat(Cat(ftyp, meta), Box("mdat", exif));
    const ParseOutcome out = ParseWhole(Heic(), Cat(file, Bytes(30, 0)), 0);
    EXPECT_EQ(out.result, kComplete);
    EXPECT_EQ(out.length, file.size());
    EXPECT_EQ(out.match.name, L"IMG_20140304_050607");
}

// Does the same as Iinf for several items of chosen types. Each entry carries its id, a zero
// protection index, the type and an empty name.
Bytes ItemTypes(const std::vector<std::pair<std::uint16_t, std::string>>& items) {
    Bytes p = {0, 0, 0, 0};
    AppendBe(p, items.size(), 2);
    for (const auto& [id, type] : items) {
        Bytes infe = {2, 0, 0, 0};
        AppendBe(infe, id, 2);
        AppendBe(infe, 0, 2);
        p = Cat(p, Box("infe", Cat(Cat(infe, B(type)), Bytes{0})));
    }
    return Box("iinf", p);
}

// A little-endian EXIF block whose second directory places a 40-byte thumbnail at offset 60.
Bytes ExifWithThumbnail() {
    Bytes tiff = {'I', 'I', 0x2A, 0, 8, 0, 0, 0};
    // Writes a 12-byte directory entry, low byte first to match the `II` header: tag, type 4 (a
    // 32-bit value), count 1, value.
    const auto entry = [&tiff](std::uint16_t tag, std::uint32_t value) {
        for (std::uint64_t v : {std::uint64_t{tag}, std::uint64_t{4}}) tiff.insert(tiff.end(), {std::uint8_t(v), std::uint8_t(v >> 8)});
        for (std::uint64_t v : {std::uint64_t{1}, std::uint64_t{value}}) {
            for (int i = 0; i < 4; ++i) tiff.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
        }
    };
    // Offsets count from the TIFF header. The first directory starts at 8: two bytes of count, one
    // entry up to 22, then the link to 26. The second has two entries ending at 52 and a zero link
    // ending at 56; padding brings the thumbnail to 60. Adding an entry means recomputing the 26.
    tiff.insert(tiff.end(), {1, 0});
    entry(0x0131, 0);
    tiff.insert(tiff.end(), {26, 0, 0, 0});  // IFD1 at 26
    tiff.insert(tiff.end(), {2, 0});
    entry(0x0201, 60);
    entry(0x0202, 40);
    tiff.insert(tiff.end(), {0, 0, 0, 0});
    tiff.resize(60, 0);
    tiff.resize(100, 0xD8);
    return Cat(Bytes{0, 0, 0, 6, 'E', 'x', 'i', 'f', 0, 0}, tiff);
}

// The media data is passed over unchecked and vouched for by nothing behind it; what lies in it is
// told by the items: one that is exactly an item, or the thumbnail the EXIF block places, is the
// picture's own; another picture inside the EXIF item may be one; coded picture data holds nothing.
TEST(HeicParser, TheItemsTellWhatTheMediaDataHolds) {
    using engine::carve::FormatCategory;
    using engine::carve::Holding;
    const Bytes ftyp = Ftyp("heic", {"mif1"});
    const Bytes exif = ExifWithThumbnail();
    const Bytes coded(500, 0x6B);
    // Item 1 is the 500 coded bytes and item 7 the 110 bytes of EXIF right behind them, so the two
    // fill the mdat with no gap. Calling this with 0 measures the box, calling it with `start`
    // builds the real one.
    const auto meta = [&](std::uint32_t start) {
        return Meta({ItemTypes({{1, "hvc1"}, {7, "Exif"}}),
                     Iloc({{1, start, 500}, {7, start + 500, static_cast<std::uint32_t>(exif.size())}})});
    };
    const std::uint32_t start = static_cast<std::uint32_t>(ftyp.size() + meta(0).size() + 8);
    const Bytes file = Cat(Cat(ftyp, meta(start)), Box("mdat", Cat(coded, exif)));

    // Stops 100 bytes into the coded picture. Even so, the parser must already know the whole
    // unchecked stretch, from the mdat payload to the file's end, because the box sizes and items
    // came before it.
    const ParseOutcome part = ParseWhole(Heic(), Bytes(file.begin(), file.begin() + start + 100), 0);
    const engine::carve::UncheckedStretch stretch = part.parser->Unchecked();
    EXPECT_EQ(stretch.from, start);
    EXPECT_EQ(stretch.until, file.size());
    EXPECT_TRUE(stretch.exact);

    const ParseOutcome out = ParseWhole(Heic(), Cat(file, Bytes(64, 0)), 0);
    ASSERT_EQ(out.result, kComplete);
    ASSERT_EQ(out.length, file.size());
    const engine::carve::IFormatParser& p = *out.parser;
    // The vouched part ends where the mdat header begins, 8 bytes before its payload. Completing
    // the file does not extend it over the media data.
    EXPECT_EQ(p.VouchedUntil(), start - 8);
    // The EXIF item starts at start + 500, its TIFF data 10 bytes later and the thumbnail 60 after
    // that. Its 40 bytes run from start + 570 to start + 610, the end of the file.
    const std::uint64_t thumbnail = start + 500 + 10 + 60;
    EXPECT_EQ(p.Holds(thumbnail, 40, FormatCategory::image), Holding::yes);
    EXPECT_EQ(p.Holds(start, 500, FormatCategory::image), Holding::yes);
    EXPECT_EQ(p.Holds(start + 100, 300, FormatCategory::image), Holding::no);
    // Same start as the thumbnail but 30 bytes instead of 40, so it matches neither the thumbnail
    // nor an item. Lying inside the EXIF item, it stays possible as an image and is ruled out as a
    // document.
    EXPECT_EQ(p.Holds(thumbnail, 30, FormatCategory::image), Holding::maybe);
    EXPECT_EQ(p.Holds(thumbnail, 30, FormatCategory::document), Holding::no);
}

class HeifSamples : public testing::TestWithParam<const char*> {};

TEST_P(HeifSamples, EndsAfterItsItems) {
    const std::string name = GetParam();
    const Bytes file = PictureSample(name);
    if (file.empty()) VELMORA_SKIP_OR_FAIL("picture samples missing (tests/fixtures/gen/picture_samples.sh)");
    const bool avif = name.ends_with(".avif");
    const engine::carve::IFormatModule& module = avif ? Avif() : Heic();
    engine::carve::HeaderMatch match;
    const engine::carve::IFormatModule* winner = Winner(file, &match);
    // Has to be an ASSERT: the next check reads the winner's descriptor for its message.
    ASSERT_NE(winner, nullptr);
    // Compares addresses, so the module lookup and the winner selection must hand out the same
    // object.
    EXPECT_EQ(winner, &module) << name << " went to " << winner->Descriptor().name;
    const ParseOutcome out = ExpectExactEnd(module, file, name);
    EXPECT_GE(out.match.score, 88);
    // These three samples carry a capture time that becomes the name; the others must come back
    // with an empty one.
    const bool dated = name == "heic_dated.heic" || name == "avif_dated.avif" || name == "avif_sequence.avif";
    EXPECT_EQ(out.match.name, dated ? L"IMG_20190607_080910" : L"") << name;

    const ParseOutcome cut = ParseWhole(module, Bytes(file.begin(), file.end() - 1), 0);
    EXPECT_EQ(cut.length, 0u) << name;
    Bytes damaged = file;
    // Byte 8 is the first character of the major brand, behind the box's size and type. The value
    // 1 is a control byte, which the header check refuses in a brand.
    damaged[8] = 1;  // the major brand
    engine::carve::HeaderMatch refused;
    EXPECT_FALSE(module.CheckHeader(damaged.data(), std::min<std::size_t>(damaged.size(), 4096), refused));
}

INSTANTIATE_TEST_SUITE_P(Tools, HeifSamples,
                         testing::Values("heic_dated.heic", "heic_thumb.heic", "heic_alpha.heic", "avif_dated.avif",
                                         "avif_sequence.avif"));

}  // namespace
}  // namespace velmora::test
