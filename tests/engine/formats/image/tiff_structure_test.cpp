/*
 * Checks the reading of TIFF headers, Exif dates, directory entries and camera-raw kinds on small
 * inputs made in memory. The builder puts the header, IFD0, an optional Exif IFD and the
 * out-of-line values into one buffer in that order, and works out the offsets before the bytes
 * they point at are written. The date and entry tests read such buffers, while the others use
 * hand-written bytes or plain values.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/formats/image/tiff_structure.h"

namespace velmora::engine::formats::image {
namespace tiff_structure_test {

using Bytes = std::vector<std::uint8_t>;

// A little-endian classic TIFF built entry by entry; values that do not fit inline go after
// the IFDs.
class TiffBuilder {
public:
    // The builder writes these fields as given: count is in elements of the type, not bytes, and
    // is not compared with the value, whose bytes must already be little-endian.
    struct Entry {
        std::uint16_t tag;
        std::uint16_t type;
        std::uint32_t count;
        Bytes value;  // inline when at most 4 bytes
    };
    void Ifd0(std::vector<Entry> e) { ifd0_ = std::move(e); }
    void ExifIfd(std::vector<Entry> e) { exif_ = std::move(e); }

    Bytes Build() const {
        Bytes out = {'I', 'I', 0x2A, 0, 8, 0, 0, 0};
        // An IFD takes 2 bytes for its count, 12 for each entry and 4 for the next offset. The
        // pointer to the Exif IFD is added only later, so it is counted here; otherwise all later
        // offsets would be 12 too small. With one entry in IFD0 and two in the Exif IFD, IFD0
        // takes 30 bytes, the Exif IFD starts at 38 and the values at 68.
        const std::size_t ifd0Size = 2 + 12 * (ifd0_.size() + (exif_.empty() ? 0 : 1)) + 4;
        const std::size_t exifAt = 8 + ifd0Size;
        const std::size_t exifSize = exif_.empty() ? 0 : 2 + 12 * exif_.size() + 4;
        std::size_t dataAt = exifAt + exifSize;
        Bytes data;
        // The pointer entry goes into a copy, so the members stay as set and Build can run again
        // with the same result.
        std::vector<Entry> first = ifd0_;
        if (!exif_.empty()) {
            Bytes at(4);
            for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(exifAt >> (8 * i));
            first.push_back({34665, 4, 1, at});
        }
        // The IFDs must be written in the order the offsets assume. Both calls share data, so the
        // Exif values follow those of IFD0.
        Write(out, first, dataAt, data);
        if (!exif_.empty()) Write(out, exif_, dataAt, data);
        out.insert(out.end(), data.begin(), data.end());
        return out;
    }

private:
    static void Write(Bytes& out, const std::vector<Entry>& entries, std::size_t& dataAt, Bytes& data) {
        const auto u16 = [&out](std::uint32_t v) { out.push_back(static_cast<std::uint8_t>(v)); out.push_back(static_cast<std::uint8_t>(v >> 8)); };
        const auto u32 = [&out](std::uint32_t v) { for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i))); };
        u16(static_cast<std::uint32_t>(entries.size()));
        for (const Entry& e : entries) {
            u16(e.tag);
            u16(e.type);
            u32(e.count);
            if (e.value.size() <= 4) {
                Bytes v = e.value;
                v.resize(4, 0);
                out.insert(out.end(), v.begin(), v.end());
            } else {
                // The offset is taken before the value is appended, so data.size() is still where
                // this value starts. With dataAt 68 and 20-byte dates, the values land at 68, 88
                // and 108.
                u32(static_cast<std::uint32_t>(dataAt + data.size()));
                data.insert(data.end(), e.value.begin(), e.value.end());
            }
        }
        // A next offset of 0 ends the chain; the Exif IFD is reached only through its pointer
        // entry.
        u32(0);
    }

    std::vector<Entry> ifd0_;
    std::vector<Entry> exif_;
};

TiffBuilder::Entry Ascii(std::uint16_t tag, const std::string& text) {
    Bytes v(text.begin(), text.end());
    // The closing NUL counts as part of an ASCII value, so a date of 19 characters has count 20
    // and is stored out of line.
    v.push_back(0);
    return {tag, 2, static_cast<std::uint32_t>(v.size()), v};
}

TEST(JpegExif, ParseTiffHeader) {
    struct Case {
        Bytes bytes;
        bool ok;
        std::uint64_t firstIfd;
    };
    // An offset of 4 fails because it points into the 8-byte header itself. The 0x2B row is
    // BigTIFF, with an offset size of 8 and a 64-bit offset of 16. The raw makers' marks hold only
    // in their own byte order: 0x55 and "RO" pass after II but fail after MM. The last row is one
    // byte short.
    const std::vector<Case> cases = {
        {{'I', 'I', 0x2A, 0, 4, 0, 0, 0}, false, 0},
        {{'I', 'I', 0x2A, 0, 8, 0, 0, 0}, true, 8},
        {{'M', 'M', 0, 0x2B, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 16}, true, 16},
        {{'I', 'I', 0x55, 0, 8, 0, 0, 0}, true, 8},
        {{'I', 'I', 'R', 'O', 8, 0, 0, 0}, true, 8},
        {{'I', 'I', 'R', 'S', 8, 0, 0, 0}, true, 8},
        {{'M', 'M', 'O', 'R', 0, 0, 0, 8}, true, 8},
        {{'M', 'M', 'R', 'O', 0, 0, 0, 8}, false, 0},
        {{'M', 'M', 0, 0x55, 0, 0, 0, 8}, false, 0},
        {{'I', 'I', 0x2A, 0, 8, 0, 0}, false, 0},
    };
    for (const Case& c : cases) {
        TiffHeader h;
        std::uint64_t first = 0;
        std::uint64_t size = 0;
        EXPECT_EQ(ParseTiffHeader(c.bytes.data(), c.bytes.size(), h, first, size), c.ok);
        if (c.ok) {
            EXPECT_EQ(first, c.firstIfd);
        }
    }
}

TEST(JpegExif, DateTextToImgName) {
    struct Case {
        const char* text;
        const wchar_t* name;
    };
    // Leading blanks, dashes, a 'T' and a second of 60 are accepted, and text behind the seconds
    // is ignored. The two date separators must match, and the seconds must be there.
    for (const Case c : {Case{"2023:04:05 14:22:33", L"IMG_20230405_142233"},
                         Case{"  2023-04-05T14:22:60", L"IMG_20230405_142260"},
                         Case{"2023:04-05 14:22:33", L""}, Case{"1899:12:31 10:00:00", L""},
                         Case{"2023:13:01 00:00:00", L""}, Case{"2023:04:05 14:22", L""},
                         Case{"2023:04:05 14:22:33 extra", L"IMG_20230405_142233"}}) {
        EXPECT_EQ(DateTextToImgName(c.text, std::string(c.text).size()), c.name) << c.text;
    }
}

TEST(JpegExif, ExifDateNamePrefersTheExifIfd) {
    TiffBuilder t;
    t.Ifd0({Ascii(306, "2001:01:01 01:01:01")});
    t.ExifIfd({Ascii(36867, "2002:02:02 02:02:02"), Ascii(36868, "2003:03:03 03:03:03")});
    Bytes b = t.Build();
    EXPECT_EQ(ExifDateName(b.data(), b.size()), L"IMG_20020202_020202");
    TiffBuilder invalid;
    invalid.Ifd0({Ascii(306, "2001:01:01 01:01:01")});
    // This text is as long as a date, 19 characters, so it is its content that fails and sends the
    // search back to tag 306 in IFD0.
    invalid.ExifIfd({Ascii(36867, "not a date at all!!")});
    b = invalid.Build();
    EXPECT_EQ(ExifDateName(b.data(), b.size()), L"IMG_20010101_010101");
    // 20 bytes leave the header, the entry count and 10 of the first entry's 12 bytes, so no entry
    // can be read whole.
    b.resize(20);
    EXPECT_EQ(ExifDateName(b.data(), b.size()), L"");
}

TEST(JpegExif, ProbeTiffEntryRules) {
    const auto probe = [](std::size_t entries, std::size_t unknown, bool& ok) {
        std::vector<TiffBuilder::Entry> e;
        for (std::size_t i = 0; i < entries; ++i) {
            // Type 3 is SHORT and 14 serves as the unknown type. Two unknown among eight entries,
            // a quarter, still pass; three do not.
            e.push_back({static_cast<std::uint16_t>(256 + i), static_cast<std::uint16_t>(i < unknown ? 14 : 3), 1, {1, 0}});
        }
        TiffBuilder t;
        t.Ifd0(e);
        const Bytes b = t.Build();
        TiffHeaderInfo info;
        ok = ProbeTiff(b.data(), b.size(), info);
        return info;
    };
    bool ok = false;
    probe(8, 2, ok);
    EXPECT_TRUE(ok);
    probe(8, 3, ok);
    EXPECT_FALSE(ok);
    probe(1001, 0, ok);
    EXPECT_FALSE(ok);
    // The directory is whole, with a count of 0 and a next offset, so it is refused for being
    // empty and not for being cut.
    const Bytes empty = {'I', 'I', 0x2A, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    TiffHeaderInfo info;
    EXPECT_FALSE(ProbeTiff(empty.data(), empty.size(), info));
}

TEST(JpegExif, ClassifyTiffRaw) {
    struct Case {
        bool cr2, dng;
        const char* make;
        const char* model;
        std::uint16_t magic;
        TiffRawKind kind;
    };
    // The cr2 and dng flags outrank the make: Canon alone gives tif. The model matters for Nikon,
    // where COOLPIX means nrw, and magic 85 separates Leica's rwl from Panasonic's rw2. 0x4F52
    // settles orf with no make at all.
    for (const Case c : {Case{false, false, "NIKON CORPORATION", "COOLPIX P7000", 42, TiffRawKind::nrw},
                         Case{false, false, "NIKON", "D850", 42, TiffRawKind::nef},
                         Case{false, false, "sony", "", 42, TiffRawKind::arw},
                         Case{false, false, "RICOH IMAGING", "", 42, TiffRawKind::pef},
                         Case{false, false, "Canon", "", 42, TiffRawKind::tif},
                         Case{true, false, "Canon", "", 42, TiffRawKind::cr2},
                         Case{false, true, "Canon", "", 42, TiffRawKind::dng},
                         Case{false, false, "LEICA", "", 85, TiffRawKind::rwl},
                         Case{false, false, "Panasonic", "", 85, TiffRawKind::rw2},
                         Case{false, false, "", "", 0x4F52, TiffRawKind::orf},
                         Case{false, false, "SAM", "", 42, TiffRawKind::tif}}) {
        EXPECT_EQ(ClassifyTiffRaw(c.cr2, c.dng, c.make, c.model, c.magic), c.kind) << c.make;
    }
    EXPECT_STREQ(TiffRawKindName(TiffRawKind::nrw), "nrw");
    // A value outside the enum falls back to "tif".
    EXPECT_STREQ(TiffRawKindName(static_cast<TiffRawKind>(99)), "tif");
}

}  // namespace
}  // namespace velmora::engine::formats::image
