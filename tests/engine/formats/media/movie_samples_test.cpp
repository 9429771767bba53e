// Where a movie's samples lie by its sample tables: chunks of several samples, runs of the
// sample-to-chunk table, a constant sample size, 64-bit chunk offsets; tables that disagree with
// themselves answer nothing.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "engine/formats/media/movie_samples.h"

namespace velmora::engine::formats::media {
namespace movie_samples_test {

using Bytes = std::vector<std::uint8_t>;

void Be(Bytes& b, std::uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// A table's payload: version and flags, then `head` (counts) and the entries.
Bytes Table(const std::vector<std::uint64_t>& head, const std::vector<std::uint64_t>& entries, int entryBytes) {
    Bytes b(4, 0);
    for (std::uint64_t v : head) Be(b, v, 4);
    for (std::uint64_t v : entries) Be(b, v, entryBytes);
    return b;
}

ByteView View(const Bytes& b) { return ByteView(b.data(), b.size()); }

struct Ask {
    std::uint64_t offset;
    std::uint64_t length;
    bool sample;
};

TEST(MovieSamples, ExactlyOneSampleOfATrack) {
    // Chunks at 1000 (samples 0, 1), 5000 (2, 3) and 9000 (4: the second run gives 1 per chunk).
    const Bytes offsets = Table({3}, {1000, 5000, 9000}, 4);
    const Bytes runs = Table({2}, {1, 2, 1, 3, 1, 1}, 4);
    const Bytes sizes = Table({0, 5}, {300, 200, 1000, 50, 700}, 4);
    MovieSamples samples;
    samples.AddTrack(View(offsets), false, View(runs), View(sizes));
    ASSERT_FALSE(samples.Empty());
    const std::vector<Ask> asks = {
        {1000, 300, true},  {1300, 200, true}, {5000, 1000, true}, {6000, 50, true},   {9000, 700, true},
        {1000, 299, false}, {1000, 500, false}, {1300, 300, false}, {1100, 200, false}, {999, 300, false},
        {6050, 50, false},  {9700, 10, false},  {0, 300, false},    {9000, 0, false},
    };
    for (const Ask& a : asks) EXPECT_EQ(samples.IsSample(a.offset, a.length), a.sample) << a.offset << " " << a.length;

    // One constant size, 64-bit offsets: 3 samples of 400 in a chunk past 4 GiB.
    const Bytes far = Table({1}, {0x100000000ull}, 8);
    const Bytes oneRun = Table({1}, {1, 3, 1}, 4);
    const Bytes constant = Table({400, 3}, {}, 4);
    MovieSamples big;
    big.AddTrack(View(far), true, View(oneRun), View(constant));
    EXPECT_TRUE(big.IsSample(0x100000000ull + 800, 400));
    EXPECT_FALSE(big.IsSample(0x100000000ull + 1200, 400));  // a fourth sample the chunk does not have
    EXPECT_FALSE(big.IsSample(0x100000000ull + 200, 400));
    EXPECT_FALSE(big.IsSample(0x100000000ull, 399));
}

TEST(MovieSamples, TablesThatDisagreeAnswerNothing) {
    const Bytes sizes = Table({0, 4}, {100, 100, 100, 100}, 4);
    const Bytes runs = Table({1}, {1, 2, 1}, 4);
    struct Case {
        const char* what;
        Bytes offsets;
        Bytes runs;
        Bytes sizes;
    };
    const std::vector<Case> cases = {
        {"chunk offsets that go back", Table({2}, {5000, 1000}, 4), runs, sizes},
        {"more chunks than the table holds", Table({3}, {1000, 5000}, 4), runs, sizes},
        {"sample-to-chunk runs out of order", Table({2}, {1000, 5000}, 4), Table({2}, {2, 1, 1, 1, 2, 1}, 4), sizes},
        {"more samples than sizes", Table({2}, {1000, 5000}, 4), runs, Table({0, 9}, {100, 100}, 4)},
        {"no chunks", Table({0}, {}, 4), runs, sizes},
    };
    for (const Case& c : cases) {
        MovieSamples samples;
        samples.AddTrack(View(c.offsets), false, View(c.runs), View(c.sizes));
        EXPECT_TRUE(samples.Empty()) << c.what;
        EXPECT_FALSE(samples.IsSample(1000, 100)) << c.what;
    }
}

// The samples of tracks whose samples start alike, merged in file order across tracks and
// chunks; sound tracks and samples too short to check are left out.
TEST(MovieSamples, WalksCheckableSamplesInFileOrder) {
    MovieSamples samples;
    const Bytes offsetsA = Table({2}, {1000, 5000}, 4);
    const Bytes runsA = Table({2}, {1, 2, 1, 2, 1, 1}, 4);
    const Bytes sizesA = Table({0, 3}, {300, 200, 100}, 4);
    samples.AddTrack(View(offsetsA), false, View(runsA), View(sizesA), SampleStart::jpeg);
    const Bytes offsetsB = Table({1}, {1500}, 4);
    const Bytes runsB = Table({1}, {1, 3, 1}, 4);
    const Bytes sizesB = Table({0, 3}, {50, 2, 60}, 4);
    samples.AddTrack(View(offsetsB), false, View(runsB), View(sizesB), SampleStart::nal4);
    const Bytes sound = Table({1}, {1200}, 4);
    samples.AddTrack(View(sound), false, View(Table({1}, {1, 1, 1}, 4)), View(Table({100, 1}, {}, 4)));

    const auto walked = [&samples](std::uint64_t from) {
        MovieSamples::Walk walk(samples);
        std::vector<std::uint64_t> starts;
        std::uint64_t offset = 0;
        std::uint64_t size = 0;
        SampleStart kind = SampleStart::unknown;
        while (walk.Next(samples, from, offset, size, kind)) {
            starts.push_back(offset);
            from = offset + 1;
        }
        return starts;
    };
    EXPECT_EQ(walked(0), (std::vector<std::uint64_t>{1000, 1300, 1500, 1552, 5000}));
    EXPECT_EQ(walked(1301), (std::vector<std::uint64_t>{1500, 1552, 5000}));
    EXPECT_EQ(walked(6000), (std::vector<std::uint64_t>{}));
}

// A whole file found among the samples: inside samples of sound or of coded frames it was written
// over them; samples that are pictures (Motion JPEG) or of a coding not known, and the bytes
// between chunks, may hold it.
TEST(MovieSamples, SamplesOfSoundOrCodedFramesHoldNoFile) {
    MovieSamples samples;
    const Bytes sizes = Table({0, 2}, {300, 200}, 4);
    const Bytes runs = Table({1}, {1, 2, 1}, 4);
    samples.AddTrack(View(Table({1}, {1000}, 4)), false, View(runs), View(sizes), SampleStart::unknown,
                     SampleCoding::other);
    samples.AddTrack(View(Table({1}, {5000}, 4)), false, View(runs), View(sizes), SampleStart::jpeg,
                     SampleCoding::pictures);
    samples.AddTrack(View(Table({1}, {9000}, 4)), false, View(runs), View(sizes));
    // Sound of a constant sample size, its chunk over the pictures' one.
    samples.AddTrack(View(Table({1}, {5100}, 4)), false, View(Table({1}, {1, 5, 1}, 4)),
                     View(Table({100, 5}, {}, 4)), SampleStart::unknown, SampleCoding::other);
    struct Case {
        std::uint64_t offset;
        bool none;
    };
    const std::vector<Case> cases = {{1000, true},  {1299, true},  {1300, true},  {1499, true}, {1500, false},
                                     {999, false},  {5000, false}, {5200, false}, {5499, false}, {5550, true},
                                     {5600, false}, {9000, false}, {9100, false}, {0, false}};
    for (const Case& c : cases) EXPECT_EQ(samples.HoldsNoFileAt(c.offset), c.none) << c.offset;
}

// A track's samples by its handler and its sample descriptions (each a size, a coding and its
// fields).
TEST(MovieSamples, TheCodingOfATracksSamples) {
    const auto descriptions = [](const std::vector<const char*>& codings) {
        Bytes b(4, 0);
        Be(b, codings.size(), 4);
        for (const char* coding : codings) {
            Be(b, 16, 4);
            b.insert(b.end(), coding, coding + 4);
            b.insert(b.end(), 8, 0);
        }
        return b;
    };
    constexpr std::uint32_t kVide = 0x76696465;  // "vide"
    constexpr std::uint32_t kSoun = 0x736F756E;  // "soun"
    constexpr std::uint32_t kText = 0x74657874;  // "text"
    struct Case {
        std::vector<const char*> codings;
        std::uint32_t handler;
        SampleCoding coding;
    };
    const std::vector<Case> cases = {
        {{"avc1"}, kVide, SampleCoding::other},          {{"hvc1"}, kVide, SampleCoding::other},
        {{"mp4v"}, kVide, SampleCoding::other},          {{"jpeg"}, kVide, SampleCoding::pictures},
        {{"mjpa"}, kVide, SampleCoding::pictures},       {{"png "}, kVide, SampleCoding::pictures},
        {{"AVRn"}, kVide, SampleCoding::pictures},       {{"AVI1"}, kVide, SampleCoding::pictures},
        {{"mp4a"}, kSoun, SampleCoding::other},          {{"zzzz"}, kSoun, SampleCoding::other},
        {{"tx3g"}, kText, SampleCoding::unknown},        {{"raw "}, kVide, SampleCoding::unknown},
        {{"avc1", "jpeg"}, kVide, SampleCoding::pictures}, {{"avc1", "raw "}, kVide, SampleCoding::unknown},
        {{}, kVide, SampleCoding::unknown},
    };
    for (const Case& c : cases) {
        const Bytes b = descriptions(c.codings);
        EXPECT_EQ(SampleCodingOf(View(b), c.handler), c.coding) << (c.codings.empty() ? "none" : c.codings[0]);
    }
    // A description whose size runs past the box tells nothing.
    Bytes cut = descriptions({"avc1"});
    cut.resize(cut.size() - 4);
    EXPECT_EQ(SampleCodingOf(View(cut), kVide), SampleCoding::unknown);
}

TEST(MovieSamples, StartsAsItsCodingSays) {
    const Bytes jpeg = {0xFF, 0xD8, 0xFF, 0xE0};
    const Bytes nal = {0, 0, 0, 40, 0x65};
    EXPECT_TRUE(StartsAsSample(SampleStart::jpeg, View(jpeg), 500));
    EXPECT_FALSE(StartsAsSample(SampleStart::jpeg, View(nal), 500));
    EXPECT_TRUE(StartsAsSample(SampleStart::nal4, View(nal), 44));
    EXPECT_FALSE(StartsAsSample(SampleStart::nal4, View(nal), 43));  // the unit runs past the sample
    EXPECT_FALSE(StartsAsSample(SampleStart::nal4, View(Bytes{0, 0, 0, 40, 0xE5}), 500));  // forbidden bit
    EXPECT_FALSE(StartsAsSample(SampleStart::nal4, View(Bytes{0, 0, 0, 0, 0x65}), 500));
    EXPECT_FALSE(StartsAsSample(SampleStart::unknown, View(jpeg), 500));
}

}  // namespace movie_samples_test
}  // namespace velmora::engine::formats::media
