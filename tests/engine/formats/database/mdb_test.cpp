// Access module: Jet 3, Jet 4 and ACE databases built from the page layout (no free tool writes
// them; mdb-ver names their versions at fixture time), then pages changed one at a time.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/unicode/utf.h"
#include "support/byte_build.h"
#include "support/fixtures.h"
#include "support/format_probe.h"
#include "support/split_feed.h"

namespace velmora::test {
namespace mdb_test {

using engine::carve::EndConfidence::kApproximate;
using engine::carve::FeedResult::kComplete;

const engine::carve::IFormatModule& Mdb() { return *ModuleNamed("mdb"); }

Bytes Fixture(const std::string& name) { return ReadFixture(L"database/mdb/" + platform::Utf8ToWide(name)); }

TEST(MdbModule, FixturesEndAfterTheirLastDatabasePage) {
    const Bytes versions = Fixture("versions.txt");
    if (versions.empty()) VELMORA_SKIP_OR_FAIL("mdb fixtures missing (tests/fixtures/gen/db_mdb.py)");
    const std::string text(versions.begin(), versions.end());
    struct Case {
        const char* file;
        const char* mdbVer;  // what mdb-ver (mdbtools) said of the file
        const char* extension;
        std::uint32_t page;
    };
    for (const Case c : {Case{"jet3.mdb", "JET3", "mdb", 2048}, Case{"jet4.mdb", "JET4", "mdb", 4096},
                         Case{"ace12.accdb", "ACE12", "accdb", 4096}, Case{"ace14.accdb", "ACE14", "accdb", 4096}}) {
        EXPECT_NE(text.find(std::string(c.file) + " " + c.mdbVer), std::string::npos) << c.file;
        const Bytes file = Fixture(c.file);
        // 17 zero pages after it end the walk at its last page.
        Bytes followed = file;
        followed.resize(file.size() + 20 * c.page, 0);
        const SplitAnswer out = FeedSplit(Mdb(), followed, followed.size());
        EXPECT_TRUE(out.header) << c.file;
        EXPECT_EQ(out.match.score, 90) << c.file;
        EXPECT_EQ(out.match.extension, c.extension) << c.file;
        EXPECT_EQ(out.result, kComplete) << c.file;
        EXPECT_EQ(out.length, file.size()) << c.file;
        EXPECT_EQ(out.endConfidence, kApproximate) << c.file;
        EXPECT_EQ(SplitMismatch(Mdb(), followed), "") << c.file;
        // Cut inside a page: whole pages only.
        const Bytes cut(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(file.size() / 2 + 100));
        EXPECT_EQ(FeedSplit(Mdb(), cut, 999).length, (file.size() / 2 + 100) / c.page * c.page) << c.file;
        // A second database on the next page boundary ends this one there.
        const Bytes twice = Cat(file, file);
        EXPECT_EQ(FeedSplit(Mdb(), twice, 4096).length, file.size()) << c.file;
    }
}

Bytes Database(const char* kind, std::uint8_t version, int pages) {
    const std::uint32_t page = version == 0 ? 2048 : 4096;
    Bytes b = Random(page * pages, 3);
    const std::string magic = std::string("\x00\x01\x00\x00Standard ", 13) + kind + std::string(" DB\x00", 4);
    std::copy(magic.begin(), magic.end(), b.begin());
    b[20] = version;
    for (int p = 1; p < pages; ++p) {
        b[p * page] = 1 + p % 5;
        b[p * page + 1] = 1;
    }
    return b;
}

TEST(MdbModule, HeaderVersions) {
    struct Case {
        const char* kind;
        std::uint8_t version;
        bool accepted;
    };
    for (const Case c : {Case{"Jet", 0, true}, Case{"Jet", 1, true}, Case{"Jet", 2, false}, Case{"ACE", 1, false},
                         Case{"ACE", 2, true}, Case{"ACE", 16, true}, Case{"ACE", 17, false}}) {
        const Bytes b = Database(c.kind, c.version, 3);
        engine::carve::HeaderMatch match;
        EXPECT_EQ(Mdb().CheckHeader(b.data(), 4096, match), c.accepted) << c.kind << int(c.version);
        EXPECT_FALSE(Mdb().CheckHeader(b.data(), 31, match));
    }
}

TEST(MdbModule, SixteenForeignPagesAreCrossedTheSeventeenthEnds) {
    Bytes b = Database("Jet", 1, 4);
    Bytes foreign = Random(4096 * 16, 9);
    for (int p = 0; p < 16; ++p) foreign[p * 4096 + 1] = 0x02;
    b = Cat(b, foreign);
    Bytes last = Database("Jet", 1, 2);
    b.insert(b.end(), last.begin() + 4096, last.end());  // one more valid page
    b.resize(b.size() + 17 * 4096, 0x33);
    EXPECT_EQ(FeedSplit(Mdb(), b, 5000).length, (4 + 16 + 1) * 4096u);
    EXPECT_EQ(SplitMismatch(Mdb(), b), "");
}

// A page is taken on the word of its first two bytes: the rest of it is passed over unchecked, and
// the pages before a database page are the database's. A file found whole inside a page may be a
// row of it; one that begins on a page boundary or runs into the next page is none of its own.
TEST(MdbModule, APagesBodyIsPassedOverAndHoldsNoFileBeyondIt) {
    const Bytes b = Database("Jet", 0, 8);
    const std::uint64_t page6 = 5 * 2048;
    const ParseOutcome out = ParseInSteps(Mdb(), Bytes(b.begin(), b.begin() + page6 + 512), 300);
    ASSERT_NE(out.parser, nullptr);
    const engine::carve::UncheckedStretch stretch = out.parser->Unchecked();
    EXPECT_EQ(stretch.from, page6 + 32);
    EXPECT_EQ(stretch.until, page6 + 2048);
    EXPECT_EQ(out.parser->VouchedUntil(), page6);
    using engine::carve::FormatCategory;
    using engine::carve::Holding;
    EXPECT_EQ(out.parser->Holds(page6 + 512, 1000, FormatCategory::image), Holding::maybe);
    EXPECT_EQ(out.parser->Holds(page6 + 512, 1536, FormatCategory::image), Holding::maybe);
    EXPECT_EQ(out.parser->Holds(page6 + 512, 1537, FormatCategory::image), Holding::no);
    EXPECT_EQ(out.parser->Holds(page6 + 2048, 100, FormatCategory::image), Holding::no);
}

TEST(MdbModule, FinishBeforeTheHeaderKeepsNothing) {
    // A parser asked to finish before its first 32 bytes arrived has no page size yet.
    auto parser = Mdb().CreateParser({});
    engine::carve::HeaderMatch match;
    EXPECT_EQ(parser->Finish(0, match), 0u);
    const Bytes b = Database("ACE", 3, 2);
    std::uint64_t length = 0;
    EXPECT_EQ(parser->Feed(b.data(), 20, &length), 0);
    EXPECT_EQ(parser->Finish(20, match), 0u);
}

}  // namespace
}  // namespace velmora::test
