// Archives and disk images cut short, and whole ones holding files of their own. A partial archive
// keeps its members up to where its structure breaks: the members its walk checked (an entry's
// CRC, a data block's checksum, the next header where the one before said) are its own, and the
// pictures and texts among them start no files that would cut it short; the whole file behind the
// cut still gets its entry. Images of random bytes, the files laid on the grid the pass tests.
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "carve_test_support.h"
#include "engine/index/index_entry.h"
#include "platform/unicode/utf.h"
#include "support/fixtures.h"

namespace velmora::test::carve {
namespace cut_archives_test {

using Bytes = std::vector<std::uint8_t>;
namespace Hint = engine::index::EntryHint;

constexpr std::uint64_t kAt = 16384;
constexpr std::uint8_t kSound = 0;
constexpr std::uint8_t kDoubtful = 2;

std::uint64_t RoundUp(std::uint64_t value, std::uint64_t unit) { return (value + unit - 1) / unit * unit; }

Bytes Head(const Bytes& file, std::uint64_t length) {
    return Bytes(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(length, file.size())));
}

// A file cut short at kAt, random bytes behind the cut and, two clusters on, a whole JPEG.
struct CutImage {
    Bytes bytes;
    Bytes behind;
    std::uint64_t behindAt = 0;
};

CutImage LayCut(const Bytes& file, std::uint64_t cut, const Bytes& behind, std::uint32_t seed) {
    CutImage image;
    image.behind = behind;
    image.behindAt = RoundUp(kAt + cut, 4096) + 2 * 4096;
    image.bytes = NoiseBytes(image.behindAt + behind.size() + 3 * 4096, seed);
    Put(image.bytes, kAt, Head(file, cut));
    Put(image.bytes, image.behindAt, behind);
    return image;
}

// The entries that start inside [at, at + length): "none", or how many and the first of them.
std::string EntriesInside(const CarveSession& session, std::uint64_t at, std::uint64_t length) {
    std::size_t count = 0;
    std::string first;
    for (const CarvedFile& f : session.Files()) {
        if (f.key <= at || f.key >= at + length) continue;
        if (count++ == 0) first = Narrow(f.name) + " at +" + std::to_string(f.key - at);
    }
    return count == 0 ? std::string() : std::to_string(count) + " entries of their own, the first " + first;
}

struct Partial {
    std::string fixture;
    std::uint64_t cut;  // bytes of it left: its first clusters, or all before its directory
    std::uint32_t grid;
    std::string what;
};

// With partial files kept, each cut archive is kept from its start as a partial file holding at
// least every byte before the cut, and nothing inside that part gets an entry of its own; the
// JPEG behind is found whole and sound.
TEST(CutArchives, APartialArchiveKeepsItsMembersUpToTheCut) {
    const Bytes jpeg = ReadFixture(L"carve_inner/jpeg_behind.jpg");
    if (jpeg.empty()) VELMORA_SKIP_OR_FAIL("fixture carve_inner/jpeg_behind.jpg missing (tests/fixtures/make_all.sh)");
    const std::vector<Partial> cases = {
        // Inside its ninth deflated text, after its stored texts and pictures.
        {"carve_inner/partial_zip.zip", 3448832, 4096, "a ZIP cut in its last entries"},
        {"carve_inner/partial_zip.zip", 3448832, 512, "a ZIP cut in its last entries"},
        // Everything up to its central directory.
        {"carve_inner/partial_zip.zip", 3450931, 512, "a ZIP without its central directory"},
        // Inside its last data block, on a sector.
        {"carve_inner/partial_cab.cab", 67584, 512, "a cabinet cut in its last block"},
        // Inside the data of its second member, after a stored text.
        {"rar/v5_stored.rar", 16384, 512, "a RAR archive cut in its last member"},
    };
    for (const Partial& c : cases) {
        const Bytes file = ReadFixture(platform::Utf8ToWide(c.fixture));
        if (file.empty()) VELMORA_SKIP_OR_FAIL(c.fixture + " missing (tests/fixtures/make_all.sh)");
        const std::string what = c.what + " (" + c.fixture + " cut at " + std::to_string(c.cut) + ", the " +
                                 std::to_string(c.grid) + "-byte grid)";
        const CutImage image = LayCut(file, c.cut, jpeg, 29);
        CarveSession session(MemoryDevice(image.bytes));
        engine::carve::CarveRequest request = RequestFor({"zip", "cab", "rar", "jpg", "png", "txt"}, c.grid);
        request.keepPartial = true;
        ASSERT_TRUE(session.Run(request).ok()) << what;
        const CarvedFile* partial = session.FileAt(kAt);
        ASSERT_NE(partial, nullptr) << what;
        std::cout << "[ partial ] " << what << ": " << partial->size << " bytes kept\n";
        EXPECT_GE(partial->size, c.cut) << what;
        EXPECT_LE(kAt + partial->size, image.behindAt) << what;
        EXPECT_EQ(partial->kind, kDoubtful) << what;
        EXPECT_NE(partial->hints & Hint::kPartialStructure, 0) << what;
        EXPECT_TRUE(Head(session.Read(*partial), c.cut) == Head(file, c.cut)) << what;
        EXPECT_EQ(EntriesInside(session, kAt, c.cut), "") << what;
        const CarvedFile* behind = session.FileAt(image.behindAt);
        ASSERT_NE(behind, nullptr) << what;
        EXPECT_EQ(behind->size, jpeg.size()) << what;
        EXPECT_EQ(behind->kind, kSound) << what;
        EXPECT_TRUE(session.Read(*behind) == jpeg) << what;
    }
}

// What becomes of the file around the whole one behind its cut.
enum class Around {
    cut,   // it ends where the whole file begins, as a file cut short
    held,  // its format may hold the whole file: it keeps its length, marked as possibly cut
};

struct Laid {
    std::string fixture;
    std::uint64_t cut;  // its first clusters, or sectors
    std::vector<std::string> formats;
    Around around;
};

// Each file cut short at kAt, random bytes and a whole JPEG behind: the JPEG is found whole and
// sound; the cut file is doubtful, ends where the JPEG begins or keeps its length as possibly cut.
TEST(CutArchives, AWholeFileBehindACutArchiveOrDiskGetsItsEntry) {
    const Bytes jpeg = ReadFixture(L"carve_inner/jpeg_behind.jpg");
    if (jpeg.empty()) VELMORA_SKIP_OR_FAIL("fixture carve_inner/jpeg_behind.jpg missing (tests/fixtures/make_all.sh)");
    const std::vector<Laid> cases = {
        // An old writer's archive without an end block, cut in its last (stored) member: kept to
        // that member's end, which the JPEG runs past.
        {"rar/v4_noend.rar", 8192, {"rar", "jpg"}, Around::cut},
        // Disc images cut in the picture they hold, after their directories: a disc may hold any
        // file where its directories do not name one.
        {"carve_archives/pictures.iso", 81920, {"iso", "jpg"}, Around::held},
        {"carve_archives/pictures_udf.iso", 565248, {"iso", "jpg"}, Around::held},
        // Virtual disks of qemu-img cut in their data blocks, after their tables: no trailer tells a
        // cut disk from a whole one, and a disk holds files of any kind.
        {"vdisk_carve/vhdx_1m.vhdx", 6291456, {"vhdx", "jpg"}, Around::held},
        {"vdisk_carve/vmdk_sparse.vmdk", 131072, {"vmdk", "jpg"}, Around::held},
        // Fonts cut in the glyphs of their last font: the tables after the cut come out wrong, but
        // no more than half of them, and the JPEG runs past the table it begins in (WOFF 2.0: past
        // the font's stated end).
        {"carve_archives/sans_serif.ttc", 720896, {"ttf", "jpg"}, Around::cut},
        {"carve_archives/sans.woff", 163840, {"ttf", "jpg"}, Around::cut},
        {"carve_archives/sans.woff2", 131072, {"ttf", "jpg"}, Around::cut},
    };
    // Rows whose fixture is missing are left out; the others still run.
    std::string missing;
    for (const Laid& c : cases) {
        const Bytes file = ReadFixture(platform::Utf8ToWide(c.fixture));
        if (file.empty()) {
            missing += " " + c.fixture;
            continue;
        }
        const std::string what = c.fixture + " cut at " + std::to_string(c.cut);
        CutImage image = LayCut(file, c.cut, jpeg, 37);
        // The whole of its stated length lies in the image.
        if (image.bytes.size() < kAt + file.size()) image.bytes.resize(kAt + file.size() + 4096, 0);
        CarveSession session(MemoryDevice(image.bytes));
        ASSERT_TRUE(session.Run(RequestFor(c.formats, 4096)).ok()) << what;
        // FileAt's answer lasts until it is asked again.
        const std::optional<CarvedFile> outer =
            session.FileAt(kAt) != nullptr ? std::optional<CarvedFile>(*session.FileAt(kAt)) : std::nullopt;
        std::cout << "[ cut ] " << what << ": kept " << (outer ? outer->size : 0) << " bytes, " << session.Files().size()
                  << " entries\n";
        const CarvedFile* behind = session.FileAt(image.behindAt);
        if (behind == nullptr) {
            ADD_FAILURE() << what << ": no entry for the JPEG behind";
            continue;
        }
        EXPECT_EQ(behind->size, jpeg.size()) << what;
        EXPECT_EQ(behind->kind, kSound) << what;
        EXPECT_EQ(behind->hints & (Hint::kPartialStructure | Hint::kMayBeCut), 0) << what;
        EXPECT_TRUE(session.Read(*behind) == jpeg) << what;
        ASSERT_TRUE(outer) << what;
        EXPECT_EQ(outer->kind, kDoubtful) << what;
        if (c.around == Around::cut) {
            EXPECT_EQ(kAt + outer->size, image.behindAt) << what;
        } else {
            EXPECT_GE(kAt + outer->size, image.behindAt + jpeg.size()) << what;
            EXPECT_NE(outer->hints & Hint::kMayBeCut, 0) << what;
        }
    }
    if (!missing.empty()) VELMORA_SKIP_OR_FAIL("fixtures missing (tests/fixtures/make_all.sh):" + missing);
}

// Disc images made by xorriso and genisoimage holding a JPEG on the grid, laid whole in random
// bytes: one sound entry on either grid, the picture a file the image's directory names (and,
// with UDF, under the anchor at the image's last sector).
TEST(CutArchives, AWholeDiscImageKeepsThePictureItHolds) {
    for (const std::string fixture : {"carve_archives/pictures.iso", "carve_archives/pictures_udf.iso"}) {
        const Bytes file = ReadFixture(platform::Utf8ToWide(fixture));
        if (file.empty()) VELMORA_SKIP_OR_FAIL(fixture + " missing (tests/fixtures/make_all.sh)");
        for (const std::uint32_t grid : {512u, 4096u}) {
            const std::string what = fixture + " on the " + std::to_string(grid) + "-byte grid";
            Bytes image = NoiseBytes(kAt + file.size() + 3 * 4096, 47);
            Put(image, kAt, file);
            CarveSession session(MemoryDevice(image));
            ASSERT_TRUE(session.Run(RequestFor({"iso", "jpg", "txt"}, grid)).ok()) << what;
            const std::vector<CarvedFile> files = session.Files();
            ASSERT_EQ(files.size(), 1u) << what << ": " << EntriesInside(session, kAt, file.size());
            EXPECT_EQ(files[0].key, kAt) << what;
            EXPECT_EQ(files[0].size, file.size()) << what;
            EXPECT_EQ(files[0].kind, kSound) << what;
            EXPECT_EQ(files[0].hints, 0) << what;
        }
    }
}

// The same archives whole, and OpenDocument and OOXML files with their pictures stored on the
// grid, with partial files kept or not: one sound entry each, the pictures and texts they store
// their own.
TEST(CutArchives, TheWholeArchivesStayOneSoundEntry) {
    for (const std::string fixture : {"carve_inner/partial_zip.zip", "carve_inner/partial_cab.cab",
                                      "carve_inner/odt_pictures.odt", "carve_inner/docx_pictures.docx"}) {
        const Bytes file = ReadFixture(platform::Utf8ToWide(fixture));
        if (file.empty()) VELMORA_SKIP_OR_FAIL(fixture + " missing (tests/fixtures/make_all.sh)");
        for (const bool keepPartial : {false, true}) {
            const std::string what = fixture + (keepPartial ? ", partial files kept" : "");
            Bytes image = NoiseBytes(kAt + file.size() + 3 * 4096, 31);
            Put(image, kAt, file);
            CarveSession session(MemoryDevice(image));
            engine::carve::CarveRequest request = RequestFor({"zip", "cab", "jpg", "png", "txt"}, 512);
            request.keepPartial = keepPartial;
            ASSERT_TRUE(session.Run(request).ok()) << what;
            const std::vector<CarvedFile> files = session.Files();
            ASSERT_EQ(files.size(), 1u) << what;
            EXPECT_EQ(files[0].key, kAt) << what;
            EXPECT_EQ(files[0].size, file.size()) << what;
            EXPECT_EQ(files[0].kind, kSound) << what;
            EXPECT_EQ(files[0].hints, 0) << what;
        }
    }
}

}  // namespace cut_archives_test
}  // namespace velmora::test::carve
