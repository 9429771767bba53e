/*
 * Prints how gz files stored in two pieces parse and carve, for a person to read. Both tests load
 * the same manifest and image and pick the gz files with exactly two pieces. The first parses such
 * files directly, the second runs a repairing carve around one of them. Only the manifest's
 * parsing and the carve's success are asserted; the findings are in the output.
 */
#include <gtest/gtest.h>
#include <iostream>
#include "carve_test_support.h"
#include "support/carve_manifest.h"
#include "support/fixtures.h"
#include "support/format_probe.h"
#include "core/unicode/utf.h"
namespace velmora::test::carve {
TEST(ZzDebug, Gz) {
    const auto text = ReadFixture(L"carve/frag.manifest");
    CarveManifest m; ASSERT_TRUE(ParseCarveManifest(std::string(text.begin(), text.end()), m));
    const auto img = ReadFixture(L"carve/frag.img");
    for (const auto& f : m.files) {
        if (f.format != "gz" || f.pieces.size() != 2) continue;
        // straight parse
        std::vector<std::uint8_t> straight(img.begin() + f.pieces[0].offset, img.begin() + f.pieces[0].offset + 200000);
        auto out = ParseWhole(*ModuleNamed("gz"), straight, 0);
        // The same bytes under three splits: a break offset or result that differs between these
        // lines depends on how the input was cut.
        for (std::uint32_t seed : {1u, 2u, 3u}) { auto o = ParseWhole(*ModuleNamed("gz"), straight, seed); std::cout << "  seed " << seed << " bo " << o.parser->BreakOffset() << " res " << int(o.result) << "\n"; }
        // joined parse
        std::vector<std::uint8_t> joined(img.begin() + f.pieces[0].offset, img.begin() + f.pieces[0].offset + f.pieces[0].length);
        // Takes 100000 bytes from the second piece's offset whatever that piece's length, so a
        // longer piece is joined only in part.
        joined.insert(joined.end(), img.begin() + f.pieces[1].offset, img.begin() + f.pieces[1].offset + 100000);
        auto j = ParseWhole(*ModuleNamed("gz"), joined, 0);
        std::vector<std::uint8_t> c4(joined.begin(), joined.end());
        auto j4 = ParseWhole(*ModuleNamed("gz"), c4, 7);
        std::cout << f.id << " break " << f.pieces[0].length << " straight result " << int(out.result) << " fed " << out.fed << " bo " << out.parser->BreakOffset()
                  << " | joined " << int(j.result) << " len " << j.length << " want " << f.size << " | pieces " << int(j4.result) << " " << j4.length << "\n";
    }
}
}
namespace velmora::test::carve {
TEST(ZzDebug, GzRepair) {
    const auto text = ReadFixture(L"carve/frag.manifest");
    CarveManifest m; ASSERT_TRUE(ParseCarveManifest(std::string(text.begin(), text.end()), m));
    const auto img = ReadFixture(L"carve/frag.img");
    for (const auto& f : m.files) {
        if (f.format != "gz" || f.pieces.size() != 2) continue;
        // The window starts 64 KiB before the piece, so the file itself shows as key 65536, which
        // is still on the 4096 grid.
        std::vector<std::uint8_t> part(img.begin() + f.pieces[0].offset - 65536, img.begin() + f.pieces[0].offset + 1024 * 1024);
        CarveSession s(MemoryDevice(part));
        auto r = RequestFor({"gz"}, 4096);
        r.tryRepair = true;
        ASSERT_TRUE(s.Run(r).ok());
        for (auto& c : s.Files()) std::cout << f.id << " key " << c.key << " size " << c.size << " want " << f.size << " hints " << c.hints << "\n";
        break;
    }
}
}
