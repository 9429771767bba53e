// Camera raws on TIFF: each family taken by its own module over the plain TIFF module, with its
// extension, never a BigTIFF; tool-made raws end at their exact size.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/formats/image/picture_probe.h"

namespace velmora::test {
namespace camera_raw_test {

using engine::carve::FeedResult::kComplete;

// Builds small TIFFs for several camera makes and checks which format module claims them, with
// what score and extension, and that the parse stops at the last strip byte. Tag holds one
// directory entry before it is written; Raw() turns a list of them into a file, tests patch single
// bytes of it, and Winner() and ParseWhole() take it through header check and parser. Other tests
// pin how the plain TIFF module treats raws and BigTIFFs, and repeat the checks on tool-made
// samples.
struct Tag {
    std::uint16_t tag;
    std::uint16_t type;
    std::uint32_t count;
    std::uint32_t value;
};

// A little-endian TIFF of 70,000 bytes whose IFD0 at `ifdAt` holds the tags (sorted as given),
// a strip at 1000 of 60,000 bytes, and the texts placed at 600.
Bytes Raw(const std::vector<Tag>& tags, const std::string& make, const std::string& model, std::uint32_t ifdAt = 8) {
    Bytes b(70000, 0x41);
    b[0] = 'I';
    b[1] = 'I';
    U16(b, 2, 42);
    U32(b, 4, ifdAt);
    std::vector<Tag> all = {{256, 3, 1, 64}, {257, 3, 1, 64}};
    // The count includes the NUL written below, so "SONY" gives 5. A make may have at most 99
    // characters, or it would run into the model at 700.
    if (!make.empty()) all.push_back({271, 2, static_cast<std::uint32_t>(make.size() + 1), 600});
    if (!model.empty()) all.push_back({272, 2, static_cast<std::uint32_t>(model.size() + 1), 700});
    all.push_back({273, 4, 1, 1000});
    all.push_back({279, 4, 1, 60000});
    // Extra tags go last, so callers must pass numbers above 279 in rising order to keep the
    // directory sorted.
    all.insert(all.end(), tags.begin(), tags.end());
    U16(b, ifdAt, static_cast<std::uint32_t>(all.size()));
    for (std::size_t i = 0; i < all.size(); ++i) {
        const std::size_t at = ifdAt + 2 + 12 * i;
        U16(b, at, all[i].tag);
        U16(b, at + 2, all[i].type);
        U32(b, at + 4, all[i].count);
        // A 16-bit value may be written as 32 bits here: in little-endian order it still lands in
        // the first two bytes of the field, where a reader expects it.
        U32(b, at + 8, all[i].value);
    }
    U32(b, ifdAt + 2 + 12 * all.size(), 0);
    std::copy(make.begin(), make.end(), b.begin() + 600);
    b[600 + make.size()] = 0;
    std::copy(model.begin(), model.end(), b.begin() + 700);
    b[700 + model.size()] = 0;
    // The strip ends at 1000 + 60,000 = 61,000, so the file is trimmed to exactly that and its
    // size is the expected end.
    b.resize(61000);
    return b;
}

TEST(CameraRawModules, EachFamilyToItsModule) {
    struct Case {
        const char* what;
        Bytes bytes;
        const char* module;
        std::uint8_t score;
        const char* extension;
    };
    // IFD0 moves to 16 so that bytes 8 to 15 are free for the CR marker and the fields after it;
    // at the default 8 they would overwrite the directory.
    Bytes cr2 = Raw({}, "Canon", "Canon EOS 5D", 16);
    cr2[8] = 'C';
    cr2[9] = 'R';
    cr2[10] = 2;
    cr2[11] = 0;
    U32(cr2, 12, 0);
    Bytes unsortedSony = Raw({}, "SONY", "ILCE-7");
    // Swap ImageWidth and ImageLength: one pair of tags out of order.
    U16(unsortedSony, 10, 257);
    // Entries start at 10 and take 12 bytes, so 22 is the second entry's tag. Both values are 64,
    // so the swap changes the order but not the image size.
    U16(unsortedSony, 22, 256);
    Bytes orf = Raw({}, "OLYMPUS", "E-M5");
    orf[2] = 'R';
    orf[3] = 'O';
    // The two Nikon rows share a make, so only the model can give COOLPIX its "nrw". The DNG row
    // has no make or model and must be known by tag 50706, whose value sits in the entry as the
    // bytes 1, 4, 0, 0.
    const std::vector<Case> cases = {
        {"Sony", Raw({}, "SONY", "ILCE-7"), "arw", 90, ""},
        {"Sony, one pair out of order", unsortedSony, "arw", 80, ""},
        {"Canon CR2", cr2, "cr2", 95, ""},
        {"DNG", Raw({{50706, 1, 4, 0x00000401}}, "", ""), "dng", 92, ""},
        {"Nikon", Raw({}, "NIKON CORPORATION", "NIKON D750"), "nef", 90, ""},
        {"Nikon COOLPIX", Raw({}, "NIKON CORPORATION", "COOLPIX P7800"), "nef", 90, "nrw"},
        {"Olympus IIRO", orf, "orf", 92, ""},
        {"Pentax", Raw({}, "PENTAX Corporation", "PENTAX K-5"), "pef", 90, ""},
        {"Ricoh", Raw({}, "RICOH IMAGING", "GR"), "pef", 90, ""},
        {"Samsung", Raw({}, "SAMSUNG", "NX300"), "srw", 90, ""},
        {"no make", Raw({}, "", ""), "tif", 80, ""},
    };
    for (const Case& c : cases) {
        engine::carve::HeaderMatch match;
        const engine::carve::IFormatModule* winner = Winner(c.bytes, &match);
        ASSERT_NE(winner, nullptr) << c.what;
        EXPECT_EQ(winner->Descriptor().name, c.module) << c.what;
        EXPECT_EQ(match.score, c.score) << c.what;
        EXPECT_EQ(match.extension, c.extension) << c.what;
        // Random bytes behind the file show that the end comes from the TIFF structure and not
        // from the input running out.
        const ParseOutcome out = ParseWhole(*winner, Cat(c.bytes, Random(100, 1)), 0);
        EXPECT_EQ(out.result, kComplete) << c.what;
        EXPECT_EQ(out.length, 61000u) << c.what;
    }
}

TEST(CameraRawModules, PlainTiffModuleMarksRaws) {
    const Bytes dng = Raw({{50706, 1, 4, 0x00000401}}, "", "");
    engine::carve::HeaderMatch match;
    ASSERT_TRUE(ModuleNamed("tif")->CheckHeader(dng.data(), 65536, match));
    EXPECT_EQ(match.score, 70);
    EXPECT_EQ(match.extension, "dng");
    EXPECT_EQ(match.category, engine::carve::FormatCategory::camera_raw);
}

TEST(CameraRawModules, NeverABigTiff) {
    // The 64-bit layout: 43 instead of 42, offset size 8, the directory's offset (16), then its
    // entry count. Entries start at 24 and take 20 bytes each.
    Bytes b(70000, 0);
    b[0] = 'I';
    b[1] = 'I';
    U16(b, 2, 43);
    U16(b, 4, 8);
    U64(b, 8, 16);
    U64(b, 16, 3);
    const std::uint16_t tags[3][2] = {{256, 3}, {271, 2}, {273, 4}};
    for (int i = 0; i < 3; ++i) {
        U16(b, 24 + 20 * i, tags[i][0]);
        U16(b, 24 + 20 * i + 2, tags[i][1]);
        // "SONY" and its NUL are 5 bytes, which fit the 8-byte value field, so the text is stored
        // in the entry itself, at 24 + 20 + 12 = 56.
        U64(b, 24 + 20 * i + 4, i == 1 ? 5 : 1);
    }
    std::copy_n("SONY", 4, b.begin() + 24 + 20 + 12);
    U64(b, 24 + 40 + 12, 2000);
    for (const char* raw : {"arw", "cr2", "dng", "nef", "orf", "pef", "srw"}) {
        engine::carve::HeaderMatch m;
        EXPECT_FALSE(ModuleNamed(raw)->CheckHeader(b.data(), 65536, m)) << raw;
    }
    engine::carve::HeaderMatch m;
    // The plain module has to accept the same bytes, or the refusals above could come from a
    // malformed file instead of from its being a BigTIFF.
    EXPECT_TRUE(ModuleNamed("tif")->CheckHeader(b.data(), 65536, m));
}

TEST(CameraRawModules, OlympusSignaturesAreNotTiffs) {
    for (const auto& s : ModuleNamed("tif")->Descriptor().signatures) {
        EXPECT_NE(std::string(s.bytes.begin(), s.bytes.end()), "IIRO");
    }
    for (const char* raw : {"cr2", "orf"}) {
        for (const auto& s : ModuleNamed(raw)->Descriptor().signatures) {
            // The length is given because the signature ends in a NUL, which a bare literal would
            // lose.
            EXPECT_NE(std::string(s.bytes.begin(), s.bytes.end()), std::string("II*\0", 4)) << raw;
        }
    }
}

class CameraRawSamples : public testing::TestWithParam<std::pair<const char*, const char*>> {};

TEST_P(CameraRawSamples, OwnModuleAndExactEnd) {
    const std::string name = GetParam().first;
    const std::string module = GetParam().second;
    const Bytes file = PictureSample(name);
    if (file.empty()) VELMORA_SKIP_OR_FAIL("picture samples missing (tests/fixtures/gen/picture_samples.sh)");
    engine::carve::HeaderMatch match;
    const engine::carve::IFormatModule* winner = Winner(file, &match);
    ASSERT_NE(winner, nullptr) << name;
    EXPECT_EQ(winner->Descriptor().name, module) << name;
    EXPECT_EQ(match.extension, name.ends_with(".nrw") ? "nrw" : "") << name;
    const ParseOutcome out = ExpectExactEnd(*winner, file, name);
    EXPECT_EQ(out.match.name, name == "raw_dng.dng" ? L"IMG_20150102_030405" : L"") << name;

    // Through the plain TIFF module the raw is still marked as one.
    const ParseOutcome asTiff = ParseWhole(*ModuleNamed("tif"), Cat(file, Random(100, 2)), 0);
    if (module != "orf") {
        EXPECT_EQ(asTiff.result, kComplete) << name;
        // The extension follows the sample's name, not its module: raw_nrw.nrw belongs to "nef"
        // but must be marked "nrw" here.
        EXPECT_EQ(asTiff.match.extension, name.substr(name.size() - 3)) << name;
        EXPECT_EQ(asTiff.match.category, engine::carve::FormatCategory::camera_raw) << name;
    }
}

INSTANTIATE_TEST_SUITE_P(Tools, CameraRawSamples,
                         testing::Values(std::pair{"raw_dng.dng", "dng"}, std::pair{"raw_nef.nef", "nef"},
                                         std::pair{"raw_nrw.nrw", "nef"}, std::pair{"raw_arw.arw", "arw"},
                                         std::pair{"raw_pef.pef", "pef"}, std::pair{"raw_srw.srw", "srw"},
                                         std::pair{"raw_orf.orf", "orf"}));

}  // namespace
}  // namespace velmora::test
