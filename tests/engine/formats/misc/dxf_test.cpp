// DXF module: ezdxf drawings in ASCII and binary end at their closing 0/EOF group; handmade
// headers and ends cover the header rules and the binary end after 0/ENDSEC.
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
namespace dxf_test {

using engine::carve::FeedResult::kComplete;
using engine::carve::FeedResult::kReject;
using namespace std::string_literals;

const engine::carve::IFormatModule& Dxf() { return *ModuleNamed("dxf"); }

// A pair is two lines, a group code of 10 and a value such as 0.5. They raise the number of pairs
// the header check can count without adding an end.
std::string Pairs(int count) {
    std::string s;
    for (int i = 0; i < count; ++i) s += " 10\n" + std::to_string(i) + ".5\n";
    return s;
}

TEST(DxfDescriptor, Row) {
    const auto& d = Dxf().Descriptor();
    EXPECT_EQ(d.key, "formats.dxf");
    EXPECT_EQ(d.category, engine::carve::FormatCategory::other);
    EXPECT_EQ(d.extensions, std::vector<std::string>{"dxf"});
    EXPECT_EQ(d.signatures.size(), 7u);
    EXPECT_EQ(d.headerWindow, 2048u);
    EXPECT_EQ(d.minSize, 64u);
    EXPECT_EQ(d.maxSize, 1ull << 30);
}

TEST(DxfSamples, EndAtTheirEofGroup) {
    struct Case {
        const char* file;
        int score;
    };
    for (const Case c : {Case{"r12.dxf", 45}, Case{"r2000.dxf", 45}, Case{"r2018.dxf", 45}, Case{"r12_bin.dxf", 90},
                         Case{"r2000_bin.dxf", 90}}) {
        const Bytes file = ReadFixture(std::wstring(L"doc/dxf/") + std::wstring(c.file, c.file + std::strlen(c.file)));
        if (file.empty()) VELMORA_SKIP_OR_FAIL("DXF fixtures missing (tests/fixtures/gen/doc_dxf.py)");
        // Random bytes and zeros both follow the drawing, so the end must come from its EOF group
        // and not from how the tail looks.
        for (const Bytes& tail : {Random(3000, 4), Bytes(3000, 0)}) {
            const Bytes bytes = Cat(file, tail);
            const SplitAnswer out = FeedSplit(Dxf(), bytes, bytes.size());
            EXPECT_TRUE(out.header) << c.file;
            EXPECT_EQ(out.match.score, c.score) << c.file;
            EXPECT_EQ(out.result, kComplete) << c.file;
            EXPECT_EQ(out.length, file.size()) << c.file;
            EXPECT_EQ(SplitMismatch(Dxf(), bytes), "") << c.file;
        }
        // Cut in the middle: nothing is kept.
        const Bytes cut(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(file.size() / 2));
        EXPECT_EQ(FeedSplit(Dxf(), cut, 999).length, 0u) << c.file;
    }
}

TEST(DxfHeader, Rules) {
    const std::string section = "  0\nSECTION\n  2\nHEADER\n";
    struct Case {
        const char* what;
        std::string bytes;
        int score;  // -1 refused
    };
    // The s suffix keeps the NULs, at which a plain literal would stop. Release 12 writes a group
    // code in one byte and release 13 in two, so one zero or two stand between the sentinel and
    // SECTION.
    const std::string r12Binary = "AutoCAD Binary DXF\r\n\x1A\0"s + "\0SECTION\0"s + "\x02HEADER\0"s;
    const std::string r13Binary = "AutoCAD Binary DXF\r\n\x1A\0"s + "\0\0SECTION\0"s + "\x02\0HEADER\0"s;
    std::string window600 = "  0\nSECTION\n  2\nENTITIES\n 10\n1.5\n";
    // The blanks hold no line end, so the window grows to 600 bytes but stays at three pairs.
    window600 += std::string(600 - window600.size(), ' ');
    // How many pairs are enough depends on the window: two and a lone code pass in 27 bytes, three
    // fail in 600. Comments under code 999 may come before the first section, a code 10 pair may
    // not.
    const Case cases[] = {
        {"comments, then a section", "999\nmade by hand\n999\nagain\n" + section + Pairs(3), 45},
        {"two pairs in a short window", section + "  9\n", 45},
        {"three pairs in a 600-byte window", window600, -1},
        {"group code 1072", section + "1072\nx\n" + Pairs(3), -1},
        {"unknown section", "  0\nSECTION\n  2\nPICTURES\n" + Pairs(3), -1},
        {"other pair before the section", " 10\n1.0\n" + section + Pairs(3), -1},
        {"release 12 binary", r12Binary + std::string(20, '\0'), 90},
        {"release 13 binary", r13Binary + std::string(20, '\0'), 90},
        {"binary sentinel, other bytes", "AutoCAD Binary DXF\r\n\x1A\0"s + "\x01\x02SECTION" + std::string(20, '\0'), -1},
    };
    for (const Case& c : cases) {
        engine::carve::HeaderMatch match;
        const Bytes bytes = B(c.bytes);
        const bool ok = Dxf().CheckHeader(bytes.data(), bytes.size(), match);
        EXPECT_EQ(ok, c.score >= 0) << c.what;
        if (ok) {
            EXPECT_EQ(match.score, c.score) << c.what;
        }
    }
}

TEST(DxfParser, AsciiEnds) {
    const std::string body = "  0\nSECTION\n  2\nENTITIES\n" + Pairs(5) + "  0\nENDSEC\n";
    struct Case {
        const char* what;
        std::string bytes;
        std::uint8_t result;
        std::uint64_t length;
    };
    // Lengths are counted from the end of the body: 3 + 2 + 3 + 2 = 10 with CR LF, and 4 + 3 = 7
    // before the Ctrl-Z, which is left out. In the text case the first EOF belongs to code 1 and
    // is passed over, so 8 + 8 = 16.
    const Case cases[] = {
        {"EOF and a line end", body + "  0\r\nEOF\r\nmore", kComplete, body.size() + 10},
        {"EOF, then Ctrl-Z", body + "  0\nEOF\x1A", kComplete, body.size() + 7},
        {"EOF without a line end at the input's end", body + "  0\nEOF", 0, body.size() + 7},
        {"EOF as a text value", body + "  1\nEOF\n  0\nEOF\n", kComplete, body.size() + 16},
        {"malformed group code", body + "x1\nEOF\n", kReject, 0},
        {"stray control byte", body + "  1\nab\x02\n", kReject, 0},
        {"overlong line", body + "  1\n" + std::string(5000, 'a') + "\n", kReject, 0},
    };
    for (const Case& c : cases) {
        const Bytes bytes = B(c.bytes);
        // One byte at a time splits codes, values and CR LF between calls; the answer must equal
        // that for the whole input at once.
        for (const std::uint64_t step : {std::uint64_t{1}, std::uint64_t{bytes.size()}}) {
            const SplitAnswer out = FeedSplit(Dxf(), bytes, step);
            EXPECT_EQ(out.result, c.result) << c.what;
            EXPECT_EQ(out.length, c.length) << c.what;
        }
    }
}

// Two-byte group codes write a TEXT value "EOF" as 01 00 "EOF" 00: only 0/EOF right after
// 0/ENDSEC ends the file.
TEST(DxfParser, BinaryEndsAfterEndsec) {
    const std::string head = "AutoCAD Binary DXF\r\n\x1A\0"s + "\0\0SECTION\0"s + "\x02\0ENTITIES\0"s;
    // The text value puts 00 EOF 00 into the stream, the same bytes as a release 12 end, so a
    // parser that took the first EOF would stop inside the drawing. The eight 0x11 bytes are the
    // value of code 0x28, with no terminator.
    const std::string text = "\0\0TEXT\0"s + "\x01\0EOF\0"s + "\x28\0"s + std::string(8, '\x11');
    const std::string end = "\0\0ENDSEC\0"s + "\0\0EOF\0"s;
    const std::string file = head + text + end;
    // Five bytes a call splits both the nine-byte ENDSEC group and the six-byte EOF group, so what
    // the parser knows of them must outlast a call.
    const SplitAnswer out = FeedSplit(Dxf(), Cat(B(file), Random(100, 1)), 5);
    EXPECT_EQ(out.result, kComplete);
    EXPECT_EQ(out.length, file.size());
    // One-byte group codes (release 12).
    const std::string r12 = "AutoCAD Binary DXF\r\n\x1A\0"s + "\0SECTION\0"s + "\x02ENTITIES\0"s + "\x01" "EOF\0"s +
                            "\0ENDSEC\0"s + "\0EOF\0"s;
    // The five-byte EOF group is again split, by calls of three, and the random tail must not
    // count.
    const SplitAnswer old = FeedSplit(Dxf(), Cat(B(r12), Random(100, 2)), 3);
    EXPECT_EQ(old.result, kComplete);
    EXPECT_EQ(old.length, r12.size());
    // 0/EOF inside the first 27 bytes is ignored: a cut binary file keeps nothing.
    EXPECT_EQ(FeedSplit(Dxf(), B(head + text), 7).length, 0u);
}

}  // namespace
}  // namespace velmora::test
