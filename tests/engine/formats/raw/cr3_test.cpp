// CR3 module: Canon's ISO base media files end once `moov` and `mdat` were seen; the name comes
// from CMT2 (the EXIF IFD) or else CMT1 (IFD0) in Canon's metadata box; CRM movies get "crm".
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/formats/image/picture_probe.h"
#include "support/fixtures.h"

namespace velmora::test {
namespace cr3_test {

using engine::carve::FeedResult::kComplete;
using engine::carve::FeedResult::kReject;

const engine::carve::IFormatModule& Cr3() { return *ModuleNamed("cr3"); }

const Bytes kCanonUuid = {0x85, 0xC0, 0xB6, 0x87, 0x82, 0x0F, 0x11, 0xE0,
                          0x81, 0x11, 0xF4, 0xCE, 0x46, 0x2B, 0x6A, 0x48};

Bytes Moov(const std::string& cncv, const Bytes& cmt1, const Bytes& cmt2) {
    Bytes canon = Cat(kCanonUuid, BmffBox("CNCV", B(cncv)));
    canon = Cat(canon, BmffBox("CMT1", cmt1));
    canon = Cat(canon, BmffBox("CMT2", cmt2));
    const Bytes mvhd = BmffBox("mvhd", Bytes(100, 0));
    return BmffBox("moov", Cat(mvhd, BmffBox("uuid", canon)));
}

Bytes Cr3File(const Bytes& moov, std::size_t media = 70000) {
    return Cat(Cat(BmffFtyp("crx ", {"crx ", "isom"}), moov), BmffBox("mdat", Bytes(media, 0x2E)));
}

const Bytes kDatedExif = TinyExif("2013:02:03 04:05:06");
const Bytes kUndatedExif = TinyExif("not a date");

TEST(Cr3Header, NextBoxDecides) {
    struct Case {
        const char* what;
        Bytes bytes;
        int score;  // 0 refused
    };
    const std::vector<Case> cases = {
        {"moov next", Cr3File(Moov("CanonCR3_001/00.09.00/00.00.00", kDatedExif, kDatedExif)), 92},
        {"a small moov", Cat(BmffFtyp("crx ", {}), BmffBox("moov", Bytes(8, 0))), 85},
        {"uuid next", Cat(BmffFtyp("crx ", {}), BmffBox("uuid", Bytes(40, 0))), 85},
        {"meta next", Cat(BmffFtyp("crx ", {}), BmffBox("meta", Bytes(40, 0))), 0},
        {"ftyp alone", BmffFtyp("crx ", {"isom"}), 85},
        {"another brand", Cat(BmffFtyp("heic", {}), BmffBox("moov", Bytes(40, 0))), 0},
    };
    for (const Case& c : cases) {
        engine::carve::HeaderMatch match;
        const bool accepted = Cr3().CheckHeader(c.bytes.data(), std::min<std::size_t>(c.bytes.size(), 4096), match);
        EXPECT_EQ(accepted ? match.score : 0, c.score) << c.what;
    }
}

TEST(Cr3Parser, EndsAfterMoovAndMdat) {
    struct Case {
        const char* what;
        Bytes file;
        Bytes after;
        std::uint8_t result;
        const wchar_t* name;
        const char* extension;
    };
    const Bytes moov = Moov("CanonCR3_001/00.09.00/00.00.00", kUndatedExif, kDatedExif);
    const std::vector<Case> cases = {
        {"dated by CMT2", Cr3File(moov), Bytes(100, 0), kComplete, L"IMG_20130203_040506", ""},
        {"dated by CMT1 only", Cr3File(Moov("CanonCR3_001", kDatedExif, kUndatedExif)), Random(100, 3), kComplete,
         L"IMG_20130203_040506", ""},
        {"a CRM movie", Cr3File(Moov("CanonCRM0001/00.09.00", kUndatedExif, kDatedExif)), Bytes(100, 0), kComplete,
         L"IMG_20130203_040506", "crm"},
        {"no Canon box", Cr3File(BmffBox("moov", Bytes(64, 1))), Bytes(100, 0), kComplete, L"", ""},
        {"a box of size 0 after moov", Cat(Cat(BmffFtyp("crx ", {}), moov), BmffBox("mdat", Bytes(100, 1), 0)),
         Bytes(100, 0), kReject, L"", ""},
    };
    for (const Case& c : cases) {
        const Bytes bytes = Cat(c.file, c.after);
        const ParseOutcome out = ParseWhole(Cr3(), bytes, 0);
        EXPECT_EQ(out.result, c.result) << c.what;
        if (c.result != kComplete) continue;
        EXPECT_EQ(out.length, c.file.size()) << c.what;
        EXPECT_EQ(out.match.name, c.name) << c.what;
        EXPECT_EQ(out.match.extension, c.extension) << c.what;
        EXPECT_EQ(SplitMismatch(Cr3(), bytes), "") << c.what;
    }
    // Ending right after moov: no media data, nothing kept.
    const Bytes noMedia = Cat(BmffFtyp("crx ", {}), moov);
    const ParseOutcome cut = ParseWhole(Cr3(), noMedia, 0);
    EXPECT_EQ(cut.result, 0);
    EXPECT_EQ(cut.length, 0u);
    // The whole file cut short inside mdat: nothing kept either.
    const Bytes file = Cr3File(moov);
    EXPECT_EQ(ParseWhole(Cr3(), Bytes(file.begin(), file.end() - 1), 0).length, 0u);
}

// A raw whose previews and full-size JPEG lie on the grid (tests/fixtures/gen/media_pictures.sh):
// its media data, the last box, is passed over unchecked and vouched for by nothing behind it; the
// preview its uuid box frames and each sample of its tracks are its own, another picture may lie
// inside a sample, nothing else.
TEST(Cr3Parser, ItsPreviewAndSamplesAreItsOwn) {
    using engine::carve::FormatCategory;
    using engine::carve::Holding;
    const Bytes file = ReadFixture(L"media_pictures/cr3_previews.cr3");
    if (file.empty()) VELMORA_SKIP_OR_FAIL("media_pictures/cr3_previews.cr3 missing (tests/fixtures/make_all.sh)");
    const std::uint64_t preview = 8192;
    const std::uint64_t previewLength = 32760;
    const std::uint64_t media = 40952;  // the mdat box; its first sample, the full-size JPEG, follows its header
    const std::uint64_t full = 265145;
    ASSERT_EQ(file[preview], 0xFF);
    ASSERT_EQ(file[media + 8], 0xFF);

    const ParseOutcome part = ParseWhole(Cr3(), Bytes(file.begin(), file.begin() + 100000), 0);
    EXPECT_EQ(part.parser->Unchecked().from, media + 8);
    EXPECT_EQ(part.parser->Unchecked().until, file.size());

    const ParseOutcome out = ParseWhole(Cr3(), Cat(file, Bytes(64, 0)), 0);
    ASSERT_EQ(out.result, kComplete);
    ASSERT_EQ(out.length, file.size());
    const engine::carve::IFormatParser& p = *out.parser;
    EXPECT_EQ(p.VouchedUntil(), media);
    EXPECT_EQ(p.Holds(preview, previewLength, FormatCategory::image), Holding::yes);
    EXPECT_EQ(p.Holds(media + 8, full, FormatCategory::image), Holding::yes);
    EXPECT_EQ(p.Holds(media + 8, full - 1, FormatCategory::image), Holding::maybe);
    EXPECT_EQ(p.Holds(media + 8 + full + 4096, 20000, FormatCategory::document), Holding::no);
}

TEST(Cr3Module, NotTakenByHeic) {
    const Bytes file = Cr3File(Moov("CanonCR3_001", kDatedExif, kDatedExif));
    engine::carve::HeaderMatch match;
    const engine::carve::IFormatModule* winner = Winner(file, &match);
    ASSERT_NE(winner, nullptr);
    EXPECT_EQ(winner->Descriptor().name, "cr3");
}

}  // namespace
}  // namespace velmora::test
