// The rules of a carving pass, as table tests over scripted formats on devices in memory:
// nested headers, declared sizes, parser operations that throw, size limits, claims, known
// extents, skip ranges and partial files.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "carve_test_support.h"
#include "engine/carve/assembly.h"
#include "engine/carve/format_registry.h"
#include "engine/index/index_entry.h"
#include "scripted_formats.h"

namespace velmora::test::carve {
namespace assembly_test {

using engine::ByteRange;
using engine::carve::CarveRequest;
namespace Hint = engine::index::EntryHint;
using Bytes = std::vector<std::uint8_t>;

// One entry the pass should report. The defaults, kind 0 without hints, stand for a complete file;
// the tables pair kind 2 with a hint that says why the entry is less certain.
struct Expect {
    std::uint64_t key;
    std::uint64_t size;
    std::uint8_t kind = 0;
    std::uint16_t hints = 0;
};

// A scripted file laid at an offset. The size is the number of bytes laid down, not the size
// expected back: a script may run on far past its 200 bytes into the zeros behind.
struct Placed {
    std::uint64_t offset;
    Script script;
    std::uint64_t size;
};

// One table row. Rows are filled by position, so a row that sets keepPartial has to spell out
// deviceSize too, and a new field belongs at the end.
struct Case {
    const char* what;
    std::vector<Placed> files;
    std::vector<Expect> expected;
    std::uint64_t deviceSize = 64 * 1024;
    bool keepPartial = false;
    std::vector<ByteRange> skip = {};
    std::vector<ByteRange> known = {};
};

// Lays the files on a zeroed device, carves it once with both scripted formats and returns the
// entries in the order the session lists them.
std::vector<Expect> RunCase(const Case& c) {
    Bytes image(c.deviceSize, 0);
    for (const Placed& p : c.files) Put(image, p.offset, ScriptedFile(p.script, p.size));
    // Laying a file near the end may grow the image; the device must end exactly at deviceSize,
    // since some rows depend on where the data stops.
    image.resize(c.deviceSize);
    CarveSession session(MemoryDevice(image));
    CarveRequest request = RequestFor({kScriptName, kScriptMinName});
    request.keepPartial = c.keepPartial;
    request.skipRanges = c.skip;
    request.knownExtents = c.known;
    // A fatal assertion needs a void function, so a failed run is only recorded here and the
    // entries are still returned.
    EXPECT_TRUE(session.Run(request).ok()) << c.what;
    std::vector<Expect> got;
    for (const CarvedFile& f : session.Files()) got.push_back({f.key, f.size, f.kind, f.hints});
    return got;
}

// The comparison goes by position, so a row lists its expected entries in device order. The fatal
// size check protects the indexing below and leaves only this function: the caller's loop goes on
// with the next row.
void Check(const Case& c) {
    const std::vector<Expect> got = RunCase(c);
    ASSERT_EQ(got.size(), c.expected.size()) << c.what;
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].key, c.expected[i].key) << c.what << " #" << i;
        EXPECT_EQ(got[i].size, c.expected[i].size) << c.what << " #" << i;
        EXPECT_EQ(got[i].kind, c.expected[i].kind) << c.what << " #" << i;
        EXPECT_EQ(got[i].hints, c.expected[i].hints) << c.what << " #" << i;
    }
}

// A script whose parser finds its own end after this many bytes.
Script Completes(std::uint32_t length) {
    Script s;
    s.length = length;
    return s;
}

// A script that never finds its own end. Its size comes from the finish value when the pass ends
// it, at a refused nested header or at the end of the data; 0 means it has no size to give.
Script RunsOn(std::uint32_t finish, bool refuse = false) {
    Script s;
    s.finish = finish;
    s.refuseNested = refuse;
    return s;
}

TEST(CarveAssembly, NestedHeaders) {
    // The declared 2048 bytes are already behind when the header at 4096 turns up, so the outer
    // file ends at 2048 and the nested one is carved on its own.
    Script declared = RunsOn(0);
    declared.declared = 2048;
    Script weak = Completes(1000);
    weak.score = 40;
    Script refusingToEnd = RunsOn(0, true);
    const std::vector<Case> cases = {
        {"accepted: the candidate runs on", {{0, RunsOn(10000), 200}, {4096, Completes(1000), 1000}}, {{0, 10000}}},
        {"refused: finished there, the nested file carved",
         {{0, RunsOn(4096, true), 200}, {4096, Completes(1000), 1000}},
         {{0, 4096, 0, 0}, {4096, 1000}}},
        {"refused and finish says nothing: abandoned, nested carved",
         {{0, RunsOn(0, true), 200}, {4096, Completes(1000), 1000}},
         {{4096, 1000}}},
        {"declared size reached at the nested header", {{0, declared, 200}, {4096, Completes(1000), 1000}},
         {{0, 2048}, {4096, 1000}}},
        {"a weak nested header never interrupts", {{0, refusingToEnd, 200}, {8192, weak, 1000}}, {{8192, 1000}}},
        {"a size from the header: nested headers are not asked",
         {{0, [] { Script s = Completes(6000); s.sizeInHeader = true; s.refuseNested = true; return s; }(), 200},
          {4096, Completes(1000), 1000}},
         {{0, 6000}}},
    };
    for (const Case& c : cases) Check(c);
}

// An exception must stay within its candidate. Thrown while matching, feeding or finishing, it
// costs the file, or leaves a partial one if those are kept; thrown by a query, it counts as no
// answer and the file survives.
TEST(CarveAssembly, ParserOperationsThatThrow) {
    const auto throwing = [](ThrowIn op, Script s) {
        s.throwIn = op;
        return s;
    };
    // Had the declared size of 100 been answered, the file would end there at the header at 4096.
    // Since the query throws, it runs on to 9000.
    Script nested = RunsOn(9000);
    nested.declared = 100;
    // With the salvage length answered, 300 bytes are kept; when the query throws, the partial
    // file reaches to the end of the 64 KiB device.
    Script partial = RunsOn(0);
    partial.salvage = 300;
    const std::vector<Case> cases = {
        {"CheckHeader", {{0, throwing(ThrowIn::checkHeader, Completes(1000)), 1000}}, {}},
        {"CreateParser", {{0, throwing(ThrowIn::createParser, Completes(1000)), 1000}}, {}},
        {"Feed", {{0, throwing(ThrowIn::feed, Completes(1000)), 1000}}, {}},
        {"Feed, partial kept", {{0, throwing(ThrowIn::feed, Completes(1000)), 1000}},
         {{0, 64 * 1024, 2, Hint::kPartialStructure}}, 64 * 1024, true},
        {"Finish", {{0, throwing(ThrowIn::finish, RunsOn(5000)), 1000}}, {}},
        {"AcceptsNestedHeader", {{0, throwing(ThrowIn::acceptsNested, RunsOn(9000)), 200}, {4096, Completes(500), 500}},
         {{0, 9000}}},
        {"DeclaredSize", {{0, throwing(ThrowIn::declaredSize, nested), 200}, {4096, Completes(500), 500}}, {{0, 9000}}},
        {"Describe", {{0, throwing(ThrowIn::describe, Completes(1000)), 1000}}, {{0, 1000}}},
        {"EndConfidence", {{0, throwing(ThrowIn::endConfidence, Completes(1000)), 1000}},
         {{0, 1000, 2, Hint::kApproximateEnd}}},
        {"SalvageLength", {{0, throwing(ThrowIn::salvageLength, partial), 200}},
         {{0, 64 * 1024, 2, Hint::kPartialStructure}}, 64 * 1024, true},
        {"salvage length answered", {{0, partial, 200}}, {{0, 300, 2, Hint::kPartialStructure}}, 64 * 1024, true},
    };
    for (const Case& c : cases) Check(c);
}

TEST(CarveAssembly, LengthsAndLimits) {
    // The parser reports 3000 bytes on a device of 2048, so the size has to be capped at what was
    // fed.
    Script beyond = Completes(2048);
    beyond.reported = 3000;
    Script tiny = Completes(10);
    tiny.minimumFormat = true;
    Script bigEnough = Completes(200);
    bigEnough.minimumFormat = true;
    Script overMax = RunsOn(0);
    overMax.minimumFormat = true;
    overMax.sizeInHeader = true;
    overMax.length = 2 * 1024 * 1024;  // above the format's 1 MiB maximum: not a match
    // End confidence 1 gives the approximate hint and 2 the unverified one. Both raise the kind to
    // 2 but leave the size at 1000.
    Script approximate = Completes(1000);
    approximate.endConfidence = 1;
    Script unverified = Completes(1000);
    unverified.endConfidence = 2;
    const std::vector<Case> cases = {
        {"completion beyond what was fed", {{0, beyond, 2048}}, {{0, 2048}}, 2048},
        {"under the format minimum", {{0, tiny, 32}}, {}},
        {"at the format minimum", {{0, bigEnough, 200}}, {{0, 200}}},
        {"header size above the maximum", {{0, overMax, 200}}, {}},
        {"approximate end", {{0, approximate, 1000}}, {{0, 1000, 2, Hint::kApproximateEnd}}},
        {"unverified end", {{0, unverified, 1000}}, {{0, 1000, 2, Hint::kUnverifiedEnd}}},
        {"a file at the very end of the device", {{63 * 1024, Completes(1024), 1024}}, {{63 * 1024, 1024}}},
        {"data ends inside the candidate: Finish", {{60 * 1024, RunsOn(2000), 100}}, {{60 * 1024, 2000}}},
    };
    for (const Case& c : cases) Check(c);
}

TEST(CarveAssembly, KnownExtentsAndSkipRanges) {
    const std::vector<ByteRange> known = {{8192, 4000}};
    struct Row {
        std::uint32_t length;
        bool kept;
    };
    // Cluster 512: equal, one cluster shorter, up to the next whole cluster longer are duplicates.
    for (const Row r : {Row{4000, false}, Row{3488, false}, Row{3487, true}, Row{4096, false}, Row{4097, true}}) {
        // The known file is 4000 bytes long. One cluster less is 3488, still a duplicate, while
        // 3487 is not; rounded up to whole clusters it is 4096, still a duplicate, while 4097 is
        // not.
        Case c{"known extent", {{8192, Completes(r.length), r.length}}, {}};
        c.known = known;
        if (r.kept) c.expected = {{8192, r.length}};
        Check(c);
    }
    // This partial file would reach to the device's end, 57344 bytes, far from the known 4000. It
    // is dropped all the same: for partial files the shared start decides, not the length.
    Case partialKnown{"a partial file at a known extent", {{8192, RunsOn(0), 100}}, {}, 64 * 1024, true};
    partialKnown.known = known;
    Check(partialKnown);

    Case skipped{"a header inside a skip range starts nothing", {{4096, Completes(1000), 1000}}, {}};
    skipped.skip = {{4000, 2000}};
    Check(skipped);
    // The outer script refuses nested headers, so a visible header at 4096 would end it there. The
    // skip range hides that header, and the file keeps its full 6000 bytes.
    Case notCut{"nor cuts a running candidate",
                {{0, RunsOn(6000, true), 200}, {4096, Completes(1000), 1000}},
                {{0, 6000}}};
    notCut.skip = {{4096, 512}};
    Check(notCut);
}

TEST(CarveAssembly, PartialFiles) {
    // It accepts the header at 10240 and fails only at 20000. The pass must then still carve the
    // file at 10240, and the partial one may not reach into it.
    Script rejects = RunsOn(0);
    rejects.rejectAt = 20000;
    Script rejectsSalvage = rejects;
    rejectsSalvage.salvage = 3000;
    const std::vector<Case> cases = {
        {"cut where the next file begins",
         {{0, rejects, 200}, {10240, Completes(1000), 1000}},
         {{0, 10240, 2, Hint::kPartialStructure}, {10240, 1000}},
         64 * 1024,
         true},
        {"salvage length shorter than the distance",
         {{0, rejectsSalvage, 200}, {10240, Completes(1000), 1000}},
         {{0, 3000, 2, Hint::kPartialStructure}, {10240, 1000}},
         64 * 1024,
         true},
        {"not kept without the request", {{0, rejects, 200}, {10240, Completes(1000), 1000}}, {{10240, 1000}}},
    };
    for (const Case& c : cases) Check(c);
}

TEST(CarveAssembly, ClaimedStartsAreNotCarvedTwice) {
    Bytes image(64 * 1024, 0);
    Put(image, 4096, ScriptedFile(Completes(1000), 1000));
    CarveSession session(MemoryDevice(image));
    ASSERT_TRUE(session.Run(RequestFor({kScriptName})).ok());
    // The second run meets the same header in the same session; the start claimed by the first run
    // keeps it from adding another entry.
    ASSERT_TRUE(session.Run(RequestFor({kScriptName})).ok());
    EXPECT_EQ(session.Files().size(), 1u);
}

TEST(CarveAssembly, NamesAndExtensions) {
    engine::carve::HeaderMatch match;
    // Without a name of its own a file is called after its extension and its offset, in at least
    // 12 upper-case hex digits: 4096 is 000000001000. A longer offset, like the 14 digits below,
    // is not cut.
    EXPECT_EQ(engine::carve::CarvedFileName(match, "pdf", 4096), L"pdf_000000001000.pdf");
    EXPECT_EQ(engine::carve::CarvedFileName(match, "", 4096), L"file_000000001000");
    EXPECT_EQ(engine::carve::CarvedFileName(match, "png", 0x123456789ABCDEull), L"png_123456789ABCDE.png");
    match.name = L"IMG_20200101_000000";
    EXPECT_EQ(engine::carve::CarvedFileName(match, "jpg", 4096), L"IMG_20200101_000000.jpg");

    // The same naming through a whole pass: the first script supplies a name, the second falls
    // back to the one made from its offset.
    Bytes image(16 * 1024, 0);
    Script named = Completes(1000);
    named.named = true;
    Put(image, 512, ScriptedFile(named, 1000));
    Put(image, 4096, ScriptedFile(Completes(1000), 1000));
    CarveSession session(MemoryDevice(image));
    ASSERT_TRUE(session.Run(RequestFor({kScriptName})).ok());
    const std::vector<CarvedFile> files = session.Files();
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0].name, L"named.scr");
    EXPECT_EQ(files[1].name, L"scr_000000001000.scr");
    EXPECT_EQ(files[1].formatId, engine::carve::FormatIdOf(kScriptName));
}

}  // namespace
}  // namespace velmora::test::carve
