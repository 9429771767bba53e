// Files kept in whole units of their format (a database's pages, a disc image's sectors), cut short
// inside such a unit with a whole file right behind: the unit is no longer rounded up over that
// file's start. The whole file gets its entry, sound; the cut one ends at or before its start,
// doubtful, or is not kept at all, plain, keeping partial files and repairing. Where the unit is no
// larger than the grid, a file behind starts on a unit boundary and the case does not arise.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "carve_test_support.h"
#include "engine/index/index_entry.h"
#include "platform/unicode/utf.h"
#include "support/fixtures.h"

namespace velmora::test::carve {
namespace cut_units_test {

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

struct CutInUnit {
    std::string outer;  // fixture cut short
    std::uint64_t cut;  // inside one of its units, on the grid
    std::string inner;  // fixture laid right behind the cut
    std::vector<std::string> formats;
    std::uint32_t grid;
    const char* unit;   // where the cut lies, for the messages
};

std::optional<CarvedFile> Found(const CarveSession& session, std::uint64_t key) {
    const CarvedFile* f = session.FileAt(key);
    return f == nullptr ? std::nullopt : std::optional<CarvedFile>(*f);
}

void ExpectTheFileBehindKept(const CutInUnit& c) {
    const Bytes outer = ReadFixture(platform::Utf8ToWide(c.outer));
    const Bytes inner = ReadFixture(platform::Utf8ToWide(c.inner));
    if (outer.empty() || inner.empty()) {
        VELMORA_SKIP_OR_FAIL("fixture " + c.outer + " or " + c.inner + " missing (tests/fixtures/make_all.sh)");
    }
    ASSERT_LT(c.cut, outer.size()) << c.outer;
    const std::uint64_t innerAt = kAt + c.cut;
    Bytes image = NoiseBytes(kAt, 53);
    Put(image, kAt, Bytes(outer.begin(), outer.begin() + static_cast<std::ptrdiff_t>(c.cut)));
    Put(image, innerAt, inner);
    Put(image, image.size(), NoiseBytes(outer.size() + 64 * 1024, 54));
    for (const Mode& mode : kModes) {
        const std::string what = c.outer + " cut at " + std::to_string(c.cut) + " (" + c.unit + "), " + c.inner +
                                 " behind, on the " + std::to_string(c.grid) + "-byte grid, " + mode.name;
        CarveSession session(MemoryDevice(image));
        engine::carve::CarveRequest request = RequestFor(c.formats, c.grid);
        request.keepPartial = mode.keepPartial;
        request.tryRepair = mode.tryRepair;
        ASSERT_TRUE(session.Run(request).ok()) << what;
        const std::optional<CarvedFile> cut = Found(session, kAt);
        const std::string was = !cut ? std::string(" (the cut file: no entry)")
                                     : " (the cut file: " + std::to_string(cut->size) + " bytes, kind " +
                                           std::to_string(cut->kind) + ", hints " + std::to_string(cut->hints) + ")";
        const std::optional<CarvedFile> found = Found(session, innerAt);
        if (!found) {
            ADD_FAILURE() << what << ": the whole file behind has no entry" << was;
        } else {
            EXPECT_EQ(found->size, inner.size()) << what;
            EXPECT_EQ(found->kind, kSound) << what;
            EXPECT_EQ(found->hints & (Hint::kPartialStructure | Hint::kMayBeCut), 0) << what;
            EXPECT_TRUE(session.Read(*found) == inner) << what;
        }
        if (!cut) continue;
        EXPECT_LE(cut->size, c.cut) << what << was;
        EXPECT_EQ(cut->kind, kDoubtful) << what << was;
    }
}

// A SQLite database's pages are checked once whole, its cells by their record headers: a page whose
// cells begin in its first half, cut in its second, held together though another file followed the
// cut, and was taken whole over that file's start. An Access database's pages were taken whole.
TEST(CutUnits, ADatabaseCutInsideAPageGivesUpTheFileBehind) {
    const std::vector<CutInUnit> cases = {
        {"small_carve/pages1k.sqlite", 39424, "carve_inner/pdf_indirect.pdf", {"sqlite", "pdf"}, 512, "half page 39"},
        {"small_carve/pages8k.sqlite", 45056, "carve_inner/jpeg_behind.jpg", {"sqlite", "jpg"}, 4096, "half page 6"},
        {"small_carve/pages8k.sqlite", 45056, "carve_inner/jpeg_behind.jpg", {"sqlite", "jpg"}, 512, "half page 6"},
        // Access databases: a page is taken on the word of its first two bytes.
        {"database/mdb/jet3.mdb", 10752, "carve_inner/jpeg_behind.jpg", {"mdb", "jpg"}, 512, "512 bytes into page 6"},
        {"database/mdb/jet4.mdb", 21504, "carve_inner/jpeg_behind.jpg", {"mdb", "jpg"}, 512, "1 KiB into page 6"},
        {"database/mdb/ace12.accdb", 22528, "carve_inner/jpeg_behind.jpg", {"mdb", "jpg"}, 512, "2 KiB into page 6"},
    };
    for (const CutInUnit& c : cases) ExpectTheFileBehindKept(c);
}

// An ISO 9660 image reads its volume descriptors and directories sector by sector: a sector whose
// first part holds took the rest, another file's start, with it.
TEST(CutUnits, ADiscImageCutInsideASectorGivesUpTheFileBehind) {
    const std::vector<CutInUnit> cases = {
        {"iso/plain.iso", 35328, "carve_inner/jpeg_behind.jpg", {"iso", "jpg"}, 512, "the descriptor set's terminator"},
        {"iso/joliet.iso", 35328, "carve_inner/jpeg_behind.jpg", {"iso", "jpg"}, 512, "the Joliet descriptor"},
        {"iso/plain.iso", 38400, "carve_inner/jpeg_behind.jpg", {"iso", "jpg"}, 512, "the root directory"},
        {"iso/joliet.iso", 40448, "carve_inner/jpeg_behind.jpg", {"iso", "jpg"}, 512, "the root directory"},
    };
    for (const CutInUnit& c : cases) ExpectTheFileBehindKept(c);
}

}  // namespace cut_units_test
}  // namespace velmora::test::carve
