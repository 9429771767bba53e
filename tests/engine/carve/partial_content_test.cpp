// Partial files of cut containers, with "keep partial files": a file cut short keeps what its own
// structure shows to be its own (the members of an archive up to the one that was cut, the frames of
// a video whose headers follow each other), and the data of the part where it broke off, up to where
// a whole file found behind it begins. The files inside its own data, whole frames included, do not
// cut it short and get no entries of their own. Made by the tools that make such files
// (tests/fixtures/gen/carve_inner_files.sh), cut at a cluster boundary and laid in random bytes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "carve_test_support.h"
#include "engine/index/index_entry.h"
#include "platform/unicode/utf.h"
#include "support/fixtures.h"

namespace velmora::test::carve {
namespace partial_content_test {

using Bytes = std::vector<std::uint8_t>;
namespace Hint = engine::index::EntryHint;

constexpr std::uint64_t kAt = 64 * 1024;
constexpr std::uint64_t kCluster = 4096;
constexpr std::uint8_t kSound = 0;

struct CutContainer {
    std::string fixture;
    std::uint64_t kept;      // bytes of it on the image, a whole number of clusters
    std::uint64_t gap;       // random bytes between them and the whole file behind
    bool fileBehind;         // a whole JPEG behind it; otherwise the image ends with its last byte
    std::vector<std::string> formats;
};

TEST(PartialContent, ACutContainerKeepsItsOwnContentUpToTheFileBehindIt) {
    const std::string jpeg = "carve_inner/jpeg_behind.jpg";
    const std::vector<CutContainer> cases = {
        // Cut inside a member's data: the archive's members before it, and the present part of
        // that member, whose own file (a picture cut short) is its content.
        {"carve_inner/partial_tar.tar", 30 * kCluster, 0, false, {"tar", "jpg", "png", "txt"}},
        // A member stating 69,000,000 bytes, a text log of which 6 MiB are present: the text is the
        // member's content, the whole picture behind it is not.
        {"carve_inner/big_member_8MiB.tar", 1536 * kCluster, 0, true, {"tar", "jpg", "txt"}},
        // Motion-JPEG frames whose chunk headers follow each other up to the cut are the video's
        // own; its frames on the grid get no entries of their own.
        {"carve_inner/mjpeg.avi", 450 * kCluster, 2 * kCluster, true, {"avi", "jpg"}},
        {"carve_inner/mjpeg.avi", 450 * kCluster, 0, true, {"avi", "jpg"}},
    };
    const Bytes behind = ReadFixture(platform::Utf8ToWide(jpeg));
    for (const CutContainer& c : cases) {
        const Bytes file = ReadFixture(platform::Utf8ToWide(c.fixture));
        if (file.empty() || behind.empty()) VELMORA_SKIP_OR_FAIL(c.fixture + " or " + jpeg + " missing (tests/fixtures/make_all.sh)");
        ASSERT_LT(c.kept, file.size()) << c.fixture;
        const std::string what = c.fixture + " cut at " + std::to_string(c.kept);
        Bytes image = NoiseBytes(kAt, 61);
        Put(image, kAt, Bytes(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(c.kept)));
        const std::uint64_t behindAt = kAt + c.kept + c.gap;
        if (c.fileBehind) {
            Put(image, kAt + c.kept, NoiseBytes(c.gap, 62));
            Put(image, behindAt, behind);
            Put(image, image.size(), NoiseBytes(4 * kCluster, 63));
        }
        CarveSession session(MemoryDevice(image));
        engine::carve::CarveRequest request = RequestFor(c.formats, 512);
        request.keepPartial = true;
        ASSERT_TRUE(session.Run(request).ok()) << what;
        const CarvedFile* outer = session.FileAt(kAt);
        ASSERT_NE(outer, nullptr) << what;
        EXPECT_NE(outer->hints & Hint::kPartialStructure, 0) << what;
        EXPECT_GE(outer->size, c.kept) << what;
        if (c.fileBehind) {
            EXPECT_LE(outer->key + outer->size, behindAt) << what;
            const CarvedFile* whole = session.FileAt(behindAt);
            ASSERT_NE(whole, nullptr) << what;
            EXPECT_EQ(whole->size, behind.size()) << what;
            EXPECT_EQ(whole->kind, kSound) << what;
        }
        for (const CarvedFile& f : session.Files()) {
            EXPECT_FALSE(f.key > kAt && f.key < kAt + c.kept)
                << what << ": an entry of its own for " << Narrow(f.name) << " at +" << f.key - kAt;
        }
    }
}

}  // namespace partial_content_test
}  // namespace velmora::test::carve
