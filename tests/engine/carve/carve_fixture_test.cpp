// Carving images made by the fixture generator from files that independent tools wrote (cjpeg,
// exiftool, PIL, ImageMagick, gzip, tar, mkfs.fat and mtools): every file is found byte-identical
// with the name its metadata gives, fragmented files are rejoined, a FAT volume's free space
// gives back its deleted files, and a saved session reads the same bytes after a restore.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "carve_test_support.h"
#include "engine/carve/free_ranges.h"
#include "engine/index/import_file_system.h"
#include "engine/index/open_file_system.h"
#include "engine/recover/recover_files.h"
#include "engine/session/session_store.h"
#include "platform/unicode/utf.h"
#include "support/carve_manifest.h"
#include "support/fixtures.h"
#include "support/raw_image.h"

namespace velmora::test::carve {
namespace carve_fixture_test {

using engine::carve::CarveRequest;
namespace Hint = engine::index::EntryHint;
using Bytes = std::vector<std::uint8_t>;

struct Fixture {
    CarveManifest manifest;
    std::shared_ptr<engine::io::BlockDevice> device;
};

bool Load(const char* name, Fixture& f) {
    const Bytes text = ReadFixture(platform::Utf8ToWide(std::string("carve/") + name + ".manifest"));
    if (text.empty() || !ParseCarveManifest(std::string(text.begin(), text.end()), f.manifest)) return false;
    std::uint32_t error = 0;
    f.device = OpenRawImage(FixturePath(platform::Utf8ToWide(std::string("carve/") + f.manifest.image)), false, 512, error);
    return f.device != nullptr;
}

#define LOAD_OR_SKIP(name, fixture)                                                        \
    Fixture fixture;                                                                       \
    if (!Load(name, fixture)) {                                                            \
        VELMORA_SKIP_OR_FAIL("carve fixtures missing (tests/fixtures/gen/carve_images.py)"); \
    }

std::vector<engine::ByteRange> RangesOf(const CarveManifest& m) {
    std::vector<engine::ByteRange> out;
    for (const CarvePiece& r : m.ranges) out.push_back({r.offset, r.length});
    return out;
}

class CarveContiguous : public testing::TestWithParam<std::tuple<const char*, std::uint64_t>> {};

TEST_P(CarveContiguous, EveryFileOnceByteIdenticalAndNamed) {
    const auto [name, phase] = GetParam();
    LOAD_OR_SKIP(name, fx);
    CarveSession session(fx.device);
    CarveRequest request;  // the formats enabled by default, cluster size detected
    engine::carve::CarveStatus last;
    ASSERT_TRUE(session.Run(request, {}, [&](const engine::carve::CarveStatus& s) { last = s; }).ok());
    EXPECT_EQ(last.clusterSize, 4096u);
    EXPECT_EQ(last.clusterOffset, phase);

    std::map<std::uint64_t, CarvedFile> byKey;
    for (const CarvedFile& f : session.Files()) byKey[f.key] = f;
    EXPECT_EQ(byKey.size(), fx.manifest.files.size());
    for (const CarveManifestFile& expected : fx.manifest.files) {
        const auto it = byKey.find(expected.FirstOffset());
        ASSERT_NE(it, byKey.end()) << expected.id;
        const CarvedFile& f = it->second;
        EXPECT_EQ(f.size, expected.size) << expected.id;
        EXPECT_EQ(Sha256Hex(session.Read(f)), expected.sha256) << expected.id;
        EXPECT_EQ(Narrow(f.name), expected.ExpectedName()) << expected.id;
        EXPECT_EQ(f.kind, 0) << expected.id;
        EXPECT_EQ(f.hints, 0) << expected.id;
    }

    // The recovery writer writes the same bytes.
    ScratchDir target;
    std::vector<std::uint32_t> selection;
    for (const auto& [key, f] : byKey) selection.push_back(f.index);
    const engine::recover::RecoverReport report = engine::recover::RecoverFiles(
        session.index, selection, fx.device->Info(), {target.Wide()}, nullptr, {},
        [](const engine::io::SourceInfo&, const std::wstring&) { return engine::safety::TargetCheckResult{}; },
        [](const std::wstring&, std::uint64_t& bytes) {
            bytes = 1ull << 40;
            return true;
        });
    ASSERT_TRUE(report.result.ok());
    EXPECT_EQ(report.recovered, fx.manifest.files.size());
    std::multiset<std::string> written;
    for (const auto& e : std::filesystem::recursive_directory_iterator(target.path())) {
        if (!e.is_regular_file()) continue;
        std::ifstream in(e.path(), std::ios::binary);
        written.insert(Sha256Hex(Bytes(std::istreambuf_iterator<char>(in), {})));
    }
    std::multiset<std::string> expected;
    for (const CarveManifestFile& m : fx.manifest.files) expected.insert(m.sha256);
    EXPECT_EQ(written, expected);
}

INSTANTIATE_TEST_SUITE_P(Images, CarveContiguous,
                         testing::Values(std::make_tuple("contig_zero", std::uint64_t{0}),
                                         std::make_tuple("contig_random", std::uint64_t{2048})));

// One repair pass over the files `chosen` picks: each run of neighbouring chosen files is one carve
// range from its first piece to the end of its last, so the files left out cost nothing. Returns,
// per format and piece count, how many were rejoined byte-identical out of how many.
struct RejoinCount {
    int total = 0;
    int rejoined = 0;
};
using RejoinTable = std::map<std::pair<std::string, std::size_t>, RejoinCount>;

template <typename Chosen>
RejoinTable RepairPass(const Fixture& fx, std::vector<std::string> formats, Chosen chosen) {
    CarveSession session(fx.device);
    CarveRequest request;
    request.tryRepair = true;
    request.clusterSize = fx.manifest.cluster;
    request.formats = std::move(formats);
    std::vector<const CarveManifestFile*> picked;
    bool previousChosen = false;
    for (const CarveManifestFile& m : fx.manifest.files) {
        const bool take = chosen(m);
        if (take) {
            const CarvePiece& last = m.pieces.back();
            const std::uint64_t end = (last.offset + last.length + fx.manifest.cluster - 1) / fx.manifest.cluster *
                                      fx.manifest.cluster;
            if (previousChosen) {
                request.ranges.back().length = end - request.ranges.back().offset;
            } else {
                request.ranges.push_back({m.FirstOffset(), end - m.FirstOffset()});
            }
            picked.push_back(&m);
        }
        previousChosen = take;
    }
    EXPECT_TRUE(session.Run(request).ok());
    RejoinTable table;
    for (const CarvedFile& f : session.Files()) {
        // A join the format's checksums verified (kind 0) is never a wrong one.
        if ((f.hints & Hint::kReassembled) != 0 && f.kind == 0) {
            const auto it = std::find_if(picked.begin(), picked.end(),
                                         [&](const CarveManifestFile* m) { return m->FirstOffset() == f.key; });
            EXPECT_NE(it, picked.end()) << f.key;
            if (it != picked.end()) {
                EXPECT_EQ(Sha256Hex(session.Read(f)), (*it)->sha256) << (*it)->id;
            }
        }
    }
    for (const CarveManifestFile* m : picked) {
        const CarvedFile* f = session.FileAt(m->FirstOffset());
        const bool rejoined = f != nullptr && f->size == m->size && Sha256Hex(session.Read(*f)) == m->sha256;
        if (rejoined) {
            EXPECT_EQ(f->hints & Hint::kReassembled, Hint::kReassembled) << m->id;
            EXPECT_EQ(f->kind, m->format == "jpg" ? 2 : 0) << m->id;
        }
        RejoinCount& count = table[{m->format, m->pieces.size()}];
        ++count.total;
        count.rejoined += rejoined ? 1 : 0;
    }
    for (const auto& [key, count] : table) {
        std::cout << "[ rejoined ] " << key.first << " in " << key.second << " pieces: " << count.rejoined << " of "
                  << count.total << "\n";
    }
    return table;
}

// The first eight two-piece files of each format.
TEST(CarveFragmented, TwoPieceFilesAreRejoined) {
    LOAD_OR_SKIP("frag", fx);
    std::map<std::string, int> taken;
    const RejoinTable table = RepairPass(fx, {"jpg", "png", "gz"}, [&](const CarveManifestFile& m) {
        return m.pieces.size() == 2 && ++taken[m.format] <= 8;
    });
    for (const char* format : {"jpg", "png", "gz"}) {
        const auto it = table.find({format, 2});
        ASSERT_NE(it, table.end()) << format;
        EXPECT_GE(it->second.rejoined * 4, it->second.total * 3) << format;
    }
}

// Three and four pieces, middle pieces of one cluster among them: a join counts as found when the
// parser reads on through the next piece, and PNG's image data is checked as it inflates, so its
// break lies at the foreign cluster, not at the end of its one long IDAT chunk; gzip's lies at the
// first match that foreign data shows one byte short, not at the start of its deflate block.
TEST(CarveFragmented, FilesInThreeAndFourPiecesAreRejoined) {
    LOAD_OR_SKIP("frag", fx);
    const RejoinTable table =
        RepairPass(fx, {"jpg", "png", "gz"}, [](const CarveManifestFile& m) { return m.pieces.size() > 2; });
    for (const auto& [key, count] : table) {
        EXPECT_EQ(count.rejoined, count.total) << key.first << " in " << key.second << " pieces";
    }
    EXPECT_EQ(table.size(), 6u);
}

// The fragmented image's gzip files (written by the gzip program) laid out again at 2 KiB clusters
// in three and four pieces, the middle ones of one cluster, with noise or another of them between
// the pieces: each comes back byte-identical as a join its CRC verified.
TEST(CarveFragmented, GzipInThreeAndFourPiecesIsRejoined) {
    constexpr std::uint64_t kCluster = 2048;
    LOAD_OR_SKIP("frag", fx);
    std::vector<Bytes> files;
    for (const CarveManifestFile& m : fx.manifest.files) {
        if (m.format != "gz") continue;
        Bytes bytes;
        for (const CarvePiece& piece : m.pieces) {
            Bytes part(piece.length);
            ASSERT_EQ(fx.device->Read(piece.offset, part.data(), part.size()).status, 0u);
            bytes.insert(bytes.end(), part.begin(), part.end());
        }
        ASSERT_EQ(Sha256Hex(bytes), m.sha256) << m.id;
        files.push_back(std::move(bytes));
    }
    ASSERT_GE(files.size(), 8u);
    Bytes image = NoiseBytes(64 * 1024, 71);
    struct Placed {
        std::size_t file;
        std::size_t pieces;
        std::uint64_t start;
    };
    std::vector<Placed> placed;
    std::uint32_t seed = 0;
    for (std::size_t f = 0; f < 8; ++f) {
        const Bytes& bytes = files[f];
        const std::size_t pieces = 3 + f % 2;
        ++seed;
        // A first piece of two or three clusters (a shorter one is no candidate), then pieces of
        // one cluster; the last one the rest.
        std::vector<std::uint64_t> lengths = {(2 + seed % 2) * kCluster};
        lengths.resize(pieces - 1, kCluster);
        std::uint64_t at = 0;
        const std::uint64_t start = image.size();
        for (std::size_t piece = 0; piece < pieces; ++piece) {
            const std::uint64_t length = piece + 1 < pieces ? lengths[piece] : bytes.size() - at;
            ASSERT_LT(at + length, bytes.size() + 1) << f;
            Bytes part(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                       bytes.begin() + static_cast<std::ptrdiff_t>(at + length));
            part.resize((length + kCluster - 1) / kCluster * kCluster, 0);
            image.insert(image.end(), part.begin(), part.end());
            at += length;
            if (piece + 1 == pieces) break;
            // Foreign clusters: noise, or deflate data from the middle of another of the files.
            const std::uint64_t gap = (1 + (seed * 7 + piece * 5) % 19) * kCluster;
            Bytes foreign = NoiseBytes(gap, 300 * seed + static_cast<std::uint32_t>(piece));
            if ((seed + piece) % 2 == 0) {
                const Bytes& other = files[8 + (f + piece) % (files.size() - 8)];
                const std::uint64_t from = std::min<std::uint64_t>(kCluster, other.size());
                const std::uint64_t take = std::min<std::uint64_t>(other.size() - from, gap);
                std::copy_n(other.begin() + static_cast<std::ptrdiff_t>(from), take, foreign.begin());
            }
            image.insert(image.end(), foreign.begin(), foreign.end());
        }
        placed.push_back({f, pieces, start});
    }
    image.resize(image.size() + 64 * 1024, 0);
    CarveSession session(MemoryDevice(image));
    CarveRequest request = RequestFor({"gz"}, kCluster);
    request.tryRepair = true;
    ASSERT_TRUE(session.Run(request).ok());
    for (const Placed& p : placed) {
        const Bytes& bytes = files[p.file];
        const CarvedFile* f = session.FileAt(p.start);
        if (f == nullptr) {
            ADD_FAILURE() << "file " << p.file << " in " << p.pieces << " pieces not found";
            continue;
        }
        EXPECT_EQ(f->size, bytes.size()) << p.file << " in " << p.pieces << " pieces";
        EXPECT_TRUE(session.Read(*f) == bytes) << p.file << " in " << p.pieces << " pieces";
        EXPECT_EQ(f->hints & Hint::kReassembled, Hint::kReassembled) << p.file;
        EXPECT_EQ(f->kind, 0) << p.file;
    }
}

// The tool-made samples at 2 KiB clusters in four pieces, the two middle ones of one
// cluster, with noise between them; once more with the third piece lost. A rejoined file is
// byte-identical; without its piece no file may come back as a verified join (PNG's kind 0).
TEST(CarveFragmented, PicturesWithPiecesOfOneClusterAreRejoinedOrLeftUnverified) {
    constexpr std::uint64_t kCluster = 2048;
    const std::vector<std::string> ids = {"j_base", "j_exif", "j_rst", "j_thumb", "p_rgb",
                                          "p_rgba", "p_adam7", "p_exif", "p_ctime"};
    for (const bool lost : {false, true}) {
        Bytes image = NoiseBytes(64 * 1024, 41);
        struct Placed {
            std::string id;
            Bytes bytes;
            std::uint64_t start;
        };
        std::vector<Placed> placed;
        std::uint32_t seed = 0;
        for (const std::string& id : ids) {
            // Without its piece a file costs a search to the attempt limit: a few make the point.
            if (lost && id != "j_base" && id != "p_rgb" && id != "p_adam7") continue;
            const std::string name = id + (id[0] == 'j' ? ".jpg" : ".png");
            const Bytes bytes = ReadFixture(platform::Utf8ToWide("carve/samples/" + name));
            if (bytes.empty()) VELMORA_SKIP_OR_FAIL("carve samples missing (tests/fixtures/gen/carve_images.py)");
            ++seed;
            const std::uint64_t head = std::max<std::uint64_t>(1, bytes.size() / 2 / kCluster);  // into the coded data
            ASSERT_GT(bytes.size(), (head + 2) * kCluster) << name;
            std::uint64_t at = 0;
            const std::uint64_t start = image.size();
            for (int piece = 0; piece < 4; ++piece) {
                const std::uint64_t length = piece == 0 ? head * kCluster : piece < 3 ? kCluster : bytes.size() - at;
                Bytes part(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                           bytes.begin() + static_cast<std::ptrdiff_t>(at + length));
                if (lost && piece == 2) part = NoiseBytes(length, 500 + seed);
                part.resize((length + kCluster - 1) / kCluster * kCluster, 0);
                image.insert(image.end(), part.begin(), part.end());
                at += length;
                const Bytes gap = NoiseBytes((1 + (seed * 7 + piece * 5) % 19) * kCluster, 100 * seed + piece);
                image.insert(image.end(), gap.begin(), gap.end());
            }
            placed.push_back({name, bytes, start});
        }
        image.resize(image.size() + 64 * 1024, 0);
        CarveSession session(MemoryDevice(image));
        CarveRequest request = RequestFor({"jpg", "png"}, kCluster);
        request.tryRepair = true;
        ASSERT_TRUE(session.Run(request).ok());
        for (const Placed& p : placed) {
            const CarvedFile* f = session.FileAt(p.start);
            const bool png = p.id[0] == 'p';
            if (!lost) {
                if (f == nullptr) {
                    ADD_FAILURE() << p.id << " not found";
                    continue;
                }
                EXPECT_EQ(f->size, p.bytes.size()) << p.id;
                EXPECT_TRUE(session.Read(*f) == p.bytes) << p.id;
                EXPECT_EQ(f->hints & Hint::kReassembled, Hint::kReassembled) << p.id;
                EXPECT_EQ(f->kind, png ? 0 : 2) << p.id;
            } else if (f != nullptr && (f->hints & Hint::kReassembled) != 0) {
                EXPECT_EQ(f->kind, 2) << p.id << ": a wrong join shown as verified";
                EXPECT_FALSE(session.Read(*f) == p.bytes) << p.id;
            }
        }
    }
}

TEST(CarveFragmented, UnrepairedCandidatesAreCutAtTheNextFile) {
    LOAD_OR_SKIP("frag", fx);
    CarveSession session(fx.device);
    CarveRequest request;
    request.keepPartial = true;
    request.clusterSize = fx.manifest.cluster;
    ASSERT_TRUE(session.Run(request).ok());
    const std::vector<CarvedFile> files = session.Files();
    int partial = 0;
    for (std::size_t i = 0; i < files.size(); ++i) {
        if ((files[i].hints & Hint::kPartialStructure) == 0) continue;
        ++partial;
        EXPECT_EQ(files[i].kind, 2);
        if (i + 1 < files.size()) {
            EXPECT_LE(files[i].key + files[i].size, files[i + 1].key);
        }
    }
    EXPECT_GE(partial, static_cast<int>(fx.manifest.files.size()) / 2);
}

TEST(CarveRanges, AFileRunsFromOneRangeIntoTheNext) {
    LOAD_OR_SKIP("ranges", fx);
    CarveSession session(fx.device);
    CarveRequest request;
    request.ranges = RangesOf(fx.manifest);
    request.clusterSize = fx.manifest.cluster;
    ASSERT_TRUE(session.Run(request).ok());
    const CarveManifestFile& m = fx.manifest.files.at(0);
    const CarvedFile* f = session.FileAt(m.FirstOffset());
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(Sha256Hex(session.Read(*f)), m.sha256);
    const std::vector<engine::index::EntryExtent> extents =
        session.index.Opener(session.context->openerId)->Extents(f->key);
    ASSERT_EQ(extents.size(), 2u);
    EXPECT_EQ(extents[1].deviceOffset, m.pieces[1].offset);
}

// Candidates parsed ahead on workers change nothing: every image gives the same entries, sizes,
// kinds and hints with one parse thread and with eight (partial files kept, so that abandoned
// candidates count too; the fragmented image once more with repair).
TEST(CarveParseThreads, SameEntriesForOneAndEight) {
    for (const char* name : {"contig_random", "frag", "ranges", "frag+repair"}) {
        const bool repair = std::string(name) == "frag+repair";
        LOAD_OR_SKIP(repair ? "frag" : name, fx);
        CarveRequest request;
        request.keepPartial = !repair;
        request.ranges = RangesOf(fx.manifest);
        if (repair) {
            request.tryRepair = true;
            request.clusterSize = fx.manifest.cluster;
            request.formats = {"jpg", "png"};
        }
        std::vector<std::tuple<std::uint64_t, std::uint64_t, std::uint8_t, std::uint16_t, std::wstring>> runs[2];
        for (const unsigned parsers : {1u, 8u}) {
            CarveSession session(fx.device);
            engine::carve::detail::CarveTuning tuning;
            tuning.pipeline.parsers = parsers;
            ASSERT_TRUE(session.Run(request, tuning).ok()) << name;
            for (const CarvedFile& f : session.Files()) {
                runs[parsers == 1 ? 0 : 1].emplace_back(f.key, f.size, f.kind, f.hints, f.name);
            }
        }
        EXPECT_FALSE(runs[0].empty()) << name;
        EXPECT_EQ(runs[0], runs[1]) << name;
    }
}

TEST(CarveFatVolume, OnlyFreeSpaceIsCarvedAndDeletedFilesComeBack) {
    LOAD_OR_SKIP("fat", fx);
    engine::Result opened;
    std::shared_ptr<engine::fs::IFileSystem> fs = engine::index::OpenFileSystemOfKind(fx.device, engine::fs::kFsUnknown, opened);
    ASSERT_TRUE(fs) << static_cast<int>(opened.code);
    CarveSession session(fx.device);
    core::CancelToken cancel;
    ASSERT_TRUE(engine::index::ImportFileSystem(fs, session.index, cancel, {}, 0).ok());
    std::vector<engine::ByteRange> free;
    ASSERT_TRUE(engine::carve::FreeRanges(*fs, 0, cancel, free));
    std::vector<engine::ByteRange> intact;
    std::vector<engine::ByteRange> damaged;
    ASSERT_TRUE(session.index.CollectExtents({{0, 0}}, cancel, {}, intact, damaged).ok());
    CarveRequest request;
    request.ranges = free;
    request.skipRanges = intact;
    request.knownExtents = damaged;
    request.geometry = {{0, fx.device->Size(), fs->Info().clusterSize, fs->Info().clusterZeroOffset}};
    request.clusterSize = 512;
    ASSERT_TRUE(session.Run(request).ok());
    std::map<std::uint64_t, CarvedFile> carved;
    for (const CarvedFile& f : session.Files()) carved[f.key] = f;
    int deleted = 0;
    for (const CarveManifestFile& m : fx.manifest.files) {
        const auto it = carved.find(m.FirstOffset());
        if (m.live) {
            EXPECT_EQ(it, carved.end()) << m.id << " is live and must not be carved again";
            continue;
        }
        ++deleted;
        // A deleted file the reader still judges intact is a known duplicate; others are carved.
        if (it != carved.end()) {
            EXPECT_EQ(Sha256Hex(session.Read(it->second)), m.sha256) << m.id;
        }
    }
    EXPECT_GT(deleted, 0);
    for (const auto& [key, f] : carved) {
        bool inFree = false;
        for (const engine::ByteRange& r : free) inFree = inFree || (key >= r.offset && key < r.offset + r.length);
        EXPECT_TRUE(inFree) << key;
    }
}

TEST(CarveSessionRestore, CarvedEntriesReadTheSameAfterLoading) {
    LOAD_OR_SKIP("frag", fx);
    ScratchDir scratch;
    CarveSession session(fx.device);
    CarveRequest request;
    request.tryRepair = true;
    request.clusterSize = fx.manifest.cluster;
    request.formats = {"jpg", "png"};  // their repaired entries suffice
    ASSERT_TRUE(session.Run(request).ok());
    const std::vector<CarvedFile> before = session.Files();
    ASSERT_FALSE(before.empty());
    engine::session::SessionHeader header;
    header.sourceId = "frag fixture";
    header.mode = engine::session::ScanMode::kDeep;
    header.carvePosition = session.context->position.load();
    header.carvedExtents = session.context->opener->CarvedExtents();
    header.openers = {{engine::session::OpenerKind::kCarved}};
    const engine::session::SessionStore store(scratch.Wide());
    ASSERT_TRUE(store.Save(header, session.index).ok());

    CarveSession restored(fx.device);
    engine::session::SessionHeader loaded;
    ASSERT_TRUE(store.Load(header.sourceId, loaded, restored.index).ok());
    EXPECT_EQ(loaded.carvePosition, header.carvePosition);
    engine::carve::RestoreCarvedLayouts(*restored.context, loaded.carveRanges, loaded.carvedExtents);
    const std::vector<CarvedFile> after = restored.Files();
    ASSERT_EQ(after.size(), before.size());
    int repaired = 0;
    for (std::size_t i = 0; i < before.size(); ++i) {
        EXPECT_EQ(after[i].key, before[i].key);
        EXPECT_EQ(restored.Read(after[i]), session.Read(before[i])) << before[i].key;
        repaired += (before[i].hints & Hint::kReassembled) != 0 ? 1 : 0;
    }
    EXPECT_GT(repaired, 0);
}

}  // namespace
}  // namespace velmora::test::carve

#undef LOAD_OR_SKIP
