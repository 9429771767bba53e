// MPEG program and transport streams made by ffmpeg (tests/fixtures/gen/small_carve.py,
// video_samples.sh), whole in random bytes and with a picture written over a stream's packets.
// ffmpeg writes no end code: a whole program stream is sound where each of its streams ended with a
// packet padded out, and a Video CD's zero stuffing behind each packet does not end it. The payload
// of an audio or video packet holds no picture: one written over it gets its entry, and the program
// keeps its length but is not sound; a transport stream breaks at the picture, which gets its entry.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "carve_test_support.h"
#include "engine/index/index_entry.h"
#include "platform/unicode/utf.h"
#include "support/fixtures.h"
#include "whole_holders.h"

namespace velmora::test::carve {
namespace program_streams_test {

using Bytes = std::vector<std::uint8_t>;
namespace Hint = engine::index::EntryHint;

constexpr std::uint8_t kSound = 0;
constexpr std::uint8_t kDoubtful = 2;

Bytes Fixture(const std::string& path) { return ReadFixture(platform::Utf8ToWide(path)); }

TEST(ProgramStreams, AWholeStreamIsOneSoundEntryOnEitherGrid) {
    struct Whole {
        std::string fixture;
        std::uint64_t trailingStuffing;  // zero bytes behind its last unit, which the entry leaves out
    };
    const std::vector<Whole> streams = {
        {"small_carve/ps_mpeg1.mpg", 0}, {"small_carve/ps_mpeg2.vob", 0}, {"small_carve/ps_vcd.mpg", 20},
        {"small_carve/ps_long.mpg", 0},  {"video/mpg_mpeg1.mpg", 0},      {"video/mpg_dvd.vob", 0},
    };
    for (const Whole& w : streams) {
        const Bytes file = Fixture(w.fixture);
        if (file.empty()) VELMORA_SKIP_OR_FAIL(w.fixture + " missing (tests/fixtures/make_all.sh)");
        const Bytes carved(file.begin(), file.end() - static_cast<std::ptrdiff_t>(w.trailingStuffing));
        for (const std::uint32_t grid : {512u, 4096u}) {
            ExpectOneSoundEntry(w.fixture + " on the " + std::to_string(grid) + "-byte grid", file, {"mpg"}, grid, 67,
                                &carved);
        }
    }
}

// ps_long.mpg: 32 KiB packs, the video packet at 32,782 holds bytes 36,864 to 51,864, and 1.5 MB of
// the stream follow.
TEST(ProgramStreams, APictureWrittenOverAStreamsPayloadGetsItsEntry) {
    constexpr std::uint64_t kOverAt = 36864;
    const Bytes picture = Fixture("media_overwritten/picture.jpg");
    Bytes file = Fixture("small_carve/ps_long.mpg");
    if (picture.empty() || file.empty()) {
        VELMORA_SKIP_OR_FAIL("media_overwritten/picture.jpg or small_carve/ps_long.mpg missing (tests/fixtures/make_all.sh)");
    }
    ASSERT_LE(picture.size(), 15000u);
    std::copy(picture.begin(), picture.end(), file.begin() + static_cast<std::ptrdiff_t>(kOverAt));
    Bytes image = NoiseBytes(kHolderAt + file.size() + 3 * 4096, 71);
    Put(image, kHolderAt, file);
    for (const std::uint32_t grid : {512u, 4096u}) {
        const std::string what = "ps_long.mpg, the picture at " + std::to_string(kOverAt) + ", on the " +
                                 std::to_string(grid) + "-byte grid";
        CarveSession session(MemoryDevice(image));
        ASSERT_TRUE(session.Run(RequestFor({"mpg", "jpg"}, grid)).ok()) << what;
        const std::vector<CarvedFile> files = session.Files();
        const CarvedFile* over = session.FileAt(kHolderAt + kOverAt);
        ASSERT_NE(over, nullptr) << what << Listing(files);
        EXPECT_EQ(over->size, picture.size()) << what;
        EXPECT_EQ(over->kind, kSound) << what;
        EXPECT_TRUE(session.Read(*over) == picture) << what;
        const CarvedFile* outer = session.FileAt(kHolderAt);
        ASSERT_NE(outer, nullptr) << what << Listing(files);
        EXPECT_EQ(outer->size, file.size()) << what << Listing(files);
        EXPECT_EQ(outer->kind, kDoubtful) << what << Listing(files);
        EXPECT_NE(outer->hints & Hint::kPartialStructure, 0) << what << Listing(files);
    }
}

// A transport stream checks the sync byte of every packet: a picture written over its packets
// breaks it there, and no entry takes the picture in as sound.
TEST(ProgramStreams, APictureWrittenOverATransportStreamGetsItsEntry) {
    constexpr std::uint64_t kOverAt = 16384;
    const Bytes picture = Fixture("media_overwritten/picture.jpg");
    Bytes file = Fixture("video/ts_plain.ts");
    if (picture.empty() || file.empty()) {
        VELMORA_SKIP_OR_FAIL("media_overwritten/picture.jpg or video/ts_plain.ts missing (tests/fixtures/make_all.sh)");
    }
    ASSERT_GT(file.size(), kOverAt + picture.size());
    std::copy(picture.begin(), picture.end(), file.begin() + static_cast<std::ptrdiff_t>(kOverAt));
    Bytes image = NoiseBytes(kHolderAt + file.size() + 3 * 4096, 73);
    Put(image, kHolderAt, file);
    for (const std::uint32_t grid : {512u, 4096u}) {
        const std::string what = "ts_plain.ts, the picture at " + std::to_string(kOverAt) + ", on the " +
                                 std::to_string(grid) + "-byte grid";
        CarveSession session(MemoryDevice(image));
        ASSERT_TRUE(session.Run(RequestFor({"ts", "jpg"}, grid)).ok()) << what;
        const std::vector<CarvedFile> files = session.Files();
        const CarvedFile* over = session.FileAt(kHolderAt + kOverAt);
        ASSERT_NE(over, nullptr) << what << Listing(files);
        EXPECT_EQ(over->size, picture.size()) << what;
        EXPECT_EQ(over->kind, kSound) << what;
        for (const CarvedFile& f : files) {
            if (f.key == over->key) continue;
            const bool spans = f.key < over->key + over->size && over->key < f.key + f.size;
            EXPECT_FALSE(spans && f.kind == kSound) << what << Listing(files);
        }
    }
}

}  // namespace program_streams_test
}  // namespace velmora::test::carve
