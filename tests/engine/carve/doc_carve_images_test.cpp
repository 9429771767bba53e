// The document, CAD, font and text modules inside the carving engine: every tool-made file laid
// into an image on a zero or a random background, 4 KiB aligned, is found at its offset with its
// size, name, extension, protected flag and category, and reads back byte for byte through the
// opener; nothing else is found, and seeded random data gives nothing at all.
//
// Texts carry no signature: on zeros they end at the first NUL, on random bytes wherever the text
// rules stop them in the noise, so there their expected end is what a text parser fed the image
// from the file's offset says; a text whose end the noise blurs is marked so.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "carve_test_support.h"
#include "engine/carve/format_module.h"
#include "engine/carve/format_registry.h"
#include "engine/index/index_entry.h"
#include "platform/unicode/utf.h"
#include "support/fixtures.h"
#include "support/format_probe.h"

namespace velmora::test::carve {
namespace doc_carve_images_test {

using Bytes = std::vector<std::uint8_t>;
using engine::carve::FormatCategory;

const std::vector<std::string> kDocumentFormats = {"cfb", "chm", "one", "pdf", "rtf", "txt", "csv",
                                                   "json", "xml", "html", "dwg", "dxf", "ttf"};

struct Placed {
    const char* file;       // under doc/
    const char* module;
    const char* extension;
    const char* name;       // the suggested name; empty: the engine's "<ext>_<offset>" name
    bool protectedFlag = false;
    std::optional<FormatCategory> category = std::nullopt;  // when it differs from the module's
};

const std::vector<Placed> kPlaced = {
    {"cfb/title.doc", "cfb", "doc", "Quarterly Figures"},
    {"cfb/title.xls", "cfb", "xls", "Quarterly Figures"},
    {"cfb/title.ppt", "cfb", "ppt", "Quarterly Figures"},
    {"cfb/setup.msi", "cfb", "msi", "Velmora Test Installer", false, FormatCategory::executable},
    {"cfb/msg.ole", "cfb", "msg", ""},
    {"cfb/vsd.ole", "cfb", "vsd", ""},
    {"cfb/pub.ole", "cfb", "pub", ""},
    {"cfb/docx.ole", "cfb", "docx", "", true},
    {"cfb/hwp.ole", "cfb", "hwp", ""},
    {"cfb/xlr.ole", "cfb", "xlr", ""},
    {"cfb/wps.ole", "cfb", "wps", ""},
    {"cfb/db.ole", "cfb", "db", "Thumbs"},
    {"cfb/big.ole", "cfb", "doc", ""},
    {"chm/en.chm", "chm", "chm", "Velmora Help"},
    {"chm/ru.chm", "chm", "chm", "\xD0\xA1\xD0\xBF\xD1\x80\xD0\xB0\xD0\xB2\xD0\xBA\xD0\xB0 Velmora"},
    {"chm/big.chm", "chm", "chm", "Big Velmora Help"},
    {"pdf/gs_title.pdf", "pdf", "pdf", "Quarterly Report 2026"},
    {"pdf/linear.pdf", "pdf", "pdf", "Quarterly Report 2026"},
    {"pdf/objstm.pdf", "pdf", "pdf", "Quarterly Report 2026"},
    {"pdf/encrypted.pdf", "pdf", "pdf", "", true},
    {"pdf/encrypted_xmp.pdf", "pdf", "pdf", "Quarterly Report 2026", true},
    {"pdf/exif_title.pdf", "pdf", "pdf", "\xC3\x9C" "bersicht Gr\xC3\xB6\xC3\x9F" "e \xE2\x82\xAC"},
    {"pdf/illustrator.pdf", "pdf", "ai", "Second Part"},
    {"pdf/united.pdf", "pdf", "pdf", ""},
    {"rtf/title.rtf", "rtf", "rtf", "Annual Review 2026"},
    {"rtf/cyrillic.rtf", "rtf", "rtf", "?????"},
    {"dxf/r12.dxf", "dxf", "dxf", ""},
    {"dxf/r2000.dxf", "dxf", "dxf", ""},
    {"dxf/r2018.dxf", "dxf", "dxf", ""},
    {"dxf/r12_bin.dxf", "dxf", "dxf", ""},
    {"dxf/r2000_bin.dxf", "dxf", "dxf", ""},
    {"font/sans.ttf", "ttf", "ttf", "Velmora Sans Regular"},
    {"font/serif.otf", "ttf", "otf", "Velmora Serif Bold"},
    {"font/pair.ttc", "ttf", "ttc", "Velmora Sans Regular"},
    {"font/sans.woff", "ttf", "woff", "Velmora Sans Regular"},
    {"font/sans.woff2", "ttf", "woff2", ""},
    {"text/data.json", "json", "json", ""},
    {"text/lines.json", "json", "json", ""},
    {"text/table.csv", "csv", "csv", ""},
    {"text/table.tsv", "csv", "tsv", ""},
    {"text/doc.xml", "xml", "xml", ""},
    {"text/drawing.svg", "xml", "svg", ""},
    {"text/page.html", "html", "html", "Recovery Notes & Caf\xC3\xA9 Menu"},
    {"text/notes.txt", "txt", "txt", ""},
    {"text/script.py", "txt", "py", ""},
    {"text/utf16le.txt", "txt", "txt", ""},
    {"text/utf16be.txt", "txt", "txt", ""},
};

bool IsText(const Placed& p) { return std::strncmp(p.file, "text/", 5) == 0; }

std::string ExpectedName(const Placed& p, std::uint64_t offset) {
    if (*p.name != '\0') return std::string(p.name) + "." + p.extension;
    char digits[24];
    std::snprintf(digits, sizeof digits, "_%012llX", static_cast<unsigned long long>(offset));
    return std::string(p.extension) + digits + "." + p.extension;
}

struct Layout {
    Bytes image;
    std::map<std::uint64_t, const Placed*> files;  // by offset
    std::map<std::uint64_t, std::uint64_t> sizes;  // the file's own size, by offset
};

// Each file on a 4 KiB boundary, with 8 KiB or more of background between files.
std::optional<Layout> Lay(bool randomBackground) {
    Layout out;
    LaidImage laid({.randomBackground = randomBackground});
    for (const Placed& p : kPlaced) {
        const Bytes file = ReadFixture(L"doc/" + platform::Utf8ToWide(p.file));
        if (file.empty()) return std::nullopt;
        const std::uint64_t offset = laid.Lay(file);
        out.files[offset] = &p;
        out.sizes[offset] = file.size();
    }
    out.image = std::move(laid.bytes);
    return out;
}

// Where the text rules end a text that starts at `offset` of the image.
std::uint64_t TextEnd(const Placed& p, const Bytes& image, std::uint64_t offset) {
    const Bytes rest(image.begin() + static_cast<std::ptrdiff_t>(offset), image.end());
    const ParseOutcome out = ParseWhole(*ModuleNamed(p.module), rest);
    return out.header ? out.length : 0;
}

class DocCarveImages : public testing::TestWithParam<bool> {};

TEST_P(DocCarveImages, EveryFileAtItsOffsetWithItsSizeNameAndFlags) {
    const bool randomBackground = GetParam();
    const std::optional<Layout> layout = Lay(randomBackground);
    if (!layout) VELMORA_SKIP_OR_FAIL("document fixtures missing (tests/fixtures/make_all.sh)");

    CarveSession session(MemoryDevice(layout->image));
    ASSERT_TRUE(session.Run(RequestFor(kDocumentFormats, 4096)).ok());
    std::map<std::uint64_t, CarvedFile> found;
    for (const CarvedFile& f : session.Files()) found[f.key] = f;

    for (const auto& [offset, placed] : layout->files) {
        const Placed& p = *placed;
        const auto it = found.find(offset);
        ASSERT_NE(it, found.end()) << p.file << " not found at " << offset;
        const CarvedFile& f = it->second;
        std::uint64_t size = layout->sizes.at(offset);
        std::uint16_t doubt = 0;
        if (IsText(p) && randomBackground) {
            size = TextEnd(p, layout->image, offset);
            // A text the noise runs on into, or whose end the noise hides, is never sound: its end
            // is marked approximate unless it ends exactly with the file.
            if (size != layout->sizes.at(offset)) doubt = engine::index::EntryHint::kApproximateEnd;
            doubt = static_cast<std::uint16_t>(doubt | (f.hints & engine::index::EntryHint::kApproximateEnd));
        }
        EXPECT_EQ(f.size, size) << p.file;
        EXPECT_EQ(f.formatId, engine::carve::FormatIdOf(p.module)) << p.file;
        EXPECT_EQ(Narrow(f.name), ExpectedName(p, offset)) << p.file;
        EXPECT_EQ((f.hints & engine::index::EntryHint::kProtectedByFormat) != 0, p.protectedFlag) << p.file;
        EXPECT_EQ(f.hints & ~engine::index::EntryHint::kProtectedByFormat, doubt) << p.file << ": a doubtful end";
        const std::uint8_t category = p.category ? static_cast<std::uint8_t>(*p.category) + 1 : 0;
        EXPECT_EQ(f.categoryHint, category) << p.file;
        const Bytes expected(layout->image.begin() + static_cast<std::ptrdiff_t>(offset),
                             layout->image.begin() + static_cast<std::ptrdiff_t>(offset + size));
        EXPECT_EQ(Sha256Hex(session.Read(f)), Sha256Hex(expected)) << p.file;
    }
    for (const auto& [key, f] : found) {
        EXPECT_TRUE(layout->files.count(key)) << Narrow(f.name) << " found at " << key << ", where no file was put";
    }
}

INSTANTIATE_TEST_SUITE_P(Backgrounds, DocCarveImages, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) { return info.param ? "Random" : "Zero"; });

// Texts are parsed ahead on the workers only where a run of them begins; the ones inside or right
// after another text are left to the assembly. Either way the pass decides the same: the document
// files, then texts laid back to back (each beginning in the cluster after the one before ends,
// the first long enough that each of its clusters looks like a text's start), give the same
// entries, partial ones included, with one parse thread and with eight.
TEST(DocCarveParseThreads, TextsInARowGiveTheSameEntriesParsedAheadOrInPlace) {
    for (const bool randomBackground : {false, true}) {
        std::optional<Layout> layout = Lay(randomBackground);
        if (!layout) VELMORA_SKIP_OR_FAIL("document fixtures missing (tests/fixtures/make_all.sh)");
        LaidImage laid({.randomBackground = randomBackground});
        laid.bytes = std::move(layout->image);
        std::string longText;
        while (longText.size() < 40000) longText += "A line of plain text that runs on through many clusters.\n";
        for (const std::string& text : {longText, std::string("A short note after it.\n"), longText,
                                        std::string("{\"after\": [1, 2, 3]}\n")}) {
            laid.Lay(Bytes(text.begin(), text.end()));
        }
        laid.EndWithZeros();
        std::vector<std::tuple<std::uint64_t, std::uint64_t, std::uint8_t, std::uint16_t, std::wstring>> runs[2];
        for (const unsigned parsers : {1u, 8u}) {
            CarveSession session(MemoryDevice(laid.bytes));
            engine::carve::CarveRequest request = RequestFor(kDocumentFormats, 4096);
            request.keepPartial = true;
            engine::carve::detail::CarveTuning tuning;
            tuning.pipeline.parsers = parsers;
            ASSERT_TRUE(session.Run(request, tuning).ok());
            for (const CarvedFile& f : session.Files()) {
                runs[parsers == 1 ? 0 : 1].emplace_back(f.key, f.size, f.kind, f.hints, f.name);
            }
        }
        EXPECT_GT(runs[0].size(), layout->files.size()) << "background " << randomBackground;
        EXPECT_EQ(runs[0], runs[1]) << "background " << randomBackground;
    }
}

TEST(DocCarveNoise, SixtyFourMiBOfSeededRandomDataGiveNothing) {
    CarveSession session(MemoryDevice(NoiseBytes(64ull << 20, 2026)));
    ASSERT_TRUE(session.Run(RequestFor(kDocumentFormats, 512)).ok());
    for (const CarvedFile& f : session.Files()) {
        ADD_FAILURE() << Narrow(f.name) << " at " << f.key << ", " << f.size << " bytes";
    }
}

}  // namespace
}  // namespace velmora::test::carve
