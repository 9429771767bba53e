// M4A module: ffmpeg-made AAC and ALAC files in the iPod form, an audio book and a moov-first
// file; an isom MP4 of sound only and hand-built ftyp boxes for the brand rules.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "container_probe.h"

namespace velmora::test {
namespace m4a_test {

using engine::carve::FeedResult::kComplete;

const engine::carve::IFormatModule& M4a() { return *ModuleNamed("m4a"); }

TEST(M4aSamples, EndExactlyWithTheirNamesAndExtensions) {
    struct Case {
        const char* file;
        const char* extension;
        const char* name;
    };
    const Case cases[] = {
        {"m4a_aac.m4a", "m4a", "Band - Song"},
        {"m4a_alac.m4a", "m4a", "REC_20210304_050607"},
        {"m4a_book.m4b", "m4b", "Band - Song"},
        {"m4a_faststart.m4a", "m4a", "Band - Song"},
    };
    for (const Case& c : cases) {
        const Bytes file = ContainerSample(c.file);
        if (file.empty()) VELMORA_SKIP_OR_FAIL("audio samples missing (tests/fixtures/gen/audio_containers.sh)");
        // The second tail is another complete M4A file. Its boxes are as well formed as those of
        // the file before it, so the carve must stop at the new file's start rather than run on
        // through valid boxes.
        for (const Bytes& tail : {Bytes(4096, 0), ContainerSample("m4a_aac.m4a")}) {
            const SplitAnswer out = CarveAllWays(M4a(), Cat(file, tail), c.file);
            EXPECT_TRUE(out.header) << c.file;
            EXPECT_EQ(out.result, kComplete) << c.file;
            EXPECT_EQ(out.length, file.size()) << c.file;
            EXPECT_EQ(out.match.extension, c.extension) << c.file;
            EXPECT_EQ(Narrow(out.match.name), c.name) << c.file;
        }
    }
}

// Builds the ftyp box, then an empty "free" box. The size is filled in once the brands are all
// there and before "free" is added, so it counts the ftyp box alone: 8 + 4 + 4 + 4 = 20 bytes with
// one compatible brand, 16 with none.
Bytes Ftyp(const std::string& major, const std::vector<std::string>& compatible) {
    Bytes b(8, 0);
    std::copy_n("ftyp", 4, b.begin() + 4);
    b = Cat(Cat(b, B(major)), Bytes(4, 0));
    for (const std::string& c : compatible) b = Cat(b, B(c));
    Be32(b, 0, static_cast<std::uint32_t>(b.size()));
    return Cat(b, Bytes{0, 0, 0, 8, 'f', 'r', 'e', 'e'});
}

TEST(M4aHeader, Brands) {
    struct Case {
        const char* what;
        Bytes bytes;
        bool match;
        const char* extension;
    };
    Bytes moovFirst = Ftyp("M4A ", {"M4A "});
    // Renames the first box and leaves its size and brands as they were, so only the box type can
    // cause the refusal.
    std::copy_n("moov", 4, moovFirst.begin() + 4);
    // The major brand decides when it is a known one: "isom" is refused even with "M4A " among its
    // compatible brands. Behind an unknown major brand the compatible ones are searched, past
    // "abcd" to "M4B ", which also sets the extension.
    const Case cases[] = {
        {"major M4A", Ftyp("M4A ", {"isom"}), true, "m4a"},
        {"major isom, compatible M4A: video", Ftyp("isom", {"M4A "}), false, ""},
        {"an unknown major brand, compatible abcd and M4B", Ftyp("qqqq", {"abcd", "M4B "}), true, "m4b"},
        {"major F4A", Ftyp("F4A ", {}), true, "f4a"},
        {"a moov box first", moovFirst, false, ""},
    };
    for (const Case& c : cases) {
        engine::carve::HeaderMatch match;
        EXPECT_EQ(M4a().CheckHeader(c.bytes.data(), c.bytes.size(), match), c.match) << c.what;
        if (c.match) {
            EXPECT_EQ(match.extension, c.extension) << c.what;
        }
    }
    const Bytes isom = ContainerSample("m4a_isom.mp4");
    if (isom.empty()) VELMORA_SKIP_OR_FAIL("audio samples missing");
    engine::carve::HeaderMatch match;
    // A real MP4 that holds only sound still is not this module's file: the brand counts, not the
    // tracks.
    EXPECT_FALSE(M4a().CheckHeader(isom.data(), std::min<std::size_t>(isom.size(), 4096), match));
}

}  // namespace
}  // namespace velmora::test
