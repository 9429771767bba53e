// Carving tool-made bitmaps split on the cluster grid, with random bytes or another picture's
// pixels between the pieces: raw pixels carry no checksum, so the straight carve is never marked
// sound (kept whole, marked damaged), and repair rejoins the pieces byte for byte but never claims
// a verified join. Intact bitmaps stay sound.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "carve_test_support.h"
#include "engine/index/index_entry.h"
#include "platform/unicode/utf.h"
#include "support/fixtures.h"

namespace velmora::test::carve {
namespace bmp_carve_test {

using Bytes = std::vector<std::uint8_t>;
namespace Hint = engine::index::EntryHint;
namespace Kind = engine::index::EntryKind;

constexpr std::uint64_t kCluster = 4096;
constexpr std::uint64_t kStart = 64 * kCluster;

Bytes Picture(const std::string& name) { return ReadFixture(platform::Utf8ToWide("bmp/" + name + ".bmp")); }

// Random bytes without a "BM" at any sector start.
Bytes Background(std::uint64_t size, std::uint32_t seed) {
    Bytes b = NoiseBytes(size, seed);
    for (std::uint64_t i = 0; i < size; i += 512) b[i] = 0;
    return b;
}

struct Case {
    const char* what;
    const char* picture;
    std::vector<std::uint64_t> pieceClusters;  // all pieces but the last
    std::vector<std::uint64_t> gaps;           // clusters between them
    const char* gapPicture;                    // fill the gaps with this picture's pixels, else random
};

// The pieces laid out from kStart, each gap filled; the image's size.
Bytes Lay(const Bytes& file, const Case& c) {
    Bytes image = Background(4 * 1024 * 1024, 11);
    const Bytes filler = c.gapPicture != nullptr ? Picture(c.gapPicture) : Bytes{};
    std::uint64_t from = 0;
    std::uint64_t where = kStart;
    for (std::size_t i = 0; i <= c.pieceClusters.size(); ++i) {
        const std::uint64_t length = i < c.pieceClusters.size() ? c.pieceClusters[i] * kCluster : file.size() - from;
        Put(image, where, Bytes(file.begin() + static_cast<std::ptrdiff_t>(from),
                                file.begin() + static_cast<std::ptrdiff_t>(from + length)));
        from += length;
        where += (length + kCluster - 1) / kCluster * kCluster;
        if (i < c.gaps.size()) {
            const std::uint64_t gap = c.gaps[i] * kCluster;
            if (!filler.empty()) Put(image, where, Bytes(filler.begin() + 200000, filler.begin() + 200000 + gap));
            where += gap;
        }
    }
    return image;
}

const Case kCases[] = {
    {"photo-like, random gap", "plasma", {40}, {3}, nullptr},
    {"text, another picture between", "text", {25}, {2}, "noise"},
    {"colour table, three pieces", "palette", {20, 30}, {1, 5}, nullptr},
    {"16 bits, four pieces", "rgb565", {10, 20, 30}, {2, 1, 4}, nullptr},
    // Noise continues as well from any cluster of itself: only where the foreign data begins
    // tells where the first piece ends.
    {"noise, random gap", "tinted_noise", {75}, {57}, nullptr},
    // Rows continue just as well across a skipped cluster of the picture's own: the nearest join
    // that continues them is the right one.
    {"flat colour bands", "bands", {33}, {5}, nullptr},
    {"text, a short first piece", "text", {7}, {2}, nullptr},
};

TEST(BmpCarve, FragmentedBitmapIsNeverSound) {
    for (const Case& c : kCases) {
        const Bytes file = Picture(c.picture);
        if (file.empty()) VELMORA_SKIP_OR_FAIL("bitmap fixtures missing (tests/fixtures/gen/bmp_pictures.sh)");
        CarveSession session(MemoryDevice(Lay(file, c)));
        ASSERT_TRUE(session.Run(RequestFor({"bmp"}, kCluster)).ok()) << c.what;
        const CarvedFile* f = session.FileAt(kStart);
        ASSERT_NE(f, nullptr) << c.what;
        // Nothing is lost: the declared size is kept, marked damaged.
        EXPECT_EQ(f->size, file.size()) << c.what;
        EXPECT_EQ(f->kind, Kind::kPartial) << c.what;
        EXPECT_EQ(f->hints & Hint::kPartialStructure, Hint::kPartialStructure) << c.what;
    }
}

TEST(BmpCarve, RepairRejoinsButDoesNotVerify) {
    for (const Case& c : kCases) {
        const Bytes file = Picture(c.picture);
        if (file.empty()) VELMORA_SKIP_OR_FAIL("bitmap fixtures missing (tests/fixtures/gen/bmp_pictures.sh)");
        CarveSession session(MemoryDevice(Lay(file, c)));
        engine::carve::CarveRequest request = RequestFor({"bmp"}, kCluster);
        request.tryRepair = true;
        ASSERT_TRUE(session.Run(request).ok()) << c.what;
        const CarvedFile* f = session.FileAt(kStart);
        ASSERT_NE(f, nullptr) << c.what;
        EXPECT_EQ(f->hints & Hint::kReassembled, Hint::kReassembled) << c.what;
        EXPECT_EQ(f->kind, Kind::kPartial) << c.what;
        const Bytes got = session.Read(*f);
        std::size_t diff = 0;
        while (diff < got.size() && diff < file.size() && got[diff] == file[diff]) ++diff;
        EXPECT_EQ(got, file) << c.what << " size " << got.size() << " first diff " << diff;
    }
}

TEST(BmpCarve, IntactBitmapsStaySound) {
    for (const char* name : {"plasma", "noise", "bands", "text", "checker", "palette", "rgb565", "argb"}) {
        const Bytes file = Picture(name);
        if (file.empty()) VELMORA_SKIP_OR_FAIL("bitmap fixtures missing (tests/fixtures/gen/bmp_pictures.sh)");
        Bytes image = Background(2 * 1024 * 1024, 12);
        Put(image, kStart, file);
        for (const bool repair : {false, true}) {
            CarveSession session(MemoryDevice(image));
            engine::carve::CarveRequest request = RequestFor({"bmp"}, kCluster);
            request.tryRepair = repair;
            ASSERT_TRUE(session.Run(request).ok()) << name;
            const CarvedFile* f = session.FileAt(kStart);
            ASSERT_NE(f, nullptr) << name;
            EXPECT_EQ(f->kind, Kind::kUnknown) << name;
            EXPECT_EQ(f->hints, 0) << name;
            EXPECT_EQ(session.Read(*f), file) << name;
        }
    }
}

}  // namespace bmp_carve_test
}  // namespace velmora::test::carve
