// The cluster grid of small tool-made images (tests/fixtures/gen/carve_geometry.py), as a memory
// card holds a few fragmented photos and songs: the grid is found from the files themselves, their
// headers and where their pieces break off and go on, and a repairing pass that is not told the
// grid rejoins them as one that is. Where the true grid is finer, the answer stays finer.
#include <gtest/gtest.h>

#include <iostream>
#include <string>
#include <vector>

#include "carve_test_support.h"
#include "engine/carve/cluster_geometry.h"
#include "platform/unicode/utf.h"
#include "support/carve_manifest.h"
#include "support/fixtures.h"
#include "support/raw_image.h"

namespace velmora::test::carve {
namespace geometry_images_test {

struct Image {
    CarveManifest manifest;
    std::shared_ptr<engine::io::BlockDevice> device;
};

bool Load(const std::string& name, Image& image) {
    const std::vector<std::uint8_t> text = ReadFixture(platform::Utf8ToWide("carve_geometry/" + name + ".manifest"));
    if (text.empty() || !ParseCarveManifest(std::string(text.begin(), text.end()), image.manifest)) return false;
    std::uint32_t error = 0;
    image.device = OpenRawImage(FixturePath(platform::Utf8ToWide("carve_geometry/" + image.manifest.image)), false,
                                512, error);
    return image.device != nullptr;
}

#define LOAD_OR_SKIP(name, image)                                                               \
    Image image;                                                                                \
    if (!Load(name, image)) {                                                                   \
        VELMORA_SKIP_OR_FAIL("geometry fixtures missing (tests/fixtures/gen/carve_geometry.py)"); \
    }

const std::vector<std::string> kFormats = {};

// Fragmented files of seven kinds on grids of 1, 2 and 4 KiB, four songs in four pieces each, and
// whole files on a FAT volume of 512-byte clusters: each grid is found at its phase.
TEST(CarveGeometry, SmallImagesOfFewFilesShowTheirTrueGrid) {
    struct Case {
        const char* image;
        std::uint32_t size;
        std::uint64_t offset;
    };
    const Case cases[] = {
        {"mixed_4k", 4096, 0}, {"ogg4", 4096, 1536},  {"mixed_2k", 2048, 0},
        {"mixed_1k", 1024, 0}, {"ogg4_2k", 2048, 0}, {"fat512", 512, 0},
    };
    for (const Case& c : cases) {
        LOAD_OR_SKIP(c.image, image);
        core::CancelToken cancel;
        const auto g = engine::carve::detail::DetectClusterGeometry(*image.device, {}, kFormats, cancel);
        EXPECT_EQ(g.size, c.size) << c.image;
        EXPECT_EQ(g.offset, c.offset) << c.image;
        std::cout << "[ geometry ] " << c.image << ": " << g.size << " at " << g.offset << ", confidence "
                  << int{g.confidence} << "\n";
    }
}

// A pass with repair that finds the grid itself rejoins as many files, byte for byte, as one told
// the grid; on the four songs, all of them.
TEST(CarveGeometry, ARepairingPassRejoinsTheFilesOfASmallImage) {
    struct Case {
        const char* image;
        std::size_t least;  // rejoined when told the grid, at least
    };
    for (const Case c : {Case{"ogg4", 4}, Case{"mixed_4k", 18}}) {
        LOAD_OR_SKIP(c.image, image);
        std::size_t rejoined[2] = {};
        for (const std::uint32_t told : {image.manifest.cluster, 0u}) {
            CarveSession session(image.device);
            engine::carve::CarveRequest request = RequestFor(kFormats, told);
            request.clusterOffset = image.manifest.files.front().FirstOffset();
            request.tryRepair = true;
            std::uint32_t used = 0;
            ASSERT_TRUE(session.Run(request, {}, [&](const engine::carve::CarveStatus& s) { used = s.clusterSize; }).ok());
            EXPECT_EQ(used, image.manifest.cluster) << c.image << " told " << told;
            std::size_t& count = rejoined[told == 0 ? 1 : 0];
            for (const CarveManifestFile& m : image.manifest.files) {
                const CarvedFile* f = session.FileAt(m.FirstOffset());
                if (f != nullptr && f->size == m.size && Sha256Hex(session.Read(*f)) == m.sha256) ++count;
            }
            std::cout << "[ rejoined ] " << c.image << (told == 0 ? " grid found: " : " grid told: ") << count
                      << " of " << image.manifest.files.size() << "\n";
        }
        EXPECT_GE(rejoined[0], c.least) << c.image;
        EXPECT_EQ(rejoined[1], rejoined[0]) << c.image;
    }
}

}  // namespace geometry_images_test
}  // namespace velmora::test::carve
