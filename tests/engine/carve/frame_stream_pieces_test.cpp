// Streams of frames (MPEG audio, ADTS, MPEG transport packets) carved from a file in two pieces:
// nothing but the next frame's header at a frame's end, or the frame's own coding where it checks
// the frame's last bytes, shows that the frame's bytes are the file's, so where the first piece
// ends inside a frame, the frame's header lies in the piece and its body in whatever follows. A
// pass that does not repair must neither take those bytes in nor call an entry sound whose end it
// cannot show.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "carve_test_support.h"
#include "engine/formats/audio/audio_frames.h"
#include "engine/index/index_entry.h"
#include "platform/unicode/utf.h"
#include "support/fixtures.h"
#include "support/format_probe.h"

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

const std::vector<Piece>& Pieces() {
    static const std::vector<Piece> pieces = {
        {"audio_streams/mp3_48k.mp3", "mp3", 4 * kCluster,
         "LAME's tag: the head breaks off, the frame on the grid at 12,288 starts an entry"},
        {"audio_streams/mp3_id3v2_tool.mp3", "mp3", 4 * kCluster, "an ID3v2 tag, no VBR header"},
        {"audio_streams/mp2_layer2.mp2", "mp3", 5 * kCluster, "layer II"},
        {"audio_streams/mp3_mpeg2.mp3", "mp3", 2 * kCluster, "MPEG-2 layer III"},
        {"audio_streams/aac_stereo.aac", "aac", 3 * kCluster, "ADTS"},
        {"video/ts_plain.ts", "ts", 5 * kCluster, "transport packets"},
    };
    return pieces;
}

TEST(FrameStreamPieces, NoEntryOfTheFirstPieceRunsPastItOrIsCalledSound) {
    const std::vector<std::pair<const char*, Bytes>> gaps = {{"noise", NoiseBytes(3 * kCluster, 33)},
                                                            {"zeros", Bytes(3 * kCluster, 0)}};
    for (const Piece& p : Pieces()) {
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

// What the format's parser keeps of `bytes`, fed as a pass feeds a candidate on a grid of `unit`.
std::uint64_t KeptLength(const std::string& format, const Bytes& bytes, std::uint64_t unit) {
    const engine::carve::IFormatModule* module = ModuleNamed(format);
    if (module == nullptr) return 0;
    engine::carve::HeaderMatch match;
    const std::uint64_t window = std::min<std::uint64_t>(bytes.size(), module->Descriptor().headerWindow);
    if (!module->CheckHeader(bytes.data(), window, match)) return 0;
    const std::unique_ptr<engine::carve::IFormatParser> parser = module->CreateParser(match);
    if (!parser) return 0;
    parser->UseAllocationUnit(unit);
    std::uint64_t length = 0;
    const std::uint8_t result = parser->Feed(bytes.data(), bytes.size(), &length);
    if (result == engine::carve::FeedResult::kMore) return parser->Finish(bytes.size(), match);
    return result == engine::carve::FeedResult::kComplete ? length : 0;
}

// The first piece of each stream above, cut at every boundary of either grid, with zeros or the
// random bytes of a table of seeds behind it: how often its parser takes bytes past the cut for
// the stream's. Zeros never pass for a frame's end. Random bytes pass where they happen to end the
// frame as its coding would (an AAC raw data block's END element, in about one case of four;
// layer II's codes, seldom), and, for any stream, where they hold the next frame's or packet's
// header by chance. Each bound is the rate measured with these fixtures (at most 25% for the AAC,
// 2.5% for the layer II stream, 0.4% for the transport stream, 0.1% for layer III) and a third
// again, rounded up to the hundredth.
TEST(FrameStreamPieces, AFirstPieceIsSeldomTakenForAWholeStream) {
    struct Bound {
        const char* file;
        double noise;  // the largest share of cuts with random bytes behind that may be taken whole
    };
    const Bound bounds[] = {
        {"audio_streams/mp3_48k.mp3", 0.01},    {"audio_streams/mp3_id3v2_tool.mp3", 0.01},
        {"audio_streams/mp2_layer2.mp2", 0.04}, {"audio_streams/mp3_mpeg2.mp3", 0.01},
        {"audio_streams/aac_stereo.aac", 0.34}, {"video/ts_plain.ts", 0.01},
    };
    constexpr std::uint32_t kSeeds = 16;
    for (const Piece& p : Pieces()) {
        const Bytes file = ReadFixture(platform::Utf8ToWide(p.file));
        if (file.empty()) VELMORA_SKIP_OR_FAIL("stream samples missing (tests/fixtures/gen/audio_streams.sh, video_samples.sh)");
        const auto bound = std::find_if(std::begin(bounds), std::end(bounds),
                                        [&p](const Bound& b) { return std::string(b.file) == p.file; });
        ASSERT_NE(bound, std::end(bounds)) << p.file;
        for (const std::uint64_t unit : {std::uint64_t{512}, kCluster}) {
            std::size_t cuts = 0;
            std::size_t takenInNoise = 0;
            for (std::uint64_t cut = kCluster; cut + unit <= file.size(); cut += unit) {
                ++cuts;
                for (std::uint32_t seed = 0; seed <= kSeeds; ++seed) {
                    Bytes piece(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(cut));
                    const Bytes behind = seed == 0 ? Bytes(2 * kCluster, 0) : NoiseBytes(2 * kCluster, seed * 7919 + cut);
                    piece.insert(piece.end(), behind.begin(), behind.end());
                    const bool taken = KeptLength(p.format, piece, unit) > cut;
                    EXPECT_FALSE(taken && seed == 0) << p.file << " cut at " << cut << ": zeros taken for its frame";
                    if (seed != 0 && taken) ++takenInNoise;
                }
            }
            const double rate = static_cast<double>(takenInNoise) / static_cast<double>(cuts * kSeeds);
            EXPECT_LE(rate, bound->noise) << p.file << " on the " << unit << "-byte grid: " << takenInNoise << " of "
                                          << cuts * kSeeds << " cuts with random bytes behind taken whole";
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
// header, for a file's bytes come in whole clusters, or where its coding shows its end (ADTS and
// layer II); only where a layer III frame runs into the next cluster is the stream's end an
// estimate, one frame short.
TEST(FrameStreamPieces, AWholeStreamKeepsALastFrameThatLiesInItsHeadersCluster) {
    struct Whole {
        const char* name;
        bool adts;
        bool coded;  // the last frame's coding shows its end
    };
    const std::vector<Whole> streams = {
        {"audio_streams/mp2_layer2.mp2", false, true}, {"audio_streams/mp3_no_xing.mp3", false, false},
        {"audio_streams/mp3_mpeg2.mp3", false, false}, {"audio_streams/aac_stereo.aac", true, true},
        {"audio_streams/aac_mono.aac", true, true},    {"audio_streams/aac_mpeg2.aac", true, true},
    };
    std::size_t shownByTheCluster = 0;
    for (const auto& [name, adts, coded] : streams) {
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
        if (inItsCluster || coded) {
            EXPECT_EQ(f->size, file.size()) << name;
            EXPECT_EQ(f->kind, engine::index::EntryKind::kUnknown) << name << " called doubtful";
            if (inItsCluster && !sectorShown) ++shownByTheCluster;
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
