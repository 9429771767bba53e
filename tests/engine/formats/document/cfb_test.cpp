// Compound file module: documents from LibreOffice, a wixl installer and gsf-made containers end
// exactly and get their application's extension and title; small handmade files cover version 4,
// header grades and the mini-stream offset.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "support/fixtures.h"
#include "support/byte_build.h"
#include "support/format_probe.h"
#include "support/split_feed.h"

namespace velmora::test {
namespace cfb_test {

using engine::carve::FeedResult::kComplete;
using engine::carve::FeedResult::kReject;

const engine::carve::IFormatModule& Cfb() { return *ModuleNamed("cfb"); }

TEST(CfbDescriptor, Row) {
    const auto& d = Cfb().Descriptor();
    EXPECT_EQ(d.key, "formats.cfb");
    EXPECT_EQ(d.category, engine::carve::FormatCategory::document);
    EXPECT_EQ(d.extensions, (std::vector<std::string>{"doc", "xls", "ppt", "msi", "msp", "mst", "msg", "vsd", "pub",
                                                       "docx", "db", "hwp", "wps", "xlr"}));
    EXPECT_EQ(d.headerWindow, 4096u);
    EXPECT_EQ(d.minSize, 1536u);
    EXPECT_EQ(d.maxSize, 4ull << 30);
}

TEST(CfbSamples, EndExactlyWithTheirApplication) {
    struct Case {
        const char* file;
        const char* extension;
        const wchar_t* name;
        bool protectedFlag;
        bool executable;
    };
    const Case cases[] = {
        {"title.doc", "doc", L"Quarterly Figures", false, false},
        {"title.xls", "xls", L"Quarterly Figures", false, false},
        {"title.ppt", "ppt", L"Quarterly Figures", false, false},
        {"setup.msi", "msi", L"Velmora Test Installer", false, true},
        {"msg.ole", "msg", L"", false, false},
        {"vsd.ole", "vsd", L"", false, false},
        {"pub.ole", "pub", L"", false, false},
        {"docx.ole", "docx", L"", true, false},
        {"hwp.ole", "hwp", L"", false, false},
        {"xlr.ole", "xlr", L"", false, false},
        {"wps.ole", "wps", L"", false, false},
        {"db.ole", "db", L"Thumbs", false, false},
        {"big.ole", "doc", L"", false, false},
    };
    for (const Case& c : cases) {
        const Bytes file = ReadFixture(std::wstring(L"doc/cfb/") + std::wstring(c.file, c.file + std::strlen(c.file)));
        if (file.empty()) VELMORA_SKIP_OR_FAIL("compound-file fixtures missing (tests/fixtures/gen/doc_cfb.py)");
        const Bytes bytes = Cat(file, Random(4096, 2));
        const SplitAnswer out = FeedSplit(Cfb(), bytes, 65536);
        EXPECT_TRUE(out.header) << c.file;
        EXPECT_EQ(out.result, kComplete) << c.file;
        EXPECT_EQ(out.length, file.size()) << c.file;
        EXPECT_EQ(out.match.extension, c.extension) << c.file;
        EXPECT_EQ(out.match.name, c.name) << c.file;
        EXPECT_EQ((out.match.flags & engine::carve::kMatchProtected) != 0, c.protectedFlag) << c.file;
        EXPECT_EQ(out.match.category == engine::carve::FormatCategory::executable, c.executable) << c.file;
        if (file.size() < 100000) {
            EXPECT_EQ(SplitMismatch(Cfb(), bytes), "") << c.file;
        }
        // A cut copy is never carved.
        const Bytes cut(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(file.size() / 2));
        EXPECT_EQ(FeedSplit(Cfb(), cut, 4096).length, 0u) << c.file;
    }
}

TEST(CfbSamples, ChangedFatEntryRejects) {
    const Bytes file = ReadFixture(L"doc/cfb/title.doc");
    if (file.empty()) VELMORA_SKIP_OR_FAIL("compound-file fixtures missing (tests/fixtures/gen/doc_cfb.py)");
    // The first FAT sector (DIFAT entry 0): its first entry made invalid.
    const std::uint32_t fat = file[76] | file[77] << 8 | file[78] << 16 | static_cast<std::uint32_t>(file[79]) << 24;
    Bytes damaged = file;
    U32(damaged, 512 + 512 * fat, 0x7FFFFFF0);
    const SplitAnswer out = FeedSplit(Cfb(), damaged, 4096);
    EXPECT_FALSE(out.header);
    EXPECT_EQ(out.result, kReject);
}

// A small compound file: FAT in sector 0, directory from sector `directorySector`, then data.
struct Stream {
    std::string name;
    std::uint32_t start = 0;
    std::uint32_t size = 0;
};
Bytes BuildCfb(int major, std::uint32_t directorySector, std::uint32_t sectors, const std::vector<Stream>& streams,
               std::uint32_t rootStart = 0xFFFFFFFE, std::uint32_t rootSize = 0, bool minor3E = true) {
    const std::uint32_t sectorSize = major == 3 ? 512 : 4096;
    Bytes f(sectorSize + std::size_t{sectors} * sectorSize, 0);
    const std::uint8_t sig[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
    std::memcpy(f.data(), sig, 8);
    U16(f, 24, minor3E ? 0x3E : 0x21);
    U16(f, 26, major);
    U16(f, 28, 0xFFFE);
    U16(f, 30, major == 3 ? 9 : 12);
    U16(f, 32, 6);
    if (major == 4) U32(f, 40, 1);
    U32(f, 44, 1);
    U32(f, 48, directorySector);
    U32(f, 56, 4096);
    U32(f, 60, 0xFFFFFFFE);
    U32(f, 68, 0xFFFFFFFE);
    U32(f, 76, 0);
    for (int k = 1; k < 109; ++k) U32(f, 76 + 4 * k, 0xFFFFFFFF);
    const std::size_t fat = sectorSize;
    for (std::uint32_t k = 0; k < sectorSize / 4; ++k) U32(f, fat + 4 * k, 0xFFFFFFFF);
    // Every sector after the FAT is used; each chain simply runs to the next sector.
    U32(f, fat, 0xFFFFFFFD);
    for (std::uint32_t s = 1; s < sectors; ++s) U32(f, fat + 4 * s, s + 1 < sectors ? s + 1 : 0xFFFFFFFE);
    U32(f, fat + 4 * directorySector, 0xFFFFFFFE);
    const std::size_t dir = sectorSize + std::size_t{directorySector} * sectorSize;
    auto entry = [&](std::size_t index, const std::string& name, int type, std::uint32_t child, std::uint32_t right,
                     std::uint32_t start, std::uint32_t size) {
        const std::size_t at = dir + 128 * index;
        for (std::size_t k = 0; k < name.size(); ++k) U16(f, at + 2 * k, static_cast<std::uint8_t>(name[k]));
        U16(f, at + 64, static_cast<std::uint32_t>(2 * name.size() + 2));
        f[at + 66] = static_cast<std::uint8_t>(type);
        f[at + 67] = 1;
        U32(f, at + 68, 0xFFFFFFFF);
        U32(f, at + 72, right);
        U32(f, at + 76, child);
        U32(f, at + 116, start);
        U32(f, at + 120, size);
    };
    entry(0, "Root Entry", 5, streams.empty() ? 0xFFFFFFFF : 1, 0xFFFFFFFF, rootStart, rootSize);
    for (std::size_t k = 0; k < streams.size(); ++k) {
        entry(k + 1, streams[k].name, 2, 0xFFFFFFFF, k + 1 < streams.size() ? static_cast<std::uint32_t>(k + 2) : 0xFFFFFFFF,
              streams[k].start, streams[k].size);
    }
    return f;
}

TEST(CfbParser, VersionFourAndHeaderGrades) {
    struct Case {
        const char* what;
        Bytes file;
        int score;
    };
    const Case cases[] = {
        {"version 3, directory in the window", BuildCfb(3, 1, 4, {{"WordDocument", 2, 5000}}), 95},
        {"version 4: sector 0 at 4096, directory past the window", BuildCfb(4, 1, 3, {{"Workbook", 2, 5000}}), 90},
        {"directory past the window, minor 3E", BuildCfb(3, 12, 14, {{"WordDocument", 2, 5000}}), 90},
        {"directory past the window, other minor", BuildCfb(3, 12, 14, {{"WordDocument", 2, 5000}}, 0xFFFFFFFE, 0, false),
         80},
    };
    for (const Case& c : cases) {
        const Bytes bytes = Cat(c.file, Random(3000, 5));
        const SplitAnswer out = FeedSplit(Cfb(), bytes, bytes.size());
        EXPECT_TRUE(out.header) << c.what;
        EXPECT_EQ(out.match.score, c.score) << c.what;
        EXPECT_EQ(out.result, kComplete) << c.what;
        EXPECT_EQ(out.length, c.file.size()) << c.what;
        EXPECT_EQ(SplitMismatch(Cfb(), bytes), "") << c.what;
    }
}

// A SummaryInformation property set at the start of the mini stream (root chain sector 2).
Bytes WithSummaryInMiniStream(std::uint32_t miniSector) {
    const std::string summary = std::string(1, '\x05') + "SummaryInformation";
    Bytes f = BuildCfb(3, 1, 4, {{"WordDocument", 3, 5000}, {summary, miniSector, 200}}, 2, 512);
    const std::size_t ps = 512 + 2 * 512;
    f[ps] = 0xFE;
    f[ps + 1] = 0xFF;
    U32(f, ps + 24, 1);
    const std::uint8_t fmtid[16] = {0xE0, 0x85, 0x9F, 0xF2, 0xF9, 0x4F, 0x68, 0x10,
                                    0xAB, 0x91, 0x08, 0x00, 0x2B, 0x27, 0xB3, 0xD9};
    std::memcpy(f.data() + ps + 28, fmtid, 16);
    U32(f, ps + 44, 48);
    const std::size_t section = ps + 48;
    U32(f, section + 4, 2);
    U32(f, section + 8, 1);
    U32(f, section + 12, 24);
    U32(f, section + 16, 2);
    U32(f, section + 20, 32);
    U16(f, section + 24, 2);
    U16(f, section + 28, 1252);
    U16(f, section + 32, 30);
    U32(f, section + 36, 11);
    std::memcpy(f.data() + section + 40, "Mini Title", 11);
    return f;
}

TEST(CfbParser, SummaryInTheMiniStream) {
    const Bytes found = WithSummaryInMiniStream(0);
    const SplitAnswer out = FeedSplit(Cfb(), Cat(found, Bytes(600, 0)), 700);
    EXPECT_EQ(out.result, kComplete);
    EXPECT_EQ(out.match.name, L"Mini Title");
    // A mini sector whose offset lies past the mini stream (and wraps in 32 bits), or that is a
    // special sector number, gives no offset: no title is taken from an unrelated property set.
    for (const std::uint32_t miniSector : {0x4000000u, 0x4000001u, 0xFFFFFFFAu, 0xFFFFFFFEu, 0xFFFFFFFFu}) {
        const Bytes wrapped = WithSummaryInMiniStream(miniSector);
        const SplitAnswer none = FeedSplit(Cfb(), Cat(wrapped, Bytes(600, 0)), 700);
        EXPECT_EQ(none.result, kComplete) << miniSector;
        EXPECT_EQ(none.match.name, L"") << miniSector;
    }
}

// LibreOffice's Word file (FAT in sector 0, mini FAT in 2, the mini stream and WordDocument in 3 to
// 19, the directory in 20 and 21): the runs of stream sectors are passed over unchecked, each up to
// the structure after it; the directory at the end vouches for the whole file. With the directory
// overwritten (the file cut short, another file's bytes in its place) the file still ends at its
// length, but suspected of foreign data from the run before the directory on, where a whole file
// found is not the document's own.
TEST(CfbParser, StructureVouchesForTheStreamsBeforeIt) {
    const Bytes file = ReadFixture(L"doc/cfb/title.doc");
    if (file.empty()) VELMORA_SKIP_OR_FAIL("compound-file fixtures missing (tests/fixtures/gen/doc_cfb.py)");
    ASSERT_EQ(file.size(), 11776u);
    const auto stretchAfter = [](const Bytes& bytes, std::uint64_t fed) {
        const Bytes head(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(fed));
        const ParseOutcome out = ParseInSteps(Cfb(), head, 1000);
        return out.parser ? out.parser->Unchecked() : engine::carve::UncheckedStretch{};
    };
    const engine::carve::UncheckedStretch stream = stretchAfter(file, 5000);
    EXPECT_EQ(stream.from, 2048u);  // after the mini FAT sector
    EXPECT_EQ(stream.until, 512u + 20 * 512);  // the directory's first sector
    EXPECT_TRUE(stream.exact);
    const engine::carve::UncheckedStretch directory = stretchAfter(file, 512 + 20 * 512);
    EXPECT_EQ(directory.from, 512u + 20 * 512);
    EXPECT_EQ(directory.until, 512u + 21 * 512);

    const ParseOutcome whole = ParseInSteps(Cfb(), file, 777);
    ASSERT_EQ(whole.result, kComplete);
    EXPECT_EQ(whole.parser->VouchedUntil(), file.size());
    EXPECT_FALSE(whole.parser->SuspectsForeignData());

    Bytes cut = file;
    const Bytes foreign = Random(1024, 9);
    std::copy(foreign.begin(), foreign.end(), cut.begin() + 512 + 20 * 512);
    const ParseOutcome out = ParseInSteps(Cfb(), cut, 777);
    ASSERT_EQ(out.result, kComplete);
    EXPECT_EQ(out.length, file.size());
    EXPECT_EQ(out.parser->VouchedUntil(), 2048u);
    EXPECT_TRUE(out.parser->SuspectsForeignData());
    EXPECT_EQ(out.parser->BreakOffset(), 2048u);
    using engine::carve::Holding;
    EXPECT_EQ(out.parser->Holds(5120, 3000, engine::carve::FormatCategory::image), Holding::no);
    // Whole, a picture in a run of stream sectors with nothing checked behind it may be the file's.
    EXPECT_EQ(whole.parser->Holds(5120, 3000, engine::carve::FormatCategory::image), Holding::maybe);
    // Never over structure or a free sector, nor past a stream's chain.
    EXPECT_EQ(whole.parser->Holds(512, 2048, engine::carve::FormatCategory::image), Holding::no);
    EXPECT_EQ(whole.parser->Holds(9216, 2048, engine::carve::FormatCategory::image), Holding::no);
}

// Zeros where the directory should be (freed clusters) fail the root entry's check as well.
TEST(CfbParser, ZerosForTheDirectoryAreForeign) {
    const Bytes file = ReadFixture(L"doc/cfb/title.doc");
    if (file.empty()) VELMORA_SKIP_OR_FAIL("compound-file fixtures missing (tests/fixtures/gen/doc_cfb.py)");
    Bytes zeroed = file;
    std::fill(zeroed.begin() + 512 + 20 * 512, zeroed.end(), 0);
    const ParseOutcome out = ParseInSteps(Cfb(), zeroed, 4096);
    ASSERT_EQ(out.result, kComplete);
    EXPECT_TRUE(out.parser->SuspectsForeignData());
    EXPECT_EQ(out.parser->VouchedUntil(), 2048u);
}

// Office's drawing records frame the pictures they hold (a record header, one or two ids and a tag
// byte, then the picture to the record's end): LibreOffice's PowerPoint and Excel files with a JPEG
// at 4,096. Such a picture is the file's own even where no structure follows it.
TEST(CfbParser, DrawingRecordsFrameTheirPictures) {
    for (const wchar_t* name : {L"carve_docs/picture.ppt", L"carve_docs/picture.xls"}) {
        const Bytes file = ReadFixture(name);
        if (file.empty()) VELMORA_SKIP_OR_FAIL("carve_docs fixtures missing (tests/fixtures/gen/cfb_pictures.py)");
        const ParseOutcome out = ParseInSteps(Cfb(), file, 1000);
        ASSERT_EQ(out.result, kComplete);
        using engine::carve::FormatCategory;
        using engine::carve::Holding;
        // The picture's length in the generator's list.
        EXPECT_EQ(out.parser->Holds(4096, 1425, FormatCategory::image), Holding::yes);
        EXPECT_EQ(out.parser->Holds(4096, 1424, FormatCategory::image), Holding::maybe);
    }
}

// Before the whole FAT is known, a FAT sector where the header places it that reads as one vouches
// for what lies before it: LibreOffice's PowerPoint file (FAT sectors 0 and 128 to 134, the
// directory in its last sectors) cut after its FAT sector 128 is no compound file (the next FAT
// sector fails its check), but what that FAT sector stood behind is its own, for a partial file to
// keep. Zeros in a FAT sector's place vouch for nothing, nor does anything after them.
TEST(CfbParser, FatSectorsVouchBeforeTheLengthIsKnown) {
    const Bytes file = ReadFixture(L"carve_docs/picture.ppt");
    if (file.empty()) VELMORA_SKIP_OR_FAIL("carve_docs fixtures missing (tests/fixtures/gen/cfb_pictures.py)");
    const std::size_t after128 = 512 + 129 * 512;
    Bytes cut = file;
    const Bytes foreign = Random(file.size() - after128, 12);
    std::copy(foreign.begin(), foreign.end(), cut.begin() + after128);
    const ParseOutcome out = ParseInSteps(Cfb(), cut, 4096);
    EXPECT_EQ(out.result, kReject);
    ASSERT_TRUE(out.parser);
    EXPECT_EQ(out.parser->VouchedUntil(), after128);
    Bytes zeroed = file;
    std::fill(zeroed.begin() + 512 + 128 * 512, zeroed.begin() + after128, 0);
    const ParseOutcome zeros = ParseInSteps(Cfb(), zeroed, 4096);
    ASSERT_TRUE(zeros.parser);
    EXPECT_EQ(zeros.parser->VouchedUntil(), 1024u);
}

TEST(CfbHeader, Requirements) {
    const Bytes good = BuildCfb(3, 1, 4, {{"WordDocument", 2, 5000}});
    struct Case {
        const char* what;
        std::size_t offset;
        std::uint32_t value;
        int width;
    };
    const Case cases[] = {
        {"class id not zero", 8, 1, 1},
        {"version 3 with 4096-byte sectors", 30, 12, 2},
        {"byte order", 28, 0xFEFF, 2},
        {"mini sector shift", 32, 7, 2},
        {"no FAT sectors", 44, 0, 4},
        {"FAT of more than 64 MiB", 44, 0x20001, 4},
        {"directory beyond the FAT", 48, 128, 4},
        {"mini stream cutoff", 56, 8192, 4},
        {"DIFAT sectors with few FAT sectors", 72, 1, 4},
        {"second DIFAT entry used", 80, 3, 4},
        {"root entry renamed", 512 + 512 + 0, 'X', 2},
    };
    engine::carve::HeaderMatch match;
    ASSERT_TRUE(Cfb().CheckHeader(good.data(), good.size(), match));
    for (const Case& c : cases) {
        Bytes bad = good;
        if (c.width == 1) bad[c.offset] = static_cast<std::uint8_t>(c.value);
        if (c.width == 2) U16(bad, c.offset, c.value);
        if (c.width == 4) U32(bad, c.offset, c.value);
        engine::carve::HeaderMatch m;
        EXPECT_FALSE(Cfb().CheckHeader(bad.data(), bad.size(), m)) << c.what;
    }
}

}  // namespace
}  // namespace velmora::test
