// Streams of frames (MPEG audio, ADTS, MPEG transport packets) carved from a file in two pieces:
// nothing but the next frame's header at a frame's end shows that the frame's bytes are the file's,
// so where the first piece ends inside a frame, the frame's header lies in the piece and its body
// in whatever follows. A pass that does not repair must neither take those bytes in nor call an
// entry sound whose end it cannot show.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "carve_test_support.h"
#include "engine/formats/audio/audio_frames.h"
#include "engine/index/index_entry.h"
#include "platform/unicode/utf.h"
#include "support/fixtures.h"

namespace velmora::test::carve {
namespace frame_stream_pieces_test {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint64_t kCluster = 4096;

struct Piece {
    const char* file;  // under the fixture folder
    const char* format;
    std::uint64_t firstPiece;  // a multiple of the cluster that ends inside a frame
    const char* why;
};

// The file's first piece at a cluster boundary, `gap` after it, the rest of the file, noise behind.
struct TwoPieces {
    Bytes image;
    std::uint64_t start = 0;
    std::uint64_t cut = 0;  // where the first piece ends
};

TwoPieces Split(const Bytes& file, std::uint64_t firstPiece, const Bytes& gap) {
    TwoPieces out;
    out.image = NoiseBytes(16 * kCluster, 31);
    out.start = out.image.size();
    out.cut = out.start + firstPiece;
    out.image.insert(out.image.end(), file.begin(), file.begin() + static_cast<std::ptrdiff_t>(firstPiece));
    out.image.insert(out.image.end(), gap.begin(), gap.end());
    out.image.insert(out.image.end(), file.begin() + static_cast<std::ptrdiff_t>(firstPiece), file.end());
    const Bytes behind = NoiseBytes(16 * kCluster, 32);
    out.image.insert(out.image.end(), behind.begin(), behind.end());
    return out;
}

TEST(FrameStreamPieces, NoEntryOfTheFirstPieceRunsPastItOrIsCalledSound) {
    const std::vector<Piece> pieces = {
        {"audio_streams/mp3_48k.mp3", "mp3", 4 * kCluster,
         "LAME's tag: the head breaks off, the frame on the grid at 12,288 starts an entry"},
        {"audio_streams/mp3_id3v2_tool.mp3", "mp3", 4 * kCluster, "an ID3v2 tag, no VBR header"},
        {"audio_streams/mp2_layer2.mp2", "mp3", 5 * kCluster, "layer II"},
        {"audio_streams/mp3_mpeg2.mp3", "mp3", 2 * kCluster, "MPEG-2 layer III"},
        {"audio_streams/aac_stereo.aac", "aac", 3 * kCluster, "ADTS"},
        {"video/ts_plain.ts", "ts", 5 * kCluster, "transport packets"},
    };
    const std::vector<std::pair<const char*, Bytes>> gaps = {{"noise", NoiseBytes(3 * kCluster, 33)},
                                                            {"zeros", Bytes(3 * kCluster, 0)}};
    for (const Piece& p : pieces) {
        const Bytes file = ReadFixture(platform::Utf8ToWide(p.file));
        if (file.empty()) VELMORA_SKIP_OR_FAIL("stream samples missing (tests/fixtures/gen/audio_streams.sh, video_samples.sh)");
        ASSERT_GT(file.size(), p.firstPiece + kCluster) << p.file;
        for (const auto& [gapName, gap] : gaps) {
            const std::string what = std::string(p.file) + " (" + p.why + "), " + gapName + " between the pieces";
            const TwoPieces laid = Split(file, p.firstPiece, gap);
            CarveSession session(MemoryDevice(laid.image));
            ASSERT_TRUE(session.Run(RequestFor({p.format}, kCluster)).ok()) << what;
            std::size_t inFirst = 0;
            for (const CarvedFile& f : session.Files()) {
                if (f.key < laid.start || f.key >= laid.cut) continue;
                ++inFirst;
                const std::uint64_t end = f.key + f.size;
                EXPECT_LE(end, laid.cut) << what << ": entry at " << f.key - laid.start << ", " << f.size << " bytes";
                EXPECT_GT(end + kCluster, laid.cut) << what << ": the entry keeps the piece's frames";
                EXPECT_EQ(f.kind, engine::index::EntryKind::kPartial)
                    << what << ": entry at " << f.key - laid.start << " called sound";
            }
            EXPECT_GE(inFirst, 1u) << what;
        }
    }
}

// Where the last frame starts: the frames walked from the first, each where the one before ends
// (0 when they do not end with the file).
std::uint64_t LastFrameStart(const Bytes& file, bool adts) {
    std::uint64_t at = 0;
    std::uint64_t last = 0;
    while (at + 6 <= file.size()) {
        std::uint64_t length = 0;
        engine::formats::audio::MpegFrameInfo mpeg;
        engine::formats::audio::AdtsFrameInfo aac;
        if (adts && engine::formats::audio::ParseAdtsHeader(file.data() + at, aac)) length = aac.frameLength;
        if (!adts && engine::formats::audio::ParseMpegAudioHeader(file.data() + at, mpeg)) length = mpeg.frameLength;
        if (length == 0) return 0;
        last = at;
        at += length;
    }
    return at == file.size() ? last : 0;
}

// Whole streams without a declared length, each at a cluster boundary with noise right behind it
// (no zeros after its end): the last frame is the stream's where it lies in the cluster of its own
// header, for a file's bytes come in whole clusters; only where it runs into the next cluster is
// the stream's end an estimate, one frame short.
TEST(FrameStreamPieces, AWholeStreamKeepsALastFrameThatLiesInItsHeadersCluster) {
    const std::vector<std::pair<const char*, bool>> streams = {
        {"audio_streams/mp2_layer2.mp2", false}, {"audio_streams/mp3_no_xing.mp3", false},
        {"audio_streams/mp3_mpeg2.mp3", false},  {"audio_streams/aac_stereo.aac", true},
        {"audio_streams/aac_mono.aac", true},    {"audio_streams/aac_mpeg2.aac", true},
    };
    std::size_t shownByTheCluster = 0;
    for (const auto& [name, adts] : streams) {
        const Bytes file = ReadFixture(platform::Utf8ToWide(name));
        if (file.empty()) VELMORA_SKIP_OR_FAIL("stream samples missing (tests/fixtures/gen/audio_streams.sh)");
        const std::uint64_t last = LastFrameStart(file, adts);
        ASSERT_NE(last, 0u) << name;
        Bytes image = NoiseBytes(16 * kCluster, 34);
        const std::uint64_t at = image.size();
        Put(image, at, file);
        Put(image, image.size(), NoiseBytes(4 * kCluster, 35));
        CarveSession session(MemoryDevice(image));
        ASSERT_TRUE(session.Run(RequestFor({adts ? "aac" : "mp3"}, kCluster)).ok()) << name;
        const CarvedFile* f = session.FileAt(at);
        ASSERT_NE(f, nullptr) << name;
        const bool inItsCluster = last / kCluster == (file.size() - 1) / kCluster;
        const bool sectorShown = last / 512 == (file.size() - 1) / 512;
        if (inItsCluster) {
            EXPECT_EQ(f->size, file.size()) << name;
            EXPECT_EQ(f->kind, engine::index::EntryKind::kUnknown) << name << " called doubtful";
            if (!sectorShown) ++shownByTheCluster;
        } else {
            EXPECT_EQ(f->size, last) << name;
            EXPECT_EQ(f->kind, engine::index::EntryKind::kPartial) << name;
        }
    }
    // The cluster, not only the sector, shows some of them.
    EXPECT_GE(shownByTheCluster, 1u);
}

}  // namespace frame_stream_pieces_test
}  // namespace velmora::test::carve
