// Files that hold whole files of other kinds as their own content: a cover picture in a sound's tag,
// the frames of a Motion-JPEG video, an image stream of a PDF, picture blobs of a database, the
// members of an archive, a program's picture resource, a camera picture's thumbnail. Made by the
// tools that make such files (tests/fixtures/gen/carve_inner_files.sh), each with an inner file on
// the 4 KiB grid, and laid at the start of random bytes so that the inner files keep their places on
// the grid. Each is carved whole and sound, as one entry, whether the pass tests every 512-byte
// sector or every 4 KiB cluster: a file is not cut short, nor doubted, for a picture it holds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "carve_test_support.h"
#include "platform/unicode/utf.h"
#include "support/fixtures.h"

namespace velmora::test::carve {
namespace inner_file_test {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint64_t kAt = 64 * 1024;
constexpr std::uint8_t kSound = 0;

struct Holder {
    std::string fixture;  // under the fixture folder; NAME.inner beside it lists its inner files
    std::vector<std::string> formats;
    bool tarRecords = false;  // a tar, padded with zeros past its end marker to its last record
};

// What the carved file holds: a tar ends with its end marker, without the zeros behind it.
Bytes Carved(const Holder& holder, Bytes file) {
    if (!holder.tarRecords) return file;
    std::uint64_t last = file.size();
    while (last > 0 && file[last - 1] == 0) --last;
    file.resize(std::min<std::uint64_t>(file.size(), (last + 511) / 512 * 512 + 1024));
    return file;
}

// Offsets from the file's start of the inner whole files the generator verified, one
// "offset length kind" line each.
std::vector<std::uint64_t> InnerOffsets(const std::string& fixture) {
    const Bytes text = ReadFixture(platform::Utf8ToWide(fixture + ".inner"));
    std::istringstream lines(std::string(text.begin(), text.end()));
    std::vector<std::uint64_t> offsets;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    std::string kind;
    while (lines >> offset >> length >> kind) offsets.push_back(offset);
    return offsets;
}

// The whole file at kAt in random bytes, carved on `grid`: one entry, at its offset, of its whole
// length, sound and without hints, read back byte for byte; no entry starts inside it.
void ExpectOneSoundEntry(const Holder& holder, const Bytes& laid, std::uint32_t grid) {
    const std::string what = holder.fixture + " on the " + std::to_string(grid) + "-byte grid";
    Bytes image = NoiseBytes(kAt + laid.size() + 3 * 4096, 73);
    Put(image, kAt, laid);
    const Bytes file = Carved(holder, laid);
    CarveSession session(MemoryDevice(image));
    ASSERT_TRUE(session.Run(RequestFor(holder.formats, grid)).ok()) << what;
    const std::vector<CarvedFile> files = session.Files();
    const CarvedFile* outer = session.FileAt(kAt);
    ASSERT_NE(outer, nullptr) << what;
    EXPECT_EQ(outer->size, file.size()) << what;
    EXPECT_EQ(outer->kind, kSound) << what;
    EXPECT_EQ(outer->hints, 0) << what;
    EXPECT_TRUE(session.Read(*outer) == file) << what;
    for (const CarvedFile& f : files) {
        EXPECT_FALSE(f.key > kAt && f.key < kAt + file.size())
            << what << ": an entry of its own for " << Narrow(f.name) << " at +" << f.key - kAt;
    }
}

TEST(InnerFile, AWholeFileKeepsTheFilesItHoldsOnEitherGrid) {
    const std::vector<Holder> holders = {
        {"carve_inner/wav_cover.wav", {"wav", "jpg"}},
        {"carve_inner/wav_cover_512.wav", {"wav", "jpg"}},
        {"carve_inner/aiff_id3.aiff", {"aiff", "jpg"}},
        {"carve_inner/mjpeg.avi", {"avi", "jpg"}},
        {"carve_inner/mjpeg.mov", {"mp4", "jpg"}},
        {"carve_inner/mjpeg_faststart.mov", {"mp4", "jpg"}},
        {"carve_inner/pdf_direct.pdf", {"pdf", "jpg"}},
        {"carve_inner/pdf_indirect.pdf", {"pdf", "jpg"}},
        {"carve_inner/sqlite_png.db", {"sqlite", "png"}},
        {"carve_inner/sqlite_png_8k.db", {"sqlite", "png"}},
        {"carve_inner/odt_pictures.odt", {"zip", "jpg", "png"}},
        {"carve_inner/docx_pictures.docx", {"zip", "jpg", "png"}},
        {"carve_inner/exe_png.exe", {"exe", "png"}},
        {"carve_inner/tar_jpegs.tar", {"tar", "jpg"}, true},
        {"carve_inner/camera.jpg", {"jpg"}},
    };
    for (const Holder& holder : holders) {
        const Bytes file = ReadFixture(platform::Utf8ToWide(holder.fixture));
        const std::vector<std::uint64_t> inner = InnerOffsets(holder.fixture);
        if (file.empty() || inner.empty()) {
            VELMORA_SKIP_OR_FAIL(holder.fixture + " or its list of inner files missing (tests/fixtures/make_all.sh)");
        }
        for (const std::uint32_t grid : {512u, 4096u}) {
            // The case holds only where an inner file lies on the grid the pass tests.
            const bool onGrid =
                std::any_of(inner.begin(), inner.end(), [grid](std::uint64_t at) { return at % grid == 0; });
            if (!onGrid && grid == 512) ADD_FAILURE() << holder.fixture << ": no inner file on the 512-byte grid";
            if (!onGrid) continue;
            ExpectOneSoundEntry(holder, file, grid);
        }
    }
}

}  // namespace inner_file_test
}  // namespace velmora::test::carve
