// The MP3, AAC, FLAC and APE modules inside the carving engine: tool-made files laid into images
// on zero and random backgrounds (behind the zeros a written file leaves in the rest of its last
// sector), at 4 KiB boundaries and at odd sector offsets, are each found at their offset with their
// exact bytes, extension and name, and nothing else is found; random data alone gives no entry.
// Random bytes right behind a stream's last frame show nothing of it: frame_stream_pieces_test.cpp.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "carve_test_support.h"
#include "engine/index/index_entry.h"
#include "platform/unicode/utf.h"
#include "support/fixtures.h"

namespace velmora::test::carve {
namespace audio_stream_carve_test {

using Bytes = std::vector<std::uint8_t>;

struct Placed {
    const char* file;  // under the fixture folder
    const char* name;  // expected name without extension; empty: the default "<ext>_<offset>" name
    const char* extension;
};

const std::vector<Placed> kPlaced = {
    {"audio_streams/mp3_cbr_tagged.mp3", "Band - Song", "mp3"},
    {"audio_streams/mp3_vbr.mp3", "", "mp3"},
    {"audio_streams/mp3_id3v1.mp3", "Band - Song", "mp3"},
    {"audio_streams/mp3_eyed3_v24.mp3", "Band - Song", "mp3"},
    {"audio_streams/mp2_layer2.mp2", "", "mp2"},
    {"audio_streams/mp3_mpeg2.mp3", "", "mp3"},
    {"audio_streams/aac_tagged.aac", "Band - Song", "aac"},
    {"audio_streams/aac_stereo.aac", "", "aac"},
    {"audio_streams/flac_titled.flac", "Band - Song", "flac"},
    {"audio_streams/flac_24.flac", "", "flac"},
    {"audio_streams/flac_pipe.flac", "", "flac"},
    {"audio_streams/flac_id3.flac", "Band - Song", "flac"},
    {"audio_ape/ape_apev2.ape", "Band - Song", "ape"},
    {"audio_ape/ape_footer_only.ape", "Band - Song", "ape"},
    {"audio_ape/ape_id3v1.ape", "Band - Song", "ape"},
    {"audio_ape/ape_plain.ape", "", "ape"},
};

const std::vector<std::string> kFormats = {"mp3", "aac", "flac", "ape"};

std::string Extension(const std::string& name) {
    const std::size_t dot = name.rfind('.');
    return dot == std::string::npos ? std::string() : name.substr(dot + 1);
}

std::string Stem(const std::string& name) {
    const std::size_t dot = name.rfind('.');
    return dot == std::string::npos ? name : name.substr(0, dot);
}

struct Layout {
    bool randomBackground = false;
    std::uint32_t cluster = 4096;
    std::uint64_t phase = 0;  // offset of each file from its cluster boundary
};

class AudioCarveStreams : public testing::TestWithParam<Layout> {};

TEST_P(AudioCarveStreams, EveryFileAtItsOffsetWithItsBytesAndName) {
    const Layout layout = GetParam();
    LaidImage laid({.randomBackground = layout.randomBackground, .gapSeedDelta = 1, .zeroSectorTails = true});
    struct Expected {
        Placed placed;
        Bytes bytes;
    };
    std::map<std::uint64_t, Expected> expected;
    for (const Placed& p : kPlaced) {
        const Bytes file = ReadFixture(platform::Utf8ToWide(p.file));
        if (file.empty()) VELMORA_SKIP_OR_FAIL("audio samples missing (tests/fixtures/gen/audio_streams.sh, audio_ape.py)");
        expected[laid.Lay(file, layout.phase)] = {p, file};
    }
    laid.EndWithZeros();

    CarveSession session(MemoryDevice(laid.bytes));
    ASSERT_TRUE(session.Run(RequestFor(kFormats, layout.cluster)).ok());
    std::map<std::uint64_t, CarvedFile> found;
    for (const CarvedFile& f : session.Files()) found[f.key] = f;
    for (const auto& [offset, e] : expected) {
        const auto it = found.find(offset);
        ASSERT_NE(it, found.end()) << e.placed.file << " at " << offset;
        EXPECT_EQ(it->second.size, e.bytes.size()) << e.placed.file;
        EXPECT_EQ(Sha256Hex(session.Read(it->second)), Sha256Hex(e.bytes)) << e.placed.file;
        const std::string name = Narrow(it->second.name);
        EXPECT_EQ(Extension(name), e.placed.extension) << e.placed.file << ": " << name;
        if (*e.placed.name != 0) {
            EXPECT_EQ(Stem(name), e.placed.name) << e.placed.file;
        } else {
            EXPECT_TRUE(Stem(name).starts_with(std::string(e.placed.extension) + "_")) << e.placed.file << ": " << name;
        }
    }
    EXPECT_EQ(found.size(), expected.size());
}

INSTANTIATE_TEST_SUITE_P(Layouts, AudioCarveStreams,
                         testing::Values(Layout{false, 4096, 0}, Layout{true, 4096, 0}, Layout{false, 512, 1536},
                                         Layout{true, 512, 2560}),
                         [](const testing::TestParamInfo<Layout>& info) {
                             return std::string(info.param.randomBackground ? "Random" : "Zero") +
                                    (info.param.phase == 0 ? "Clusters" : "OddSectors");
                         });

// LAME's tag carries a CRC of the music: a file whose frames chain on while holding other bytes
// (a foreign cluster whose frame headers line up) is kept whole, marked damaged, whether or not
// the pass repairs; its intact neighbour stays sound.
TEST(AudioCarveStreamsDamage, MusicThatFailsTheEncoderTagsCrcIsKeptAsDamaged) {
    const Bytes file = ReadFixture(L"audio_streams/mp3_cbr_tagged.mp3");
    if (file.empty()) VELMORA_SKIP_OR_FAIL("audio samples missing (tests/fixtures/gen/audio_streams.sh)");
    Bytes changed = file;
    changed[file.size() / 2] ^= 0x5A;  // 211 bytes into a frame of 418: every frame header stays as it is
    for (const bool repair : {false, true}) {
        LaidImage laid({.randomBackground = true, .gapSeedDelta = 3});
        const std::uint64_t intactAt = laid.Lay(file);
        const std::uint64_t changedAt = laid.Lay(changed);
        laid.EndWithZeros();
        CarveSession session(MemoryDevice(laid.bytes));
        engine::carve::CarveRequest request = RequestFor(kFormats, 4096);
        request.tryRepair = repair;
        ASSERT_TRUE(session.Run(request).ok());
        const CarvedFile* intact = session.FileAt(intactAt);
        ASSERT_NE(intact, nullptr) << repair;
        EXPECT_EQ(intact->kind, 0) << repair;
        const CarvedFile* damaged = session.FileAt(changedAt);
        ASSERT_NE(damaged, nullptr) << repair;
        EXPECT_EQ(damaged->size, changed.size()) << repair;
        EXPECT_EQ(damaged->kind, 2) << repair;
        EXPECT_EQ(damaged->hints & engine::index::EntryHint::kPartialStructure, engine::index::EntryHint::kPartialStructure)
            << repair;
    }
}

TEST(AudioCarveStreamsNoise, RandomDataGivesNoEntry) {
    CarveSession session(MemoryDevice(NoiseBytes(16 << 20, 5)));
    ASSERT_TRUE(session.Run(RequestFor(kFormats, 512)).ok());
    EXPECT_TRUE(session.Files().empty());
}

}  // namespace
}  // namespace velmora::test::carve
