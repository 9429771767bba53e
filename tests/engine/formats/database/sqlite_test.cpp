// SQLite module: databases written by the sqlite3 library (page sizes 512, 4096 and 65536, WAL,
// GeoPackage, MBTiles, a stale page count), then headers changed one field at a time.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/unicode/utf.h"
#include "support/byte_build.h"
#include "support/fixtures.h"
#include "support/format_probe.h"
#include "support/split_feed.h"

namespace velmora::test {
namespace sqlite_test {

using engine::carve::EndConfidence::kApproximate;
using engine::carve::EndConfidence::kExact;
using engine::carve::FeedResult::kComplete;

const engine::carve::IFormatModule& Sqlite() { return *ModuleNamed("sqlite"); }

Bytes Fixture(const std::string& name) { return ReadFixture(L"database/sqlite/" + platform::Utf8ToWide(name)); }

TEST(SqliteModule, ToolMadeDatabasesAreSizedByTheirPageCount) {
    struct Case {
        const char* file;
        const char* extension;
    };
    for (const Case c : {Case{"p512.sqlite", ""}, Case{"p4096.db", ""}, Case{"p65536.sqlite", ""},
                         Case{"wal.sqlite", ""}, Case{"geo.gpkg", "gpkg"}, Case{"tiles.mbtiles", "mbtiles"}}) {
        const Bytes file = Fixture(c.file);
        if (file.empty()) VELMORA_SKIP_OR_FAIL("sqlite fixtures missing (tests/fixtures/gen/db_sqlite.py)");
        Bytes tail = file;
        tail.resize(file.size() + 8192, 0x5A);  // another file right after
        const SplitAnswer out = FeedSplit(Sqlite(), tail, tail.size());
        EXPECT_TRUE(out.header) << c.file;
        EXPECT_EQ(out.match.size, file.size()) << c.file;
        EXPECT_EQ(out.match.score, 95) << c.file;
        EXPECT_EQ(out.match.extension, c.extension) << c.file;
        EXPECT_EQ(out.result, kComplete) << c.file;
        EXPECT_EQ(out.length, file.size()) << c.file;
        EXPECT_EQ(out.endConfidence, kExact) << c.file;
        EXPECT_EQ(SplitMismatch(Sqlite(), tail), "") << c.file;
        // Cut short of its stated size: nothing is kept.
        const Bytes half(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(file.size() / 2));
        EXPECT_EQ(FeedSplit(Sqlite(), half, 700).length, 0u) << c.file;
    }
}

// Each page of a database with a stated size is checked once whole: a b-tree page's header and
// cells, an overflow page's link. Pages of another file's bytes where the database was cut end it
// before the first of them (doubtful, its pages kept); zeroed pages prove nothing and end nothing.
TEST(SqliteModule, PagesAreCheckedAndACutEndsBeforeTheFirstForeignPage) {
    const Bytes file = Fixture("p4096.db");
    if (file.empty()) VELMORA_SKIP_OR_FAIL("sqlite fixtures missing (tests/fixtures/gen/db_sqlite.py)");
    ASSERT_EQ(file.size(), 22u * 4096);
    const ParseOutcome whole = ParseInSteps(Sqlite(), file, 1000);
    ASSERT_EQ(whole.result, kComplete);
    EXPECT_EQ(whole.length, file.size());
    EXPECT_FALSE(whole.parser->SuspectsForeignData());
    EXPECT_EQ(whole.parser->VouchedUntil(), file.size());

    Bytes cut = file;
    const Bytes foreign = Random(file.size() - 9 * 4096, 3);
    std::copy(foreign.begin(), foreign.end(), cut.begin() + 9 * 4096);
    const ParseOutcome out = ParseInSteps(Sqlite(), cut, 1000);
    ASSERT_EQ(out.result, kComplete);
    EXPECT_EQ(out.length, 9u * 4096);
    EXPECT_LT(out.fed, file.size());
    EXPECT_TRUE(out.parser->SuspectsForeignData());
    EXPECT_EQ(out.parser->BreakOffset(), 9u * 4096);
    EXPECT_LE(out.parser->VouchedUntil(), 9u * 4096);
    EXPECT_GE(out.parser->VouchedUntil(), 8u * 4096);
    EXPECT_EQ(SplitMismatch(Sqlite(), cut), "");

    Bytes zeroed = file;
    std::fill(zeroed.begin() + 9 * 4096, zeroed.begin() + 10 * 4096, 0);
    const ParseOutcome kept = ParseInSteps(Sqlite(), zeroed, 1000);
    ASSERT_EQ(kept.result, kComplete);
    EXPECT_EQ(kept.length, file.size());
    EXPECT_FALSE(kept.parser->SuspectsForeignData());
}

// A page whose cells' record headers account for their values is the database's to its end only
// once the page after it holds: the values themselves are not looked at, and the database may have
// been cut inside them (1 KiB pages, each leaf one cell that begins in its first half, cut 512
// bytes into page 39 with random bytes behind).
TEST(SqliteModule, APageCutAmongItsValuesIsNotVouchedForWhole) {
    const Bytes file = ReadFixture(L"small_carve/pages1k.sqlite");
    if (file.empty()) VELMORA_SKIP_OR_FAIL("fixture small_carve/pages1k.sqlite missing (tests/fixtures/gen/small_carve.py)");
    const ParseOutcome whole = ParseInSteps(Sqlite(), file, 700);
    ASSERT_EQ(whole.result, kComplete);
    EXPECT_EQ(whole.parser->VouchedUntil(), file.size());

    Bytes cut = file;
    const Bytes foreign = Random(file.size() - 39424, 9);
    std::copy(foreign.begin(), foreign.end(), cut.begin() + 39424);
    const ParseOutcome out = ParseInSteps(Sqlite(), cut, 700);
    ASSERT_EQ(out.result, kComplete);
    EXPECT_EQ(out.length, 39u * 1024);
    EXPECT_TRUE(out.parser->SuspectsForeignData());
    EXPECT_LE(out.parser->VouchedUntil(), 38u * 1024);
}

// Rows deleted leave a freelist whose leaf pages keep their old bytes, any of them, and whose trunk
// page (116 of 128) names the leaves before it: they end no whole file, and once the trunk is read
// what lies before it is vouched for. Cut at page 51, random bytes behind, the trunk's place fails
// its check and no failure is excused: the database ends at the cut.
TEST(SqliteModule, FreelistLeavesMayHoldAnything) {
    const Bytes file = Fixture("freelist.sqlite");
    if (file.empty()) VELMORA_SKIP_OR_FAIL("sqlite fixtures missing (tests/fixtures/gen/db_sqlite.py)");
    ASSERT_EQ(file.size(), 128u * 4096);
    const ParseOutcome whole = ParseInSteps(Sqlite(), file, 3000);
    ASSERT_EQ(whole.result, kComplete);
    EXPECT_EQ(whole.length, file.size());
    EXPECT_FALSE(whole.parser->SuspectsForeignData());
    EXPECT_GE(whole.parser->VouchedUntil(), 115u * 4096);  // all before the trunk
    EXPECT_EQ(SplitMismatch(Sqlite(), file), "");

    Bytes cut = file;
    const Bytes foreign = Random(file.size() - 50 * 4096, 8);
    std::copy(foreign.begin(), foreign.end(), cut.begin() + 50 * 4096);
    const ParseOutcome out = ParseInSteps(Sqlite(), cut, 3000);
    ASSERT_EQ(out.result, kComplete);
    EXPECT_EQ(out.length, 50u * 4096);
    EXPECT_TRUE(out.parser->SuspectsForeignData());
}

TEST(SqliteModule, StalePageCountEndsAfterTheLastNonZeroPage) {
    const Bytes file = Fixture("stale.sqlite");
    if (file.empty()) VELMORA_SKIP_OR_FAIL("sqlite fixtures missing (tests/fixtures/gen/db_sqlite.py)");
    Bytes zeros = file;
    zeros.resize(file.size() + 3 * 4096 + 100, 0);
    const SplitAnswer out = FeedSplit(Sqlite(), zeros, zeros.size());
    EXPECT_TRUE(out.header);
    EXPECT_EQ(out.match.size, 0u);
    EXPECT_EQ(out.match.score, 85);
    EXPECT_EQ(out.result, 0);
    EXPECT_EQ(out.length, file.size());
    EXPECT_EQ(out.endConfidence, kApproximate);
    EXPECT_EQ(SplitMismatch(Sqlite(), zeros), "");
    // Cut inside a page: the whole pages before the cut.
    const Bytes cut(file.begin(), file.begin() + 5 * 4096 + 300);
    EXPECT_EQ(FeedSplit(Sqlite(), cut, 1000).length, 5u * 4096);
}

// A valid header of a 3-page database with 4096-byte pages, followed by page bytes.
Bytes Header() {
    Bytes h(4096 * 3, 0);
    const std::string magic = "SQLite format 3";
    std::copy(magic.begin(), magic.end(), h.begin());
    Be16(h, 16, 4096);
    h[18] = h[19] = 1;
    h[21] = 64;
    h[22] = h[23] = 32;
    Be32(h, 24, 5);
    Be32(h, 28, 3);
    Be32(h, 44, 4);
    Be32(h, 56, 1);
    Be32(h, 92, 5);
    Be32(h, 96, 3040001);
    h[100] = 0x0D;
    Be16(h, 103, 1);
    Be16(h, 105, 4000);
    h[5000] = 1;
    return h;
}

TEST(SqliteModule, HeaderRules) {
    struct Case {
        const char* what;
        void (*change)(Bytes&);
        bool accepted;
        std::uint64_t size;
        int score;
    };
    const Case cases[] = {
        {"valid", [](Bytes&) {}, true, 3 * 4096, 95},
        {"page size 1 is 65536", [](Bytes& h) { Be16(h, 16, 1); }, true, 3 * 65536, 95},
        {"page size 1000", [](Bytes& h) { Be16(h, 16, 1000); }, false, 0, 0},
        {"page size 256", [](Bytes& h) { Be16(h, 16, 256); }, false, 0, 0},
        {"library version 0", [](Bytes& h) { Be32(h, 96, 0); }, true, 3 * 4096, 85},
        {"library version 2999999", [](Bytes& h) { Be32(h, 96, 2999999); }, false, 0, 0},
        {"counter and version-valid-for differ", [](Bytes& h) { Be32(h, 92, 4); }, true, 0, 85},
        {"differ, library 0", [](Bytes& h) { Be32(h, 92, 4), Be32(h, 96, 0); }, true, 0, 75},
        {"page count 0", [](Bytes& h) { Be32(h, 28, 0); }, true, 0, 85},
        {"too many reserved bytes", [](Bytes& h) { Be16(h, 16, 512), h[20] = 33; }, false, 0, 0},
        {"32 reserved bytes of 512", [](Bytes& h) { Be16(h, 16, 512), h[20] = 32, Be16(h, 105, 500); }, true, 3 * 512, 95},
        {"payload fraction", [](Bytes& h) { h[21] = 63; }, false, 0, 0},
        {"schema 5", [](Bytes& h) { Be32(h, 44, 5); }, false, 0, 0},
        {"encoding 0 with a schema", [](Bytes& h) { Be32(h, 56, 0); }, false, 0, 0},
        {"reserved area not zero", [](Bytes& h) { h[80] = 1; }, false, 0, 0},
        {"page type 0x02", [](Bytes& h) { h[100] = 0x02; }, false, 0, 0},
        {"interior table page", [](Bytes& h) { h[100] = 0x05; }, true, 3 * 4096, 95},
        {"cell content past the page", [](Bytes& h) { Be16(h, 16, 512), Be16(h, 105, 600); }, false, 0, 0},
        {"cells with content inside the header", [](Bytes& h) { Be16(h, 105, 100); }, false, 0, 0},
        {"no cells, content start 0 on 64 KiB pages", [](Bytes& h) { Be16(h, 16, 1), Be16(h, 103, 0), Be16(h, 105, 0); },
         true, 3 * 65536, 95},
        {"size above 64 GiB", [](Bytes& h) { Be16(h, 16, 1), Be32(h, 28, 0x100001); }, false, 0, 0},
    };
    for (const Case& c : cases) {
        Bytes h = Header();
        c.change(h);
        engine::carve::HeaderMatch match;
        EXPECT_EQ(Sqlite().CheckHeader(h.data(), 512, match), c.accepted) << c.what;
        if (!c.accepted) continue;
        EXPECT_EQ(match.size, c.size) << c.what;
        EXPECT_EQ(match.score, c.score) << c.what;
    }
    // Cell fields beyond 107 bytes are checked only when present.
    Bytes h = Header();
    Be16(h, 105, 100);
    engine::carve::HeaderMatch match;
    EXPECT_TRUE(Sqlite().CheckHeader(h.data(), 107, match));
    EXPECT_FALSE(Sqlite().CheckHeader(h.data(), 100, match));
}

TEST(SqliteModule, UnknownSizeKeepsPageOneAndStopsAtTrailingZeroPages) {
    Bytes h = Header();
    Be32(h, 92, 4);  // no known size
    h.resize(4096 * 6, 0);
    h[4096 * 4 + 7] = 9;  // page 5 holds data, pages 2..4 and 6 are zero
    const SplitAnswer out = FeedSplit(Sqlite(), h, 333);
    EXPECT_EQ(out.length, 5u * 4096);
    EXPECT_EQ(SplitMismatch(Sqlite(), h), "");
    Bytes lone = Header();
    Be32(lone, 92, 4);
    std::fill(lone.begin() + 4096, lone.end(), 0);
    EXPECT_EQ(FeedSplit(Sqlite(), lone, 100).length, 4096u);
    // A page size that the parser cannot use rejects even without the header check.
    Bytes bad = Header();
    Be16(bad, 16, 1000);
    auto parser = Sqlite().CreateParser({});
    std::uint64_t length = 0;
    EXPECT_EQ(parser->Feed(bad.data(), bad.size(), &length), engine::carve::FeedResult::kReject);
}

}  // namespace
}  // namespace velmora::test
