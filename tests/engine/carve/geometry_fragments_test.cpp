// The cluster grid of a small image (a memory card, a small partition) that holds fragmented
// files of the tool-made fixtures: each file's first piece is short, so its parser breaks off
// within a few clusters of its header. Those headers still show the grid; headers laid on every
// sector do not make one up.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "carve_test_support.h"
#include "engine/carve/cluster_geometry.h"
#include "engine/index/index_entry.h"
#include "platform/unicode/utf.h"
#include "support/fixtures.h"

namespace velmora::test::carve {
namespace geometry_fragments_test {

using Bytes = std::vector<std::uint8_t>;

const char* const kFiles[] = {
    "jpeg/noise_baseline.jpg",          "jpeg/noise_progressive.jpg",      "jpeg/noise_progressive.jpg.gz",
    "audio_streams/flac_32.flac",       "audio_streams/flac_24.flac",      "audio_streams/flac_b1152.flac",
    "audio_streams/flac_titled.flac",   "audio_streams/flac_16.flac",      "audio_streams/flac_no_padding.flac",
    "audio_streams/flac_id3.flac",      "audio_streams/flac_pipe.flac",    "audio_streams/flac_8.flac",
    "audio_streams/mp2_layer2.mp2",     "audio_streams/mp3_cbr_tagged.mp3", "audio_streams/mp3_vbr.mp3",
    "audio_streams/mp3_eyed3_v24.mp3",  "audio_streams/mp3_apev2.mp3",     "carve/samples/p_adam7.png",
    "carve/samples/p_rgb.png",          "carve/samples/p_rgba.png",        "carve/samples/p_ctime.png",
    "carve/samples/p_exif.png",         "carve/samples/j_thumb.jpg",       "carve/samples/j_base.jpg",
    "carve/samples/j_exif.jpg",         "carve/samples/b_v5.bmp",
};
const std::vector<std::string> kFormats = {"jpg", "gz", "flac", "mp3", "png", "bmp"};

struct Laid {
    Bytes image;
    std::vector<std::uint64_t> starts;
    std::vector<std::uint64_t> sizes;
};

// The files in two or three pieces on a grid of `unit` bytes, the first piece `firstUnits` of
// them (at least one), with 1 to 20 units of noise between the pieces and 1 to 40 between files,
// over noise; empty when a fixture is missing.
Laid LayFragmented(std::uint64_t unit, std::uint64_t firstMin, std::uint64_t firstMax, std::uint32_t seed) {
    Laid out;
    out.image = NoiseBytes(1024 * 1024, seed);
    std::mt19937 rng(seed);
    const auto between = [&](std::uint64_t lo, std::uint64_t hi) {
        return std::uniform_int_distribution<std::uint64_t>(lo, hi)(rng);
    };
    std::uint64_t at = out.image.size();
    for (const char* name : kFiles) {
        const Bytes file = ReadFixture(platform::Utf8ToWide(name));
        if (file.empty()) return {};
        const std::uint64_t units = (file.size() + unit - 1) / unit;
        out.starts.push_back(at);
        out.sizes.push_back(file.size());
        std::uint64_t done = 0;
        const std::uint64_t pieces = units > 6 && between(0, 1) == 1 ? 3 : 2;
        for (std::uint64_t p = 0; p < pieces && done < file.size(); ++p) {
            std::uint64_t length = file.size() - done;
            if (p == 0) length = std::min(length, between(firstMin, firstMax) * unit);
            if (p == 1 && pieces == 3) length = std::min(length, between(1, 3) * unit);
            const Bytes piece(file.begin() + static_cast<std::ptrdiff_t>(done),
                              file.begin() + static_cast<std::ptrdiff_t>(done + length));
            Put(out.image, at, piece);
            done += length;
            at += (length + unit - 1) / unit * unit;
            const std::uint64_t gap = (done < file.size() ? between(1, 20) : between(1, 40)) * unit;
            Put(out.image, at, NoiseBytes(gap, static_cast<std::uint32_t>(at)));
            at += gap;
        }
    }
    Put(out.image, at, NoiseBytes(1024 * 1024, seed + 1));
    return out;
}

// Files on a 4 KiB grid whose first pieces hold one to seven clusters: their parsers break within
// a few clusters, yet each began on the grid. The same files laid on 512-byte sectors show a grid
// of 512 bytes, however many of them break late.
TEST(CarveGeometry, FragmentedFilesOfASmallImageShowTheirGrid) {
    struct Case {
        const char* what;
        std::uint64_t unit;
        std::uint64_t firstMin;
        std::uint64_t firstMax;
        std::uint32_t size;
    };
    const Case cases[] = {
        {"first pieces of one cluster", 4096, 1, 1, 4096},
        {"first pieces of one to seven clusters", 4096, 1, 7, 4096},
        {"on 512-byte sectors", 512, 8, 56, 512},
    };
    for (const Case& c : cases) {
        for (const std::uint32_t seed : {1u, 2u, 3u}) {
            const Laid laid = LayFragmented(c.unit, c.firstMin, c.firstMax, seed);
            if (laid.image.empty()) VELMORA_SKIP_OR_FAIL("JPEG, audio or carve fixtures missing");
            auto device = MemoryDevice(laid.image);
            core::CancelToken cancel;
            const auto g = engine::carve::detail::DetectClusterGeometry(*device, {}, kFormats, cancel);
            EXPECT_EQ(g.size, c.size) << c.what << ", seed " << seed;
            EXPECT_EQ(g.offset, 0u) << c.what << ", seed " << seed;
        }
    }
}

// A repairing pass that is not told the cluster size rejoins as many of them as one that is.
TEST(CarveGeometry, ARepairingPassFindsTheGridOfASmallImage) {
    const Laid laid = LayFragmented(4096, 1, 7, 4);
    if (laid.image.empty()) VELMORA_SKIP_OR_FAIL("JPEG, audio or carve fixtures missing");
    auto device = MemoryDevice(laid.image);
    std::size_t rejoined[2] = {};
    for (const std::uint32_t cluster : {4096u, 0u}) {
        CarveSession session(device);
        engine::carve::CarveRequest request = RequestFor(kFormats, cluster);
        request.tryRepair = true;
        std::uint32_t used = 0;
        ASSERT_TRUE(session.Run(request, {}, [&](const engine::carve::CarveStatus& s) { used = s.clusterSize; }).ok());
        EXPECT_EQ(used, 4096u) << cluster;
        for (std::size_t i = 0; i < laid.starts.size(); ++i) {
            const CarvedFile* f = session.FileAt(laid.starts[i]);
            if (f != nullptr && f->size == laid.sizes[i]) ++rejoined[cluster == 0 ? 1 : 0];
        }
    }
    EXPECT_GE(rejoined[0], laid.starts.size() * 3 / 4);
    EXPECT_EQ(rejoined[1], rejoined[0]);
}

}  // namespace geometry_fragments_test
}  // namespace velmora::test::carve
