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
#include <string>
#include <vector>

#include "carve_test_support.h"
#include "platform/unicode/utf.h"
#include "support/fixtures.h"
#include "whole_holders.h"

namespace velmora::test::carve {
namespace inner_file_test {

using Bytes = std::vector<std::uint8_t>;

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
        const Bytes carved = Carved(holder, file);
        for (const std::uint32_t grid : {512u, 4096u}) {
            // The case holds only where an inner file lies on the grid the pass tests.
            const bool onGrid = AnyOnGrid(inner, grid);
            if (!onGrid && grid == 512) ADD_FAILURE() << holder.fixture << ": no inner file on the 512-byte grid";
            if (!onGrid) continue;
            ExpectOneSoundEntry(holder.fixture + " on the " + std::to_string(grid) + "-byte grid", file,
                                holder.formats, grid, 73, &carved);
        }
    }
}

}  // namespace inner_file_test
}  // namespace velmora::test::carve
