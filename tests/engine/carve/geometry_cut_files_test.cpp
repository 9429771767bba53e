// The cluster grid of an image of deleted files: whole files on a 4 KiB grid in random bytes among
// the first clusters of files cut short (their later clusters written over, with other bytes or
// zeros), some of whose headers state lengths far past the image. A stated length is no evidence:
// a cut file that promises gigabytes says where it begins, not that the files behind its header are
// inside it. The grid is the files', and finding it costs the pass no second reading of the image.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "carve_test_support.h"
#include "cut_headers.h"
#include "engine/carve/cluster_geometry.h"
#include "platform/unicode/utf.h"
#include "support/fixtures.h"

namespace velmora::test::carve {
namespace geometry_cut_files_test {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint64_t kCluster = 4096;

// Bytes from the device's reads over the image's size.
double ReadShare(const FaultDevice& device, std::uint64_t size) {
    std::uint64_t bytes = 0;
    for (const FaultDevice::Call& call : device.Calls()) bytes += call.length;
    return static_cast<double>(bytes) / static_cast<double>(size);
}

// Lays files one after another at cluster boundaries with random clusters or zeroed ones between.
class CutImage {
public:
    explicit CutImage(std::uint64_t size) : bytes(NoiseBytes(size, 41)) {}

    // `file` at the next boundary; `zeros` zeroed clusters behind it (where a cut file's freed
    // clusters were wiped), then a random cluster or two.
    void Lay(const Bytes& file, std::uint64_t zeros = 0) {
        const std::uint64_t clusters = (file.size() + kCluster - 1) / kCluster;
        if (at_ + (clusters + zeros + 2) * kCluster > bytes.size()) {
            ADD_FAILURE() << "no room for a file of " << file.size() << " bytes";
            return;
        }
        std::copy(file.begin(), file.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at_));
        const std::uint64_t end = at_ + file.size();
        const std::uint64_t zeroEnd = at_ + (clusters + zeros) * kCluster;
        if (zeros != 0) std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(end), bytes.begin() + static_cast<std::ptrdiff_t>(zeroEnd), 0);
        at_ = zeroEnd + (1 + (++count_ % 2)) * kCluster;
    }

    Bytes bytes;

private:
    std::uint64_t at_ = 16 * kCluster;
    std::uint64_t count_ = 0;
};

// The carving samples, whole, and each again cut at a cluster (a sector for the small ones).
bool MakeImage(Bytes& out) {
    const std::filesystem::path dir(FixturePath(L"carve/samples"));
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(dir, error)) {
        if (entry.path().extension() != ".txt") names.push_back(entry.path().filename().string());
    }
    if (names.size() < 20) return false;
    std::sort(names.begin(), names.end());
    std::vector<Bytes> samples;
    for (const std::string& name : names) {
        samples.push_back(ReadFixture(platform::Utf8ToWide("carve/samples/" + name)));
        if (samples.back().empty()) return false;
    }
    CutImage image(2ull << 20);
    const std::vector<Bytes> far = {Zip64Header(), WavHeader(), AviHeader(), Mp4Header(), TarHeader(), PdfHeader()};
    std::size_t next = 0;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        // A header of a stated length past the image every few files, the first before them all.
        if (i % 4 == 0 && next < far.size()) image.Lay(far[next++], i % 8 == 0 ? 3 : 0);
        image.Lay(samples[i]);
        const Bytes& cutFrom = samples[samples.size() - 1 - i];
        const std::uint64_t keep = cutFrom.size() > 2 * kCluster ? cutFrom.size() / 2 / kCluster * kCluster
                                                                   : std::max<std::uint64_t>(512, cutFrom.size() / 2 / 512 * 512);
        image.Lay(Bytes(cutFrom.begin(), cutFrom.begin() + static_cast<std::ptrdiff_t>(keep)), i % 3 == 0 ? 2 : 0);
    }
    out = std::move(image.bytes);
    return true;
}

TEST(CarveGeometry, FilesCutShortAndTheirStatedLengthsDoNotHideTheGrid) {
    Bytes image;
    if (!MakeImage(image)) VELMORA_SKIP_OR_FAIL("carving samples missing (tests/fixtures/gen/carve_images.py)");
    core::CancelToken cancel;
    auto device = MemoryDevice(image);
    const auto g = engine::carve::detail::DetectClusterGeometry(*device, {}, {}, cancel);
    EXPECT_EQ(g.size, kCluster);
    EXPECT_EQ(g.offset, 0u);
    std::cout << "[ geometry ] " << g.size << " at " << g.offset << ", confidence " << int{g.confidence}
              << ", detection read " << ReadShare(*device, image.size()) << " times the image\n";

    // The whole pass, the search for the grid included, reads the image about once.
    auto passDevice = MemoryDevice(image);
    CarveSession session(passDevice);
    std::uint32_t used = 0;
    ASSERT_TRUE(session.Run(RequestFor({}, 0), {}, [&](const engine::carve::CarveStatus& s) { used = s.clusterSize; }).ok());
    EXPECT_EQ(used, kCluster);
    const double share = ReadShare(*passDevice, image.size());
    EXPECT_LE(share, 1.05);
    std::cout << "[ pass ] cluster " << used << ", read " << share << " times the image, " << session.Files().size()
              << " entries\n";
}

// A memory card holding only the first clusters of a few pictures, their later clusters written
// over: too few headers to tell the grid, and no later pieces to rejoin. Searching for them on
// trial grids reads what the sampling already holds, and the pass reads the card about once.
TEST(CarveGeometry, SearchingFewCutFilesOnTrialGridsDoesNotReadTheImageAgain) {
    std::vector<Bytes> pictures;
    for (const char* name : {"p_adam7.png", "p_ctime.png", "p_exif.png", "p_rgb.png", "p_rgba.png", "p_16.png", "p_pal.png"}) {
        pictures.push_back(ReadFixture(platform::Utf8ToWide(std::string("carve/samples/") + name)));
        if (pictures.back().empty()) VELMORA_SKIP_OR_FAIL("carving samples missing (tests/fixtures/gen/carve_images.py)");
    }
    CutImage image(4ull << 20);
    for (const Bytes& p : pictures) image.Lay(Bytes(p.begin(), p.begin() + static_cast<std::ptrdiff_t>(kCluster + 512)));
    auto device = MemoryDevice(image.bytes);
    CarveSession session(device);
    std::uint32_t used = 0;
    ASSERT_TRUE(session.Run(RequestFor({}, 0), {}, [&](const engine::carve::CarveStatus& s) { used = s.clusterSize; }).ok());
    const double share = ReadShare(*device, image.bytes.size());
    EXPECT_LE(share, 1.05);
    std::cout << "[ pass ] cluster " << used << ", read " << share << " times the image\n";
}

}  // namespace geometry_cut_files_test
}  // namespace velmora::test::carve
