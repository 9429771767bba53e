// The imaging page's pure pieces: default image names, typed sector ranges, the engine's spans as
// sector-map runs, the no-break details line, relative targets, and a target check's verdict.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/language_manager.h"
#include "pages/imaging/imaging_texts.h"
#include "support/fault_device.h"

namespace velmora::pages::imaging {
namespace imaging_texts_test {

using engine::image::BlockReason;
using engine::image::ImageCheck;
using engine::image::MapSpan;
using engine::image::ResumeVerdict;

// The expected hints are literal English texts, so the language is fixed before each test.
class ImagingTexts : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(app::SetLanguage(L"en")); }
};

// Makes a 1 MiB device with 512-byte sectors whose source information holds only a name and, if
// given, a path.
std::shared_ptr<test::FaultDevice> Named(const std::wstring& name, const std::wstring& path = {}) {
    engine::io::SourceInfo info;
    info.displayName = name;
    info.path = path;
    return std::make_shared<test::FaultDevice>(test::FaultDeviceGeometry{1 << 20, 512, 512, 1, 1}, info);
}

TEST_F(ImagingTexts, DefaultImageNames) {
    struct Case {
        std::wstring name;
        std::wstring path;
        std::wstring expected;
    };
    // The display name comes first, then the last part of the path, then "disk". Characters such
    // as a colon, an asterisk or a tab become underscores, and blanks and dots at the ends are
    // dropped, so "..." ends up as the fallback. The name is cut to 80 characters before ".img" is
    // added. An existing ".IMG" is kept in its own case and not doubled, while ".raw" still gets
    // the ending.
    const std::vector<Case> cases = {
        {L"Disk 2: WD*Blue", L"", L"Disk 2_ WD_Blue.img"},
        {std::wstring(100, L'a'), L"", std::wstring(80, L'a') + L".img"},
        {L"", L"", L"disk.img"},
        {L"Backup.IMG", L"", L"Backup.IMG"},
        {L"", L"/images/card.raw", L"card.raw.img"},
        {L"  name. . ", L"", L"name.img"},
        {L"...", L"", L"disk.img"},
        {L"a\tb", L"", L"a_b.img"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DefaultImageName(Named(c.name, c.path).get()), c.expected) << std::string(c.name.begin(), c.name.end());
    }
    // No source at all gives the same fallback as an empty name.
    EXPECT_EQ(DefaultImageName(nullptr), L"disk.img");
}

// Typed text becomes a byte range, or a refusal with the key of its message. A refused range must
// come back with start and length 0, and an accepted one without a key.
TEST_F(ImagingTexts, SectorRanges) {
    struct Case {
        const wchar_t* first;
        const wchar_t* count;
        std::uint64_t size;
        std::uint32_t sector;
        bool ok;
        std::uint64_t start;
        std::uint64_t length;
        const char* error;
    };
    // 0x10 is sector 16, so the first row starts at 16 * 512 = 8,192 and covers 8 * 512 = 4,096
    // bytes. A 1 MiB source has sectors 0 to 2,047: 2,048 sectors from 0 just fit, while a count
    // of 2,049 or a start at 2,048 does not. A count of 0 is outside, not a bad number. The
    // largest 64-bit count would wrap if multiplied by 4,096, so it must be refused and not turn
    // into a small length.
    const std::vector<Case> cases = {
        {L"0x10", L"8", 1 << 20, 512, true, 8192, 4096, nullptr},
        {L"0", L"2048", 1 << 20, 512, true, 0, 1 << 20, nullptr},
        {L"0", L"2049", 1 << 20, 512, false, 0, 0, "imaging.range.err.outside"},
        {L"10", L"0", 1 << 20, 512, false, 0, 0, "imaging.range.err.outside"},
        {L"2048", L"1", 1 << 20, 512, false, 0, 0, "imaging.range.err.outside"},
        {L"1", L"ten", 1 << 20, 512, false, 0, 0, "imaging.range.err.number"},
        {L"", L"1", 1 << 20, 512, false, 0, 0, "imaging.range.err.number"},
        {L"1", L"1", 1 << 20, 0, true, 512, 512, nullptr},  // a device reporting 0 counts in 512
        {L"0", L"18446744073709551615", 1 << 20, 4096, false, 0, 0, "imaging.range.err.outside"},
        // A partial last sector is not a whole sector: the range stops before it.
        {L"0", L"3", 1024 + 100, 512, false, 0, 0, "imaging.range.err.outside"},
    };
    for (const Case& c : cases) {
        const SectorRange range = ParseSectorRange(c.first, c.count, c.size, c.sector);
        SCOPED_TRACE(std::string(c.first, c.first + std::wcslen(c.first)) + " / " +
                     std::string(c.count, c.count + std::wcslen(c.count)));
        EXPECT_EQ(range.ok, c.ok);
        EXPECT_EQ(range.start, c.start);
        EXPECT_EQ(range.length, c.length);
        // `EXPECT_STREQ` takes two null pointers as equal, which is what the accepted rows rely
        // on.
        EXPECT_STREQ(range.errorKey, c.error);
    }
}

// Spans count in bytes from the start of the range, runs in whole sectors from the start of the
// device. A sector that a span touches only partly is included, so neighbouring runs may share
// one.
TEST_F(ImagingTexts, SpansBecomeSectorRuns) {
    // 4096-byte sectors and a range from byte 1,000,000: the map starts at sector 244.
    const std::vector<MapSpan> spans = {
        {0, 1, 1}, {1, 8191, 2}, {8192, 0, 3}, {8192, 4096, 0}, {12288, 4097, 3}, {20000, 10, 9},
    };
    const std::vector<ui::SectorRun> runs = SpansToRuns(spans, 1000000, 4096);
    // Three of the six spans vanish: the one of length 0, the one with state 0 (not read yet) and
    // the one with the unknown state 9.
    ASSERT_EQ(runs.size(), 3u);
    EXPECT_EQ(runs[0].first, 244u);
    EXPECT_EQ(runs[0].count, 1u);
    EXPECT_EQ(runs[0].state, ui::SectorState::Good);
    EXPECT_EQ(runs[1].first, 244u);  // bytes 1,000,001 .. 1,008,191
    // Byte 1,008,191 lies in sector 246, so the run covers sectors 244 to 246 and shares 244 with
    // the good run before it.
    EXPECT_EQ(runs[1].count, 3u);
    EXPECT_EQ(runs[1].state, ui::SectorState::Skipped);
    // The span starts at byte 1,012,288 in sector 247, and its last byte, 1,016,384, lies in
    // sector 248. That makes two sectors, although the length is only one byte more than a single
    // sector.
    EXPECT_EQ(runs[2].first, (1000000u + 12288u) / 4096u);
    EXPECT_EQ(runs[2].count, (1000000u + 12288u + 4096u) / 4096u - runs[2].first + 1);
    EXPECT_EQ(runs[2].state, ui::SectorState::Bad);
    // A span read from a damaged map that runs past the end of the address space stays in it.
    const std::vector<ui::SectorRun> wild = SpansToRuns({{~0ull - 10, ~0ull, 3}}, 100, 0);
    ASSERT_EQ(wild.size(), 1u);
    // Start, offset and length added together would wrap around 64 bits. The run must end at the
    // last sector that 64-bit addresses can reach, here in 512-byte sectors because the given size
    // of 0 counts as 512.
    EXPECT_EQ(wild[0].first + wild[0].count - 1, ~0ull / 512);
}

// Compaction joined copied sectors into an unreadable span: the map counts them as good (drawn
// first, since where they lay is lost), so its totals are those of the run.
TEST_F(ImagingTexts, CopiedSectorsJoinedIntoAnUnreadableSpanCountAsGood) {
    struct Case {
        const char* name;
        MapSpan span;
        std::vector<ui::SectorRun> runs;
    };
    // A span's fourth value is the number of copied bytes inside it. In the first row 1,536 bytes
    // make 3 good sectors from sector 10, and the other 7 of the 10 follow as bad from sector 13.
    // The value counts only for unreadable spans. One larger than the span is cut to its length,
    // which leaves no bad run at all rather than an empty one.
    const std::vector<Case> cases = {
        {"three of ten copied", {5120, 5120, 3, 1536}, {{10, 3, ui::SectorState::Good}, {13, 7, ui::SectorState::Bad}}},
        {"all but one copied", {0, 1024, 3, 512}, {{0, 1, ui::SectorState::Good}, {1, 1, ui::SectorState::Bad}}},
        {"a count on a copied span is no count", {0, 1024, 1, 512}, {{0, 2, ui::SectorState::Good}}},
        {"a count past the span's length stops there", {0, 1024, 3, 4096}, {{0, 2, ui::SectorState::Good}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<ui::SectorRun> runs = SpansToRuns({c.span}, 0, 512);
        // Stops here on a different number of runs, because the loop below indexes both lists.
        ASSERT_EQ(runs.size(), c.runs.size());
        for (std::size_t i = 0; i < runs.size(); ++i) {
            EXPECT_EQ(runs[i].first, c.runs[i].first);
            EXPECT_EQ(runs[i].count, c.runs[i].count);
            EXPECT_EQ(runs[i].state, c.runs[i].state);
        }
    }
}

// What the sector map draws of the spans when they come as a picture for its grid: what the runs
// of every span draw, with the same counts.
TEST_F(ImagingTexts, APictureOfTheSpansDrawsWhatTheirRunsDraw) {
    struct Case {
        const char* name;
        std::vector<MapSpan> spans;
        std::uint64_t rangeStart;
        std::uint64_t rangeLength;
        std::uint32_t sectorSize;
    };
    // 20,000 single sectors whose states cycle through 1, 2 and 3, so no two neighbours can be
    // joined, followed by 5,000 sectors not read yet.
    std::vector<MapSpan> dying;
    for (std::uint64_t i = 0; i < 20000; ++i) dying.push_back({i * 512, 512, static_cast<std::uint8_t>(1 + i % 3)});
    dying.push_back({20000 * 512, 5000 * 512, 0});
    // Apart from the long list, the cases aim at the edges: sectors cut by the range's start,
    // copied bytes inside unreadable spans with sector size 0, a length that runs far past the
    // range, and a range of 1,000 bytes that ends within its second sector.
    const std::vector<Case> cases = {
        {"one-sector spans of a dying disk", dying, 0, 25000 * 512, 512},
        {"4096-byte sectors from byte 1,000,000",
         {{0, 1, 1}, {1, 8191, 2}, {8192, 0, 3}, {8192, 4096, 0}, {12288, 4097, 3}, {20000, 10, 9}},
         1000000,
         24576,
         4096},
        {"copied sectors joined into unreadable spans", {{0, 5120, 3, 1536}, {5120, 5120, 3, 4096}}, 0, 10240, 0},
        {"a span past the end of the range", {{0, 512, 1}, {512, ~0ull, 3}}, 512, 4096, 512},
        {"a partial last sector", {{0, 1000, 1}}, 0, 1000, 512},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const SectorFrame frame = FrameOf(c.rangeStart, c.rangeLength, c.sectorSize);
        // One column forces everything into a single cell, and 60 spread it out, so the joining of
        // spans is tried at different scales.
        for (const std::uint64_t columns : {1u, 7u, 60u}) {
            ui::SectorMap reference;
            reference.SetShowLegend(false);
            // A width of 11n - 2 holds n cells of 9 with gaps of 2 between them, and a height of 9
            // holds one row: 75 for 7 columns.
            reference.bounds = ui::RectF{0, 0, static_cast<float>(columns * 11 - 2), 9};
            // The grid follows from the bounds, so the map is arranged before its cell count is
            // asked for further down.
            reference.Arrange();
            reference.SetExtent(frame.firstSector, frame.sectorCount);
            reference.SetRuns(SpansToRuns(c.spans, c.rangeStart, c.sectorSize));
            // The picture is made for one particular number of cells and fits only a map with the
            // same grid, which is why `shown` gets the same bounds and extent.
            ui::SectorPicture picture = PictureOfSpans(c.spans, frame, reference.CellCount());
            // The size of the picture is bounded by the cells, not the spans: with one column the
            // 20,001 spans of the first case leave at most one run. This has to be checked before
            // the picture is moved into the map.
            EXPECT_LE(picture.runs.size(), reference.CellCount());
            ui::SectorMap shown;
            shown.SetShowLegend(false);
            shown.bounds = reference.bounds;
            shown.Arrange();
            shown.SetExtent(frame.firstSector, frame.sectorCount);
            shown.SetPicture(std::move(picture));
            EXPECT_EQ(shown.Cells(), reference.Cells()) << columns << " columns";
            // The totals are compared on their own because a cell can stand for thousands of
            // sectors, and equal cells could hide a wrong count.
            EXPECT_EQ(shown.Totals().good, reference.Totals().good);
            EXPECT_EQ(shown.Totals().skipped, reference.Totals().skipped);
            EXPECT_EQ(shown.Totals().bad, reference.Totals().bad);
            EXPECT_EQ(shown.Totals().notRead, reference.Totals().notRead);
        }
    }
}

// The blanks around the middle dot stay ordinary, so a line can wrap there; every other blank
// becomes a no-break space. A text that is only a separator, or empty, comes back as it was.
TEST_F(ImagingTexts, DetailsBreakOnlyBetweenPieces) {
    EXPECT_EQ(BreakOnlyAtSeparators(L"12 MB/s · about 3 min left"), L"12\u00A0MB/s · about\u00A03\u00A0min\u00A0left");
    EXPECT_EQ(BreakOnlyAtSeparators(L"no separator here"), L"no\u00A0separator\u00A0here");
    EXPECT_EQ(BreakOnlyAtSeparators(L" · "), L" · ");
    EXPECT_EQ(BreakOnlyAtSeparators(L""), L"");
}

TEST_F(ImagingTexts, RelativeTargets) {
    struct Case {
        const wchar_t* path;
        bool relative;
    };
    // On Windows a path is absolute only with a drive followed by a slash, or as a network path.
    // "D:disk.img" depends on the drive's current folder and "\\images\\disk.img" on the current
    // drive, so both count as relative. An empty target is not relative, and a network path with
    // backslashes is absolute on every platform.
    const std::vector<Case> cases = {
        {L"disk.img", true},
        {L"images\\disk.img", true},
        {L"..\\disk.img", true},
        {L"\\\\server\\share\\disk.img", false},
        {L"", false},
#ifdef _WIN32
        {L"D:\\images\\disk.img", false},
        {L"D:disk.img", true},
        {L"\\images\\disk.img", true},
        // Windows reads a slash as a backslash.
        {L"D:/images/disk.img", false},
        {L"d:/disk.img", false},
        {L"D:\\images/disk.img", false},
        {L"D:/", false},
        {L"/images/disk.img", true},
        {L"D:images/disk.img", true},
        {L"//server/share/disk.img", false},
#else
        {L"/images/disk.img", false},
#endif
    };
    for (const Case& c : cases) {
        EXPECT_EQ(IsRelativeTarget(c.path), c.relative) << std::string(c.path, c.path + std::wcslen(c.path));
    }
    // A byte order mark, blanks and tabs in front are removed, as are line ends behind, while the
    // path between them stays untouched.
    EXPECT_EQ(TrimTarget(L"\uFEFF \t/x/disk.img\r\n"), L"/x/disk.img");
}

TEST_F(ImagingTexts, CheckVerdicts) {
    // All checks share the same amounts, so the figures in the hints are known: 1 MiB done of 4
    // MiB, and 64 MiB free. `freeKnown` and `mapComplete` keep their defaults unless a case sets
    // them.
    auto make = [](BlockReason block, ResumeVerdict resume = ResumeVerdict::NoMap) {
        ImageCheck check;
        check.block = block;
        check.resume = resume;
        check.doneBytes = 1 << 20;
        check.mapLength = 4 << 20;
        check.neededBytes = 4 << 20;
        check.freeBytes = 64 << 20;
        check.sizeLimit = engine::image::kFatFileLimit;
        return check;
    };
    struct Case {
        const char* name;
        ImageCheck check;
        bool resumable;
        Readiness readiness;
        std::wstring hint;
        bool error;
    };
    ImageCheck known = make(BlockReason::None);
    known.freeKnown = true;
    // The block is the same as for any existing file; the matching map marked complete is what
    // turns it into a finished image instead of an error.
    ImageCheck complete = make(BlockReason::TargetExists, ResumeVerdict::Ok);
    complete.mapComplete = true;
    // The verdict follows the block reason and does not work it out again from the amounts: the
    // row for lack of space has 64 MB free for 4 MB needed and is still refused. An existing file
    // gets an extra sentence when its map belongs to another source. The value 77 is no known
    // reason and must fall back to the general hint about the file name.
    const std::vector<Case> cases = {
        {"continue", make(BlockReason::None, ResumeVerdict::Ok), true, Readiness::Continue,
         L"This is an unfinished image of this source: 1.00\u00A0MB of 4.00\u00A0MB copied. Continue to copy the rest.",
         false},
        {"free space known", known, false, Readiness::NewImage,
         L"Ready. 64.0\u00A0MB free on the target, 4.00\u00A0MB needed.", false},
        {"free space unknown", make(BlockReason::None), false, Readiness::NewImage,
         L"Ready. The image needs 4.00\u00A0MB.", false},
        {"complete", complete, false, Readiness::Complete, L"This image of the source is already complete.", false},
        {"existing file", make(BlockReason::TargetExists), false, Readiness::NotReady,
         L"A file with this name already exists. Choose a new name; Velmora never overwrites files.", true},
        {"another source's image", make(BlockReason::TargetExists, ResumeVerdict::OtherSource), false,
         Readiness::NotReady,
         L"A file with this name already exists. Choose a new name; Velmora never overwrites files. It is an image of "
         L"another source or range.",
         true},
        {"resume refused", make(BlockReason::ResumeRefused, ResumeVerdict::ImageChanged), false, Readiness::NotReady,
         L"This image cannot be continued. The image file was replaced or changed since the map was written.", true},
        {"out of space", make(BlockReason::OutOfSpace), false, Readiness::NotReady,
         L"Not enough free space on the target: 64.0\u00A0MB free, 4.00\u00A0MB needed.", true},
        {"FAT32", make(BlockReason::FileTooLarge), false, Readiness::NotReady,
         L"The target file system cannot hold files of 4.00\u00A0GB or more (FAT32). Choose an NTFS or exFAT drive.",
         true},
        {"bad range", make(BlockReason::BadRange), false, Readiness::NotReady,
         L"The range is empty or lies beyond the end of the source.", true},
        {"unknown reason", make(static_cast<BlockReason>(77)), false, Readiness::NotReady,
         L"Enter a valid file name in an existing folder.", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // `resumable` is passed beside the check, and only the first row sets it, the one expected
        // to offer a continuation.
        const CheckVerdict verdict = VerdictOf(c.check, c.resumable);
        EXPECT_EQ(verdict.readiness, c.readiness);
        EXPECT_EQ(verdict.hint, c.hint);
        EXPECT_EQ(verdict.error, c.error);
    }
}

}  // namespace imaging_texts_test
}  // namespace velmora::pages::imaging
