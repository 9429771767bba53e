// Repair of fragmented files on exact fragment boundaries: the sequence format breaks at the first
// foreign block, so a rejoined file must equal the original byte for byte.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <vector>

#include "carve_test_support.h"
#include "engine/carve/repair/carved_file_repair.h"
#include "engine/formats/audio/audio_frames.h"
#include "engine/index/index_entry.h"
#include "engine/session/session_store.h"
#include "platform/unicode/utf.h"
#include "scripted_formats.h"
#include "support/fixtures.h"
#include "support/format_probe.h"

namespace velmora::test::carve {
namespace repair_test {

using Bytes = std::vector<std::uint8_t>;
namespace Hint = engine::index::EntryHint;

// Noise that holds no sequence header at any sector boundary.
Bytes QuietNoise(std::uint64_t size, std::uint32_t seed) {
    Bytes b = NoiseBytes(size, seed);
    for (std::uint64_t i = 0; i < size; i += 512) b[i] = 0;
    return b;
}

struct Piece {
    std::uint64_t offset;
    std::uint64_t length;
};

// Writes `file` as the pieces; returns them.
std::vector<Piece> PlaceInPieces(Bytes& image, const Bytes& file, std::uint64_t start,
                                 const std::vector<std::uint64_t>& pieceClusters, const std::vector<std::uint64_t>& gaps,
                                 std::uint64_t cluster) {
    std::vector<Piece> pieces;
    std::uint64_t at = 0;
    std::uint64_t where = start;
    for (std::size_t i = 0; i <= pieceClusters.size(); ++i) {
        const std::uint64_t length = i < pieceClusters.size() ? pieceClusters[i] * cluster : file.size() - at;
        std::copy(file.begin() + static_cast<std::ptrdiff_t>(at), file.begin() + static_cast<std::ptrdiff_t>(at + length),
                  image.begin() + static_cast<std::ptrdiff_t>(where));
        pieces.push_back({where, length});
        at += length;
        where += (length + cluster - 1) / cluster * cluster + (i < gaps.size() ? gaps[i] * cluster : 0);
    }
    return pieces;
}

// A repairing pass of `format` at `cluster` over the session's device; the work repair did.
engine::carve::detail::RepairCounters RunRepair(CarveSession& session, const char* format, std::uint64_t cluster) {
    engine::carve::CarveRequest request = RequestFor({format}, static_cast<std::uint32_t>(cluster));
    request.tryRepair = true;
    engine::carve::detail::RepairCounters counters;
    engine::carve::detail::CarveTuning tuning;
    tuning.repairCounters = &counters;
    EXPECT_TRUE(session.Run(request, tuning).ok()) << format;
    return counters;
}

struct Case {
    const char* what;
    std::uint64_t cluster;
    std::vector<std::uint64_t> pieceClusters;
    std::vector<std::uint64_t> gaps;
    bool rejoined;
    std::size_t lost = ~std::size_t{0};  // a piece overwritten by noise
};

TEST(CarveRepair, RejoinsSequenceFilesAcrossGaps) {
    const std::vector<Case> cases = {
        {"two pieces, gap 1", 4096, {3}, {1}, true},
        {"two pieces, gap 37", 4096, {2}, {37}, true},
        {"two pieces, gap 64, 512-byte clusters", 512, {9}, {64 * 8}, true},
        {"three pieces", 4096, {2, 3}, {5, 9}, true},
        {"four pieces", 4096, {1, 2, 2}, {3, 2, 6}, true},
        {"a middle piece of one cluster", 4096, {1, 2, 1}, {3, 2, 6}, true},
        {"middle pieces of one cluster each", 4096, {2, 1, 1}, {12, 39, 1}, true},
        {"a middle piece of one cluster lost", 4096, {1, 2, 1}, {3, 2, 6}, false, 2},
        {"gap beyond 1024 clusters", 512, {4}, {1100}, false},
    };
    for (const Case& c : cases) {
        Bytes image = QuietNoise(4 * 1024 * 1024, 7);
        const Bytes file = SeqFile(42, 12 * 4096 + 300, 9);
        const std::vector<Piece> pieces = PlaceInPieces(image, file, 64 * 1024, c.pieceClusters, c.gaps, c.cluster);
        if (c.lost < pieces.size()) Put(image, pieces[c.lost].offset, QuietNoise(pieces[c.lost].length, 9));
        CarveSession session(MemoryDevice(image));
        engine::carve::CarveRequest request = RequestFor({kSeqName}, static_cast<std::uint32_t>(c.cluster));
        request.tryRepair = true;
        ASSERT_TRUE(session.Run(request).ok()) << c.what;
        const CarvedFile* f = session.FileAt(pieces[0].offset);
        if (!c.rejoined) {
            EXPECT_EQ(f, nullptr) << c.what;
            continue;
        }
        ASSERT_NE(f, nullptr) << c.what;
        EXPECT_EQ(f->size, file.size()) << c.what;
        EXPECT_EQ(f->hints & Hint::kReassembled, Hint::kReassembled) << c.what;
        EXPECT_EQ(f->kind, 0) << c.what;  // the parser names its break: joins were checked
        EXPECT_EQ(session.Read(*f), file) << c.what;
        EXPECT_EQ(f->name, L"seq_" + std::wstring(L"0000000") + L"10000.seq") << c.what;
    }
}

// A join is verified only where the parser vouched for the file's end. A loose file read on
// through a stale copy of its own third cluster into noise ends there, unverified: that path is
// no verified join, and the search goes on to the real second piece. Without the real piece the
// unverified path is all there is, and it says so.
TEST(CarveRepair, OnlyAnExactEndVerifiesAJoin) {
    constexpr std::uint64_t kCluster = 4096;
    const Bytes file = SeqFile(kSeqLoose | 5, 6 * kCluster, 21);
    const Bytes stranger = SeqFile(6, kCluster, 22);
    for (const bool secondPiece : {true, false}) {
        Bytes image = QuietNoise(1024 * 1024, 23);
        const std::uint64_t at = 16 * kCluster;
        std::copy(file.begin(), file.begin() + 2 * kCluster, image.begin() + at);
        // The gap: another file's cluster, a stale copy of this file's third cluster, noise.
        std::copy(stranger.begin(), stranger.end(), image.begin() + at + 2 * kCluster);
        std::copy(file.begin() + 2 * kCluster, file.begin() + 3 * kCluster, image.begin() + at + 3 * kCluster);
        if (secondPiece) std::copy(file.begin() + 2 * kCluster, file.end(), image.begin() + at + 5 * kCluster);
        CarveSession session(MemoryDevice(image));
        engine::carve::CarveRequest request = RequestFor({kSeqName}, kCluster);
        request.tryRepair = true;
        ASSERT_TRUE(session.Run(request).ok());
        const CarvedFile* f = session.FileAt(at);
        ASSERT_NE(f, nullptr) << secondPiece;
        EXPECT_EQ(f->hints & Hint::kReassembled, Hint::kReassembled) << secondPiece;
        if (secondPiece) {
            EXPECT_EQ(session.Read(*f), file);
            EXPECT_EQ(f->kind, 0);
            EXPECT_EQ(f->hints & Hint::kUnverifiedEnd, 0);
        } else {
            EXPECT_EQ(f->size, 3 * kCluster);
            EXPECT_EQ(f->kind, 2);
            EXPECT_EQ(f->hints & Hint::kUnverifiedEnd, Hint::kUnverifiedEnd);
        }
    }
}

// What wrong JPEG joins cost, counted (never timed). Behind a picture in three pieces lie copies
// of it: a join into their coded data that falls in step parses as well as the right one, up to
// the copy's end, so that searching on past the right join to the second piece, before going on
// from there, parsed most of them (37 joins, 99,328 bytes past the joins' first clusters).
TEST(CarveRepair, WrongJpegJoinsAfterTheNextPieceAreNotParsed) {
    constexpr std::uint64_t kCluster = 512;
    const Bytes file = CarveSample("j_base.jpg");
    if (file.empty()) VELMORA_SKIP_OR_FAIL("carve samples missing (tests/fixtures/gen/carve_images.py)");
    Bytes image = QuietNoise(2 * 1024 * 1024, 31);
    const std::uint64_t at = 64 * 1024;
    const std::vector<Piece> pieces = PlaceInPieces(image, file, at, {8, 8}, {3, 5}, kCluster);
    std::uint64_t copyAt = (pieces.back().offset + pieces.back().length) / kCluster * kCluster + 4 * kCluster;
    for (int i = 0; i < 24; ++i) {
        Put(image, copyAt, file);
        copyAt += (file.size() / kCluster + 3) * kCluster;
    }
    CarveSession session(MemoryDevice(image));
    const engine::carve::detail::RepairCounters counters = RunRepair(session, "jpg", kCluster);
    const CarvedFile* f = session.FileAt(at);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(session.Read(*f), file);
    EXPECT_EQ(f->hints & Hint::kReassembled, Hint::kReassembled);
    EXPECT_LE(counters.joinsTried, 20u);  // 10
    EXPECT_LE(counters.bytesPastJoins, 32u * 1024);  // 14,336
}

// A progressive JPEG's scans decode from almost any point, so a join that skips a cluster of
// the picture, or a first piece cut a cluster short, parses to the end as well as the right one:
// nothing tells them apart, and the nearest join that parses, the right one here, is kept.
TEST(CarveRepair, JpegRejoinKeepsEveryClusterOfItsPieces) {
    constexpr std::uint64_t kCluster = 4096;
    for (const char* name : {"noise_progressive.jpg", "noise_baseline.jpg"}) {
        const Bytes file = ReadFixture(platform::Utf8ToWide(std::string("jpeg/") + name));
        if (file.empty()) VELMORA_SKIP_OR_FAIL("JPEG fixtures missing (tests/fixtures/gen/jpeg_pictures.sh)");
        for (const std::uint64_t gap : {1, 4, 13}) {
            const std::string what = std::string(name) + ", gap " + std::to_string(gap);
            Bytes image = QuietNoise(2 * 1024 * 1024, 43);
            const std::vector<Piece> pieces = PlaceInPieces(image, file, 64 * 1024, {39}, {gap}, kCluster);
            CarveSession session(MemoryDevice(image));
            engine::carve::CarveRequest request = RequestFor({"jpg"}, kCluster);
            request.tryRepair = true;
            ASSERT_TRUE(session.Run(request).ok()) << what;
            const CarvedFile* f = session.FileAt(pieces[0].offset);
            ASSERT_NE(f, nullptr) << what;
            EXPECT_EQ(f->size, file.size()) << what;
            EXPECT_EQ(session.Read(*f), file) << what;
            EXPECT_EQ(f->hints & Hint::kReassembled, Hint::kReassembled) << what;
            EXPECT_EQ(f->kind, engine::index::EntryKind::kPartial) << what;
        }
    }
}

// Deflate over incompressible bytes decodes from almost any point, so foreign clusters show at
// best at the final CRC and nearly every join parses on: a search there may parse only a multiple
// of what the file held before its break (at least 64 MiB), not the budget of every search.
TEST(CarveRepair, ASearchWhereEveryJoinDecodesIsBounded) {
    constexpr std::uint64_t kCluster = 4096;
    constexpr std::uint64_t kLeastBudget = 64ull * 1024 * 1024;
    const Bytes file = ReadFixture(L"jpeg/noise_progressive.jpg.gz");
    if (file.empty()) VELMORA_SKIP_OR_FAIL("JPEG fixtures missing (tests/fixtures/gen/jpeg_pictures.sh)");
    struct Layout {
        const char* what;
        std::vector<std::uint64_t> pieceClusters;
        std::vector<std::uint64_t> gaps;
        bool rejoined;
    };
    const Layout layouts[] = {
        {"three pieces", {40, 30}, {2, 7}, true},
        {"four pieces", {30, 20, 10}, {3, 1, 5}, false},  // 121 MiB parsed to no avail before
    };
    for (const Layout& l : layouts) {
        Bytes image = QuietNoise(4 * 1024 * 1024, 47);
        const std::vector<Piece> pieces = PlaceInPieces(image, file, 64 * 1024, l.pieceClusters, l.gaps, kCluster);
        CarveSession session(MemoryDevice(image));
        const engine::carve::detail::RepairCounters counters = RunRepair(session, "gz", kCluster);
        EXPECT_LE(counters.bytesParsed, kLeastBudget + kCluster) << l.what;
        const CarvedFile* f = session.FileAt(pieces[0].offset);
        if (l.rejoined) {
            ASSERT_NE(f, nullptr) << l.what;
            EXPECT_EQ(session.Read(*f), file) << l.what;
        } else {
            EXPECT_EQ(f, nullptr) << l.what;
        }
    }
}

// Tool-made files whose parsers name where foreign data begins: an MP3 with a VBR header that
// declares its length, ghostscript's and qpdf's PDFs (deflate streams checked, other streams
// not). Each comes back byte-identical from two to four pieces, a middle piece of one cluster
// included where the unit across its join (a frame) passed its check within it.
TEST(CarveRepair, RejoinsMp3AndPdfFilesAtTheirBreaks) {
    constexpr std::uint64_t kCluster = 512;
    struct FileCase {
        const wchar_t* fixture;
        const char* format;
        std::vector<std::uint64_t> pieceClusters;
        std::vector<std::uint64_t> gaps;
    };
    const std::vector<FileCase> cases = {
        {L"audio_streams/mp3_vbr.mp3", "mp3", {11}, {7}},
        {L"audio_streams/mp3_vbr.mp3", "mp3", {5, 17}, {3, 12}},
        {L"audio_streams/mp3_cbr_tagged.mp3", "mp3", {9, 20, 4}, {2, 5, 19}},
        {L"doc/pdf/exif_title.pdf", "pdf", {3}, {6}},
        {L"doc/pdf/exif_title.pdf", "pdf", {4, 5}, {2, 9}},
        {L"doc/pdf/gs_title.pdf", "pdf", {2, 2, 2}, {4, 3, 11}},
        {L"audio_streams/mp3_vbr.mp3", "mp3", {6, 1, 9}, {5, 2, 14}},
        {L"doc/pdf/objstm.pdf", "pdf", {2}, {5}},
    };
    for (const FileCase& c : cases) {
        const std::string what = platform::WideToUtf8(c.fixture) + " in " + std::to_string(c.pieceClusters.size() + 1) + " pieces";
        const Bytes file = ReadFixture(c.fixture);
        if (file.empty()) VELMORA_SKIP_OR_FAIL("audio stream or PDF fixtures missing");
        Bytes image = QuietNoise(1024 * 1024, 41);
        const std::vector<Piece> pieces = PlaceInPieces(image, file, 64 * 1024, c.pieceClusters, c.gaps, kCluster);
        CarveSession session(MemoryDevice(image));
        engine::carve::CarveRequest request = RequestFor({c.format}, kCluster);
        request.tryRepair = true;
        ASSERT_TRUE(session.Run(request).ok()) << what;
        const CarvedFile* f = session.FileAt(pieces[0].offset);
        ASSERT_NE(f, nullptr) << what;
        EXPECT_EQ(session.Read(*f), file) << what;
        EXPECT_EQ(f->hints & Hint::kReassembled, Hint::kReassembled) << what;
        if (std::string(c.format) == "mp3") {
            EXPECT_EQ(f->kind, 0) << what;
        }
    }
}

// The CRC-16 of LAME's tag (polynomial 0x8005, reflected, from 0) over bytes [from, to).
std::uint16_t EncoderTagCrc(const Bytes& bytes, std::size_t from, std::size_t to) {
    std::uint16_t crc = 0;
    for (std::size_t i = from; i < to; ++i) {
        crc ^= bytes[i];
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) != 0 ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
    }
    return crc;
}

void PutU32Be(Bytes& bytes, std::size_t at, std::uint32_t value) {
    for (int b = 0; b < 4; ++b) bytes[at + b] = static_cast<std::uint8_t>(value >> (24 - 8 * b));
}

// MPEG-1 layer III frames at 48 kHz and 128 kbit/s (384 bytes: every 32nd begins on a 4 KiB
// boundary of the file), the first carrying an "Info" header that declares the stream's length,
// as encoders write it, so that the parser names where foreign data breaks the stream; `tagged`
// adds LAME's tag behind it, with the CRC of the music in the frames after the first.
Bytes Mp3Stream(std::uint32_t frames, bool tagged = true) {
    constexpr std::uint32_t kFrame = 384;
    Bytes out(static_cast<std::size_t>(frames) * kFrame);
    std::uint32_t x = 12345;
    for (std::uint32_t f = 0; f < frames; ++f) {
        std::uint8_t* frame = out.data() + static_cast<std::size_t>(f) * kFrame;
        frame[0] = 0xFF;
        frame[1] = 0xFB;
        frame[2] = 0x94;
        frame[3] = 0x64;
        for (std::uint32_t i = 4; i < kFrame; ++i) {
            x = x * 1103515245u + 12345u;
            frame[i] = static_cast<std::uint8_t>(x >> 16);
        }
    }
    std::memcpy(out.data() + 36, "Info", 4);
    const std::uint32_t fields[3] = {3, frames, frames * kFrame};  // flags: frame and byte counts
    for (int k = 0; k < 3; ++k) PutU32Be(out, 40 + 4 * k, fields[k]);
    if (tagged) {
        constexpr std::size_t kTag = 52;
        std::fill(out.begin() + kTag, out.begin() + kFrame, std::uint8_t{0});
        std::memcpy(out.data() + kTag, "LAME3.100", 9);
        PutU32Be(out, kTag + 28, frames * kFrame);
        const std::uint16_t music = EncoderTagCrc(out, kFrame, out.size());
        out[kTag + 32] = static_cast<std::uint8_t>(music >> 8);
        out[kTag + 33] = static_cast<std::uint8_t>(music);
        const std::uint16_t own = EncoderTagCrc(out, 0, kTag + 34);
        out[kTag + 34] = static_cast<std::uint8_t>(own >> 8);
        out[kTag + 35] = static_cast<std::uint8_t>(own);
    }
    return out;
}

// Frames of a rejoined MP3 that begin on cluster boundaries of its later pieces start streams of
// their own, which run to the file's end: each is a part of the rejoined file, never a file. The
// file is sound only where the CRC of LAME's tag vouches for its music: frame headers alone prove
// no join.
TEST(CarveRepair, NothingStartsInsideARejoinedFilesLaterPieces) {
    constexpr std::uint64_t kCluster = 4096;
    struct Case {
        std::vector<std::uint64_t> pieceClusters;
        std::vector<std::uint64_t> gaps;
        bool tagged;
    };
    for (const Case& c : {Case{{10}, {7}, true}, Case{{4, 20}, {3, 9}, true}, Case{{10}, {7}, false}}) {
        const Bytes file = Mp3Stream(800, c.tagged);
        const std::string what = std::to_string(c.pieceClusters.size() + 1) + " pieces" + (c.tagged ? "" : ", no tag");
        Bytes image = QuietNoise(2 * 1024 * 1024, 51);
        const std::vector<Piece> pieces = PlaceInPieces(image, file, 64 * 1024, c.pieceClusters, c.gaps, kCluster);
        CarveSession session(MemoryDevice(image));
        RunRepair(session, "mp3", kCluster);
        const CarvedFile* f = session.FileAt(pieces[0].offset);
        ASSERT_NE(f, nullptr) << what;
        EXPECT_EQ(session.Read(*f), file) << what;
        EXPECT_EQ(f->hints & Hint::kReassembled, Hint::kReassembled) << what;
        EXPECT_EQ(f->kind, c.tagged ? 0 : 2) << what;
        for (const CarvedFile& other : session.Files()) {
            for (std::size_t i = 1; i < pieces.size(); ++i) {
                EXPECT_FALSE(other.key >= pieces[i].offset && other.key < pieces[i].offset + pieces[i].length)
                    << what << ": " << Narrow(other.name) << " (" << other.size << " bytes, kind " << int(other.kind)
                    << ") starts " << other.key - pieces[i].offset << " bytes into piece " << i + 1;
            }
        }
    }
}

// The frame headers of a recording line up in any copy of its clusters, so a join into a copy
// that holds other music parses to the end as well as the join into the file's own next piece.
// The CRC of the music in LAME's tag tells them apart: the file comes back from its own pieces,
// and where only the copy is left the rejoined file is kept, but not as sound.
TEST(CarveRepair, AJoinIntoMusicThatFailsTheEncoderTagsCrcIsNotTheFile) {
    constexpr std::uint64_t kCluster = 4096;
    const Bytes file = ReadFixture(L"audio_streams/mp3_vbr.mp3");
    if (file.empty()) VELMORA_SKIP_OR_FAIL("audio stream fixtures missing");
    constexpr std::uint64_t kHead = 3 * kCluster;
    ASSERT_GT(file.size(), kHead + 2 * kCluster);
    // A byte inside the body of the first frame past the head's next cluster.
    std::size_t at = 0;
    engine::formats::audio::MpegFrameInfo frame;
    while (engine::formats::audio::ParseMpegAudioHeader(file.data() + at, frame) && at < kHead + kCluster) {
        at += frame.frameLength;
    }
    ASSERT_TRUE(engine::formats::audio::ParseMpegAudioHeader(file.data() + at, frame));
    const Bytes rest(file.begin() + kHead, file.end());
    Bytes copy = rest;
    copy[at - kHead + frame.frameLength / 2] ^= 0x5A;
    const std::uint64_t restClusters = (rest.size() + kCluster - 1) / kCluster;

    for (const bool ownPieceLeft : {true, false}) {
        const std::string what = ownPieceLeft ? "the copy before the file's own piece" : "only the copy";
        Bytes image = QuietNoise(1024 * 1024, 61);
        const std::uint64_t start = 64 * 1024;
        const std::uint64_t copyAt = start + kHead + 2 * kCluster;
        const std::uint64_t ownAt = copyAt + (restClusters + 5) * kCluster;
        std::copy(file.begin(), file.begin() + kHead, image.begin() + start);
        std::copy(copy.begin(), copy.end(), image.begin() + static_cast<std::ptrdiff_t>(copyAt));
        if (ownPieceLeft) std::copy(rest.begin(), rest.end(), image.begin() + static_cast<std::ptrdiff_t>(ownAt));
        CarveSession session(MemoryDevice(image));
        RunRepair(session, "mp3", kCluster);
        const CarvedFile* f = session.FileAt(start);
        ASSERT_NE(f, nullptr) << what;
        if (ownPieceLeft) {
            EXPECT_EQ(session.Read(*f), file) << what;
            EXPECT_EQ(f->kind, 0) << what;
        } else {
            EXPECT_NE(session.Read(*f), file) << what;
            EXPECT_EQ(f->kind, 2) << what;
        }
    }
}

// A pass saved after it rejoined a file (cancelled there, say) and resumed from the session:
// the later pieces of that file, which the saved scan had not reached, still start no file of
// their own. The session's saved extents of the rejoined file tell where they lie.
TEST(CarveRepair, AResumedPassStartsNothingInsideAFileRejoinedBeforeIt) {
    constexpr std::uint64_t kCluster = 4096;
    ScratchDir scratch;
    const Bytes file = Mp3Stream(800);
    Bytes image = QuietNoise(2 * 1024 * 1024, 52);
    const std::vector<Piece> pieces = PlaceInPieces(image, file, 64 * 1024, {4, 20}, {3, 9}, kCluster);
    auto device = MemoryDevice(image);
    CarveSession session(device);
    RunRepair(session, "mp3", kCluster);
    ASSERT_NE(session.FileAt(pieces[0].offset), nullptr);

    engine::session::SessionHeader header;
    header.sourceId = "memory";
    header.mode = engine::session::ScanMode::kDeep;
    header.carvedExtents = session.context->opener->CarvedExtents();
    header.openers = {{engine::session::OpenerKind::kCarved}};
    const engine::session::SessionStore store(scratch.Wide());
    ASSERT_TRUE(store.Save(header, session.index).ok());

    CarveSession resumed(device);
    engine::session::SessionHeader loaded;
    ASSERT_TRUE(store.Load("memory", loaded, resumed.index).ok());
    engine::carve::RestoreCarvedLayouts(*resumed.context, {}, loaded.carvedExtents);
    engine::carve::CarveRequest request = RequestFor({"mp3"}, kCluster);
    request.tryRepair = true;
    request.resumeOffset = pieces[0].offset + pieces[0].length;  // the scan had got past the first piece
    ASSERT_TRUE(resumed.Run(request).ok());
    const CarvedFile* f = resumed.FileAt(pieces[0].offset);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(resumed.Read(*f), file);
    for (const CarvedFile& other : resumed.Files()) {
        for (std::size_t i = 1; i < pieces.size(); ++i) {
            EXPECT_FALSE(other.key >= pieces[i].offset && other.key < pieces[i].offset + pieces[i].length)
                << Narrow(other.name) << " (" << other.size << " bytes) starts " << other.key - pieces[i].offset
                << " bytes into piece " << i + 1;
        }
    }
}

TEST(CarveRepair, ScanningResumesAfterTheFirstPiece) {
    Bytes image = QuietNoise(2 * 1024 * 1024, 8);
    const Bytes fragmented = SeqFile(1, 6 * 4096, 1);
    const Bytes inGap = SeqFile(2, 3000, 2);
    PlaceInPieces(image, fragmented, 65536, {2}, {6}, 4096);
    std::copy(inGap.begin(), inGap.end(), image.begin() + 65536 + 2 * 4096 + 4096);
    CarveSession session(MemoryDevice(image));
    engine::carve::CarveRequest request = RequestFor({kSeqName}, 4096);
    request.tryRepair = true;
    ASSERT_TRUE(session.Run(request).ok());
    const std::vector<CarvedFile> files = session.Files();
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(session.Read(files[0]), fragmented);
    EXPECT_EQ(session.Read(files[1]), inGap);
}

TEST(CarveRepair, PreTest) {
    using engine::carve::detail::IsRepairable;
    EXPECT_FALSE(IsRepairable(nullptr, nullptr));
    for (const char* name : {"jpg", "png", "zip"}) {
        class Named final : public engine::carve::IFormatModule {
        public:
            explicit Named(const char* n) { d_.name = n; }
            const engine::carve::FormatDescriptor& Descriptor() const override { return d_; }
            bool CheckHeader(const std::uint8_t*, std::uint64_t, engine::carve::HeaderMatch&) const override { return false; }
            std::unique_ptr<engine::carve::IFormatParser> CreateParser(const engine::carve::HeaderMatch&) const override {
                return nullptr;
            }

        private:
            engine::carve::FormatDescriptor d_;
        } module(name);
        EXPECT_TRUE(IsRepairable(&module, nullptr)) << name;
    }
}

TEST(CarveRepair, RepairedEntriesReadBackAfterASessionRestore) {
    ScratchDir scratch;
    Bytes image = QuietNoise(2 * 1024 * 1024, 9);
    const Bytes fragmented = SeqFile(3, 5 * 4096 + 100, 3);
    const Bytes whole = SeqFile(4, 7000, 4);
    PlaceInPieces(image, fragmented, 65536, {2}, {9}, 4096);
    std::copy(whole.begin(), whole.end(), image.begin() + 1024 * 1024);
    auto device = MemoryDevice(image);
    CarveSession session(device);
    engine::carve::CarveRequest request = RequestFor({kSeqName}, 4096);
    request.tryRepair = true;
    ASSERT_TRUE(session.Run(request).ok());
    ASSERT_EQ(session.Files().size(), 2u);

    engine::session::SessionHeader header;
    header.sourceId = "memory";
    header.mode = engine::session::ScanMode::kDeep;
    header.carvedExtents = session.context->opener->CarvedExtents();
    header.openers = {{engine::session::OpenerKind::kCarved}};
    ASSERT_EQ(header.carvedExtents.size(), 1u);
    const engine::session::SessionStore store(scratch.Wide());
    ASSERT_TRUE(store.Save(header, session.index).ok());

    CarveSession restored(device);
    engine::session::SessionHeader loaded;
    ASSERT_TRUE(store.Load("memory", loaded, restored.index).ok());
    engine::carve::RestoreCarvedLayouts(*restored.context, {}, loaded.carvedExtents);
    const std::vector<CarvedFile> files = restored.Files();
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(restored.Read(files[0]), fragmented);
    EXPECT_EQ(restored.Read(files[1]), whole);

    // Saved extents that do not add up to the entry are ignored: the repaired entry stays unreadable.
    std::vector<engine::session::CarvedExtentList> wrong = loaded.carvedExtents;
    wrong[0].extents.back().length -= 1;
    CarveSession again(device);
    engine::session::SessionHeader reloaded;
    ASSERT_TRUE(store.Load("memory", reloaded, again.index).ok());
    engine::carve::RestoreCarvedLayouts(*again.context, {}, wrong);
    const std::vector<CarvedFile> after = again.Files();
    EXPECT_TRUE(again.Read(after[0]).empty());
    EXPECT_EQ(again.Read(after[1]), whole);
}

}  // namespace
}  // namespace velmora::test::carve
