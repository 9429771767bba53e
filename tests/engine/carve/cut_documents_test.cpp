// Documents, databases, mail stores and drawings, whole and cut short. A whole one keeps the pictures
// it holds: one entry, sound, on the 512-byte and on the 4 KiB grid. One cut short, its clusters
// given to other files, no longer swallows the whole file behind it: that file gets its entry, and
// the cut one ends where its own structure shows the cut (doubtful), or keeps its length marked as
// possibly cut where its format may hold such a file; the same with partial files kept and with
// repair on.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "carve_test_support.h"
#include "engine/index/index_entry.h"
#include "platform/unicode/utf.h"
#include "support/fixtures.h"
#include "whole_holders.h"

namespace velmora::test::carve {
namespace cut_documents_test {

using Bytes = std::vector<std::uint8_t>;
namespace Hint = engine::index::EntryHint;

constexpr std::uint64_t kAt = 64 * 1024;
constexpr std::uint8_t kSound = 0;
constexpr std::uint8_t kDoubtful = 2;

struct Mode {
    const char* name;
    bool keepPartial;
    bool tryRepair;
};
constexpr Mode kModes[] = {
    {"plain", false, false}, {"keeping partial files", true, false}, {"repairing", false, true}};

// What becomes of the file cut short.
enum class Around {
    cut,   // it ends where its structure shows the cut, or where the whole file begins (`keeps`)
    held,  // its format may hold the file behind: it keeps its length, marked as possibly cut
    lost,  // it never completes: kept as a partial file or not at all, never over the file behind
};

struct Cut {
    std::string outer;  // fixture of the file cut short
    std::uint64_t cut;  // how much of it is left
    std::uint64_t gap;  // random bytes between the cut and the whole file
    std::string inner;  // fixture of the whole file laid behind
    std::vector<std::string> formats;
    std::uint32_t grid;
    Around around;
    std::uint64_t keeps = 0;  // with Around::cut, its length when not the cut's
    bool shortImage = false;  // the image ends 4 KiB after the whole file, before the cut one's stated end
};

std::optional<CarvedFile> Found(const CarveSession& session, std::uint64_t key) {
    const CarvedFile* f = session.FileAt(key);
    return f == nullptr ? std::nullopt : std::optional<CarvedFile>(*f);
}

std::string Describe(const Cut& c, const Mode& m) {
    return c.outer + " cut at " + std::to_string(c.cut) + ", " + std::to_string(c.gap) + " random bytes, then " +
           c.inner + " on the " + std::to_string(c.grid) + "-byte grid, " + m.name;
}

// `made`: the cut file's bytes where no tool makes such files (`outer` then names them).
void ExpectCut(const Cut& c, const Bytes& made = {}) {
    const Bytes outer = made.empty() ? ReadFixture(platform::Utf8ToWide(c.outer)) : made;
    const Bytes inner = ReadFixture(platform::Utf8ToWide(c.inner));
    if (outer.empty() || inner.empty()) {
        VELMORA_SKIP_OR_FAIL("fixture " + c.outer + " or " + c.inner + " missing (tests/fixtures/make_all.sh)");
    }
    ASSERT_LT(c.cut, outer.size()) << c.outer;
    const std::uint64_t innerAt = kAt + c.cut + c.gap;
    Bytes image = NoiseBytes(innerAt + inner.size() + (c.shortImage ? 4096 : outer.size() + 64 * 1024), 47);
    Put(image, kAt, Bytes(outer.begin(), outer.begin() + static_cast<std::ptrdiff_t>(c.cut)));
    Put(image, innerAt, inner);
    for (const Mode& mode : kModes) {
        const std::string what = Describe(c, mode);
        CarveSession session(MemoryDevice(image));
        engine::carve::CarveRequest request = RequestFor(c.formats, c.grid);
        request.keepPartial = mode.keepPartial;
        request.tryRepair = mode.tryRepair;
        ASSERT_TRUE(session.Run(request).ok()) << what;
        // Copies: each look-up may read the index anew.
        const std::optional<CarvedFile> around = Found(session, kAt);
        const std::string was = !around ? std::string(" (the cut file: no entry)")
                                                  : " (the cut file: " + std::to_string(around->size) + " bytes, kind " +
                                                        std::to_string(around->kind) + ", hints " +
                                                        std::to_string(around->hints) + ")";
        const std::optional<CarvedFile> found = Found(session, innerAt);
        if (!found) {
            ADD_FAILURE() << what << ": the whole file behind has no entry" << was;
        } else {
            EXPECT_EQ(found->size, inner.size()) << what;
            EXPECT_EQ(found->kind, kSound) << what;
            EXPECT_EQ(found->hints & (Hint::kPartialStructure | Hint::kMayBeCut), 0) << what;
            EXPECT_TRUE(session.Read(*found) == inner) << what;
        }
        if (c.around == Around::lost) {
            if (around) EXPECT_LE(around->size, innerAt - kAt) << what << was;
            continue;
        }
        if (!around) {
            ADD_FAILURE() << what << ": the cut file has no entry";
            continue;
        }
        EXPECT_EQ(around->kind, kDoubtful) << what << was;
        if (c.around == Around::cut) {
            EXPECT_EQ(around->size, c.keeps != 0 ? c.keeps : c.cut) << what << was;
        } else {
            EXPECT_GE(around->key + around->size, innerAt + inner.size()) << what << was;
            EXPECT_NE(around->hints & Hint::kMayBeCut, 0) << what << was;
        }
    }
}

// The whole file in random bytes, carved on `grid`: one sound entry of its whole length.
void ExpectWhole(const std::string& fixture, const std::vector<std::string>& formats, std::uint32_t grid) {
    const Bytes file = ReadFixture(platform::Utf8ToWide(fixture));
    if (file.empty()) VELMORA_SKIP_OR_FAIL("fixture " + fixture + " missing (tests/fixtures/make_all.sh)");
    ExpectOneSoundEntry(fixture + " on the " + std::to_string(grid) + "-byte grid", file, formats, grid, 73);
}

// Each fixture on the grids its pictures lie on (every file on the 512-byte grid).
void ExpectWholeOnTheirGrids(const std::vector<std::string>& fixtures, const std::vector<std::string>& formats) {
    for (const std::string& fixture : fixtures) {
        const std::vector<std::uint64_t> inner = InnerOffsets(fixture);
        ExpectWhole(fixture, formats, 512);
        if (AnyOnGrid(inner, 4096)) {
            ExpectWhole(fixture, formats, 4096);
        }
    }
}

// A compound file (LibreOffice's .doc) cut at 25,088 of its 64,512 bytes, a whole JPEG right
// behind, off the 4 KiB grid: the stream sectors the file counts out run over the JPEG, and the
// directory sectors at the file's end are the JPEG's or random bytes. The file ends where the JPEG
// begins: random bytes before it cannot be told from the file's own.
TEST(CutDocuments, ACompoundFileCutShortEndsWhereTheFileBehindBegins) {
    const std::string jpeg = "carve_inner/jpeg_behind.jpg";
    ExpectCut({"carve_inner/cut_cfb.doc", 25088, 0, jpeg, {"cfb", "jpg"}, 512, Around::cut});
    ExpectCut({"carve_inner/cut_cfb.doc", 25088, 4096, jpeg, {"cfb", "jpg"}, 512, Around::cut, 25088 + 4096});
    // Cut right after its FAT and mini FAT: the run the JPEG lies in starts at the cut.
    ExpectCut({"carve_inner/cut_cfb.doc", 1536, 0, jpeg, {"cfb", "jpg"}, 512, Around::cut});
    // LibreOffice's PowerPoint file cut before the FAT sectors it lists (the last near its end) is
    // no compound file any more: kept at most as a partial file, never over the JPEG behind.
    ExpectCut({"carve_docs/picture.ppt", 8192, 0, jpeg, {"cfb", "jpg"}, 512, Around::lost});
}

// A SQLite database of picture blobs (299,008 bytes in 4 KiB pages) cut at a page boundary well
// inside it, random bytes and a whole JPEG behind: its pages are checked one by one, and it ends at
// the first that is no database page, keeping all of its own before.
TEST(CutDocuments, ADatabaseCutShortKeepsItsPagesUpToTheCut) {
    const std::string jpeg = "carve_inner/jpeg_behind.jpg";
    for (const std::uint32_t grid : {512u, 4096u}) {
        ExpectCut({"carve_inner/partial_sqlite.db", 204800, 8192, jpeg, {"sqlite", "jpg", "png"}, grid, Around::cut});
        ExpectCut({"carve_inner/partial_sqlite.db", 24576, 0, jpeg, {"sqlite", "jpg", "png"}, grid, Around::cut});
    }
    // The image ends before the database's stated end: a partial file is no longer cut short at a
    // picture of its own (a JPEG blob on a sector at 26,112).
    ExpectCut({"carve_inner/partial_sqlite.db", 204800, 8192, jpeg, {"sqlite", "jpg", "png"}, 512, Around::cut, 0, true});
}

// PDF files cut inside their image stream, a whole JPEG behind: the stream's length (stated, or an
// object of its own that the parser cannot follow) runs over the JPEG, whose entry it no longer
// costs.
TEST(CutDocuments, APdfCutInsideItsImageGivesUpTheFileBehind) {
    const std::string jpeg = "carve_inner/jpeg_behind.jpg";
    ExpectCut({"carve_inner/pdf_direct.pdf", 16384, 0, jpeg, {"pdf", "jpg"}, 4096, Around::lost});
    ExpectCut({"carve_inner/pdf_indirect.pdf", 8192, 0, jpeg, {"pdf", "jpg"}, 4096, Around::lost});
    ExpectCut({"carve_inner/pdf_indirect.pdf", 8192, 4096, jpeg, {"pdf", "jpg"}, 512, Around::lost});
}

// A OneNote section of 200,000 bytes as its header states them (no free tool writes one: the header
// from the published layout, then random bytes), cut after two clusters.
Bytes OneNoteSection(std::uint64_t length) {
    Bytes f = NoiseBytes(length, 61);
    static constexpr std::uint8_t kSection[16] = {0xE4, 0x52, 0x5C, 0x7B, 0x8C, 0xD8, 0xA7, 0x4D,
                                                  0xAE, 0xB1, 0x53, 0x78, 0xD0, 0x29, 0x96, 0xD3};
    static constexpr std::uint8_t kFormat[16] = {0x3F, 0xDD, 0x9A, 0x10, 0x1B, 0x91, 0xF5, 0x49,
                                                 0xA5, 0xD0, 0x17, 0x91, 0xED, 0xC8, 0xAE, 0xD8};
    std::fill(f.begin(), f.begin() + 1024, 0);
    std::copy(kSection, kSection + 16, f.begin());
    std::copy(kFormat, kFormat + 16, f.begin() + 48);
    const auto put = [&f](std::size_t at, std::uint64_t value, int bytes) {
        for (int k = 0; k < bytes; ++k) f[at + k] = static_cast<std::uint8_t>(value >> (8 * k));
    };
    put(148, ~std::uint64_t{0}, 8);
    put(160, 1024, 8);
    put(168, 512, 4);
    put(172, 1536, 8);
    put(180, 256, 4);
    put(196, length, 8);
    return f;
}

// An R2000 drawing of 108,448 bytes as its section locators state them (no free tool writes one),
// random bytes past its header.
Bytes Drawing() {
    Bytes f = NoiseBytes(0x2100 + 100000, 62);
    const std::string version = "AC1015";
    std::copy(version.begin(), version.end(), f.begin());
    std::fill(f.begin() + 6, f.begin() + 11, 0);
    const auto put = [&f](std::size_t at, std::uint32_t value) {
        for (int k = 0; k < 4; ++k) f[at + k] = static_cast<std::uint8_t>(value >> (8 * k));
    };
    put(13, 0);
    put(21, 3);
    const std::uint32_t records[3][2] = {{0x100, 0x1000}, {0x1100, 0x1000}, {0x2100, 100000}};
    for (std::uint32_t k = 0; k < 3; ++k) {
        f[25 + 9 * k] = static_cast<std::uint8_t>(k);
        put(26 + 9 * k, records[k][0]);
        put(30 + 9 * k, records[k][1]);
    }
    static constexpr std::uint8_t kSentinel[16] = {0x95, 0xA0, 0x4E, 0x28, 0x99, 0x82, 0x1A, 0xE5,
                                                   0x5E, 0x41, 0xE0, 0x5F, 0x9D, 0x3A, 0x4D, 0x00};
    std::copy(kSentinel, kSentinel + 16, f.begin() + 27 + 9 * 3);
    return f;
}

// Formats whose header states a length that their parsers count out: the bytes past the header are
// passed over unchecked, so a whole file found there gets its entry. A help file's directory and
// compressed content hold none (the file ends where it begins); a mail store whose allocation map
// (random bytes in these files) fails its check holds none; a OneNote section and a drawing may
// hold one.
TEST(CutDocuments, AStatedLengthNoLongerHidesTheFileBehind) {
    const std::string jpeg = "carve_inner/jpeg_behind.jpg";
    ExpectCut({"doc/chm/big.chm", 40960, 0, jpeg, {"chm", "jpg"}, 4096, Around::cut});
    ExpectCut({"mail/pst/unicode.pst", 20480, 0, jpeg, {"pst", "jpg"}, 4096, Around::cut});
    ExpectCut({"mail/pst/unicode4k.ost", 20480, 0, jpeg, {"pst", "jpg"}, 512, Around::cut});
    ExpectCut({"a OneNote section", 8192, 0, jpeg, {"one", "jpg"}, 4096, Around::held}, OneNoteSection(200000));
    ExpectCut({"an R2000 drawing", 16384, 0, jpeg, {"dwg", "jpg"}, 4096, Around::held}, Drawing());
}

// Compound files holding a picture of their own: LibreOffice's Word, Excel and PowerPoint files
// with a JPEG on the 4 KiB grid, and wixl installers whose picture is a stream of its own right
// after the header or after a first stream that moves it onto the grid; besides, the module's own
// fixtures.
TEST(CutDocuments, AWholeCompoundFileKeepsItsPictures) {
    ExpectWholeOnTheirGrids({"carve_docs/picture.xls", "carve_docs/picture.ppt", "carve_docs/picture.msi",
                             "carve_docs/picture_grid.msi"},
                            {"cfb", "jpg"});
    ExpectWhole("carve_docs/picture.doc", {"cfb", "jpg"}, 512);
    for (const char* name : {"title.doc", "title.xls", "title.ppt", "setup.msi", "big.ole"}) {
        ExpectWhole(std::string("doc/cfb/") + name, {"cfb", "jpg", "png", "zip"}, 512);
    }
}

}  // namespace cut_documents_test
}  // namespace velmora::test::carve
